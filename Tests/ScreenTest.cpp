#include "AlineButton.h"
#include "CustomLookAndFeel.h"
#include "Fonts.h"
#include "LanguageTexts.h"
#include "MainComponent.h"
#include "PlatformFonts.h"
#include "ScreenReview.h"
#include "TxtLoader.h"
#include "UpdateFileMaker.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using Status = UpdaterEngine::UpdaterStatus_t;

namespace
{
    struct Screen : ::testing::Test
    {
        juce::File dir = juce::File::createTempFile ("screen");

        void TearDown() override { dir.deleteRecursively(); }

        // A component with a valid update file (version 105) unless told otherwise.
        std::unique_ptr<MainComponent> make (bool validFile = true)
        {
            dir.createDirectory();
            dir.getChildFile ("ZQD-4400_UP.upd").deleteFile();
            if (validFile)
            {
                std::vector<updmaker::Section> s (12);
                s[0] = { updmaker::patternBytes (100, 1), true };
                updmaker::Options o;
                o.version = "105";
                updmaker::writeFile (dir.getChildFile ("ZQD-4400_UP.upd").getFullPathName().toStdString(),
                                     updmaker::makeUpdateFile (s, o));
            }
            return std::make_unique<MainComponent> (UpdaterTimeouts(), dir);
        }

        static juce::Rectangle<int> bounds (juce::Component* c) { return c->getBounds(); }

        static juce::Image render (juce::Component& c)
        {
            return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
        }

        static void setLanguage (MainComponent& c, int language)
        {
            TxtLoader::getInstance()->setLocale ((unsigned int) language);
            c.updateCtrl();
        }
    };

    bool near (juce::Colour a, juce::Colour b, int tolerance = 6)
    {
        return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
            && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
    }
}

TEST_F (Screen, EveryScreenShowsItsControlsAndPicture)
{
    struct Expected
    {
        const char* name;
        bool validFile;
        Status status;
        bool combo, bar, ok, cancel;
        juce::Rectangle<int> okBounds, cancelBounds;
        bool picture;
        const char* okCaption;
        const char* cancelCaption;
        float firstX;
    };
    const juce::Rectangle<int> right (300, 130, 100, 20), left (190, 130, 100, 20);
    const Expected screens[] = {
        { "language", true, UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE, true, false, true, true, right, left, false, "OK", "Cancel", 20 },
        { "file error", false, UpdaterEngine::UPDATER_STATUS_DISCONNECTED, false, false, false, true, {}, right, true, "", "OK", 105 },
        { "not connected", true, UpdaterEngine::UPDATER_STATUS_DISCONNECTED, false, false, false, true, {}, right, true, "", "Close", 105 },
        { "ready", true, UpdaterEngine::UPDATER_STATUS_CONNECTED, false, false, true, true, right, left, false, "Start", "Close", 20 },
        { "updating", true, UpdaterEngine::UPDATER_STATUS_UPDATING, false, true, false, false, {}, {}, false, "", "", 20 },
        { "complete", true, UpdaterEngine::UPDATER_STATUS_SUCCEEDED, false, false, false, true, {}, right, false, "", "OK", 20 },
        { "failed", true, UpdaterEngine::UPDATER_STATUS_FAILED, false, false, false, true, {}, right, true, "", "OK", 105 },
    };

    for (const auto& e : screens)
    {
        SCOPED_TRACE (e.name);
        auto c = make (e.validFile);
        setLanguage (*c, LANGUAGE_ENGLISH);
        if (e.status != UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE)
            ScreenReview::show (*c, e.status, 123);
        c->resized();

        EXPECT_EQ (ScreenReview::langComboBox (*c)->isVisible(), e.combo);
        EXPECT_EQ (ScreenReview::progressBar (*c)->isVisible(), e.bar);
        EXPECT_EQ (ScreenReview::okButton (*c)->isVisible(), e.ok);
        EXPECT_EQ (ScreenReview::cancelButton (*c)->isVisible(), e.cancel);
        EXPECT_EQ (bounds (ScreenReview::langComboBox (*c)), juce::Rectangle<int> (20, 75, 380, 20));
        EXPECT_EQ (bounds (ScreenReview::progressBar (*c)), juce::Rectangle<int> (20, 75, 380, 20));
        if (e.ok)
        {
            EXPECT_EQ (bounds (ScreenReview::okButton (*c)), e.okBounds);
            EXPECT_EQ (ScreenReview::okButton (*c)->getButtonText(), e.okCaption);
        }
        if (e.cancel)
        {
            EXPECT_EQ (bounds (ScreenReview::cancelButton (*c)), e.cancelBounds);
            EXPECT_EQ (ScreenReview::cancelButton (*c)->getButtonText(), e.cancelCaption);
        }
        EXPECT_EQ (ScreenReview::showsWarningPicture (*c), e.picture);
        ASSERT_FALSE (ScreenReview::textBlocks (*c).empty());
        EXPECT_FLOAT_EQ (ScreenReview::textBlocks (*c).front().x, e.firstX);
        EXPECT_FLOAT_EQ (ScreenReview::textBlocks (*c).front().y, 20.0f);

        // The picture fills (20, 15, 64, 64) exactly: yellow inside, background outside.
        const auto image = render (*c);
        const auto inside = image.getPixelAt (40, 68);
        const bool yellow = inside.getRed() > 200 && inside.getGreen() > 150 && inside.getBlue() < 80;
        EXPECT_EQ (yellow, e.picture);
        EXPECT_TRUE (near (image.getPixelAt (19, 70), BackgroundColour));
        // Right of the picture lies the text of the screens without one.
        if (e.picture)
        {
            EXPECT_TRUE (near (image.getPixelAt (85, 70), BackgroundColour));
        }
    }
}

