// The framework's own X11 connection and its XSETTINGS reader, as the
// framework's other modules reach them.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "DesktopIntegration.h"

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
            if (factor.isValid() && factor.integerValue > 0)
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

double windowScale (const ScaleSettings& settings, double frameworkScale)
{
    if (settings.windowScalingFactor.has_value() || ! settings.dpi.has_value())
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
