// The framework's own X11 connection and its XSETTINGS reader, as the
// framework's other modules reach them.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "DesktopScale.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace DesktopIntegration
{
namespace
{
    // Far outside anything a desktop sets: garbage, not a setting.
    bool sensibleDpi (double dpi)  { return std::isfinite (dpi) && dpi >= 24.0 && dpi <= 960.0; }

    ScaleSettings readScaleSettings (juce::XWindowSystem& windowSystem)
    {
        ScaleSettings settings;
        if (auto* xsettings = windowSystem.getXSettings())
        {
            const auto factor = xsettings->getSetting (juce::XWindowSystem::getWindowScalingFactorSettingName());
            // Up to 10, as for the DPI (960 = 10 x 96): beyond, garbage rather than a setting.
            if (factor.isValid() && factor.integerValue > 0 && factor.integerValue <= 10)
                settings.windowScalingFactor = factor.integerValue;

            // In 1024ths of a dot per inch; -1 means "the default".
            const auto dpi = xsettings->getSetting ("Xft/DPI");
            if (dpi.isValid() && sensibleDpi (dpi.integerValue / 1024.0))
                settings.dpi = dpi.integerValue / 1024.0;
        }

        if (! settings.dpi.has_value())
        {
            juce::XWindowSystemUtilities::ScopedXLock lock;
            if (const char* resources = XResourceManagerString (windowSystem.getDisplay()))
                settings.dpi = dpiFromResources (resources);
        }
        return settings;
    }

    void followDesktopScale (juce::XWindowSystem& windowSystem)
    {
        auto& desktop = juce::Desktop::getInstance();
        const auto* display = desktop.getDisplays().getPrimaryDisplay();
        if (display == nullptr)
            return;

        // The framework's own choice, without any factor of ours on top of it.
        const double frameworkScale = display->scale / (double) desktop.getGlobalScaleFactor();
        const double wanted = windowScale (readScaleSettings (windowSystem), frameworkScale);
        if (frameworkScale > 0.0 && std::abs (wanted - frameworkScale) > 0.01)
            desktop.setGlobalScaleFactor ((float) (wanted / frameworkScale));
    }
}

std::vector<int> keysDownNow (const std::vector<int>& keyCodes)
{
    std::vector<int> down;
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return down;

    juce::XWindowSystemUtilities::ScopedXLock lock;
    char keys[32] = {};
    XQueryKeymap (display, keys);

    for (int code : keyCodes)
    {
        // The framework's codes for the keys without a character are their
        // X key symbols' low byte; keypad Enter is Return to the framework.
        std::vector<KeySym> symbols;
        if (code == juce::KeyPress::returnKey)       symbols = { XK_Return, XK_KP_Enter };
        else if (code == juce::KeyPress::escapeKey)  symbols = { XK_Escape };
        else if (code == juce::KeyPress::tabKey)     symbols = { XK_Tab };
        else                                         symbols = { (KeySym) code };

        for (auto symbol : symbols)
        {
            const auto keycode = XKeysymToKeycode (display, symbol);
            if (keycode != 0 && (keys[keycode >> 3] & (1 << (keycode & 7))) != 0)
            {
                down.push_back (code);
                break;
            }
        }
    }
    return down;
}

double windowScale (const ScaleSettings& settings, double frameworkScale)
{
    if (settings.windowScalingFactor.has_value())
        return *settings.windowScalingFactor;

    if (! settings.dpi.has_value())
        return frameworkScale;

    const double scale = std::round (*settings.dpi / 96.0 * 4.0) / 4.0;
    return scale >= 1.25 ? scale : frameworkScale;
}

std::optional<double> dpiFromResources (const std::string& resources)
{
    std::optional<double> dpi;
    std::istringstream lines (resources);
    for (std::string line; std::getline (lines, line);)
    {
        const auto colon = line.find (':');
        if (colon == std::string::npos)
            continue;
        auto name = line.substr (0, colon);
        name.erase (0, name.find_first_not_of (" \t"));
        name.erase (name.find_last_not_of (" \t") + 1);
        if (name != "Xft.dpi")
            continue;

        // The last entry wins, as in the resource database.
        const std::string value = line.substr (colon + 1);
        char* end = nullptr;
        const double v = std::strtod (value.c_str(), &end);
        const bool number = end != value.c_str()
                         && value.find_first_not_of (" \t", (size_t) (end - value.c_str())) == std::string::npos;
        dpi = number && sensibleDpi (v) ? std::optional<double> (v) : std::nullopt;
    }
    return dpi;
}

bool openDisplay (std::string& why)
{
    const char* name = std::getenv ("DISPLAY");
    if (name == nullptr || *name == 0)
    {
        why = "DISPLAY is not set";
        return false;
    }

    auto* windowSystem = juce::XWindowSystem::getInstance();
    if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
    {
        why = std::string ("cannot open the display \"") + name + "\"";
        return false;
    }
    return true;
}

namespace
{
    std::function<void()> displayLost;
    bool connectionBroken = false;

    int onIoError (::Display* display)
    {
        if (! connectionBroken)
        {
            connectionBroken = true;
            // The connection's descriptor reads as hung up from now on: left
            // in the loop, it would wake it on every turn for nothing.
            juce::LinuxEventLoop::unregisterFdCallback (XConnectionNumber (display));
            juce::MessageManager::callAsync ([] { if (displayLost) displayLost(); });
        }
        return 0;
    }

    // Returning from here, instead of exiting, keeps the program running;
    // Xlib then fails every later call on the connection at once.
    void afterIoError (::Display*, void*) {}
}

void watchDisplayConnection (std::function<void()> onLost)
{
    auto* windowSystem = juce::XWindowSystem::getInstance();
    if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
        return;

    displayLost = std::move (onLost);
    XSetIOErrorHandler (onIoError);
    XSetIOErrorExitHandler (windowSystem->getDisplay(), afterIoError, nullptr);
}

void prepare()
{
    auto* windowSystem = juce::XWindowSystem::getInstance();
    if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
        return;

    followDesktopScale (*windowSystem);

    // The X server repeats a held key as release-press pairs unless asked not
    // to; the framework folds a pair into one press only when both have been
    // read together, so a repeat could pass for a new press of the key.
    juce::XWindowSystemUtilities::ScopedXLock lock;
    Bool supported = False;
    XkbSetDetectableAutoRepeat (windowSystem->getDisplay(), True, &supported);
}
}
