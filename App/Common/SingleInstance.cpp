#include "SingleInstance.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
        path = dir + "/" + name + ".sock";
}

SingleInstance::~SingleInstance()
{
    if (listener >= 0)
    {
        juce::LinuxEventLoop::unregisterFdCallback (listener);
        ::close (listener);
        ::unlink (path.c_str());
    }
}

bool SingleInstance::notifyRunningInstance()
{
    sockaddr_un address;
    if (! fillAddress (address, path))
        return false;

    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    // The connection itself is the message: the running instance may close its
    // end at once, so what is sent after it is only a courtesy.
    const bool told = ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
    if (told)
        (void) ::send (fd, "raise\n", 6, MSG_NOSIGNAL);
    ::close (fd);
    return told;
}

bool SingleInstance::listen (std::function<void()> onAnotherInstance)
{
    sockaddr_un address;
    if (! fillAddress (address, path))
        return false;

    listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return false;

    // A socket left behind by an instance that crashed answers nobody: replace it.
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

    callback = std::move (onAnotherInstance);
    juce::LinuxEventLoop::registerFdCallback (listener, [this] (int) { accept(); });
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
