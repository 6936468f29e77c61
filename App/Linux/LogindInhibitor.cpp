#include "LogindInhibitor.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
    // logind answers at once; a bus that hangs must not hold up the update for
    // sd-bus's default 25 seconds.
    constexpr uint64_t callTimeoutUsec = 5 * 1000 * 1000;

    juce::String errnoText (int negativeErrno)
    {
        return juce::String (std::strerror (-negativeErrno));
    }
}

std::unique_ptr<SleepInhibitor> createSleepInhibitor()
{
    return std::make_unique<LogindInhibitor>();
}

LogindInhibitor::~LogindInhibitor()
{
    release();
}

bool LogindInhibitor::acquire (const juce::String& who, const juce::String& why, juce::String& whyNot)
{
    release();

    sd_bus* bus = nullptr;
    int r = sd_bus_open_system (&bus);
    if (r < 0)
    {
        whyNot = "no system bus (" + errnoText (r) + ")";
        return false;
    }

    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;

    r = sd_bus_message_new_method_call (bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "Inhibit");
    if (r >= 0)
        r = sd_bus_message_append (call, "ssss", what, who.toRawUTF8(), why.toRawUTF8(), mode);
    if (r >= 0)
        r = sd_bus_call (bus, call, callTimeoutUsec, &error, &reply);

    int fd = -1;
    if (r >= 0)
        r = sd_bus_message_read (reply, "h", &fd);

    if (r >= 0)
    {
        // The descriptor belongs to the reply, which goes away below.
        lockFd = ::fcntl (fd, F_DUPFD_CLOEXEC, 3);
        if (lockFd < 0)
            r = -errno;
    }

    if (r < 0)
    {
        if (sd_bus_error_is_set (&error))
            whyNot = juce::String ("the login manager did not answer: ") + (error.message != nullptr ? error.message : error.name);
        else
            whyNot = "the login manager did not answer (" + errnoText (r) + ")";
    }

    sd_bus_error_free (&error);
    sd_bus_message_unref (reply);
    sd_bus_message_unref (call);
    sd_bus_flush_close_unref (bus);
    return lockFd >= 0;
}

void LogindInhibitor::release()
{
    if (lockFd >= 0)
    {
        ::close (lockFd);
        lockFd = -1;
    }
}
