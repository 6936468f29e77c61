#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// SIGINT, SIGTERM and SIGHUP as calls on the message thread: the handler only
// writes the signal's number into a pipe that the message loop watches, and
// everything else happens in the loop, where the program's state may be
// touched. One watch at a time.
class SignalWatch
{
public:
    // Call first thing in main(), before anything installs handlers of its
    // own (the framework takes SIGINT): a signal that the program was started
    // with ignored (nohup, a job started in the background by a script) stays
    // ignored.
    static void noteDispositionsAtStart();

    // Installs the handlers on the message thread; onSignal gets each signal
    // that arrives from then on, in order.
    explicit SignalWatch (std::function<void (int)> onSignal);
    // Gives the signals back their default action (or ignores those
    // ignored at start).
    ~SignalWatch();

    // Ends the process by the signal with its default action, so that
    // whoever started it (a shell, a session) sees which signal ended it.
    [[noreturn]] static void endBy (int signalNumber);

    // "SIGINT", "SIGTERM", "SIGHUP".
    static juce::String nameOf (int signalNumber);

private:
    std::function<void (int)> onSignal;
    int readEnd = -1;

    JUCE_DECLARE_NON_COPYABLE (SignalWatch)
};
