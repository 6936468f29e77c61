#include "SingleInstance.h"

#include <juce_events/juce_events.h>

#include <algorithm>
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

struct SingleInstance::Handles
{
    int lockFd = -1;
    int listener = -1;
    bool callbackRegistered = false;
    std::function<bool()> callback;
};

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
    : handles (std::make_unique<Handles>())
{
    if (folder.empty())
        folder = userFolder (why);
    else if (! isPrivateFolder (folder, why))
        folder.clear();

    if (! folder.empty())
    {
        folderPath = folder;
        path = folder + "/" + name + ".sock";
        lockPath = folder + "/" + name + ".lock";
    }
}

SingleInstance::~SingleInstance()
{
    if (handles->callbackRegistered)
        juce::LinuxEventLoop::unregisterFdCallback (handles->listener);

    // The socket goes before the lock, so that whoever takes the lock next
    // finds the place free.
    if (handles->listener >= 0)
    {
        ::close (handles->listener);
        ::unlink (path.c_str());
    }

    // The lock file stays: removing it could let two later starts lock two
    // different files of the same name.
    if (handles->lockFd >= 0)
        ::close (handles->lockFd);
}

SingleInstance::Claim SingleInstance::claim()
{
    if (lockPath.empty())
        return Claim::unavailable;

    // Replacing a lock file takes an unlink and an open by name, and the lock
    // then counts only on the file the name leads to: two starts doing this at
    // the same moment could each remove what the other had just locked. So the
    // whole of it happens under a lock on the folder itself, held only for
    // these few calls, never while the instance runs.
    const int folderFd = ::open (folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0)
    {
        why = folderPath + ": " + std::strerror (errno);
        return Claim::unavailable;
    }

    // Another start holds it for a moment; a program stopped while holding it
    // (or anything else locking the folder) must not keep this start waiting.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (2);
    while (::flock (folderFd, LOCK_EX | LOCK_NB) != 0)
    {
        const int error = errno;
        if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= giveUp)
        {
            why = folderPath + ": " + (error == EWOULDBLOCK ? std::string ("kept locked by another program") : std::strerror (error));
            ::close (folderFd);
            return Claim::unavailable;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    const auto result = claimLockFile();
    ::close (folderFd);
    return result;
}

SingleInstance::Claim SingleInstance::claimLockFile()
{
    // A few rounds: a lock file that is not ours is replaced, and whatever
    // removes files here without the folder's lock may still take the name
    // away between the open and the check.
    for (int round = 0; round < 5; ++round)
    {
        const auto oldMask = ::umask (077);
        const int fd = ::open (lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        ::umask (oldMask);

        if (fd < 0)
        {
            // Not a file this user may open: another user's (e.g. root's) or
            // a symbolic link.
            // The folder is the user's own, so it is replaced rather than the
            // rule given up. Nothing of ours holds a lock on such a file. If
            // it is gone already, the next round makes a new one.
            const int error = errno;
            if (error == EACCES || error == EPERM || error == ELOOP)
            {
                if (::unlink (lockPath.c_str()) == 0 || errno == ENOENT)
                    continue;
            }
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

        // The lock counts only on the file that the name still leads to.
        struct stat held {}, named {};
        if (::fstat (fd, &held) == 0 && ::lstat (lockPath.c_str(), &named) == 0
             && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        {
            handles->lockFd = fd;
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

    handles->listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (handles->listener < 0)
        return false;

    // Only the lock's holder gets here: a socket at this place was left by an
    // instance that ended without removing it, and answers nobody.
    ::unlink (path.c_str());
    const auto oldMask = ::umask (077);
    const bool bound = ::bind (handles->listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
    ::umask (oldMask);

    if (! bound || ::chmod (path.c_str(), 0600) != 0 || ::listen (handles->listener, 4) != 0)
    {
        ::close (handles->listener);
        handles->listener = -1;
        return false;
    }
    return true;
}

SingleInstance::Answer SingleInstance::notifyRunningInstance (int waitMs)
{
    sockaddr_un address;
    if (! fillAddress (address, path))
        return Answer::noAnswer;

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (waitMs);
    const auto msLeft = [end]
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now()).count();
    };

    for (;;)
    {
        // Non-blocking: a running instance whose message thread is busy (still
        // starting, or quitting while its worker ends) accepts nobody, and once
        // its queue is full a blocking connect would wait for it for ever.
        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return Answer::noAnswer;

        // The connection itself is the request; the answer is one line.
        bool connected = ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
        if (! connected && errno == EINPROGRESS)
        {
            pollfd p { fd, POLLOUT, 0 };
            int error = 0;
            socklen_t size = sizeof (error);
            const auto left = msLeft();
            connected = left > 0 && ::poll (&p, 1, (int) left) > 0
                         && ::getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }

        if (connected)
        {
            std::string answer;
            char buffer[32];
            for (;;)
            {
                const auto left = msLeft();
                pollfd p { fd, POLLIN, 0 };
                if (left <= 0 || ::poll (&p, 1, (int) left) <= 0)
                    break;
                const auto got = ::read (fd, buffer, sizeof (buffer));
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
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

        // Not listening yet (it holds the lock but is still starting), or its
        // queue is full (EAGAIN): try again until the time is up.
        if (msLeft() <= 0)
            return Answer::noAnswer;
        std::this_thread::sleep_for (std::chrono::milliseconds (std::min<long long> (50, msLeft())));
    }
}

bool SingleInstance::listen (std::function<bool()> raiseWindow)
{
    if (handles->listener < 0)
        return false;

    handles->callback = std::move (raiseWindow);
    juce::LinuxEventLoop::registerFdCallback (handles->listener, [this] (int) { accept(); });
    handles->callbackRegistered = true;
    return true;
}

void SingleInstance::accept()
{
    for (;;)
    {
        const int fd = ::accept4 (handles->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;

        // Only the same user may raise the window, or learn whether there is one.
        ucred peer {};
        socklen_t size = sizeof (peer);
        const bool sameUser = ::getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();

        if (sameUser && handles->callback)
        {
            // A few bytes into a new connection's empty buffer: never blocks.
            const char* answer = handles->callback() ? raisedAnswer : noWindowAnswer;
            (void) ::send (fd, answer, std::strlen (answer), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close (fd);
    }
}
