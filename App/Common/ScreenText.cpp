#include "ScreenText.h"

namespace
{
    constexpr int textJustification = juce::Justification::left | juce::Justification::top;   // 9
    constexpr float minimumHorizontalScale = 0.7f;
}

void ScreenText::clear()
{
    arrangement.clear();
    laidOut.clear();
}

void ScreenText::add (const juce::String& s, const juce::Font& font, float x, float y, float width, float height, int maxLines)
{
    const int before = arrangement.getNumGlyphs();
    arrangement.addFittedText (font, s, x, y, width, height, textJustification, maxLines, minimumHorizontalScale);
    laidOut.push_back ({ s, x, y, width, height, maxLines, font.getHeight(), font.isBold(),
                         before, arrangement.getNumGlyphs() - before });
}

void ScreenText::addDownTo (float bottomEdge, const juce::String& s, const juce::Font& font, float x, float y, float width)
{
    const float height = bottomEdge - y;
    add (s, font, x, y, width, height, (int) (height / 13.0f));
}

float ScreenText::bottom() const
{
    const int n = arrangement.getNumGlyphs();
    return n > 0 ? arrangement.getBoundingBox (n - 1, 1, true).getBottom() : 0.0f;
}
