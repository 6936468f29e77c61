#pragma once

#include <juce_events/juce_events.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <linux/capability.h>
#include <poll.h>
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
// right on the message thread for a while.
struct WithoutDacOverride
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct saved[2] {};

    WithoutDacOverride()
    {
        syscall (SYS_capget, &header, saved);
        __user_cap_data_struct reduced[2] = { saved[0], saved[1] };
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall (SYS_capset, &header, reduced);
    }
    ~WithoutDacOverride() { syscall (SYS_capset, &header, saved); }
};

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

// A system bus that takes every connection and never says a word: the socket
// listens, so connecting succeeds, but nobody ever accepts or answers. Its
// name is abstract: no file, so no path length to outgrow under a deep
// temp directory and nothing left behind.
struct SilentBusSocket
{
    int fd = -1;
    std::string name, error;

    SilentBusSocket()
    {
        static std::atomic<int> count { 0 };
        name = "zqd-silent-bus-" + std::to_string (::getpid()) + "-" + std::to_string (count++);

        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy (address.sun_path + 1, name.data(), name.size());     // sun_path[0] == 0: abstract
        const auto length = (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + name.size());

        fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind (fd, (sockaddr*) &address, length) != 0 || ::listen (fd, 16) != 0)
        {
            error = "cannot listen on the abstract socket " + name + ": " + std::strerror (errno);
            if (fd >= 0)
                ::close (fd);
            fd = -1;
        }
    }
    ~SilentBusSocket()
    {
        if (fd >= 0)
            ::close (fd);
    }

    bool ok() const { return fd >= 0; }
    std::string address() const { return "unix:abstract=" + name; }
};
