#pragma once

#include <functional>
#include <string>

// Tells a running instance of the program that it was launched again, through
// a socket that only the same user can reach ($XDG_RUNTIME_DIR, or a private
// folder in /tmp), so that it can bring its window to the front.
class SingleInstance
{
public:
    explicit SingleInstance (std::string name);
    ~SingleInstance();

    // True when a running instance answered and was told.
    bool notifyRunningInstance();
    // Listens for later launches; the callback runs on the message thread.
    bool listen (std::function<void()> onAnotherInstance);

    std::string socketPath() const { return path; }

private:
    void accept();

    std::string path;
    int listener = -1;
    std::function<void()> callback;
};
