#include "PlatformFonts.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include "FontFace.h"
#include "FontFiles.h"
#include "Fonts.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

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

namespace
{
    juce::String key (const juce::String& family, const juce::String& style)
    {
        return family.removeCharacters (" ").toLowerCase() + "|" + style.toLowerCase();
    }

    // The faces of the system's font collections, opened only as families are
    // asked for, and each face at most once to learn its family and style.
    class Collections
    {
    public:
        Collections()
        {
            forEachFontFile ([this] (const std::string& path)
            {
                const juce::File file (juce::String::fromUTF8 (path.c_str()));
                if (file.hasFileExtension ("ttc;otc"))
                    files.push_back ({ file });
                else if (file.hasFileExtension ("ttf;otf"))
                    singleFiles.emplace (file.getFileNameWithoutExtension().toLowerCase(), file);
            });
        }

        void setLanguage (const juce::String& family, const juce::String& code, std::function<juce::String()> shownText)
        {
            const std::lock_guard<std::mutex> guard (lock);
            if (languages.count (family) == 0)
                families.push_back (family);
            languages[family].addIfNotAlreadyThere (code);
            if (shownText)
                shownTexts[family].push_back (std::move (shownText));
        }

        // The typeface of a family and style that lives in a collection, or null;
        // the family's regular face when the style is missing, as JUCE does.
        juce::Typeface::Ptr find (const juce::String& family, const juce::String& style)
        {
            const std::lock_guard<std::mutex> guard (lock);

            const auto wanted = key (family, style);
            if (auto it = typefaces.find (wanted); it != typefaces.end())
                return it->second;

            Opened opened;
            for (const auto& s : { style, juce::String ("Regular") })
                if (opened.face == nullptr)
                    opened = openFace (family, s);

            // A font file named after its family and style ("LiberationSans-Bold.ttf")
            // is opened on its own: the first screen is spared JUCE 7's opening
            // of every font file on the system to learn their names.
            for (const auto& s : { style, juce::String ("Regular") })
                if (opened.face == nullptr)
                    opened = openNamedFile (family, s);

            juce::Typeface::Ptr result;
            if (opened.face != nullptr)
                result = FontFace::makeTypeface (library, opened.face, opened.file, opened.index);

            // A family that is not installed: the faces fontconfig ranks first
            // for the characters the family's languages show, so that a CJK
            // screen without its own font still shows all of its text.
            if (result == nullptr && library->library != nullptr)
                result = substitute (family, style);

            typefaces[wanted] = result;
            return result;
        }

    private:
        // The stand-in for a family that is not installed: the face fontconfig
        // ranks first for the characters the family's languages show (a face
        // is chosen by what it can draw of them, not by the languages it
        // claims), with the faces behind it giving the characters it lacks.
        // Characters no face has are said once on standard error.
        juce::Typeface::Ptr substitute (const juce::String& family, const juce::String& style)
        {
            auto faces = standIn (family, style);
            if (faces.missing > 0)
                reportUncoveredLanguages();

            while (! faces.list.empty())
            {
                auto first = std::move (faces.list.front());
                faces.list.erase (faces.list.begin());
                if (FT_Face face = FontFace::open (library->library, first.file, first.index))
                    return FontFace::makeTypeface (library, face, first.file, first.index, std::move (faces.list));
            }
            return nullptr;
        }

        struct StandIn
        {
            std::vector<FontFace::Behind> list;   // in fontconfig's order, each adding characters the ones before lack
            int missing = 0;                  // characters the family's languages show that no face has
        };

