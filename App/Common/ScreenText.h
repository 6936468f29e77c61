#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

// The screen's text: blocks fitted into their places, top-left aligned, and a
// record of each block for whoever checks the layout.
class ScreenText
{
public:
    // One call of the fitted-text layout, as the screen made it.
    struct Block
    {
        juce::String text;
        float x, y, width, height;
        int maxLines;
        float fontHeight;
        bool bold;
        int firstGlyph, numGlyphs;    // what the layout made of it in glyphs()
    };

    void clear();
    void add (const juce::String& text, const juce::Font& font, float x, float y, float width, float height, int maxLines);
    // Down to the bottom edge (at bottom), at the 13-pixel line pitch whatever the font's height.
    void addDownTo (float bottom, const juce::String& text, const juce::Font& font, float x, float y, float width);
    // Where the text laid out so far ends.
    float bottom() const;
    void draw (juce::Graphics& g) const                   { arrangement.draw (g); }

    const juce::GlyphArrangement& glyphs() const          { return arrangement; }
    const std::vector<Block>& blocks() const              { return laidOut; }

private:
    juce::GlyphArrangement arrangement;
    std::vector<Block> laidOut;
};
