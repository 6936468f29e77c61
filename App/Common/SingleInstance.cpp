#include "SingleInstance.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{
    // A folder of this user's that nobody else may enter or change: not a
    // symbolic link, owned by the user, no access for group or others.
    bool isPrivateFolder (const std::string& dir, std::string& why)
    {
        struct stat st {};
        if (::lstat (dir.c_str(), &st) != 0)
            why = dir + ": " + std::strerror (errno);
        else if (! S_ISDIR (st.st_mode))
            why = dir + " is not a folder";
        else if (st.st_uid != ::geteuid())
            why = dir + " belongs to another user";
        else if ((st.st_mode & 077) != 0)
            why = dir + " is open to other users";
        else
            return true;
        return false;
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

    constexpr char raisedAnswer[] = "raised\n", noWindowAnswer[] = "no window\n";
}

std::string SingleInstance::userFolder (std::string& why)
{
    const auto uid = std::to_string (::geteuid());

    // Made by the system for the user's sessions, whatever a session's
    // environment says about it.
    const std::string runtime = "/run/user/" + uid;
    std::string ignored;
    if (isPrivateFolder (runtime, ignored))
        return runtime;

    // Refused if someone else made it first.
    const std::string own = "/tmp/zqd-updater-" + uid;
    if (::mkdir (own.c_str(), 0700) != 0 && errno != EEXIST)
    {
        why = own + ": " + std::strerror (errno);
        return {};
    }
    return isPrivateFolder (own, why) ? own : std::string();
}

SingleInstance::SingleInstance (std::string name, std::string folder)
{
    if (folder.empty())
        folder = userFolder (why);
    else if (! isPrivateFolder (folder, why))
        folder.clear();

    if (! folder.empty())
    {
        path = folder + "/" + name + ".sock";
        lockPath = folder + "/" + name + ".lock";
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

    // A few rounds: each one that fails to keep its lock lost it to another start.
    for (int round = 0; round < 5; ++round)
    {
        const auto oldMask = ::umask (077);
        const int fd = ::open (lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        ::umask (oldMask);

        if (fd < 0)
        {
            // Not a file this user may open: another user's (a start through
            // sudo that kept the environment left one) or a symbolic link.
            // The folder is the user's own, so it is replaced rather than the
            // rule given up. Nothing of ours holds a lock on such a file.
            const int error = errno;
            if ((error == EACCES || error == EPERM || error == ELOOP) && ::unlink (lockPath.c_str()) == 0)
                continue;
            why = lockPath + ": " + std::strerror (error);
            return Claim::unavailable;
        }

        // Two starts at the same moment: the kernel gives the lock to one of them.
        if (::flock (fd, LOCK_EX | LOCK_NB) != 0)
        {
            const int error = errno;
            ::close (fd);
            if (error == EWOULDBLOCK)
                return Claim::anotherRunning;
            why = lockPath + ": " + std::strerror (error);
            return Claim::unavailable;
        }

        // The lock counts only on the file that the name still leads to:
        // another start may have replaced it between the open and the lock.
        struct stat held {}, named {};
        if (::fstat (fd, &held) == 0 && ::lstat (lockPath.c_str(), &named) == 0
             && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        {
            lockFd = fd;
            // Without a socket the rule still holds; a later start just cannot raise the window.
            bindSocket();
            return Claim::claimed;
        }
        ::close (fd);
    }

    why = lockPath + ": replaced by other starts again and again";
    return Claim::unavailable;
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

SingleInstance::Answer SingleInstance::notifyRunningInstance (int waitMs)
{
    sockaddr_un address;
    if (! fillAddress (address, path))
        return Answer::noAnswer;

    // The running instance may hold the lock but not yet listen.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (waitMs);
    for (;;)
    {
        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return Answer::noAnswer;

        // The connection itself is the request; the answer is one line.
        if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0)
        {
            std::string answer;
            char buffer[32];
            for (;;)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now()).count();
                pollfd p { fd, POLLIN, 0 };
                if (left <= 0 || ::poll (&p, 1, (int) left) <= 0)
                    break;
                const auto got = ::read (fd, buffer, sizeof (buffer));
                if (got <= 0)
                    break;
                answer.append (buffer, (size_t) got);
                if (answer.find ('\n') != std::string::npos || answer.size() > 64)
                    break;
            }
            ::close (fd);

            if (answer == raisedAnswer)
                return Answer::raised;
            return answer == noWindowAnswer ? Answer::noWindow : Answer::noAnswer;
        }
        ::close (fd);

        if (std::chrono::steady_clock::now() >= end)
            return Answer::noAnswer;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
}

bool SingleInstance::listen (std::function<bool()> raiseWindow)
{
    if (listener < 0)
        return false;

    callback = std::move (raiseWindow);
    juce::LinuxEventLoop::registerFdCallback (listener, [this] (int) { accept(); });
    callbackRegistered = true;
    return true;
}

void SingleInstance::accept()
{
    for (;;)
    {
        const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;

        // Only the same user may raise the window, or learn whether there is one.
        ucred peer {};
        socklen_t size = sizeof (peer);
        const bool sameUser = ::getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();

        if (sameUser && callback)
        {
            // A few bytes into a new connection's empty buffer: never blocks.
            const char* answer = callback() ? raisedAnswer : noWindowAnswer;
            (void) ::send (fd, answer, std::strlen (answer), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close (fd);
    }
}
