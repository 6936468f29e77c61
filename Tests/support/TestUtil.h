#pragma once

#include <juce_events/juce_events.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// Runs the message loop until the condition holds or the time is up.
inline bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return true;
}

inline void pumpFor (int ms)
{
    pumpUntil ([] { return false; }, ms);
}

// Reads exactly n bytes from fd, or fewer if nothing more comes within the time.
inline std::vector<unsigned char> readExactly (int fd, size_t n, int timeoutMs = 2000)
{
    std::vector<unsigned char> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (out.size() < n)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now()).count();
        pollfd p { fd, POLLIN, 0 };
        if (left <= 0 || ::poll (&p, 1, (int) left) <= 0)
            break;
        unsigned char buf[256];
        const auto got = ::read (fd, buf, std::min (sizeof (buf), n - out.size()));
        if (got <= 0)
            break;
        out.insert (out.end(), buf, buf + got);
    }
    return out;
}

// Root reads any file; for the permission test the process gives up that
// right on the message thread for a while. access() and the calls built on it
// would still answer as root (the kernel gives a real root its permitted
// capabilities there) unless the no-setuid-fixup bit says otherwise.
struct WithoutDacOverride
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct saved[2] {};
    int savedBits = prctl (PR_GET_SECUREBITS);

    WithoutDacOverride()
    {
        if (savedBits >= 0)
            prctl (PR_SET_SECUREBITS, (unsigned long) savedBits | SECBIT_NO_SETUID_FIXUP);
        syscall (SYS_capget, &header, saved);
        __user_cap_data_struct reduced[2] = { saved[0], saved[1] };
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall (SYS_capset, &header, reduced);
    }
    ~WithoutDacOverride()
    {
        syscall (SYS_capset, &header, saved);
        if (savedBits >= 0)
            prctl (PR_SET_SECUREBITS, (unsigned long) savedBits);
    }
};

#include <string>
#include <sys/socket.h>
#include <sys/un.h>

// A system bus that takes every connection and never says a word: the socket
// listens, so connecting succeeds, but nobody ever accepts or answers.
struct SilentBusSocket
{
    int fd = -1;
    std::string path;

    explicit SilentBusSocket (const std::string& socketPath) : path (socketPath)
    {
        fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path.copy (address.sun_path, sizeof (address.sun_path) - 1);
        ::unlink (path.c_str());
        if (fd < 0 || ::bind (fd, (sockaddr*) &address, sizeof (address)) != 0 || ::listen (fd, 16) != 0)
        {
            if (fd >= 0)
                ::close (fd);
            fd = -1;
        }
    }
    ~SilentBusSocket()
    {
        if (fd >= 0)
            ::close (fd);
        ::unlink (path.c_str());
    }

    bool ok() const { return fd >= 0; }
    std::string address() const { return "unix:path=" + path; }
};
