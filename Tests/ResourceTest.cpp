#include "BinaryResources.h"
#include "Fonts.h"
#include "ImageLoader.h"
#include "LanguageTexts.h"
#include "PlatformFonts.h"
#include "LocaleLanguages.h"
#include "Table.h"
#include "TxtLoader.h"
#include "support/MissingGlyph.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <unistd.h>

namespace
{
    // Parses `text` (taken as is, no terminator) for one section.
    std::vector<juce::String> parse (const std::string& text, FlgTable section, int max = 24)
    {
        // The bytes behind the resource are quotes and letters: a parser that
        // reads past the end would pick them up.
        std::string storage = text + "\"TRAILING\"\r\n";
        const char* data = storage.data();
        const int length = (int) text.size();

        TxtLoader::createInstance();
        juce::String out[64];
        for (auto& s : out)
            s = "<untouched>";
        TxtLoader::getInstance()->Load (&data, &length, section, out, max);

        std::vector<juce::String> result;
        for (int i = 0; i < max && out[i] != "<untouched>"; ++i)
            result.push_back (out[i]);
        return result;
    }

    std::vector<juce::String> strs (std::initializer_list<const char*> list)
    {
        std::vector<juce::String> v;
        for (auto* s : list)
            v.push_back (juce::String::fromUTF8 (s));
        return v;
    }

    juce::StringArray placeholders (const juce::String& text)
    {
        juce::StringArray found;
        for (int i = text.indexOfChar ('%'); i >= 0; i = text.indexOfChar (i + 1, '%'))
        {
            int j = i + 1;
            while (j < text.length() && juce::String ("0123456789.-").containsChar (text[j]))
                ++j;
            found.add (text.substring (i, j + 1));
            i = j;
        }
        return found;
    }
}