TEST_F (Screen, ReadyScreenVersionsAndLanguageValues)
{
    auto c = make();
    setLanguage (*c, LANGUAGE_ENGLISH);
    ScreenReview::show (*c, UpdaterEngine::UPDATER_STATUS_CONNECTED, 123);
    const auto& blocks = ScreenReview::textBlocks (*c);
    ASSERT_EQ (blocks.size(), 3u);
    EXPECT_EQ (blocks[0].text, "Updates the version of your ZQD-4400 firmware.\n\n");
    EXPECT_TRUE (blocks[0].bold);
    EXPECT_EQ (blocks[0].maxLines, 11);
    EXPECT_FLOAT_EQ (blocks[1].x, 40.0f);
    EXPECT_FLOAT_EQ (blocks[1].y, 36.0f);
    EXPECT_FLOAT_EQ (blocks[1].width, 360.0f);
    EXPECT_EQ (blocks[2].text, "Current Version: Ver. 1.23\nUpdate Version: Ver. 1.05");
    EXPECT_FLOAT_EQ (blocks[2].x, 60.0f);
    EXPECT_FLOAT_EQ (blocks[2].fontHeight, 13.0f);

    setLanguage (*c, LANGUAGE_RUSSIAN);   // Russian starts the hint lower
    EXPECT_FLOAT_EQ (ScreenReview::textBlocks (*c)[1].y, 51.0f);
    // and these scripts use the smaller version lines
    for (int language : { LANGUAGE_SIMPLIFIED_CHINESE, LANGUAGE_TRADITIONAL_CHINESE, LANGUAGE_JAPANESE })
    {
        setLanguage (*c, language);
        EXPECT_FLOAT_EQ (ScreenReview::textBlocks (*c)[2].fontHeight, 10.0f) << language;
        EXPECT_EQ (ScreenReview::textBlocks (*c)[1].maxLines, language == LANGUAGE_JAPANESE ? 2 : 1);
    }
}