        StandIn standIn (const juce::String& family, const juce::String& style)
        {
            StandIn result;
            if (fontconfig == nullptr)
                fontconfig = FcInitLoadConfigAndFonts();
            if (fontconfig == nullptr)
                return result;

            const auto shownSet = shownCharactersOf (family);
            FcCharSet* shown = shownSet.get();
            FcPattern* pattern = FcPatternCreate();
            FcPatternAddString (pattern, FC_FAMILY, reinterpret_cast<const FcChar8*> (family.toRawUTF8()));
            FcPatternAddString (pattern, FC_STYLE, reinterpret_cast<const FcChar8*> (style.toRawUTF8()));
            if (auto it = languages.find (family); it != languages.end())
                for (const auto& code : it->second)
                    FcPatternAddString (pattern, FC_LANG, reinterpret_cast<const FcChar8*> (fontconfigLanguage (code).toRawUTF8()));
            if (shown != nullptr)
                FcPatternAddCharSet (pattern, FC_CHARSET, shown);
            FcConfigSubstitute (fontconfig, pattern, FcMatchPattern);
            FcDefaultSubstitute (pattern);

            // Untrimmed: faces FreeType cannot draw as outlines are passed over
            // here, and must not hide the outline faces behind them.
            FcResult sortResult = FcResultNoMatch;
            FcFontSet* sorted = FcFontSort (fontconfig, pattern, FcFalse, nullptr, &sortResult);
            FcPatternDestroy (pattern);

            FontFace::CharSet coverage (FcCharSetCreate());
            for (int i = 0; sorted != nullptr && i < sorted->nfont; ++i)
            {
                FcPattern* font = sorted->fonts[i];
                FcChar8* file = nullptr;
                FcCharSet* characters = nullptr;
                FcBool scalable = FcFalse;
                int index = 0;
                if (FcPatternGetString (font, FC_FILE, 0, &file) != FcResultMatch
                    || FcPatternGetCharSet (font, FC_CHARSET, 0, &characters) != FcResultMatch
                    || (FcPatternGetBool (font, FC_SCALABLE, 0, &scalable) == FcResultMatch && ! scalable)
                    || FcCharSetIsSubset (characters, coverage.get()))
                    continue;
                FcPatternGetInteger (font, FC_INDEX, 0, &index);
                FcCharSetMerge (coverage.get(), characters, nullptr);
                result.list.push_back ({ juce::File (juce::String::fromUTF8 (reinterpret_cast<const char*> (file))), index,
                                         FontFace::CharSet (FcCharSetCopy (characters)) });
            }
            if (sorted != nullptr)
                FcFontSetDestroy (sorted);

            if (shown != nullptr)
                result.missing = (int) FcCharSetSubtractCount (shown, coverage.get());
            return result;
        }

        // The characters the family's languages show, or null when nobody said.
        // Made anew each time rather than kept: it is needed only while a
        // stand-in is chosen, a few times a run.
        FontFace::CharSet shownCharactersOf (const juce::String& family)
        {
            FontFace::CharSet set;
            if (auto it = shownTexts.find (family); it != shownTexts.end())
            {
                set.reset (FcCharSetCreate());
                for (const auto& shownText : it->second)
                {
                    const auto text = shownText();
                    for (auto p = text.getCharPointer(); ! p.isEmpty();)
                    {
                        // Spaces and line breaks are laid out, never drawn.
                        const auto c = p.getAndAdvance();
                        if (c > ' ' && ! juce::CharacterFunctions::isWhitespace (c))
                            FcCharSetAddChar (set.get(), (FcChar32) c);
                    }
                }
            }
            return set;
        }

        // Our language codes as fontconfig names them ("zh-Hans" is "zh-cn").
        static juce::String fontconfigLanguage (const juce::String& code)
        {
            if (code.equalsIgnoreCase ("zh-Hans")) return "zh-cn";
            if (code.equalsIgnoreCase ("zh-Hant")) return "zh-tw";
            return code.toLowerCase();
        }

        // One line for the whole run, naming every language with characters
        // no installed face has: the first family found short is seldom the only one.
        void reportUncoveredLanguages()
        {
            if (reported)
                return;
            reported = true;

            juce::StringArray uncovered;
            for (const auto& family : families)
            {
                if (locations.count (key (family, "Regular")) != 0)
                    continue;
                const bool named = openFace (family, "Regular").close() || openNamedFile (family, "Regular").close();
                if (named || standIn (family, "Regular").missing == 0)
                    continue;
                for (const auto& code : languages[family])
                    uncovered.addIfNotAlreadyThere (code);
            }
            if (uncovered.isEmpty())
                return;
            std::fprintf (stderr, "%s: no installed font has all the characters of %s: those screens show boxes in their place; "
                                  "the package fonts-noto-cjk has them\n",
                          program_invocation_short_name, uncovered.joinIntoString (", ").toRawUTF8());
        }

        struct Location { juce::File file; int index; };
        struct CollectionFile { juce::File file; int next = 0, count = 1; };

        // A face found for a family and style, open, and where it lies; no face when none was found.
        struct Opened
        {
            FT_Face face = nullptr;
            juce::File file;
            int index = 0;

            // Whether there was a face; it is closed.
            bool close()  { const bool found = face != nullptr; if (found) FT_Done_Face (face); face = nullptr; return found; }
        };

