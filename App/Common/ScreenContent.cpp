#include "ScreenContent.h"

#include "FirmwareVersion.h"
#include "Fonts.h"
#include "LanguageTexts.h"
#include "TxtLoader.h"

namespace
{
    const juce::String& text (TextId id)  { return TxtLoader::getInstance()->getString (id); }

    // Chinese and Japanese are set smaller than the other languages; the Chinese
    // and Korean connection steps, shorter, take one line instead of two.
    int reducedHeight (int language)
    {
        return (language == LANGUAGE_SIMPLIFIED_CHINESE || language == LANGUAGE_TRADITIONAL_CHINESE
                || language == LANGUAGE_JAPANESE) ? 10 : 13;
    }

    int lineCount (int language)
    {
        return (language == LANGUAGE_SIMPLIFIED_CHINESE || language == LANGUAGE_TRADITIONAL_CHINESE
                || language == LANGUAGE_KOREAN) ? 1 : 2;
    }
}

void ScreenContent::addStandardBlock (const juce::String& s, const juce::Font& font, float x, float y, float width)
{
    out.addDownTo (facts.height, s, font, x, y, width);
}

void ScreenContent::dispHowToStart (float x, float y)
{
    const float width = facts.width - (x + 20.0f);
    const int n = lineCount (facts.language);
    out.add (formatted (text (TEXT_CONNECT_CABLE).toRawUTF8(), facts.productName.toRawUTF8()),
             Fonts::make (facts.fontName, (float) reducedHeight (facts.language)),
             x, y, width, 16.0f * (float) n, n);
}

void ScreenContent::dispHowToUpdate (float x, float y, bool withHeading)
{
    const float width = facts.width - (x + 15.0f);
    const char* name = facts.productName.toRawUTF8();
    const int fh = reducedHeight (facts.language);
    const int n = lineCount (facts.language);

    if (withHeading)
        out.add (formatted (text (TEXT_NOT_RECOGNIZED).toRawUTF8(), name), Fonts::make (facts.fontName, 13.0f, juce::Font::bold),
                 x, y, width, 16.0f, 1);

    // Step 1 starts a line down whether or not the heading is there: on the
    // failed screen the error message takes that line.
    y += 16.0f;
    out.add (formatted (text (TEXT_STEP_CONNECT_CABLE).toRawUTF8(), name), Fonts::make (facts.fontName, (float) fh),
             x, y, width, 16.0f * (float) n, n);
    y += (float) (fh * n + 3);
    out.add (text (TEXT_STEP_RESTART), Fonts::make (facts.fontName, (float) fh), x, y, width, 16.0f, 1);
}

void ScreenContent::layOut (Screen screen)
{
    out.clear();
    const float w = facts.width;
    const int language = facts.language;
    const auto regular = Fonts::make (facts.fontName, 13.0f);
    const auto bold = Fonts::make (facts.fontName, 13.0f, juce::Font::bold);
    const char* name = facts.productName.toRawUTF8();

    switch (screen)
    {
        case Screen::language:
            addStandardBlock (text (TEXT_LANGUAGE_SELECTIONS) + "\n\n", bold, 20.0f, 20.0f, w - 40.0f);
            addStandardBlock (text (TEXT_PLEASE_SELECT_LANGUAGE), regular, 40.0f, out.bottom(), w - 60.0f);
            break;

        case Screen::fileError:
            addStandardBlock (text (TEXT_UPDATE_FILE_ERROR), regular, 105.0f, 20.0f, w - 125.0f);
            break;

        case Screen::notConnected:
            dispHowToUpdate (105.0f, 20.0f, true);
            break;

        case Screen::ready:
        {
            addStandardBlock (formatted (text (TEXT_UPDATES_FIRMWARE).toRawUTF8(), name) + "\n\n", bold, 20.0f, 20.0f, w - 40.0f);
            dispHowToStart (40.0f, language == LANGUAGE_RUSSIAN ? 51.0f : 36.0f);
            // Every language writes the version as "%d.%02d"; it gets the same text as the tool prints.
            const auto versions = text (TEXT_CURRENT_VERSION).replace ("%d.%02d", firmwareVersionText (facts.controllerVersion)) + "\n"
                                + text (TEXT_UPDATE_VERSION).replace ("%d.%02d", firmwareVersionText (facts.updateFileVersion));
            addStandardBlock (versions, Fonts::make (facts.fontName, (float) reducedHeight (language)),
                              60.0f, out.bottom() + 5.0f, w - 60.0f);
            break;
        }

        case Screen::updating:
            addStandardBlock (formatted (text (TEXT_UPDATING_FIRMWARE).toRawUTF8(), name) + "\n\n", bold, 20.0f, 20.0f, w - 40.0f);
            addStandardBlock (text (TEXT_PLEASE_WAIT), regular, 40.0f, out.bottom(), w - 60.0f);
            break;

        case Screen::complete:
            addStandardBlock (formatted (text (TEXT_UPDATE_COMPLETE).toRawUTF8(), name), regular, 20.0f, 20.0f, w - 40.0f);
            break;

        case Screen::failed:
            addStandardBlock (text (TEXT_ERROR_OCCURRED) + "\n", regular, 105.0f, 20.0f, w - 125.0f);
            dispHowToUpdate (105.0f, 20.0f, false);
            break;
    }
}
