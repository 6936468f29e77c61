#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>

// The fonts of the twelve languages, reachable by family name from the moment
// a font is first asked for, in the program as in the tests and the gallery.
//
// JUCE on Linux reads only .ttf, .otf, .pfb and .pcf files, which leaves out
// Debian's CJK fonts: they come in collections (.ttc, .otc). JUCE 7 also opens
// every font file on the system to learn their names when the first text is
// laid out. Here a family is found by the names of the font files instead: in
// the collections whose name begins the family's ("NotoSansCJK-Bold.ttc" for
// "Noto Sans CJK JP"), where faces are read only until the one asked for, or
// in a file named after family and style ("LiberationSans-Bold.ttf"). The
// files are those below the folders fontconfig lists, each folder read once
// however symlinks lead back to it. Only the faces asked for are opened, on
// first use, and drawn as FontFace.h says.
//
// A family found neither way is not installed (the CJK fonts are only
// recommended): the faces fontconfig sorts first for the characters the
// family's languages show (setFontLanguage) stand in for it, the first drawing
// what it has and each next one what the faces before it lack (on JUCE 8 the
// framework's own fallback finds those), so that a face with ideographs but no
// Latin letters still gets the model's name and the versions drawn. When some
// of those characters are in no installed face, one line on standard error
// says which languages draw boxes.
//
// Installs a default look and feel (LookAndFeel_V4, the one JUCE would use)
// whose only change is where typefaces come from, and on JUCE 8 that the
// framework's own components measure faces as the program's fonts do. Call it
// before any text is laid out; calling it again does nothing.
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

