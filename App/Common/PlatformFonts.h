#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>

// The fonts of the twelve languages, reachable by family name from the moment
// a font is first asked for, in the program as in the tests and the gallery.
// A family the system lacks is stood in for by faces that draw the characters
// its languages show (setFontLanguage).
//
// Installs a default look and feel (LookAndFeel_V4, the one JUCE would use)
// whose only change is where typefaces come from. Call it before any text is
// laid out; calling it again does nothing.
void installPlatformFonts();

// The family serves this language (a code of the language table, "ja",
// "zh-Hans"), whose screens show the characters shownText returns: a face
// standing in for the family must have them. shownText is called only when a
// stand-in is needed.
void setFontLanguage (const juce::String& family, const juce::String& languageCode,
                      std::function<juce::String()> shownText);

// The typeface of a family and style as the program gets it: the family's own,
// or what stands in for it when it is not on the system.
juce::Typeface::Ptr platformTypeface (const juce::String& family, int styleFlags = juce::Font::plain);

