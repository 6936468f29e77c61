// Prints, for each language, the face its font comes out as on this system
// and how many characters of the screens' texts that face has no glyph for:
//   <language index> <characters without a glyph>/<characters> <face name>
// The font tests run it with the fonts that fontconfig lists narrowed down.
#include "LanguageTexts.h"
#include "MissingGlyph.h"
#include "PlatformFonts.h"
#include "TxtLoader.h"

#include <cstdio>

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    TxtLoader::createInstance();
    installPlatformFonts();
    auto* t = TxtLoader::getInstance();

    for (unsigned int lang = 0; lang < (unsigned int) TxtLoader::numLanguages; ++lang)
    {
        t->setLocale (lang);
        const juce::Font font (t->getFont(), 13.0f, juce::Font::plain);

        const MissingGlyph missingGlyph (font);
        int missing = 0, total = 0;
        const auto text = t->getString (TEXT_LANGUAGE_SELECTIONS) + t->getString (TEXT_UPDATE_FILE_ERROR)
                        + t->getString (TEXT_NOT_RECOGNIZED);
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (font, text, 0, 0);
        for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
        {
            const auto& g = glyphs.getGlyph (i);
            if (g.isWhitespace())
                continue;
            ++total;
            missing += missingGlyph.is (g) ? 1 : 0;
        }
        std::printf ("%u %d/%d %s\n", lang, missing, total, font.getTypefacePtr()->getName().toRawUTF8());
    }
    TxtLoader::releaseInstance();
    return 0;
}