// The version lines get the versions as the command-line tool writes them; a
// translation that spelled the placeholder otherwise would leave it on the screen.
TEST_F (Screen, ReadyScreenVersionsInEveryLanguage)
{
    auto c = make();
    ScreenReview::show (*c, UpdaterEngine::UPDATER_STATUS_CONNECTED, 1007);
    for (int language = 0; language < numLanguages; ++language)
    {
        setLanguage (*c, language);
        ASSERT_EQ (ScreenReview::textBlocks (*c).size(), 3u) << language;
        const auto versions = ScreenReview::textBlocks (*c)[2].text;
        EXPECT_TRUE (versions.contains ("Ver. 10.07\n") && versions.endsWith ("Ver. 1.05")) << language << ": " << versions;
        EXPECT_FALSE (versions.containsChar ('%')) << language << ": " << versions;
    }
}

TEST_F (Screen, InstructionPanelLinesPerLanguage)
{
    auto c = make();
    struct Row { int language; float step2Y; float step1Height; int step1Lines; float fh; };
    std::vector<Row> rows;
    for (int l = LANGUAGE_ENGLISH; l <= LANGUAGE_PORTUGUESE; ++l)
        rows.push_back ({ l, 65, 32, 2, 13 });
    rows.push_back ({ LANGUAGE_SIMPLIFIED_CHINESE, 49, 16, 1, 10 });
    rows.push_back ({ LANGUAGE_TRADITIONAL_CHINESE, 49, 16, 1, 10 });
    rows.push_back ({ LANGUAGE_KOREAN, 52, 16, 1, 13 });
    rows.push_back ({ LANGUAGE_JAPANESE, 59, 32, 2, 10 });

    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.language);
        setLanguage (*c, r.language);
        ScreenReview::show (*c, UpdaterEngine::UPDATER_STATUS_DISCONNECTED, -1);
        const auto& b = ScreenReview::textBlocks (*c);
        ASSERT_EQ (b.size(), 3u);
        EXPECT_FLOAT_EQ (b[0].y, 20.0f);  EXPECT_TRUE (b[0].bold);  EXPECT_EQ (b[0].maxLines, 1);
        EXPECT_FLOAT_EQ (b[1].y, 36.0f);  EXPECT_FLOAT_EQ (b[1].height, r.step1Height);  EXPECT_EQ (b[1].maxLines, r.step1Lines);
        EXPECT_FLOAT_EQ (b[1].fontHeight, r.fh);
        EXPECT_FLOAT_EQ (b[2].y, r.step2Y);
        for (const auto& block : b)
        {
            EXPECT_FLOAT_EQ (block.x, 105.0f);
            EXPECT_FLOAT_EQ (block.width, 300.0f);
        }

        // The failed screen: the same steps below "An error has occurred.", no heading.
        ScreenReview::show (*c, UpdaterEngine::UPDATER_STATUS_FAILED, -1);
        const auto& f = ScreenReview::textBlocks (*c);
        ASSERT_EQ (f.size(), 3u);
        EXPECT_EQ (f[0].text, TxtLoader::getInstance()->getString (TEXT_ERROR_OCCURRED) + "\n");
        EXPECT_FLOAT_EQ (f[1].y, 36.0f);
        EXPECT_FLOAT_EQ (f[2].y, r.step2Y);
    }
}

TEST_F (Screen, LanguageBoxListsEveryLanguageAndRenamesTheScreen)
{
    auto c = make();
    auto* box = ScreenReview::langComboBox (*c);
    ASSERT_EQ (box->getNumItems(), 12);
    for (int i = 0; i < 12; ++i)
    {
        EXPECT_EQ (box->getItemId (i), i + 1);
        EXPECT_EQ (box->getItemText (i), TxtLoader::getInstance()->getLang ((unsigned int) i));
    }

    juce::Component window;
    window.addAndMakeVisible (*c);
    box->setSelectedId (LANGUAGE_JAPANESE + 1, juce::sendNotificationSync);
    EXPECT_EQ (TxtLoader::getInstance()->getLocale(), (unsigned int) LANGUAGE_JAPANESE);
    EXPECT_EQ (window.getName(), juce::String::fromUTF8 ("アップデートプログラム"));
    EXPECT_EQ (ScreenReview::okButton (*c)->getFontName(), "Noto Sans CJK JP");
    EXPECT_EQ (ScreenReview::cancelButton (*c)->getButtonText(), juce::String::fromUTF8 ("キャンセル"));
    window.removeChildComponent (c.get());
}

