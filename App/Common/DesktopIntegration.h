#pragma once

#include <functional>
#include <string>
#include <vector>

// What the window takes from the desktop beyond what the framework does.
namespace DesktopIntegration
{
    // Opens the framework's connection to the desktop's display. False, with
    // the reason, where there is none: DISPLAY unset (the framework would
    // then try :0, which may be another session's or nobody's) or no server
    // that lets this program in.
    bool openDisplay (std::string& why);

    // Call once before the first window is made: follows the desktop's scale
    // and has a held key repeat as presses without releases in between.
    void prepare();

    // Tells onLost, on the message thread and once, that the connection to
    // the display has broken (the X server ended, the session logged out).
    // Xlib would otherwise end the process on the spot, and the framework
    // would stop the message loop, cutting off a run that needs both to wind
    // down. Call once the framework's window system is up.
    void watchDisplayConnection (std::function<void()> onLost);

    // Those of the given key codes (juce::KeyPress codes) whose keys are down
    // on the keyboard at this moment, as the X server knows it: also keys
    // pressed or let go while another window had the keyboard. None without
    // a display.
    std::vector<int> keysDownNow (const std::vector<int>& keyCodes);
}
