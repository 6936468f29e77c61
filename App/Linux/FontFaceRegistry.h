#pragma once

#include <juce_graphics/juce_graphics.h>

#if JUCE_MAJOR_VERSION >= 8

#include <optional>

// JUCE 8 knows a font by family and style only when it found the font's file
// itself, and it looks only at .ttf, .otf, .pfb and .pcf files: the faces of
// collections (.ttc, .otc), where Debian keeps its CJK fonts, are out of its
// reach but for its fontconfig fallback, which chooses by the characters and
// not by the family asked for.
namespace FontFaceRegistry
{
    // A face's ascent and descent in font units, in place of its own.
    struct LineMetrics { short ascender, descender; };

    // Makes one face of a font file or collection known to the framework by its
    // family and style, as the faces of the font folders are, from then on to
    // the end of the program. A face given line metrics has its height and its
    // line spacing measured by them (the framework's legacy metrics). False when
    // the face cannot be opened.
    bool add (const juce::File& file, int faceIndex, std::optional<LineMetrics> metrics);
}

#endif