TEST (TextParser, SectionsEntriesAndLimits)
{
    const std::string longLine = "\"" + std::string (3000, 'x') + "\"";
    struct Case { const char* name; std::string text; FlgTable section; std::vector<juce::String> expected; int max; };
    const std::vector<Case> cases = {
        { "header containing STR", ":STRINGS\r\n\"a\"\r\n", FLG_STR, strs ({ "a" }), 24 },
        { "unknown headers take no ids", ":FONT_WIN\r\n\"w\"\r\n:OTHER\r\n\"o\"\r\n:STR\r\n\"s\"\r\n", FLG_STR, strs ({ "s" }), 24 },
        { "LANG before STR", ":LANG_STR\r\n\"l\"\r\n", FLG_LANG, strs ({ "l" }), 24 },
        { "LANG before STR, asked for STR", ":LANG_STR\r\n\"l\"\r\n", FLG_STR, {}, 24 },
        { "EOF wins", ":STR_EOF\r\n\"x\"\r\n", FLG_STR, {}, 24 },
        { "nothing after EOF", ":STR\r\n\"a\"\r\n:EOF\r\n\"b\"\r\n", FLG_STR, strs ({ "a" }), 24 },
        { "no EOF: parsed to the end", ":STR\r\n\"a\"\r\n\"b\"", FLG_STR, strs ({ "a", "b" }), 24 },
        { "comments and empty lines take no id", ":STR\r\n\"a\"\r\n# note\r\n\r\n\"b\"\r\n", FLG_STR, strs ({ "a", "b" }), 24 },
        { "second section continues the numbering", ":STR\r\n\"a\"\r\n:LANG\r\n\"x\"\r\n:STR\r\n\"b\"\r\n", FLG_STR, strs ({ "a", "b" }), 24 },
        { "text around the quotes", ":STR\r\n   \"abc\" other\r\n", FLG_STR, strs ({ "abc" }), 24 },
        { "escapes", ":STR\r\n\"q\\\"q\\\\b\\n\\t\\r\\x\"\r\n", FLG_STR, strs ({ "q\"q\\b\n\t\r\\x" }), 24 },
        { "no closing quote", ":STR\r\n\"open to the end\r\n\"b\"\r\n", FLG_STR, strs ({ "open to the end", "b" }), 24 },
        { "no quote at all keeps the numbering", ":STR\r\nplain\r\n\"b\"\r\n", FLG_STR, strs ({ "", "b" }), 24 },
        { "lone LF and lone CR end lines", ":STR\n\"a\"\r\"b\"\n", FLG_STR, strs ({ "a", "b" }), 24 },
        { "at most max entries", ":STR\r\n\"a\"\r\n\"b\"\r\n\"c\"\r\n", FLG_STR, strs ({ "a", "b" }), 2 },
        { "the last line ends at the end of the data", ":STR\r\n\"a\"\r\n\"b", FLG_STR, strs ({ "a", "b" }), 24 },
        { "a byte-order mark before a header hides it", "\xEF\xBB\xBF:STR\r\n\"a\"\r\n", FLG_STR, {}, 24 },
        { "malformed UTF-8 is replaced, never overrun", ":STR\r\n\"a\xEF\xBB\" \r\n\"\xC0\xAFz\xF4\x90\x80\x80\"\r\n\"\xE6\x97\xA5\"\r\n", FLG_STR,
          strs ({ "a\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xE6\x97\xA5" }), 24 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (parse (c.text, c.section, c.max), c.expected);
    }

    // A line over 2047 bytes is cut, never overrun.
    const auto cut = parse (":STR\r\n" + longLine + "\r\n\"next\"\r\n", FLG_STR);
    ASSERT_EQ (cut.size(), 2u);
    EXPECT_EQ (cut[0].length(), 2046);
    EXPECT_EQ (cut[1], "next");
    TxtLoader::releaseInstance();
}

TEST (TextLoader, GettersAndLanguageSwitch)
{
    TxtLoader::createInstance();
    auto* t = TxtLoader::getInstance();
    t->setLocale (LANGUAGE_ENGLISH);
    EXPECT_EQ (t->getString (TEXT_UPDATER_PROGRAM), "Updater Program");
    EXPECT_EQ (t->getString (24), "");
    EXPECT_EQ (t->getLang (12), "");
    EXPECT_EQ (t->getLang (LANGUAGE_RUSSIAN), juce::String::fromUTF8 ("Русский"));
    EXPECT_EQ (t->getFont (LANGUAGE_JAPANESE), "Noto Sans CJK JP");
    EXPECT_EQ (t->getFont (LANGUAGE_ENGLISH), "Liberation Sans");
    for (unsigned int i = 0; i < 12; ++i)
        EXPECT_TRUE (t->isLocale (i));

    t->setLocale (LANGUAGE_JAPANESE);
    EXPECT_EQ (t->getLocale(), (unsigned int) LANGUAGE_JAPANESE);
    EXPECT_EQ (t->getFont(), "Noto Sans CJK JP");
    EXPECT_EQ (t->getString (TEXT_CLOSE), juce::String::fromUTF8 ("閉じる"));
    t->setLocale (99);                       // refused, nothing changes
    EXPECT_EQ (t->getLocale(), (unsigned int) LANGUAGE_JAPANESE);
    TxtLoader::releaseInstance();
}

// The environment read as gettext reads it, one row per rule, then how
// locale names become the twelve languages.
TEST (TextLoader, StartUpLanguageFromTheEnvironment)
{
    struct Case { const char* name; std::map<std::string, std::string> env; unsigned int expected; };
    const std::vector<Case> cases = {
        // The locale: LC_ALL, else LC_MESSAGES, else LANG; empty values do not count.
        { "LC_ALL before LC_MESSAGES and LANG", { { "LC_ALL", "it_IT.UTF-8" }, { "LC_MESSAGES", "nl_NL.UTF-8" }, { "LANG", "es_ES.UTF-8" } }, LANGUAGE_ITALIAN },
        { "LC_MESSAGES before LANG", { { "LC_MESSAGES", "nl_NL.UTF-8" }, { "LANG", "es_ES.UTF-8" } }, LANGUAGE_DUTCH },
        { "LANG alone", { { "LANG", "pt_BR.UTF-8" } }, LANGUAGE_PORTUGUESE },
        { "empty values are skipped", { { "LANGUAGE", "" }, { "LC_ALL", "" }, { "LANG", "ru_RU.UTF-8" } }, LANGUAGE_RUSSIAN },
        // C or POSIX, with or without a suffix, or nothing set: untranslated, LANGUAGE or not.
        { "LC_ALL=C over LANG", { { "LC_ALL", "C" }, { "LANG", "fr_FR.UTF-8" } }, LANGUAGE_ENGLISH },
        { "LC_MESSAGES=C over LANG", { { "LC_MESSAGES", "C" }, { "LANG", "es_ES.UTF-8" } }, LANGUAGE_ENGLISH },
        { "LC_ALL=POSIX over LANG", { { "LC_ALL", "POSIX" }, { "LANG", "de_DE.UTF-8" } }, LANGUAGE_ENGLISH },
        { "C.UTF-8 ignores LANGUAGE", { { "LANGUAGE", "fr" }, { "LC_ALL", "C.UTF-8" } }, LANGUAGE_ENGLISH },
        { "nothing set is C: LANGUAGE ignored", { { "LANGUAGE", "fr" } }, LANGUAGE_ENGLISH },
        // Otherwise LANGUAGE's list in its order, unknown entries skipped,
        // none known untranslated (never the locale instead), C ending it.
        { "LANGUAGE before the locale", { { "LANGUAGE", "fr_CA:en_US" }, { "LANG", "en_US.UTF-8" } }, LANGUAGE_FRENCH },
        { "unknown entries skipped", { { "LANGUAGE", "sv:de" }, { "LANG", "fr_FR.UTF-8" } }, LANGUAGE_GERMAN },
        { "none known: untranslated, not the locale", { { "LANGUAGE", "sv:pl" }, { "LANG", "fr_FR.UTF-8" } }, LANGUAGE_ENGLISH },
        { "C in the list ends it", { { "LANGUAGE", "C:fr" }, { "LANG", "fr_FR.UTF-8" } }, LANGUAGE_ENGLISH },
        // Locale names and identifiers.
        { "zh_TW", { { "LANG", "zh_TW.UTF-8" } }, LANGUAGE_TRADITIONAL_CHINESE },
        { "zh_HK", { { "LC_ALL", "zh_HK.UTF-8" } }, LANGUAGE_TRADITIONAL_CHINESE },
        { "zh_CN", { { "LC_MESSAGES", "zh_CN.UTF-8" } }, LANGUAGE_SIMPLIFIED_CHINESE },
        { "zh-Hant-TW as it stands", { { "LANGUAGE", "zh-Hant-TW" }, { "LANG", "de_DE.UTF-8" } }, LANGUAGE_TRADITIONAL_CHINESE },
        { "zh without script: next entry", { { "LANGUAGE", "zh:ja" }, { "LANG", "ja_JP.UTF-8" } }, LANGUAGE_JAPANESE },
        { "EN-us ignores case", { { "LANGUAGE", "EN-us" }, { "LANG", "de_DE" } }, LANGUAGE_ENGLISH },
        { "kok is a prefix match for ko", { { "LANG", "kok_IN.UTF-8" } }, LANGUAGE_KOREAN },
        { "modifier dropped", { { "LANG", "nl_BE.UTF-8@euro" } }, LANGUAGE_DUTCH },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto list = getPreferredLanguages ([&] (const char* name) -> const char*
        {
            const auto it = c.env.find (name);
            return it != c.env.end() ? it->second.c_str() : nullptr;
        });
        EXPECT_EQ (TxtLoader::matchLanguage (list), c.expected) << list.joinIntoString (":");
    }
    EXPECT_EQ (canonicalLanguageIdentifier ("zh_SG.GB2312"), "zh-Hans-SG");
    EXPECT_EQ (canonicalLanguageIdentifier ("POSIX"), "");
}

TEST (Resources, EveryLanguageHasItsTextsInOrder)
{
    TxtLoader::createInstance();
    auto* t = TxtLoader::getInstance();

    juce::String english[24];
    t->Load (0u, FLG_STR, english, 24);
    EXPECT_EQ (english[21], "1. Connect the USB-A terminal on your %s and \nyour computer using a USB cable.");
    EXPECT_EQ (english_txt_length, 790);

    // Languages whose texts 21 and 23 break the line, and the placeholders they may leave out.
    const bool breaks21[12] = { true, false, true, true, true, false, false, true, false, false, false, true };
    const bool breaks23[12] = { true, true, true, true, true, true, true, true, false, false, false, false };
    const std::map<std::pair<int, int>, bool> withoutName = { { { 7, 15 }, true }, { { 7, 17 }, true }, { { 10, 17 }, true } };

    for (unsigned int lang = 0; lang < 12; ++lang)
    {
        SCOPED_TRACE ((int) lang);
        juce::String text[25];
        for (auto& s : text)
            s = "<missing>";
        t->Load (lang, FLG_STR, text, 25);
        EXPECT_EQ (text[23] != "<missing>", true);
        EXPECT_EQ (text[24], "<missing>");      // exactly 24 entries

        for (int id = 0; id < 3; ++id)
            EXPECT_EQ (text[id], english[id]);
        for (int id = 3; id < 24; ++id)
            EXPECT_FALSE (text[id].isEmpty()) << id;

        for (int id = 0; id < 24; ++id)
        {
            // Every placeholder must be what its caller passes: a string for %s, ints for 13 and 14.
            auto expected = placeholders (english[id]);
            if (withoutName.count ({ (int) lang, id }) != 0)
                expected.removeString ("%s");
            EXPECT_EQ (placeholders (text[id]), expected) << "id " << id << ": " << text[id];
        }
        EXPECT_EQ (text[21].containsChar ('\n'), breaks21[lang]);
        EXPECT_EQ (text[23].containsChar ('\n'), breaks23[lang]);
    }
    TxtLoader::releaseInstance();
}

TEST (Resources, DesktopEntryNamesTheProgramInItsOwnWords)
{
    // The menu entry's translations are the program's own texts: "ZQD-4400"
    // and the window title as Name, the ready screen's first line as Comment.
    juce::StringPairArray entry;
    for (const auto& line : juce::StringArray::fromLines (juce::File (ZQD_SOURCE_DIR "/packaging/zqd-updater.desktop").loadFileAsString()))
        if (line.containsChar ('=') && ! line.startsWithChar ('#'))
            entry.set (line.upToFirstOccurrenceOf ("=", false, false), line.fromFirstOccurrenceOf ("=", false, false));
    ASSERT_TRUE (entry.containsKey ("Name"));

    const char* keys[12] = { "", "fr", "de", "es", "it", "nl", "ru", "pt", "zh_CN", "zh_TW", "ko", "ja" };
    TxtLoader::createInstance();
    for (unsigned int lang = 1; lang < 12; ++lang)
    {
        SCOPED_TRACE (keys[lang]);
        juce::String text[24];
        TxtLoader::getInstance()->Load (lang, FLG_STR, text, 24);
        EXPECT_EQ (entry["Name[" + juce::String (keys[lang]) + "]"], "ZQD-4400 " + text[TEXT_UPDATER_PROGRAM]);
        EXPECT_EQ (entry["Comment[" + juce::String (keys[lang]) + "]"], text[TEXT_UPDATES_FIRMWARE].replace ("%s", "ZQD-4400"));
    }
    TxtLoader::releaseInstance();
    EXPECT_EQ (entry["StartupWMClass"], "ZQDUpdateProgram");   // the class JUCE gives the window: the application's name
}

TEST (Resources, FormattedFillsPlaceholders)
{
    EXPECT_EQ (formatted ("Ver. %d.%02d", 1, 5), "Ver. 1.05");
    EXPECT_EQ (formatted (juce::CharPointer_UTF8 ("%sのファームウェア").getAddress(), "ZQD-4400"),
               juce::String::fromUTF8 ("ZQD-4400のファームウェア"));
    EXPECT_EQ (formatted ("no name here", "ZQD-4400"), "no name here");
    EXPECT_EQ (formatted (nullptr), "");
}

TEST (Images, WarningPictureAndBitmapReader)
{
    ImageLoader::createInstance();
    auto* warning = ImageLoader::getInstance()->getImage (0);
    ASSERT_NE (warning, nullptr);
    // Twice the 64-pixel square the screen draws it in, for desktops at 200 %.
    EXPECT_EQ (warning->getWidth(), 128);
    EXPECT_EQ (warning->getHeight(), 128);
    EXPECT_TRUE (warning->hasAlphaChannel());
    EXPECT_EQ (warning->getPixelAt (0, 0).getAlpha(), 0);                 // transparent corner
    const auto middle = warning->getPixelAt (41, 93);
    EXPECT_GT (middle.getRed(), 200);                                      // yellow body
    EXPECT_GT (middle.getGreen(), 150);
    EXPECT_LT (middle.getBlue(), 60);
    EXPECT_EQ (ImageLoader::getInstance()->getImage (1), nullptr);
    ImageLoader::releaseInstance();

    auto bitmap = [] (int bits, int width, int height, int cut = 0)
    {
        const int stride = (width * bits / 8 + 3) / 4 * 4;
        std::vector<uint8_t> b (54 + (size_t) std::max (0, stride * std::abs (height)), 0);
        b[0] = 'B'; b[1] = 'M';
        auto put32 = [&] (size_t at, int32_t v) { for (int i = 0; i < 4; ++i) b[at + (size_t) i] = (uint8_t) (v >> (8 * i)); };
        put32 (18, width);
        put32 (22, height);
        b[28] = (uint8_t) bits;
        for (size_t i = 54; i < b.size(); ++i)
            b[i] = (uint8_t) (i * 7);
        b.resize (b.size() - (size_t) cut);
        return b;
    };

    // 3 x 2, 24 bits: rows 12 bytes apart, the first file row at the bottom, BGR to RGB.
    auto b24 = bitmap (24, 3, 2);
    b24[54] = 0x10; b24[55] = 0x20; b24[56] = 0x30;
    b24[66] = 0x40; b24[67] = 0x50; b24[68] = 0x60;
    const auto copy = b24;
    auto image = ImageLoader::readBitmap (b24.data(), (int) b24.size());
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (b24, copy);                                  // the source stays as it was
    EXPECT_EQ (image.getPixelAt (0, 1), juce::Colour (0x30, 0x20, 0x10));
    EXPECT_EQ (image.getPixelAt (0, 0), juce::Colour (0x60, 0x50, 0x40));

    auto b32 = bitmap (32, 1, 1);
    b32[54] = 0x11; b32[55] = 0x22; b32[56] = 0x33; b32[57] = 0xFF;
    auto image32 = ImageLoader::readBitmap (b32.data(), (int) b32.size());
    ASSERT_TRUE (image32.isValid());
    EXPECT_EQ (image32.getPixelAt (0, 0), juce::Colour ((juce::uint8) 0x33, (juce::uint8) 0x22, (juce::uint8) 0x11, (juce::uint8) 0xFF));

    // Sizes whose product overflows any integer must be refused, not multiplied.
    auto huge = bitmap (24, 1, 1);
    huge[18] = 0xFF; huge[19] = 0xFF; huge[20] = 0xFF; huge[21] = 0x7F;
    huge[22] = 0xFF; huge[23] = 0xFF; huge[24] = 0xFF; huge[25] = 0x7F;

    for (const auto& bad : { bitmap (16, 3, 2), bitmap (8, 3, 2), bitmap (24, 0, 2), bitmap (24, 3, 0),
                             bitmap (24, 3, -2), bitmap (24, 3, 2, 1), huge })
        EXPECT_FALSE (ImageLoader::readBitmap (bad.data(), (int) bad.size()).isValid());

    char three[] = { 1, 2, 3 };
    ByteShift (three, 3);
    EXPECT_EQ (std::string (three, 3), std::string ("\3\2\1", 3));
    char four[] = { 1, 2, 3, 4 };
    ByteShift (four, 4);
    EXPECT_EQ (std::string (four, 4), std::string ("\4\3\2\1", 4));
    EXPECT_EQ (IsLittleEndian(), 1);
    EXPECT_EQ (LittleEndian16 (0x1234), 0x1234);
    EXPECT_EQ (LittleEndian32 (0x12345678), 0x12345678);
}

TEST (Fonts, EveryLanguageRendersWithRealGlyphs)
{
    installPlatformFonts();
    TxtLoader::createInstance();
    auto* t = TxtLoader::getInstance();
    // Every text a screen shows.
    const TextId screenTexts[] = {
        TEXT_UPDATER_PROGRAM, TEXT_OK, TEXT_START, TEXT_CANCEL, TEXT_CLOSE, TEXT_LANGUAGE_SELECTIONS,
        TEXT_PLEASE_SELECT_LANGUAGE, TEXT_UPDATE_FILE_ERROR, TEXT_UPDATES_FIRMWARE, TEXT_CURRENT_VERSION,
        TEXT_UPDATE_VERSION, TEXT_UPDATING_FIRMWARE, TEXT_PLEASE_WAIT, TEXT_UPDATE_COMPLETE, TEXT_ERROR_OCCURRED,
        TEXT_NOT_RECOGNIZED, TEXT_STEP_CONNECT_CABLE, TEXT_STEP_RESTART, TEXT_CONNECT_CABLE };

    for (unsigned int lang = 0; lang < 12; ++lang)
    {
        t->setLocale (lang);
        const auto fontName = t->getFont();
        SCOPED_TRACE (fontName.toStdString());
        ASSERT_EQ (platformTypeface (fontName)->getName(), fontName) << "font not found: " << fontName;

        // The language's own face: a character it lacks shows as its box, not
        // as some other face's glyph.
        const auto font = Fonts::withoutFallback (Fonts::make (fontName, 13.0f));
        const MissingGlyph missing (font);

        if (lang == LANGUAGE_ENGLISH)
        {
            // The check itself: a Latin font has no glyph for a kanji.
            juce::GlyphArrangement kanji;
            kanji.addLineOfText (font, juce::String::fromUTF8 ("日"), 0, 0);
            EXPECT_TRUE (missing.is (kanji.getGlyph (0)));
        }

        juce::StringArray texts { t->getLang (lang) };
        for (auto id : screenTexts)
            texts.add (formatted (t->getString (id).toRawUTF8(), "ZQD-4400", 1, 23));

        for (const auto& text : texts)
        {
            // One line: JUCE 8 lays out a line only up to its first line break.
            const auto line = text.replaceCharacters ("\r\n", "  ");
            juce::GlyphArrangement glyphs;
            glyphs.addLineOfText (font, line, 0, 0);
            int laidOut = 0, shown = 0;
            for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
                laidOut += juce::CharacterFunctions::isWhitespace (glyphs.getGlyph (i).getCharacter()) ? 0 : 1;
            for (auto c : line)
                shown += juce::CharacterFunctions::isWhitespace (c) ? 0 : 1;
            ASSERT_EQ (laidOut, shown) << "not every character was laid out: " << text;
            for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
            {
                const auto& g = glyphs.getGlyph (i);
                if (g.isWhitespace())
                    continue;
                juce::Path p;
                g.createPath (p);
                EXPECT_FALSE (p.isEmpty()) << "blank glyph in: " << text;
                EXPECT_FALSE (missing.is (g)) << "missing glyph for U+" << juce::String::toHexString ((int) g.getCharacter()) << " in: " << text;
            }
        }
    }
    TxtLoader::releaseInstance();
}

namespace
{
    struct ProbeResult
    {
        std::map<int, std::pair<juce::String, int>> faces;   // by language: face name, characters without a glyph
        juce::String errors;
        bool finished = false;
    };

    // Runs the font probe with fontconfig told to list only `fonts` (links to
    // the system's font files, or whatever a case puts there), and whatever
    // else a case tells it, where @FONTS@ stands for that folder (a path in a
    // glob must be absolute: fontconfig 2.15 puts the working folder before
    // one that is not).
    ProbeResult probeWith (const juce::File& work, const juce::File& fonts, const juce::String& moreConfiguration)
    {
        const auto conf = work.getChildFile ("fonts.conf");
        conf.replaceWithText ("<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>" + fonts.getFullPathName()
                              + "</dir>\n  <cachedir>" + work.getChildFile ("cache").getFullPathName() + "</cachedir>\n"
                              + moreConfiguration.replace ("@FONTS@", fonts.getFullPathName()) + "</fontconfig>\n");
        const auto output = work.getChildFile ("probe.out"), errors = work.getChildFile ("probe.err");
        juce::ChildProcess child;
        ProbeResult r;
        if (! child.start (juce::StringArray { "sh", "-c", "exec env FONTCONFIG_FILE=\"$0\" \"$1\" > \"$2\" 2> \"$3\"",
                                               conf.getFullPathName(), ZQD_FONT_PROBE, output.getFullPathName(),
                                               errors.getFullPathName() }, 0))
            return r;
        // It takes well under a second; a walk that loops never ends.
        r.finished = child.waitForProcessToFinish (20000);
        if (! r.finished)
            child.kill();
        for (const auto& line : juce::StringArray::fromLines (output.loadFileAsString()))
            if (line.isNotEmpty())
                r.faces[line.upToFirstOccurrenceOf (" ", false, false).getIntValue()]
                    = { line.fromFirstOccurrenceOf (" ", false, false).fromFirstOccurrenceOf (" ", false, false),
                        line.fromFirstOccurrenceOf (" ", false, false).getIntValue() };
        r.errors = errors.loadFileAsString();
        return r;
    }
}

TEST (Fonts, WithoutTheCjkFontsTheInstalledFacesDrawEveryCharacter)
{
    // Debian 12 keeps Liberation 2 apart from the older Liberation; Debian 13 has only the one.
    juce::File liberation ("/usr/share/fonts/truetype/liberation2");
    if (! liberation.getChildFile ("LiberationSans-Regular.ttf").existsAsFile())
        liberation = juce::File ("/usr/share/fonts/truetype/liberation");
    const juce::File noto ("/usr/share/fonts/opentype/noto");
    if (! liberation.getChildFile ("LiberationSans-Regular.ttf").existsAsFile()
        || ! noto.getChildFile ("NotoSerifCJK-Regular.ttc").existsAsFile())
        GTEST_SKIP() << "needs fonts-liberation2 and fonts-noto-cjk";
    // Ideographs and kana but no Latin letter or digit, and only one Hangul syllable.
    const juce::File droid ("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf");

    auto work = juce::File::createTempFile ("fonts");
    const auto link = [] (const juce::File& target, const juce::File& dir)
    {
        dir.createDirectory();
        return ::symlink (target.getFullPathName().toRawUTF8(), dir.getChildFile (target.getFileName()).getFullPathName().toRawUTF8()) == 0;
    };
    const auto latin = [&] (const juce::File& dir)
    {
        return link (liberation.getChildFile ("LiberationSans-Regular.ttf"), dir)
            && link (liberation.getChildFile ("LiberationSans-Bold.ttf"), dir);
    };
    const auto loops = [] (const juce::File& dir)
    {
        // Two links back up: a walk that follows them without a guard
        // branches twice at every level and never ends.
        return ::symlink (".", dir.getChildFile ("again").getFullPathName().toRawUTF8()) == 0
            && ::symlink ("..", dir.getChildFile ("up").getFullPathName().toRawUTF8()) == 0;
    };

    struct Cjk { const char* face; bool drawn; };   // how the face's name begins; every character has its glyph
    struct Case
    {
        const char* name;
        std::function<bool (const juce::File&)> make;
        Cjk cjk[4];                    // zh-Hans, zh-Hant, ko, ja
        const char* errorLine;         // what standard error holds, or "" for nothing
        const char* configuration = "";
    };
    const Cjk serif { "Noto Serif CJK ", true }, sans { "Noto Sans CJK ", true }, none { "", false },
              fallback { "Droid Sans Fallback", true };
    const Case cases[] = {
        { "Noto Sans CJK hidden, Noto Serif CJK installed",
          [&] (const juce::File& d) { return latin (d) && link (noto.getChildFile ("NotoSerifCJK-Regular.ttc"), d); },
          { serif, serif, serif, serif }, "" },
        { "no CJK font at all",
          latin,
          { none, none, none, none },
          "no installed font has all the characters of zh-Hans, zh-Hant, ko, ja: those screens show boxes in their place; "
          "the package fonts-noto-cjk has them\n" },
        // This case covers the program's own walk of the folders. Fontconfig
        // itself never ends its walk of such a folder, and on JUCE 8 the
        // framework loads it with its fonts at the first text: it is told to
        // pass over the links, as a user's configuration can.
        { "a folder only fontconfig lists, with links back up",
          [&] (const juce::File& d) { return latin (d) && link (noto.getChildFile ("NotoSansCJK-Regular.ttc"), d.getChildFile ("cjk"))
                                             && loops (d.getChildFile ("cjk")); },
          { sans, sans, sans, sans }, "",
          "  <selectfont><rejectfont><glob>@FONTS@/cjk/again</glob><glob>@FONTS@/cjk/up</glob></rejectfont></selectfont>\n" },
        // The CJK face is chosen by the characters it has, and the Latin face
        // draws the model's name, "USB-A" and the versions beside its ideographs.
        { "a CJK face without Latin letters",
          [&] (const juce::File& d) { return latin (d) && link (droid, d); },
          { fallback, fallback, { "", false }, fallback },
          "no installed font has all the characters of ko: those screens show boxes in their place; "
          "the package fonts-noto-cjk has them\n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.cjk[3].face == fallback.face && ! droid.existsAsFile())
        {
            ADD_FAILURE() << "needs fonts-droid-fallback";
            continue;
        }
        work.deleteRecursively();
        work.createDirectory();
        const auto fonts = work.getChildFile ("fonts");
        ASSERT_TRUE (c.make (fonts));

        const auto r = probeWith (work, fonts, c.configuration);
        ASSERT_TRUE (r.finished);
        ASSERT_EQ (r.faces.size(), 12u) << r.errors;
        for (int lang = 0; lang < 12; ++lang)
        {
            const auto& [face, missing] = r.faces.at (lang);
            SCOPED_TRACE (lang);
            if (lang < LANGUAGE_SIMPLIFIED_CHINESE)
            {
                EXPECT_EQ (face, "Liberation Sans");
                EXPECT_EQ (missing, 0);
            }
            else
            {
                const auto& expected = c.cjk[lang - LANGUAGE_SIMPLIFIED_CHINESE];
                EXPECT_TRUE (face.startsWith (expected.face)) << face;
                EXPECT_EQ (missing == 0, expected.drawn) << face << ": " << missing;
            }
        }
        const juce::String expected (c.errorLine);
        EXPECT_EQ (r.errors, expected.isEmpty() ? expected : "zqd-font-probe: " + expected);
    }
    work.deleteRecursively();
}