TEST_F (Screen, ProgressBarFill)
{
    ProgressLookAndFeel look;
    double value = 0.0;
    juce::ProgressBar bar (value);
    bar.setColour (juce::ProgressBar::backgroundColourId, juce::Colour (8, 8, 8));

    struct Case { double progress; int filledTo; };
    for (const auto& c : { Case { 0.5, 100 }, Case { 1.5, 198 }, Case { -1.0, 2 }, Case { 0.0, 2 } })
    {
        SCOPED_TRACE (c.progress);
        juce::Image image (juce::Image::RGB, 200, 20, true);
        juce::Graphics g (image);
        look.drawProgressBar (g, bar, 200, 20, c.progress, {});
        const juce::Colour background (8, 8, 8);
        EXPECT_TRUE (near (image.getPixelAt (1, 10), background));
        EXPECT_TRUE (near (image.getPixelAt (c.filledTo, 10), background));
        if (c.filledTo > 2)
        {
            EXPECT_TRUE (near (image.getPixelAt (c.filledTo - 1, 10), juce::Colour (0xFF646464), 12));
            EXPECT_TRUE (near (image.getPixelAt (2, 2), juce::Colour (0xFFA7A7A7), 12));
        }
    }
}

TEST_F (Screen, ButtonBodyColours)
{
    AlineButton button ("b");
    button.setColour (juce::TextButton::buttonColourId, BackgroundColour);
    button.setBounds (0, 0, 100, 20);
    button.setButtonText ("");
    EXPECT_FLOAT_EQ (button.captionFont().getHeight(), 13.0f);

    auto paint = [&] (bool down)
    {
        juce::Image image (juce::Image::ARGB, 100, 20, true);
        juce::Graphics g (image);
        button.getLookAndFeel().drawButtonBackground (g, button, BackgroundColour, false, down);
        return image;
    };

    const auto up = paint (false);
    EXPECT_TRUE (near (up.getPixelAt (50, 10), juce::Colour (0xFFC3C3C3), 8));
    EXPECT_TRUE (near (up.getPixelAt (50, 1), juce::Colours::white, 24));
    EXPECT_TRUE (near (up.getPixelAt (50, 18), juce::Colours::white, 24));
    EXPECT_TRUE (near (up.getPixelAt (50, 0), juce::Colour (0xFF898989), 40));
    EXPECT_EQ (up.getPixelAt (0, 0).getAlpha(), 0);      // fully rounded ends leave the corners empty

    const auto down = paint (true);
    EXPECT_TRUE (near (down.getPixelAt (50, 10), juce::Colour (0xFF529CE7), 8));
    EXPECT_TRUE (near (down.getPixelAt (50, 2), juce::Colour (0xFFB9C8F0), 24));
    EXPECT_TRUE (near (down.getPixelAt (50, 17), juce::Colour (0xFF8CDEFD), 24));

    button.setConnectedEdges (juce::Button::ConnectedOnLeft);
    const auto connected = paint (false);
    EXPECT_GT (connected.getPixelAt (0, 1).getAlpha(), 0);   // square on its left

    juce::Path p;
    createRoundedPath (p, 0.5f, 0.5f, 99.0f, 19.0f, 9.5f, true, true, true, true);
    EXPECT_EQ (p.getBounds(), juce::Rectangle<float> (0.5f, 0.5f, 99.0f, 19.0f));
    EXPECT_FALSE (p.contains (1.0f, 1.0f));
    EXPECT_TRUE (p.contains (50.0f, 1.0f));

    juce::Image tiny (juce::Image::ARGB, 10, 10, true);
    juce::Graphics g (tiny);
    BtnLookAndFeel::drawBackground (g, 0, 0, 1.0f, 10, BackgroundColour, 1.0f, -1.0f, false, false, false, false, false);
    EXPECT_EQ (tiny.getPixelAt (0, 5).getAlpha(), 0);          // not wider than the outline: nothing drawn

    button.setBounds (0, 0, 100, 10);
    EXPECT_FLOAT_EQ (button.captionFont().getHeight(), 8.0f);
}

