#include "SignalWatch.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace
{
    constexpr int watched[] = { SIGINT, SIGTERM, SIGHUP };
    bool ignoredAtStart[NSIG] {};
    bool noted = false;
    volatile sig_atomic_t writeEnd = -1;

    void handler (int signalNumber)
    {
        const int saved = errno;
        const unsigned char code = (unsigned char) signalNumber;
        // A full pipe already holds more than the loop needs to wake up.
        if (writeEnd >= 0 && ::write (writeEnd, &code, 1) < 0) {}
        errno = saved;
    }
}

void SignalWatch::noteDispositionsAtStart()
{
    for (int s : watched)
    {
        struct sigaction current {};
        ignoredAtStart[s] = ::sigaction (s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    }
    noted = true;
}

SignalWatch::SignalWatch (std::function<void (int)> callback)
    : onSignal (std::move (callback))
{
    int ends[2];
    if (::pipe2 (ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    readEnd = ends[0];
    writeEnd = ends[1];

    juce::LinuxEventLoop::registerFdCallback (readEnd, [this] (int fd)
    {
        unsigned char codes[16];
        for (ssize_t n; (n = ::read (fd, codes, sizeof (codes))) > 0;)
            for (ssize_t i = 0; i < n; ++i)
                if (onSignal)
                    onSignal (codes[i]);
    });

    for (int s : watched)
    {
        struct sigaction action {};
        sigemptyset (&action.sa_mask);
        // Whatever the program found at its start or has installed since (the
        // framework's own SIGINT handler), a signal ignored at start stays so.
        action.sa_handler = noted && ignoredAtStart[s] ? SIG_IGN : handler;
        action.sa_flags = SA_RESTART;
        ::sigaction (s, &action, nullptr);
    }
}

SignalWatch::~SignalWatch()
{
    if (readEnd < 0)
        return;

    // From here on a signal does what it did before the watch.
    for (int s : watched)
        ::signal (s, noted && ignoredAtStart[s] ? SIG_IGN : SIG_DFL);
    juce::LinuxEventLoop::unregisterFdCallback (readEnd);
    const int end = writeEnd;
    writeEnd = -1;
    ::close (end);
    ::close (readEnd);
}

void SignalWatch::endBy (int signalNumber)
{
    std::fflush (stdout);
    std::fflush (stderr);
    ::signal (signalNumber, SIG_DFL);
    sigset_t only;
    sigemptyset (&only);
    sigaddset (&only, signalNumber);
    ::pthread_sigmask (SIG_UNBLOCK, &only, nullptr);
    ::raise (signalNumber);
    // Only if the default action did not end the process after all.
    std::_Exit (128 + signalNumber);
}

juce::String SignalWatch::nameOf (int signalNumber)
{
    switch (signalNumber)
    {
        case SIGINT:  return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP:  return "SIGHUP";
        default:      return "signal " + juce::String (signalNumber);
    }
}
