#pragma once

#include <optional>
#include <string>

// What the window takes from an X11 desktop beyond what the framework does.
namespace DesktopIntegration
{
    // Call once before the first window is made: follows the desktop's scale
    // and has a held key repeat as presses without releases in between.
    void prepare();

    // The desktop's scale, as it publishes it.
    struct ScaleSettings
    {
        std::optional<int> windowScalingFactor;   // XSETTINGS Gdk/WindowScalingFactor
        std::optional<double> dpi;                // XSETTINGS Xft/DPI, else the X resource Xft.dpi
    };

    // The scale the whole window should have. The framework follows a desktop
    // that publishes a window scaling factor, and frameworkScale is its choice;
    // many desktops at 150 % or 200 % only raise their DPI, which the framework
    // does not read. Without a factor the window follows that DPI, DPI / 96 in
    // steps of 0.25 from 1.25 up; otherwise the framework's choice stands.
    double windowScale (const ScaleSettings&, double frameworkScale);

    // Xft.dpi from the X resources (RESOURCE_MANAGER), where present and sensible.
    std::optional<double> dpiFromResources (const std::string& resources);
}
