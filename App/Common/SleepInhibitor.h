#pragma once

#include <juce_core/juce_core.h>

#include <memory>

// Keeps the machine from sleeping, shutting down or going idle while it is
// held: a controller whose flash is half written is left without a working
// firmware. Used from one thread at a time, apart from interrupt().
class SleepInhibitor
{
public:
    virtual ~SleepInhibitor() = default;

    // Takes the lock, giving back one held before, and returns within timeoutMs
    // whatever the system does (a bus that takes the connection and never
    // answers included): the update must not wait on it. Without a lock (no
    // system bus, no login manager, refused, no answer in time, interrupted)
    // it returns false and says why in note; the caller goes on without it.
    // When the system grants only part of it, it returns true and note says
    // what is missing and why.
    virtual bool acquire (const juce::String& who, const juce::String& why, int timeoutMs, juce::String& note) = 0;
    // From any thread: an acquire() under way gives up at once, and so does
    // every later one until rearm().
    virtual void interrupt() = 0;
    // Undoes interrupt(); only while no acquire() is under way.
    virtual void rearm() = 0;
    // Gives the lock back; harmless when none is held.
    virtual void release() = 0;
    virtual bool isHeld() const = 0;
    // What the held lock keeps off, in words: "sleep, shutdown and idle", or less.
    virtual juce::String blocked() const = 0;
};

// The platform's inhibitor; defined beside the platform's HID backend.
std::unique_ptr<SleepInhibitor> createSleepInhibitor();