TEST_F (Screen, EveryTextFitsItsPlaceInEveryLanguage)
{
    // Blocks of a fixed height (the instruction panels) must not spill over the
    // lines below them, whatever the translation.
    for (bool validFile : { true, false })
    {
        auto c = make (validFile);
        for (int language = 0; language < 12; ++language)
        {
            setLanguage (*c, language);
            for (auto status : { UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE, UpdaterEngine::UPDATER_STATUS_DISCONNECTED,
                                 UpdaterEngine::UPDATER_STATUS_CONNECTED, UpdaterEngine::UPDATER_STATUS_UPDATING,
                                 UpdaterEngine::UPDATER_STATUS_SUCCEEDED, UpdaterEngine::UPDATER_STATUS_FAILED })
            {
                ScreenReview::show (*c, status, 123);
                for (const auto& b : ScreenReview::textBlocks (*c))
                {
                    if (b.numGlyphs == 0)
                        continue;
                    const auto box = ScreenReview::screenText (*c).getBoundingBox (b.firstGlyph, b.numGlyphs, false);
                    SCOPED_TRACE (juce::String (language) + ": " + b.text);
                    EXPECT_LE (box.getBottom(), b.y + b.height + 1.0f);
                    EXPECT_LE (box.getRight(), b.x + b.width + 1.0f);
                    EXPECT_LE (box.getBottom(), (float) MainComponent::screenHeight - 42.0f);   // above the buttons
                }
            }
        }
    }
}

