#include "SingleInstance.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{
    std::string runtimeDirectory()
    {
        if (const char* dir = std::getenv ("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/')
            return dir;

        // A folder of this user's own; refused if someone else made it first.
        const std::string dir = "/tmp/zqd-updater-" + std::to_string (getuid());
        ::mkdir (dir.c_str(), 0700);
        struct stat st {};
        if (::lstat (dir.c_str(), &st) != 0 || ! S_ISDIR (st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
            return {};
        return dir;
    }

    bool fillAddress (sockaddr_un& address, const std::string& path)
    {
        std::memset (&address, 0, sizeof (address));
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof (address.sun_path))
            return false;
        std::memcpy (address.sun_path, path.c_str(), path.size());
        return true;
    }
}

SingleInstance::SingleInstance (std::string name)
{
    if (const auto dir = runtimeDirectory(); ! dir.empty())
    {
        path = dir + "/" + name + ".sock";
        lockPath = dir + "/" + name + ".lock";
    }
}

SingleInstance::~SingleInstance()
{
    if (callbackRegistered)
        juce::LinuxEventLoop::unregisterFdCallback (listener);

    // The socket goes before the lock, so that whoever takes the lock next
    // finds the place free.
    if (listener >= 0)
    {
        ::close (listener);
        ::unlink (path.c_str());
    }

    // The lock file stays: removing it could let two later starts lock two
    // different files of the same name.
    if (lockFd >= 0)
        ::close (lockFd);
}

SingleInstance::Claim SingleInstance::claim()
{
    if (lockPath.empty())
        return Claim::unavailable;

    lockFd = ::open (lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0)
        return Claim::unavailable;

    // Two starts at the same moment: the kernel gives the lock to one of them.
    if (::flock (lockFd, LOCK_EX | LOCK_NB) != 0)
    {
        const bool taken = errno == EWOULDBLOCK;
        ::close (lockFd);
        lockFd = -1;
        return taken ? Claim::anotherRunning : Claim::unavailable;
    }

    // Without a socket the rule still holds; a later start just cannot raise the window.
    bindSocket();
    return Claim::claimed;
}

bool SingleInstance::bindSocket()
{
    sockaddr_un address;
    if (! fillAddress (address, path))
        return false;

    listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return false;

    // Only the lock's holder gets here: a socket at this place was left by an
    // instance that ended without removing it, and answers nobody.
    ::unlink (path.c_str());
    const auto oldMask = ::umask (077);
    const bool bound = ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
    ::umask (oldMask);

    if (! bound || ::chmod (path.c_str(), 0600) != 0 || ::listen (listener, 4) != 0)
    {
        ::close (listener);
        listener = -1;
        return false;
    }
    return true;
}

bool SingleInstance::notifyRunningInstance (int waitMs)
{
    sockaddr_un address;
    if (! fillAddress (address, path))
        return false;

    // The running instance may hold the lock but not yet listen.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (waitMs);
    for (;;)
    {
        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;

        // The connection itself is the message: the running instance may close
        // its end at once, so what is sent after it is only a courtesy.
        const bool told = ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
        if (told)
            (void) ::send (fd, "raise\n", 6, MSG_NOSIGNAL);
        ::close (fd);

        if (told)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
}

bool SingleInstance::listen (std::function<void()> onAnotherInstance)
{
    if (listener < 0)
        return false;

    callback = std::move (onAnotherInstance);
    juce::LinuxEventLoop::registerFdCallback (listener, [this] (int) { accept(); });
    callbackRegistered = true;
    return true;
}

void SingleInstance::accept()
{
    for (;;)
    {
        const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;

        // Only the same user may raise the window.
        ucred peer {};
        socklen_t size = sizeof (peer);
        const bool sameUser = ::getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
        ::close (fd);

        if (sameUser && callback)
            callback();
    }
}
