#pragma once

#include "SleepInhibitor.h"

#include <chrono>

typedef struct sd_bus sd_bus;
struct SdBusLibrary;

// An inhibitor lock of systemd-logind, taken over the system bus with sd-bus.
// logind holds the block for as long as the file descriptor it hands out stays
// open, so closing it is the release, and a crash releases it too. The bus
// connection is dropped right after the call: nothing else is said on it.
// The bus is the one sd_bus_open_system finds, which honours
// DBUS_SYSTEM_BUS_ADDRESS.
//
// sd-bus's blocking call bounds only the call itself: connecting and
// authenticating to a bus that takes the connection and never answers waits
// for its own 90 s. Here one loop drives the whole exchange, connection
// included, against a single deadline, and an interrupt ends it at once.
class LogindInhibitor : public SleepInhibitor
{
public:
    static constexpr const char* allOfThem = "sleep:shutdown:idle";
    // What is asked for when logind refuses the above as a whole: polkit may
    // refuse blocking shutdown in sessions where it allows the rest.
    static constexpr const char* withoutShutdown = "sleep:idle";
    static constexpr const char* mode = "block";

    LogindInhibitor();
    ~LogindInhibitor() override;

    bool acquire (const juce::String& who, const juce::String& why, int timeoutMs, juce::String& note) override;
    void interrupt() override;
    void rearm() override;
    void release() override;
    bool isHeld() const override { return lockFd >= 0; }
    juce::String blocked() const override;

private:
    using Deadline = std::chrono::steady_clock::time_point;

    enum class Outcome { held, refused, noLoginManager, noAnswer, busFailed, interrupted };
    // One Inhibit call for `what`; on `held` the lock's descriptor is in lockFd,
    // otherwise detail says what went wrong.
    Outcome inhibit (const SdBusLibrary& sd, sd_bus* bus, const char* what, const juce::String& who, const juce::String& why,
                     Deadline deadline, juce::String& detail);

    bool interruptPending() const;

    int lockFd = -1;
    const char* heldWhat = allOfThem;
    // Readable once interrupt() was called, until rearm().
    int interruptFd = -1;

    JUCE_DECLARE_NON_COPYABLE (LogindInhibitor)
};