namespace
{
    bool isIdeographOrHangul (juce::juce_wchar c)
    {
        return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3);
    }

    juce::String withoutWhitespace (const juce::String& s)
    {
        juce::String out;
        for (auto p = s.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            if (! juce::CharacterFunctions::isWhitespace (c))
                out += juce::String::charToString (c);
        }
        return out;
    }

    // The outline's points relative to the glyph's origin (left, baseline).
    std::vector<juce::Point<float>> outlinePoints (juce::PositionedGlyph& g)
    {
        juce::Path p;
        g.createPath (p);
        std::vector<juce::Point<float>> points;
        for (juce::Path::Iterator i (p); i.next();)
        {
            points.push_back ({ i.x1 - g.getLeft(), i.y1 - g.getBaselineY() });
            if (i.elementType == juce::Path::Iterator::quadraticTo || i.elementType == juce::Path::Iterator::cubicTo)
                points.push_back ({ i.x2 - g.getLeft(), i.y2 - g.getBaselineY() });
            if (i.elementType == juce::Path::Iterator::cubicTo)
                points.push_back ({ i.x3 - g.getLeft(), i.y3 - g.getBaselineY() });
        }
        return points;
    }

    // What a font draws for a character it does not have; empty when it draws nothing.
    std::vector<juce::Point<float>> missingGlyph (const juce::Font& font)
    {
        juce::GlyphArrangement missing;
        missing.addLineOfText (font, juce::String::charToString ((juce::juce_wchar) 0x10FFFD), 0, 0);
        if (missing.getNumGlyphs() == 0)
            return {};
        return outlinePoints (missing.getGlyph (0));
    }

    // Whether a glyph's outline is the missing-glyph outline, allowing for the
    // horizontal squeeze of fitted text (down to 0.7).
    bool isMissingGlyph (const std::vector<juce::Point<float>>& glyph, const std::vector<juce::Point<float>>& missing)
    {
        if (missing.empty() || glyph.size() != missing.size())
            return false;
        float missingRight = 0, glyphRight = 0;
        for (size_t i = 0; i < glyph.size(); ++i)
        {
            missingRight = std::max (missingRight, missing[i].x);
            glyphRight = std::max (glyphRight, glyph[i].x);
        }
        const float squeeze = missingRight > 0 ? glyphRight / missingRight : 1.0f;
        for (size_t i = 0; i < glyph.size(); ++i)
            if (std::abs (glyph[i].x - missing[i].x * squeeze) > 0.02f || std::abs (glyph[i].y - missing[i].y) > 0.02f)
                return false;
        return squeeze > 0.69f && squeeze < 1.01f;
    }

    // Pixels darker than the given brightness inside an area of an image.
    int inkIn (const juce::Image& image, juce::Rectangle<int> area, float darkerThan)
    {
        area = area.getIntersection (image.getBounds());
        int n = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (image.getPixelAt (x, y).getBrightness() < darkerThan)
                    ++n;
        return n;
    }

    // The checks on one piece of laid-out text: every character of the text is
    // there (nothing cut with an ellipsis), every visible character draws an
    // outline that is not the font's missing-glyph box, and on every line the
    // tallest ideograph (or Hangul syllable) is as tall as a one-em face draws
    // it at the line's height: 0.75 to 1 of it (Noto Sans CJK's 日 is 0.84 em).
    void checkLaidOutText (juce::GlyphArrangement& glyphs, int first, int num, const juce::String& text, const juce::Font& font)
    {
        const auto missing = missingGlyph (font);
        const auto fallbackMissing = missingGlyph (Fonts::make (Fonts::getFallbackFamily(), font.getHeight()));
        juce::String laid;
        std::map<int, std::pair<float, float>> tallestByLine;   // baseline -> (tallest ideograph, font height)

        for (int i = first; i < first + num; ++i)
        {
            auto& g = glyphs.getGlyph (i);
            const auto c = g.getCharacter();
            if (juce::CharacterFunctions::isWhitespace (c))
                continue;
            laid += juce::String::charToString (c);

            juce::Path p;
            g.createPath (p);
            const auto hex = juce::String::toHexString ((int) c).toUpperCase();
            EXPECT_FALSE (p.isEmpty()) << "U+" << hex << " draws nothing";
            if (p.isEmpty())
                continue;

            const auto outline = outlinePoints (g);
            EXPECT_FALSE (isMissingGlyph (outline, missing)) << "U+" << hex << " is the missing-glyph box of " << font.getTypefaceName();
            EXPECT_FALSE (isMissingGlyph (outline, fallbackMissing)) << "U+" << hex << " is the fallback font's missing-glyph box";

            if (isIdeographOrHangul (c))
            {
                auto& line = tallestByLine[juce::roundToInt (g.getBaselineY())];
                line.first = std::max (line.first, p.getBounds().getHeight());
                line.second = font.getHeight();
            }
        }

        EXPECT_EQ (laid, withoutWhitespace (text)) << "not every character was laid out (cut with an ellipsis?)";

        for (const auto& [baseline, line] : tallestByLine)
        {
            EXPECT_GE (line.first, 0.75f * line.second) << "ideographs of the line at y " << baseline
                << " are " << line.first << " px at height " << line.second;
            EXPECT_LE (line.first, 1.0f * line.second) << "ideographs of the line at y " << baseline;
        }
    }
}

namespace
{
    // The default look and feel while an item is drawn: it records every family
    // a font drawn then asks for, and the fallback family in force at that
    // moment, and leaves the finding of the typeface to the look it replaced.
    struct TypefaceRecorder : juce::LookAndFeel_V4
    {
        struct Lookup { juce::String family, fallback; };
        std::vector<Lookup> lookups;
        juce::LookAndFeel& previous = juce::LookAndFeel::getDefaultLookAndFeel();

        juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override
        {
            lookups.push_back ({ font.getTypefaceName(), Fonts::getFallbackFamily() });
            return previous.getTypefaceForFont (font);
        }
    };
}

