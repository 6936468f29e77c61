#pragma once

#include <juce_core/juce_core.h>

// Makes the system's font collections (.ttc, .otc) that may hold the given
// families reachable by family name (all collections for an empty list).
// JUCE on Linux only scans .ttf, .otf, .pfb and .pcf files, which leaves out
// Debian's CJK fonts. Call once at start, before any text is laid out.
void makePlatformFontsAvailable (const juce::StringArray& families = {});
