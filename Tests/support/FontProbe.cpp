// Prints, for each language, the face its font comes out as on this system
// and how many characters of the screens' texts, filled in as the screens fill
// them, that font draws no glyph for:
//   <language index> <characters without a glyph>/<characters> <face name>
// The font tests run it with the fonts that fontconfig lists narrowed down.
#include "Fonts.h"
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

    for (unsigned int lang = 0; lang < (unsigned int) numLanguages; ++lang)
    {
        t->setLocale (lang);
        const auto font = Fonts::make (t->getFont(), 13.0f);

        const MissingGlyph missingGlyph (font);
        int missing = 0, total = 0;
        juce::String text = t->getLang (lang);
        for (unsigned int id = 0; id < (unsigned int) TxtLoader::numStrings; ++id)
        {
            const auto& s = t->getString (id);
            text += s.contains ("%s") ? formatted (s.toRawUTF8(), "ZQD-4400")
                  : s.contains ("%d") ? formatted (s.toRawUTF8(), 1, 5) : s;
        }
        // One line: JUCE 8 lays out a line only up to its first line break.
        text = text.replaceCharacters ("\r\n", "  ");
        for (auto c : text)
            total += juce::CharacterFunctions::isWhitespace (c) ? 0 : 1;
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (font, text, 0, 0);
        int drawn = 0;
        for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
        {
            const auto& g = glyphs.getGlyph (i);
            if (juce::CharacterFunctions::isWhitespace (g.getCharacter()))
                continue;
            juce::Path shape;
            g.createPath (shape);
            drawn += shape.isEmpty() || missingGlyph.is (g) ? 0 : 1;
        }
        // A character left out of the layout has no glyph either.
        missing = total - drawn;
        std::printf ("%u %d/%d %s\n", lang, missing, total, font.getTypefacePtr()->getName().toRawUTF8());
    }
    TxtLoader::releaseInstance();
    return 0;
}
