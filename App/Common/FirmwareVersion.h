#pragma once

#include <juce_core/juce_core.h>

// A firmware version as the controller and the update file number it (105 for
// Ver. 1.05), written as the window, the command-line tool and the package's
// version show it: always two digits after the point, or 1.05 would read as 1.5.
juce::String firmwareVersionText (int version);