// Every glyph of a language's name in the pop-up is drawn in that language's
// font, with that font as the fallback family while it is drawn; after each
// item the fallback family in force before is back. Names are matched ignoring
// case, and an item that names no language keeps the pop-up's font and the
// fallback family.
TEST_F (Screen, PopupItemsUseTheirLanguagesFont)
{
    auto c = make();
    auto* loader = TxtLoader::getInstance();
    LangLookAndFeel look;
    const auto original = Fonts::getFallbackFamily();
    const juce::String before ("Liberation Mono");       // no language's font

    struct Item { juce::String text, typeface, fallback; };
    std::vector<Item> items;
    for (unsigned int language = 0; language < (unsigned int) numLanguages; ++language)
        items.push_back ({ loader->getLang (language), loader->getFont (language), loader->getFont (language) });
    items.push_back ({ loader->getLang (LANGUAGE_ENGLISH).toUpperCase(), loader->getFont (LANGUAGE_ENGLISH),
                       loader->getFont (LANGUAGE_ENGLISH) });
    items.push_back ({ "Esperanto", look.getPopupMenuFont().getTypefaceName(), before });

    for (const auto& item : items)
    {
        SCOPED_TRACE (item.text.toStdString());
        ASSERT_NE (item.typeface, before);
        Fonts::setFallbackFamily (before);
        // Typefaces found before are asked for again while the item draws.
        juce::Typeface::clearTypefaceCache();
        TypefaceRecorder recorder;
        juce::LookAndFeel::setDefaultLookAndFeel (&recorder);
        juce::Image image (juce::Image::ARGB, 200, 24, true);
        {
            juce::Graphics g (image);
            look.drawPopupMenuItem (g, { 0, 0, 200, 24 }, false, true, false, true, false, item.text, {}, nullptr, nullptr);
        }
        juce::LookAndFeel::setDefaultLookAndFeel (&recorder.previous);

        EXPECT_GE (inkIn (image, image.getBounds(), 0.5f), withoutWhitespace (item.text).length()) << "the item draws no ink";
        ASSERT_FALSE (recorder.lookups.empty());
        for (const auto& lookup : recorder.lookups)
        {
            EXPECT_EQ (lookup.family, item.typeface);
            EXPECT_EQ (lookup.fallback, item.fallback);
        }
        EXPECT_EQ (Fonts::getFallbackFamily(), before);   // restored after the item
    }
    Fonts::setFallbackFamily (original);
    juce::Typeface::clearTypefaceCache();
}

