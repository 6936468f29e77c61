#pragma once

#include <juce_core/juce_core.h>

#include <memory>

// Keeps the machine from sleeping, shutting down or going idle while it is
// held: a controller whose flash is half written is left without a working
// firmware. Used from one thread at a time.
class SleepInhibitor
{
public:
    virtual ~SleepInhibitor() = default;

    // Takes the lock, giving back one held before. Without one (no system bus,
    // no login manager, refused) it returns false and says why in whyNot; the
    // caller goes on without it.
    virtual bool acquire (const juce::String& who, const juce::String& why, juce::String& whyNot) = 0;
    // Gives the lock back; harmless when none is held.
    virtual void release() = 0;
    virtual bool isHeld() const = 0;
};

// The platform's inhibitor; defined beside the platform's HID backend.
std::unique_ptr<SleepInhibitor> createSleepInhibitor();
