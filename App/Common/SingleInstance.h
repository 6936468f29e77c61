#pragma once

#include <functional>
#include <memory>
#include <string>

// One running instance per user. The first start holds a lock in a folder that
// only this user can reach and listens on a socket beside it; a later start
// finds the lock taken and asks the running instance through that socket to
// bring its window to the front.
//
// The folder follows the user id alone, never the environment, so that every
// start as the same user, from the desktop's menu, a terminal or over ssh,
// meets the same lock: /run/user/UID where the system made it for this user,
// else /tmp/zqd-updater-UID.
class SingleInstance
{
public:
    // folder: where the lock and the socket go instead of the user's own
    // folder, for tests that must not meet the user's running instance. It
    // must be a folder of this user's with no access for others.
    explicit SingleInstance (std::string name, std::string folder = {});
    ~SingleInstance();

    enum class Claim
    {
        claimed,            // this is the user's one instance; it listens from now on
        anotherRunning,     // another instance holds the lock
        unavailable         // no private folder or no lock: problem() says why
    };

    // Takes the lock and the socket, or finds them taken. A lock file that
    // this user cannot open (another user's, e.g. root's) or a symbolic link
    // in its place is replaced: the folder is the user's own. Starts that do
    // this at the same moment take turns, so exactly one of them claims.
    Claim claim();
    // After unavailable: why, in a few words.
    const std::string& problem() const  { return why; }

    enum class Answer
    {
        raised,             // its window was brought to the front
        noWindow,           // it runs, but has no window it could bring to the front
        noAnswer            // nobody answered in time
    };

    // After anotherRunning: asks the running instance to bring its window to
    // the front, waiting a little for it while it is still starting.
    Answer notifyRunningInstance (int waitMs = 3000);
    // After claimed, on the message thread: a later start calls back there,
    // and is told whether a window came to the front (the callback's result).
    bool listen (std::function<bool()> raiseWindow);

    std::string socketPath() const { return path; }
    std::string lockFilePath() const { return lockPath; }

    // The folder this user's instances meet in, checked or made private; empty
    // (with the reason in why) where there is none.
    static std::string userFolder (std::string& why);

private:
    Claim claimLockFile();
    void accept();
    bool bindSocket();

    std::string folderPath, path, lockPath, why;
    // The platform's hold on the lock and the socket.
    struct Handles;
    std::unique_ptr<Handles> handles;
};
