#pragma once

#include "SleepInhibitor.h"

// An inhibitor lock of systemd-logind, taken over the system bus with sd-bus.
// logind holds the block for as long as the file descriptor it hands out stays
// open, so closing it is the release, and a crash releases it too. The bus
// connection is dropped right after the call: nothing else is said on it.
// The bus is the one sd_bus_open_system finds, which honours
// DBUS_SYSTEM_BUS_ADDRESS.
class LogindInhibitor : public SleepInhibitor
{
public:
    static constexpr const char* what = "sleep:shutdown:idle";
    static constexpr const char* mode = "block";

    LogindInhibitor() = default;
    ~LogindInhibitor() override;

    bool acquire (const juce::String& who, const juce::String& why, juce::String& whyNot) override;
    void release() override;
    bool isHeld() const override { return lockFd >= 0; }

private:
    int lockFd = -1;

    JUCE_DECLARE_NON_COPYABLE (LogindInhibitor)
};
