#pragma once

#include "ScreenText.h"

// The text of each of the window's screens, laid out for a language.
class ScreenContent
{
public:
    enum class Screen { language, fileError, notConnected, ready, updating, complete, failed };

    // What the text depends on besides the screen.
    struct Facts
    {
        int language;
        juce::String fontName;
        juce::String productName;
        int controllerVersion, updateFileVersion;
        float width, height;
    };

    ScreenContent (ScreenText& text, const Facts& facts) : out (text), facts (facts) {}

    // Replaces the text with the screen's.
    void layOut (Screen screen);
    // The connection step of the ready screen.
    void dispHowToStart (float x, float y);
    // The steps that bring a controller into use, under a heading or not.
    void dispHowToUpdate (float x, float y, bool withHeading);

private:
    // A block from y down to the bottom edge.
    void addStandardBlock (const juce::String& text, const juce::Font& font, float x, float y, float width);

    ScreenText& out;
    const Facts& facts;
};
