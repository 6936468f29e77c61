#include "LogindInhibitor.h"

#include "SdBusLibrary.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{
    using Clock = std::chrono::steady_clock;

    constexpr uint64_t callTimeoutSlackUs = 100000;

    juce::String errnoText (int negativeErrno)
    {
        return juce::String (std::strerror (-negativeErrno));
    }

    juce::String inWords (const char* what)
    {
        return std::strcmp (what, LogindInhibitor::allOfThem) == 0 ? "sleep, shutdown and idle" : "sleep and idle";
    }

    // What came back for one call: the lock's descriptor, or the error reply.
    struct Reply
    {
        const SdBusLibrary* sd = nullptr;
        bool done = false;
        int fd = -1;
        int readError = 0;
        std::string errorName, errorMessage;
    };

    int onReply (sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto& reply = *static_cast<Reply*> (userdata);
        reply.done = true;

        if (const sd_bus_error* e = reply.sd->message_get_error (message))
        {
            reply.errorName = e->name != nullptr ? e->name : "";
            reply.errorMessage = e->message != nullptr ? e->message : reply.errorName;
            return 0;
        }

        int fd = -1;
        const int r = reply.sd->message_read (message, "h", &fd);
        if (r < 0)
            reply.readError = r;
        else if ((reply.fd = ::fcntl (fd, F_DUPFD_CLOEXEC, 3)) < 0)     // the reply owns fd
            reply.readError = -errno;
        return 0;
    }

    // sd-bus's wish for a wake-up (absolute, CLOCK_MONOTONIC, which is what
    // steady_clock reads on Linux) cut to the deadline, in milliseconds.
    int pollTimeoutMs (const SdBusLibrary& sd, sd_bus* bus, Clock::time_point deadline)
    {
        const auto now = Clock::now();
        auto until = deadline;
        uint64_t busWants = UINT64_MAX;
        if (sd.get_timeout (bus, &busWants) >= 0 && busWants != UINT64_MAX)
            until = std::min (until, Clock::time_point (std::chrono::microseconds (busWants)));
        const auto ms = std::chrono::ceil<std::chrono::milliseconds> (until - now).count();
        return (int) std::max<int64_t> (0, ms);
    }
}

std::unique_ptr<SleepInhibitor> createSleepInhibitor()
{
    return std::make_unique<LogindInhibitor>();
}

