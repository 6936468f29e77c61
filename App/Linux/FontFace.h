#pragma once

#include <juce_graphics/juce_graphics.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fontconfig/fontconfig.h>

#include <memory>
#include <vector>

// One face of a font file or collection, found by the program itself, and the
// typeface the framework draws it with: on JUCE 7 a typeface of the program's
// own, which loads the face's outlines; on JUCE 8 the framework's own, once
// the face is made known to it.
namespace FontFace
{
    struct Library
    {
        Library()   { if (FT_Init_FreeType (&library) != 0) library = nullptr; }
        ~Library()  { if (library != nullptr) FT_Done_FreeType (library); }
        Library (const Library&) = delete;
        Library& operator= (const Library&) = delete;
        FT_Library library = nullptr;
    };

    // The face, with its Unicode character map selected, or null.
    FT_Face open (FT_Library library, const juce::File& file, int index);

    struct CharSetRelease { void operator() (FcCharSet* set) const { FcCharSetDestroy (set); } };
    using CharSet = std::unique_ptr<FcCharSet, CharSetRelease>;

    // A face further down fontconfig's list behind a stand-in: it gives the
    // glyphs the faces before it lack. Opened when one of them is first needed.
    struct Behind
    {
        juce::File file;
        int index = 0;
        CharSet characters;
        FT_Face face = nullptr;
        bool opened = false;
    };

    // The typeface that draws an open face, which it takes over; faces behind
    // it give the characters it lacks (on JUCE 8 the framework's own fallback
    // finds those). A face that holds ideographs and whose OS/2 typo metrics
    // span exactly one em (the ideographic em box of CJK fonts, Noto Sans CJK
    // among them) is measured by those instead of its line metrics (1.45 em for
    // Noto Sans CJK): a font of height 10 then draws ideographs on a 10-pixel
    // em, as the CJK faces of other systems do, and lines laid out at that
    // height stay 10 pixels apart. Latin and Cyrillic faces keep their line
    // metrics and are drawn as the framework draws them.
    juce::Typeface::Ptr makeTypeface (std::shared_ptr<Library> library, FT_Face face, const juce::File& file, int index,
                                      std::vector<Behind> behind = {});
}
