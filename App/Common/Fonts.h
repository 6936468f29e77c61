#pragma once

#include <juce_graphics/juce_graphics.h>

// Every font the program draws with is made here, so that the screens look the
// same on JUCE 7 and JUCE 8: what differs between the two framework versions
// about fonts is settled in this unit and in the typeface code, nowhere else.
namespace Fonts
{
    // A family at a height (the framework's height, the face's ascent plus
    // descent) and style flags (juce::Font::plain, bold, ...). On JUCE 8 the
    // font measures its face as JUCE 7 did (legacy metrics), and carries the
    // fallback family below.
    juce::Font make (const juce::String& family, float height, int styleFlags = juce::Font::plain);

    // The family a font turns to for characters its own face lacks, for every
    // font from now on: JUCE 7's process-wide fallback font name; on JUCE 8,
    // the first of the preferred fallback families of the fonts made here, ahead
    // of the system's own fallback.
    void setFallbackFamily (const juce::String& family);
    juce::String getFallbackFamily();
}