        // The face of a family and style. Faces are identified in file order
        // and only until the one asked for; that one stays open.
        Opened openFace (const juce::String& family, const juce::String& style)
        {
            if (library->library == nullptr)
                return {};
            const auto wanted = key (family, style);
            if (auto it = locations.find (wanted); it != locations.end())
                return { open (it->second.file, it->second.index), it->second.file, it->second.index };

            // Only collections whose file name ("NotoSansCJK-Bold") begins the
            // family's name ("Noto Sans CJK JP"); the style's file first.
            const auto familyKey = family.removeCharacters (" ").toLowerCase();
            std::vector<CollectionFile*> candidates;
            for (auto& f : files)
            {
                const auto base = f.file.getFileNameWithoutExtension().upToFirstOccurrenceOf ("-", false, false).toLowerCase();
                if (base.isNotEmpty() && familyKey.startsWith (base))
                    candidates.push_back (&f);
            }
            std::stable_partition (candidates.begin(), candidates.end(), [&style] (const CollectionFile* f)
                                   { return f->file.getFileNameWithoutExtension().containsIgnoreCase (style); });

            for (auto* f : candidates)
                while (f->next < f->count)
                {
                    const int index = f->next++;
                    FT_Face face = open (f->file, index);
                    if (face == nullptr)
                        continue;
                    f->count = (int) face->num_faces;
                    const auto faceKey = key (juce::String (juce::CharPointer_UTF8 (face->family_name)),
                                              juce::String (juce::CharPointer_UTF8 (face->style_name)));
                    if ((face->face_flags & FT_FACE_FLAG_SCALABLE) != 0)
                    {
                        locations.emplace (faceKey, Location { f->file, index });
                        if (faceKey == wanted)
                            return { face, f->file, index };
                    }
                    FT_Done_Face (face);
                }
            return {};
        }

        Opened openNamedFile (const juce::String& family, const juce::String& style)
        {
            const auto it = singleFiles.find (family.removeCharacters (" ").toLowerCase() + "-"
                                              + style.removeCharacters (" ").toLowerCase());
            if (it == singleFiles.end())
                return {};

            Opened opened { open (it->second, 0), it->second, 0 };
            if (opened.face != nullptr
                && (key (juce::String (juce::CharPointer_UTF8 (opened.face->family_name)),
                         juce::String (juce::CharPointer_UTF8 (opened.face->style_name))) != key (family, style)
                    || (opened.face->face_flags & FT_FACE_FLAG_SCALABLE) == 0))
                opened.close();
            return opened;
        }

        FT_Face open (const juce::File& file, int index)
        {
            return FontFace::open (library->library, file, index);
        }

        std::mutex lock;
        std::shared_ptr<FontFace::Library> library = std::make_shared<FontFace::Library>();
        std::vector<CollectionFile> files;
        std::map<juce::String, juce::File> singleFiles;   // by lower-case file name without extension
        std::map<juce::String, Location> locations;
        std::map<juce::String, juce::Typeface::Ptr> typefaces;
        std::map<juce::String, juce::StringArray> languages;     // by family: the language codes it serves
        std::map<juce::String, std::vector<std::function<juce::String()>>> shownTexts;   // by family: what its languages show
        std::vector<juce::String> families;                       // the same families, in the order they came
        FcConfig* fontconfig = nullptr;                            // with its fonts; loaded on the first substitute
        bool reported = false;
    };

    Collections& collections()
    {
        // Never destroyed: typefaces may be released by the framework's own
        // clean-up at any time before the process ends.
        static auto* instance = new Collections();
        return *instance;
    }

    // JUCE's default look, with typefaces found by the names of the font files.
    struct FontLookAndFeel : juce::LookAndFeel_V4
    {
        juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override
        {
            const auto name = font.getTypefaceName();
            if (name.isNotEmpty() && ! name.startsWithChar ('<'))
                if (auto face = collections().find (name, font.getTypefaceStyle()))
                    return face;
            return juce::LookAndFeel_V4::getTypefaceForFont (font);
        }

       #if JUCE_MAJOR_VERSION >= 8
        // The framework's components that draw with the default look and feel
        // measure faces as the program's fonts do; the program's own looks
        // make every font they draw text with through Fonts::make.
        juce::TypefaceMetricsKind getDefaultMetricsKind() const override  { return juce::TypefaceMetricsKind::legacy; }
       #endif
    };
}

void installPlatformFonts()
{
    static auto* look = new FontLookAndFeel();
    if (&juce::LookAndFeel::getDefaultLookAndFeel() != look)
    {
        juce::LookAndFeel::setDefaultLookAndFeel (look);
        // Anything resolved before now came without the collections.
        juce::Typeface::clearTypefaceCache();
    }
}

void setFontLanguage (const juce::String& family, const juce::String& languageCode, std::function<juce::String()> shownText)
{
    collections().setLanguage (family, languageCode, std::move (shownText));
}

juce::Typeface::Ptr platformTypeface (const juce::String& family, int styleFlags)
{
    installPlatformFonts();
    return Fonts::make (family, 13.0f, styleFlags).getTypefacePtr();
}
