#pragma once

#include <functional>
#include <string>

// One running instance per user. The first start holds a lock in a folder that
// only this user can reach ($XDG_RUNTIME_DIR, or a private folder in /tmp) and
// listens on a socket beside it; a later start finds the lock taken and tells
// the running instance through that socket, so that it can bring its window
// to the front.
class SingleInstance
{
public:
    explicit SingleInstance (std::string name);
    ~SingleInstance();

    enum class Claim
    {
        claimed,            // this is the user's one instance; it listens from now on
        anotherRunning,     // another instance holds the lock
        unavailable         // no private folder or no lock: run without the rule
    };

    // Takes the lock and the socket, or finds them taken.
    Claim claim();
    // After anotherRunning: tells the running instance, waiting a little for it
    // while it is still starting. True when it was told.
    bool notifyRunningInstance (int waitMs = 3000);
    // After claimed, on the message thread: later starts call back there.
    bool listen (std::function<void()> onAnotherInstance);

    std::string socketPath() const { return path; }

private:
    void accept();
    bool bindSocket();

    std::string path, lockPath;
    int lockFd = -1;
    int listener = -1;
    bool callbackRegistered = false;
    std::function<void()> callback;
};
