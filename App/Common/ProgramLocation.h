#pragma once

#include <juce_core/juce_core.h>

// The program's own executable, found through the loader; the update file lies
// beside it.
juce::File getExecutableFile();
juce::File getSpecialLocation (juce::File::SpecialLocationType type);
