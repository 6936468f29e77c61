#include "FontFace.h"

#include FT_TRUETYPE_TABLES_H

#if JUCE_MAJOR_VERSION >= 8
 #include "FontFaceRegistry.h"
#endif

#include <optional>

FT_Face FontFace::open (FT_Library library, const juce::File& file, int index)
{
    FT_Face face = nullptr;
    if (library == nullptr || FT_New_Face (library, file.getFullPathName().toRawUTF8(), index, &face) != 0)
        return nullptr;
    if (FT_Select_Charmap (face, FT_ENCODING_UNICODE) != 0 && face->num_charmaps > 0)
        FT_Set_Charmap (face, face->charmaps[0]);
    return face;
}

namespace
{
    struct LineMetrics { FT_Short ascender, descender; bool ideographicEm; };

    // The ascent and descent, in font units, that the face's text is measured by.
    LineMetrics lineMetrics (FT_Face face)
    {
        const bool ideographic = FT_Get_Char_Index (face, 0x4E00) != 0 || FT_Get_Char_Index (face, 0xAC00) != 0;
        const auto* os2 = static_cast<const TT_OS2*> (FT_Get_Sfnt_Table (face, FT_SFNT_OS2));
        if (ideographic && os2 != nullptr && os2->version != 0xFFFF && os2->sTypoAscender > 0
            && os2->sTypoAscender - os2->sTypoDescender == (int) face->units_per_EM)
            return { os2->sTypoAscender, os2->sTypoDescender, true };
        return { face->ascender, face->descender, false };
    }
}

#if JUCE_MAJOR_VERSION >= 8

juce::Typeface::Ptr FontFace::makeTypeface (std::shared_ptr<Library>, FT_Face face, const juce::File& file, int index,
                                            std::vector<Behind>)
{
    const auto m = lineMetrics (face);
    const juce::String family (juce::CharPointer_UTF8 (face->family_name)), style (juce::CharPointer_UTF8 (face->style_name));
    FT_Done_Face (face);

    std::optional<FontFaceRegistry::LineMetrics> metrics;
    if (m.ideographicEm)
        metrics = FontFaceRegistry::LineMetrics { m.ascender, m.descender };
    if (! FontFaceRegistry::add (file, index, metrics))
        return nullptr;
    return juce::Typeface::createSystemTypefaceFor (
        juce::Font (juce::FontOptions (family, style, 10.0f).withMetricsKind (juce::TypefaceMetricsKind::legacy)));
}

#else

namespace
{
    // Converts a FreeType outline (font units) into a path in JUCE's units, where
    // the font's height is 1. The same conversion as JUCE's own FreeType typeface.
    bool outlineToPath (const FT_Outline& outline, float scale, juce::Path& dest)
    {
        const float scaleX = scale, scaleY = -scale;
        const auto* contours = outline.contours;
        const auto* tags = outline.tags;
        const auto* points = outline.points;

        for (int c = 0; c < outline.n_contours; ++c)
        {
            const int startPoint = (c == 0) ? 0 : contours[c - 1] + 1;
            const int endPoint = contours[c];

            for (int p = startPoint; p <= endPoint; ++p)
            {
                const float x = scaleX * (float) points[p].x;
                const float y = scaleY * (float) points[p].y;

                if (p == startPoint)
                {
                    if (FT_CURVE_TAG (tags[p]) == FT_CURVE_TAG_CONIC)
                    {
                        float x2 = scaleX * (float) points[endPoint].x;
                        float y2 = scaleY * (float) points[endPoint].y;
                        if (FT_CURVE_TAG (tags[endPoint]) != FT_CURVE_TAG_ON)
                        {
                            x2 = (x + x2) * 0.5f;
                            y2 = (y + y2) * 0.5f;
                        }
                        dest.startNewSubPath (x2, y2);
                    }
                    else
                    {
                        dest.startNewSubPath (x, y);
                    }
                }

                if (FT_CURVE_TAG (tags[p]) == FT_CURVE_TAG_ON)
                {
                    if (p != startPoint)
                        dest.lineTo (x, y);
                }
                else if (FT_CURVE_TAG (tags[p]) == FT_CURVE_TAG_CONIC)
                {
                    const int next = (p == endPoint) ? startPoint : p + 1;
                    float x2 = scaleX * (float) points[next].x;
                    float y2 = scaleY * (float) points[next].y;
                    if (FT_CURVE_TAG (tags[next]) == FT_CURVE_TAG_CONIC)
                    {
                        x2 = (x + x2) * 0.5f;
                        y2 = (y + y2) * 0.5f;
                    }
                    else
                    {
                        ++p;
                    }
                    dest.quadraticTo (x, y, x2, y2);
                }
                else if (FT_CURVE_TAG (tags[p]) == FT_CURVE_TAG_CUBIC)
                {
                    const int next1 = p + 1;
                    const int next2 = (p == endPoint - 1) ? startPoint : p + 2;
                    if (p >= endPoint || FT_CURVE_TAG (tags[next1]) != FT_CURVE_TAG_CUBIC
                                      || FT_CURVE_TAG (tags[next2]) != FT_CURVE_TAG_ON)
                        return false;

                    dest.cubicTo (x, y,
                                  scaleX * (float) points[next1].x, scaleY * (float) points[next1].y,
                                  scaleX * (float) points[next2].x, scaleY * (float) points[next2].y);
                    p += 2;
                }
            }
            dest.closeSubPath();
        }
        return true;
    }


