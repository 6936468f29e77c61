#pragma once

#include "DesktopIntegration.h"

#include <optional>
#include <string>

// How the window's scale follows an X11 desktop's.
namespace DesktopIntegration
{
    // The desktop's scale, as it publishes it.
    struct ScaleSettings
    {
        std::optional<int> windowScalingFactor;   // XSETTINGS Gdk/WindowScalingFactor
        std::optional<double> dpi;                // XSETTINGS Xft/DPI, else the X resource Xft.dpi
    };

    // The scale the whole window should have: a published window scaling
    // factor, else the DPI, DPI / 96 in steps of 0.25 from 1.25 up (many
    // desktops at 150 % or 200 % only raise their DPI); else frameworkScale,
    // the framework's own choice. The framework reads the factor only where a
    // window manager publishes its work area and the server has RandR
    // outputs, and never the DPI: the caller scales by what it did not apply.
    double windowScale (const ScaleSettings&, double frameworkScale);

    // Xft.dpi from the X resources (RESOURCE_MANAGER), where present and sensible.
    std::optional<double> dpiFromResources (const std::string& resources);
}