LogindInhibitor::LogindInhibitor() : interruptFd (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

LogindInhibitor::~LogindInhibitor()
{
    release();
    if (interruptFd >= 0)
        ::close (interruptFd);
}

void LogindInhibitor::interrupt()
{
    const uint64_t one = 1;
    // Nothing to do if it fails: the counter is already set.
    if (interruptFd >= 0 && ::write (interruptFd, &one, sizeof (one)) < 0) {}
}

bool LogindInhibitor::interruptPending() const
{
    pollfd p { interruptFd, POLLIN, 0 };
    return interruptFd >= 0 && ::poll (&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void LogindInhibitor::rearm()
{
    uint64_t count = 0;
    if (interruptFd >= 0 && ::read (interruptFd, &count, sizeof (count)) < 0) {}
}

juce::String LogindInhibitor::blocked() const
{
    return isHeld() ? inWords (heldWhat) : juce::String();
}

bool LogindInhibitor::acquire (const juce::String& who, const juce::String& why, int timeoutMs, juce::String& note)
{
    release();
    note = {};
    const auto deadline = Clock::now() + std::chrono::milliseconds (std::max (0, timeoutMs));

    std::string unavailable;
    const auto* sd = SdBusLibrary::get (unavailable);
    if (sd == nullptr)
    {
        note = "no sd-bus (" + juce::String (unavailable) + ")";
        return false;
    }

    // Connecting does not wait: sd-bus connects without blocking and leaves
    // the authentication to the loop below.
    sd_bus* bus = nullptr;
    const int r = sd->open_system (&bus);
    if (r < 0)
    {
        // A bus that takes the connection and drops it at once fails the
        // first write of the handshake; that is a bus, though a broken one.
        if (r == -EPIPE || r == -ECONNRESET)
            note = "the system bus failed (connection closed)";
        else
            note = "no system bus (" + errnoText (r) + ")";
        return false;
    }

    juce::String detail;
    auto outcome = inhibit (*sd, bus, allOfThem, who, why, deadline, detail);

    if (outcome == Outcome::refused)
    {
        juce::String alsoRefused;
        if (inhibit (*sd, bus, withoutShutdown, who, why, deadline, alsoRefused) == Outcome::held)
            note = "the login manager refused to block shutdown: " + detail;
        else
            note = "the login manager refused: " + detail;
    }
    else if (outcome != Outcome::held)
    {
        switch (outcome)
        {
            case Outcome::noLoginManager: note = "no login manager on the system bus (" + detail + ")"; break;
            case Outcome::noAnswer:       note = "the login manager did not answer within " + juce::String (timeoutMs) + " ms"; break;
            case Outcome::busFailed:      note = "the system bus failed (" + detail + ")"; break;
            case Outcome::interrupted:    note = "interrupted"; break;
            case Outcome::held:
            case Outcome::refused:        break;
        }
    }

    // No flush: on a bus that does not answer it would wait for it.
    sd->close_unref (bus);
    return lockFd >= 0;
}

LogindInhibitor::Outcome LogindInhibitor::inhibit (const SdBusLibrary& sd, sd_bus* bus, const char* what, const juce::String& who,
                                                   const juce::String& why, Deadline deadline, juce::String& detail)
{
    sd_bus_message* call = nullptr;
    int r = sd.message_new_method_call (bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "Inhibit");
    if (r >= 0)
        r = sd.message_append (call, "ssss", what, who.toRawUTF8(), why.toRawUTF8(), mode);

    Reply reply;
    reply.sd = &sd;
    sd_bus_slot* slot = nullptr;
    if (r >= 0)
    {
        // sd-bus's own time-out for the call is set a little past the deadline,
        // so that the loop below is the one that ends the wait: a NoReply that
        // sd-bus hands back before then can only mean that the bus failed.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds> (deadline - Clock::now()).count();
        r = sd.call_async (bus, &slot, call, onReply, &reply, (uint64_t) std::max<int64_t> (0, left) + callTimeoutSlackUs);
    }
    sd.message_unref (call);

    auto outcome = Outcome::busFailed;
    if (r < 0)
        detail = errnoText (r);

    while (r >= 0)
    {
        r = sd.process (bus, nullptr);
        if (r < 0)
        {
            detail = errnoText (r);
            break;
        }
        if (reply.done)
            break;
        // Checked on every round: a bus that keeps sending never lets the
        // loop reach the poll below.
        if (interruptPending())
        {
            outcome = Outcome::interrupted;
            break;
        }
        if (Clock::now() >= deadline)
        {
            outcome = Outcome::noAnswer;
            break;
        }
        if (r > 0)
            continue;      // more may be ready without waiting

        const int waitMs = pollTimeoutMs (sd, bus, deadline);

        const int events = sd.get_events (bus);
        if (events < 0)
        {
            detail = errnoText (events);
            break;
        }
        pollfd fds[2] = { { sd.get_fd (bus), (short) events, 0 },
                          { interruptFd, POLLIN, 0 } };
        if (::poll (fds, 2, waitMs) < 0 && errno != EINTR)
        {
            detail = errnoText (-errno);
            break;
        }
        if ((fds[1].revents & POLLIN) != 0)
        {
            outcome = Outcome::interrupted;
            break;
        }
    }

    // Gone before `reply` is: a late answer must find no callback.
    sd.slot_unref (slot);

    if (! reply.done)
        return outcome;

    if (reply.fd >= 0)
    {
        lockFd = reply.fd;
        heldWhat = what;
        return Outcome::held;
    }

    if (reply.readError != 0)
    {
        detail = errnoText (reply.readError);
        return Outcome::busFailed;
    }

    detail = juce::String::fromUTF8 (reply.errorMessage.c_str());
    const auto& name = reply.errorName;
    if (name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER)
        return Outcome::noLoginManager;
    // sd-bus answers a pending call with a NoReply of its own both when the
    // call's time runs out and when the connection goes; the bus daemon does
    // the same when the callee leaves the bus without answering. Only one that
    // comes at the deadline, on a bus that is still open, is logind's silence.
    if (name == SD_BUS_ERROR_NO_REPLY || name == SD_BUS_ERROR_TIMEOUT)
    {
        if (sd.is_open (bus) <= 0)
        {
            detail = "connection closed";
            return Outcome::busFailed;
        }
        return Clock::now() < deadline ? Outcome::busFailed : Outcome::noAnswer;
    }
    if (name == SD_BUS_ERROR_DISCONNECTED)
        return Outcome::busFailed;
    return Outcome::refused;
}

void LogindInhibitor::release()
{
    if (lockFd >= 0)
    {
        ::close (lockFd);
        lockFd = -1;
    }
}