    // One face of a font file or collection, drawn as JUCE's own FreeType fonts
    // are. Glyphs are loaded as they are first needed. A stand-in face may have
    // faces behind it for the characters it lacks, drawn at its em size.
    class CollectionTypeface : public juce::CustomTypeface
    {
    public:
        CollectionTypeface (std::shared_ptr<FontFace::Library> lib, FT_Face openFace, std::vector<FontFace::Behind> behind = {})
            : library (std::move (lib)), face (openFace), fallbacks (std::move (behind))
        {
            const auto m = lineMetrics (face);
            const float top = (float) m.ascender, bottom = (float) -m.descender;
            unitsPerHeight = juce::jmax (1.0f, top + bottom);
            setCharacteristics (juce::String (juce::CharPointer_UTF8 (face->family_name)),
                                juce::String (juce::CharPointer_UTF8 (face->style_name)),
                                top / unitsPerHeight, L' ');
        }

        ~CollectionTypeface() override
        {
            for (auto& f : fallbacks)
                if (f.face != nullptr)
                    FT_Done_Face (f.face);
            FT_Done_Face (face);
        }

        bool loadGlyphIfPossible (juce::juce_wchar character) override
        {
            // A character no face has gets this face's missing-glyph shape and
            // advance, as with JUCE's own FreeType fonts: line breaks then keep
            // a width, which the screens' layout relies on to find where a text ends.
            FT_Face source = face;
            auto index = FT_Get_Char_Index (face, (FT_ULong) character);
            float scale = 1.0f / unitsPerHeight;
            if (index == 0)
                if (FT_Face other = faceBehindFor (character))
                {
                    source = other;
                    index = FT_Get_Char_Index (other, (FT_ULong) character);
                    scale = ((float) face->units_per_EM / unitsPerHeight) / (float) juce::jmax<FT_UShort> (1, other->units_per_EM);
                }

            if (FT_Load_Glyph (source, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM | FT_LOAD_NO_HINTING) != 0
                || source->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
                return false;

            juce::Path shape;
            if (! outlineToPath (source->glyph->outline, scale, shape))
                return false;

            addGlyph (character, shape, (float) source->glyph->metrics.horiAdvance * scale);

            // Kerning pairs from the face's kern table, as JUCE's own FreeType
            // fonts have them; none across faces.
            if (source == face && (face->face_flags & FT_FACE_FLAG_KERNING) != 0)
            {
                FT_UInt rightIndex = 0;
                auto rightCharacter = FT_Get_First_Char (face, &rightIndex);
                while (rightIndex != 0)
                {
                    FT_Vector kerning;
                    if (FT_Get_Kerning (face, index, rightIndex, FT_KERNING_UNSCALED, &kerning) == 0 && kerning.x != 0)
                        addKerningPair (character, (juce::juce_wchar) rightCharacter, (float) kerning.x * scale);
                    rightCharacter = FT_Get_Next_Char (face, rightCharacter, &rightIndex);
                }
            }
            return true;
        }

    private:
        // The first face behind this one, in fontconfig's order, that has the character.
        FT_Face faceBehindFor (juce::juce_wchar character)
        {
            for (auto& f : fallbacks)
            {
                if (! FcCharSetHasChar (f.characters.get(), (FcChar32) character))
                    continue;
                if (! f.opened)
                {
                    f.opened = true;
                    f.face = FontFace::open (library->library, f.file, f.index);
                }
                if (f.face != nullptr && FT_Get_Char_Index (f.face, (FT_ULong) character) != 0)
                    return f.face;
            }
            return nullptr;
        }

        std::shared_ptr<FontFace::Library> library;
        FT_Face face;
        std::vector<FontFace::Behind> fallbacks;
        float unitsPerHeight = 1.0f;
    };

}

juce::Typeface::Ptr FontFace::makeTypeface (std::shared_ptr<Library> library, FT_Face face, const juce::File&, int,
                                            std::vector<Behind> behind)
{
    return new CollectionTypeface (std::move (library), face, std::move (behind));
}

#endif
