#pragma once

#include <juce_events/juce_events.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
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

// Runs the message loop until everything posted to it so far has been
// delivered (status requests, asynchronous updates): the framework's queue
// keeps its order, so a marker posted now comes after all of it. For checks
// that something did not happen.
inline bool drainMessages (int timeoutMs = 5000)
{
    auto delivered = std::make_shared<bool> (false);
    juce::MessageManager::callAsync ([delivered] { *delivered = true; });
    return pumpUntil ([delivered] { return *delivered; }, timeoutMs);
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

// Runs a program to its end and returns its exit code and its output (standard
// output, and standard error with it). Not the framework's ChildProcess: it
// closes its pipe twice, and in a process whose other threads open descriptors
// meanwhile (the emulated devices' server accepting a connection) the second
// close takes one of theirs.
struct ProcessResult { int exitCode = -1; std::string out; };

inline ProcessResult runProcess (const std::vector<std::string>& args, bool withStdErr = true)
{
    ProcessResult r;
    int pipeEnds[2];
    if (args.empty() || ::pipe2 (pipeEnds, O_CLOEXEC) != 0)
        return r;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, pipeEnds[1], STDOUT_FILENO);
    if (withStdErr)
        posix_spawn_file_actions_adddup2 (&actions, pipeEnds[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    ::close (pipeEnds[1]);
    if (spawned != 0)
    {
        ::close (pipeEnds[0]);
        return r;
    }

    char buffer[4096];
    for (;;)
    {
        const auto got = ::read (pipeEnds[0], buffer, sizeof (buffer));
        if (got > 0)
            r.out.append (buffer, (size_t) got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close (pipeEnds[0]);

    int status = 0;
    while (::waitpid (pid, &status, 0) < 0 && errno == EINTR) {}
    r.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    return r;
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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

// A system bus that misbehaves, for the sleep lock: its socket has an
// abstract name, so no file is left behind and no path can outgrow sun_path
// under a deep temp directory.
//  - silent: the socket listens, so connecting succeeds, but nobody ever
//    accepts or answers;
//  - hangsUp: every connection is closed as soon as it is accepted;
//  - floods: it authenticates the client and answers its Hello, then sends
//    signals without pause and never answers anything else.
struct FakeSystemBus
{
    enum Kind { silent, hangsUp, floods };

    int fd = -1;
    std::string name, error;

    explicit FakeSystemBus (Kind kind = silent)
    {
        static std::atomic<int> count { 0 };
        name = "zqd-fake-bus-" + std::to_string (::getpid()) + "-" + std::to_string (count++);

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
            return;
        }
        if (kind != silent)
            server = std::thread ([this, kind] { serve (kind); });
    }

    ~FakeSystemBus()
    {
        if (server.joinable())
        {
            const uint64_t one = 1;
            if (::write (stop, &one, sizeof (one)) < 0) {}
            server.join();
        }
        if (fd >= 0)
            ::close (fd);
        ::close (stop);
    }

    bool ok() const { return fd >= 0; }
    std::string address() const { return "unix:abstract=" + name; }
    // A silent bus: a client has connected and waits to be accepted.
    bool connectionWaiting() const
    {
        pollfd p { fd, POLLIN, 0 };
        return fd >= 0 && ::poll (&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    }
    // The other kinds: the connections taken so far.
    int accepted() const { return acceptedCount.load(); }

private:
    const int stop = ::eventfd (0, EFD_CLOEXEC);
    std::thread server;
    std::atomic<int> acceptedCount { 0 };

    // Waits for `what` to be ready on `socket`; false once asked to stop.
    bool await (int socket, short what)
    {
        pollfd fds[2] = { { socket, what, 0 }, { stop, POLLIN, 0 } };
        while (::poll (fds, 2, -1) < 0 && errno == EINTR) {}
        return (fds[1].revents & POLLIN) == 0;
    }

    void serve (Kind kind)
    {
        while (await (fd, POLLIN))
        {
            const int client = ::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++acceptedCount;
            if (kind == floods)
            {
                // The client pipelines its side of the handshake and its Hello
                // (serial 1); nothing it says needs reading.
                std::string out = "DATA\r\nOK 0123456789abcdef0123456789abcdef\r\nAGREE_UNIX_FD\r\n"
                                + message (methodReturn, { { 5, 'u', "1" }, { 8, 'g', "s" } }, ":1.1");
                // A deep queue, so that the client finds the next signal waiting
                // even when this thread is not scheduled for a while.
                const int queueBytes = 8 << 20;
                if (::setsockopt (client, SOL_SOCKET, SO_SNDBUFFORCE, &queueBytes, sizeof (queueBytes)) != 0)
                    ::setsockopt (client, SOL_SOCKET, SO_SNDBUF, &queueBytes, sizeof (queueBytes));
                std::string signals;
                while (signals.size() < 262144)
                    signals += message (signal, { { 1, 'o', "/f" }, { 2, 's', "f.F" }, { 3, 's', "F" } });
                // Bounded, so that a client that never stops reading ends the test
                // at last instead of hanging it.
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (10);
                for (const std::string* chunk = &out; std::chrono::steady_clock::now() < end && await (client, POLLOUT); chunk = &signals)
                    if (::send (client, chunk->data(), chunk->size(), MSG_NOSIGNAL) < 0)
                        break;
            }
            ::close (client);
        }
    }

    enum : uint8_t { methodReturn = 2, signal = 4 };
    struct Field { uint8_t code; char type; std::string value; };     // types o, s, g, u (in decimal)

    // One little-endian D-Bus message of the given fields; a body, when
    // given, is one string.
    static std::string message (uint8_t type, const std::vector<Field>& fields, const std::string& body = {})
    {
        std::string m;
        auto align = [&m] (size_t n) { m.resize ((m.size() + n - 1) / n * n, '\0'); };
        auto u32 = [&m, &align] (uint32_t v) { align (4); m.append ((const char*) &v, 4); };
        auto text = [&m, &u32] (const std::string& t, bool signature)
        {
            if (signature)
                m += (char) t.size();
            else
                u32 ((uint32_t) t.size());
            m += t;
            m += '\0';
        };

        m = { 'l', (char) type, 0, 1 };
        u32 (body.empty() ? 0 : (uint32_t) (4 + body.size() + 1));
        u32 (1);                                     // serial
        u32 (0);                                     // the fields' length, set below
        for (const auto& f : fields)
        {
            align (8);
            m += (char) f.code;
            text (std::string (1, f.type), true);
            if (f.type == 'u')
                u32 ((uint32_t) std::stoul (f.value));
            else
                text (f.value, f.type == 'g');
        }
        const auto fieldsLength = (uint32_t) (m.size() - 16);
        std::memcpy (&m[12], &fieldsLength, 4);
        align (8);
        if (! body.empty())
            text (body, false);
        return m;
    }
};
