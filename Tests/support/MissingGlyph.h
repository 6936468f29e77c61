#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cmath>

// What a font draws for a character its face lacks (the box it draws for a
// private-use character no font has, not even a face standing in behind it),
// and whether a laid-out glyph is that box.
struct MissingGlyph
{
    explicit MissingGlyph (const juce::Font& font)
    {
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (font, juce::String::charToString ((juce::juce_wchar) 0x10FFFD), 0, 0);
        box = outline (glyphs.getGlyph (0));
    }

    bool is (const juce::PositionedGlyph& glyph) const
    {
        const auto r = outline (glyph);
        return std::abs (r.getX() - box.getX()) < 0.01f && std::abs (r.getY() - box.getY()) < 0.01f
            && std::abs (r.getWidth() - box.getWidth()) < 0.01f && std::abs (r.getHeight() - box.getHeight()) < 0.01f;
    }

    // A glyph's outline bounds, as if it stood at x 0.
    static juce::Rectangle<float> outline (const juce::PositionedGlyph& glyph)
    {
        juce::Path p;
        glyph.createPath (p);
        return p.getBounds().translated (-glyph.getLeft(), 0);
    }

    juce::Rectangle<float> box;
};
