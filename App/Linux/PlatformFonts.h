#pragma once

// Makes the system's font collections (.ttc, .otc) reachable by family name.
// JUCE on Linux only scans .ttf, .otf, .pfb and .pcf files, which leaves out
// Debian's CJK fonts. Call once at start, before any text is laid out.
void makePlatformFontsAvailable();