// Every screen in every language, rendered: each text block and each button
// caption draws ink, no glyph is a missing-glyph box or blank, no text is cut,
// and Chinese, Japanese and Korean lines carry ideographs as large as a one-em face draws them.
// The closed language box is checked the same way for its language's name.
TEST_F (Screen, EveryScreenInEveryLanguageDrawsAllItsTextWhole)
{
    struct Shot { const char* name; Status status; bool validFile; };
    const Shot shots[] = {
        { "language", UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE, true },
        { "file error", UpdaterEngine::UPDATER_STATUS_DISCONNECTED, false },
        { "not connected", UpdaterEngine::UPDATER_STATUS_DISCONNECTED, true },
        { "ready", UpdaterEngine::UPDATER_STATUS_CONNECTED, true },
        { "updating", UpdaterEngine::UPDATER_STATUS_UPDATING, true },
        { "complete", UpdaterEngine::UPDATER_STATUS_SUCCEEDED, true },
        { "failed", UpdaterEngine::UPDATER_STATUS_FAILED, true },
    };

    for (const auto& shot : shots)
    {
        // A fresh component per screen, drawn at once: nothing may depend on a
        // message loop having run (the gallery runs none).
        auto c = make (shot.validFile);
        for (int language = 0; language < 12; ++language)
        {
            SCOPED_TRACE (std::string (shot.name) + ", language " + std::to_string (language));
            setLanguage (*c, language);
            if (shot.status != UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE)
                ScreenReview::show (*c, shot.status, 123);
            c->resized();
            const auto image = render (*c);

            auto text = ScreenReview::screenText (*c);
            const auto& fontName = TxtLoader::getInstance()->getFont();
            ASSERT_FALSE (ScreenReview::textBlocks (*c).empty());
            std::vector<juce::Rectangle<float>> drawn;
            for (const auto& b : ScreenReview::textBlocks (*c))
            {
                SCOPED_TRACE (b.text.toStdString());
                // Blocks stay where the layout puts them, one below the other.
                EXPECT_GE (b.y, 20.0f);
                const auto box = text.getBoundingBox (b.firstGlyph, b.numGlyphs, false);
                for (const auto& earlier : drawn)
                    EXPECT_FALSE (box.reduced (0.5f).intersects (earlier)) << "overlaps an earlier block";
                drawn.push_back (box);

                checkLaidOutText (text, b.firstGlyph, b.numGlyphs, b.text,
                                  Fonts::make (fontName, b.fontHeight, b.bold ? juce::Font::bold : juce::Font::plain));
                const int visible = withoutWhitespace (b.text).length();
                if (visible == 0 || b.numGlyphs == 0)
                    continue;
                const auto area = text.getBoundingBox (b.firstGlyph, b.numGlyphs, false).getSmallestIntegerContainer();
                EXPECT_GE (inkIn (image, area, 0.5f), visible) << "the block draws (almost) no ink";
            }

            for (auto* button : { ScreenReview::okButton (*c), ScreenReview::cancelButton (*c) })
            {
                if (! button->isVisible())
                    continue;
                const auto caption = button->getButtonText();
                SCOPED_TRACE ("button " + caption.toStdString());
                const juce::Rectangle<int> area (4, 4, button->getWidth() - 8, button->getHeight() - 8);
                juce::GlyphArrangement glyphs;
                glyphs.addFittedText (button->captionFont(), caption, (float) area.getX(), (float) area.getY(),
                                      (float) area.getWidth(), (float) area.getHeight(), button->getAline(), 1, 0.7f);
                checkLaidOutText (glyphs, 0, glyphs.getNumGlyphs(), caption, button->captionFont());
                const auto picture = button->createComponentSnapshot (button->getLocalBounds(), true, 1.0f);
                EXPECT_GE (inkIn (picture, area, 0.35f), withoutWhitespace (caption).length()) << "the caption draws no ink";
            }

            auto* box = ScreenReview::langComboBox (*c);
            if (box->isVisible())
            {
                juce::Label* label = nullptr;
                for (auto* child : box->getChildren())
                    if (auto* l = dynamic_cast<juce::Label*> (child))
                        label = l;
                ASSERT_NE (label, nullptr);
                const auto name = label->getText();
                SCOPED_TRACE ("language box " + name.toStdString());
                EXPECT_EQ (name, TxtLoader::getInstance()->getLang ((unsigned int) language));

                auto& look = label->getLookAndFeel();
                const auto font = look.getLabelFont (*label);
                const auto area = look.getLabelBorderSize (*label).subtractedFrom (label->getLocalBounds());
                juce::GlyphArrangement glyphs;
                glyphs.addFittedText (font, name, (float) area.getX(), (float) area.getY(), (float) area.getWidth(),
                                      (float) area.getHeight(), label->getJustificationType(),
                                      std::max (1, (int) ((float) area.getHeight() / font.getHeight())),
                                      label->getMinimumHorizontalScale());
                // What the label draws uses its language's fallback font name.
                const auto fallback = Fonts::getFallbackFamily();
                Fonts::setFallbackFamily (TxtLoader::getInstance()->getFont ((unsigned int) language));
                checkLaidOutText (glyphs, 0, glyphs.getNumGlyphs(), name, font);
                Fonts::setFallbackFamily (fallback);

                const auto inBox = area + label->getPosition() + box->getPosition();
                EXPECT_GE (inkIn (image, inBox, 0.5f), withoutWhitespace (name).length()) << "the language box shows no name";
            }
        }
    }
}
