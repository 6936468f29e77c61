#include "CustomLookAndFeel.h"

#include "Fonts.h"
#include "TxtLoader.h"

void createRoundedPath (juce::Path& path, float x, float y, float w, float h, float cs,
                        bool curveTopLeft, bool curveTopRight, bool curveBottomLeft, bool curveBottomRight)
{
    const float cs2 = cs * 2.0f;
    constexpr float pi = juce::MathConstants<float>::pi;

    if (curveTopLeft)
    {
        path.startNewSubPath (x, y + cs);
        path.addArc (x, y, cs2, cs2, pi * 1.5f, pi * 2.0f);
    }
    else
    {
        path.startNewSubPath (x, y);
    }

    if (curveTopRight)
    {
        path.lineTo (x + w - cs, y);
        path.addArc (x + w - cs2, y, cs2, cs2, 0.0f, pi * 0.5f);
    }
    else
    {
        path.lineTo (x + w, y);
    }

    if (curveBottomRight)
    {
        path.lineTo (x + w, y + h - cs);
        path.addArc (x + w - cs2, y + h - cs2, cs2, cs2, pi * 0.5f, pi);
    }
    else
    {
        path.lineTo (x + w, y + h);
    }

    if (curveBottomLeft)
    {
        path.lineTo (x + cs, y + h);
        path.addArc (x, y + h - cs2, cs2, cs2, pi, pi * 1.5f);
    }
    else
    {
        path.lineTo (x, y + h);
    }

    path.closeSubPath();
}

//==============================================================================
void BtnLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                           bool, bool isButtonDown)
{
    // The body has no hover look.
    const float outline = 1.0f;
    const float left   = button.isConnectedOnLeft()   ? 0.1f : 0.5f;
    const float right  = button.isConnectedOnRight()  ? 0.1f : 0.5f;
    const float top    = button.isConnectedOnTop()    ? 0.1f : 0.5f;
    const float bottom = button.isConnectedOnBottom() ? 0.1f : 0.5f;

    drawBackground (g, left, top,
                    (float) button.getWidth() - left - right,
                    (float) button.getHeight() - top - bottom,
                    backgroundColour, outline, -1.0f,
                    button.isConnectedOnLeft(), button.isConnectedOnRight(),
                    button.isConnectedOnTop(), button.isConnectedOnBottom(),
                    isButtonDown);
}

void BtnLookAndFeel::drawFocusRing (juce::Graphics& g, juce::Button& button)
{
    // In the blue of a pressed body, along the same curve as the body's grey
    // outline and just inside it, so that it stays within the button.
    const float inset = 1.5f, thickness = 2.0f;
    const float width = (float) button.getWidth() - 2.0f * inset;
    const float height = (float) button.getHeight() - 2.0f * inset;
    if (width <= thickness || height <= thickness)
        return;

    const bool flatLeft = button.isConnectedOnLeft(), flatRight = button.isConnectedOnRight();
    const bool flatTop = button.isConnectedOnTop(), flatBottom = button.isConnectedOnBottom();
    juce::Path ring;
    createRoundedPath (ring, inset, inset, width, height, juce::jmin (width, height) * 0.5f,
                       ! (flatLeft || flatTop), ! (flatRight || flatTop), ! (flatLeft || flatBottom), ! (flatRight || flatBottom));
    g.setColour (juce::Colour (focusRingColour));
    g.strokePath (ring, juce::PathStrokeType (thickness));
}

void BtnLookAndFeel::drawBackground (juce::Graphics& g, float x, float y, float width, float height,
                                     const juce::Colour& colour, float outlineThickness, float cornerSize,
                                     bool flatOnLeft, bool flatOnRight, bool flatOnTop, bool flatOnBottom,
                                     bool isButtonDown)
{
    if (width <= outlineThickness || height <= outlineThickness)
        return;

    const float cs = cornerSize < 0.0f ? juce::jmin (width * 0.5f, height * 0.5f) : cornerSize;

    juce::Path outline;
    createRoundedPath (outline, x, y, width, height, cs,
                       ! (flatOnLeft || flatOnTop), ! (flatOnRight || flatOnTop),
                       ! (flatOnLeft || flatOnBottom), ! (flatOnRight || flatOnBottom));

    const juce::Colour first  = isButtonDown ? juce::Colour (0xFFB9C8F0) : juce::Colours::white;
    const juce::Colour middle = isButtonDown ? juce::Colour (0xFF529CE7) : colour.darker (0.2f);
    const juce::Colour last   = isButtonDown ? juce::Colour (0xFF8CDEFD) : juce::Colours::white;

    juce::ColourGradient gradient (first, 0.0f, y, last, 0.0f, y + height, false);
    gradient.addColour (0.5, middle);
    g.setGradientFill (gradient);
    g.fillPath (outline);

    g.setColour (colour.darker (0.7f));
    g.strokePath (outline, juce::PathStrokeType (outlineThickness, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

//==============================================================================
void ProgressLookAndFeel::drawProgressBar (juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                           double progress, const juce::String& textToShow)
{
    g.fillAll (bar.findColour (juce::ProgressBar::backgroundColourId));

    if (progress >= 0.0)
    {
        const float barWidth = (float) juce::jlimit (0.0, (double) (width - 4), progress * (width - 4));
        juce::ColourGradient gradient (juce::Colour (0xFFA7A7A7), 2.0f, 2.0f,
                                       juce::Colour (0xFF6C6C6C), 2.0f, (float) (height - 4), false);
        gradient.addColour (0.5, juce::Colour (0xFF646464));
        g.setGradientFill (gradient);
        g.fillRect (juce::Rectangle<float> (2.0f, 2.0f, barWidth, (float) (height - 4)));
    }

    if (textToShow.isNotEmpty())
    {
        g.setColour (juce::Colours::white);
        g.setFont (Fonts::make (juce::Font::getDefaultSansSerifFontName(), (float) height * 0.8f));
        g.drawText (textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

//==============================================================================
void LangLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                         bool isSeparator, bool isActive, bool isHighlighted, bool isTicked,
                                         bool hasSubMenu, const juce::String& text, const juce::String& shortcutKeyText,
                                         const juce::Drawable* icon, const juce::Colour* textColour)
{
    const int width = area.getWidth(), height = area.getHeight();
    const float halfH = (float) height * 0.5f;

    if (isSeparator)
    {
        g.setColour (juce::Colour (0x33000000));
        g.drawLine (5.5f, halfH, (float) width - 5.5f, halfH);
        g.setColour (juce::Colour (0x66FFFFFF));
        g.drawLine (5.5f, halfH + 1.0f, (float) width - 5.5f, halfH + 1.0f);
        return;
    }

    juce::Colour colour = textColour != nullptr ? *textColour : findColour (juce::PopupMenu::textColourId);

    if (isHighlighted)
    {
        g.setColour (juce::Colour (0xFF000040));
        g.fillRect (1, 1, width - 2, height - 2);
        colour = findColour (juce::PopupMenu::highlightedTextColourId);
    }
    g.setColour (isActive ? colour : colour.withMultipliedAlpha (0.3f));

    // A language's name is drawn in its own language's font, made while that
    // font is the fallback family too. The font itself must be the language's:
    // a face that lacks a glyph draws its box for it (JUCE 7), or takes it from
    // whatever face the system offers (JUCE 8), not from the language's face.
    const auto previousFallback = Fonts::getFallbackFamily();
    juce::Font font = getPopupMenuFont();

    if (const int language = languageOfName (text); language >= 0)
    {
        const auto& fontName = TxtLoader::getInstance()->getFont ((unsigned int) language);
        Fonts::setFallbackFamily (fontName);
        font = Fonts::make (fontName, font.getHeight(), font.getStyleFlags());
    }

    if (font.getHeight() > (float) height / 1.3f)
        font.setHeight ((float) height / 1.3f);
    g.setFont (font);

    const int leftBorder = (height * 5) / 4;
    const int rightBorder = 4;

    if (icon != nullptr)
    {
        icon->drawWithin (g, juce::Rectangle<float> (2.0f, 1.0f, (float) (leftBorder - 4), (float) (height - 2)),
                          juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize, 1.0f);
    }
    else if (isTicked)
    {
        const auto tick = getTickShape (1.0f);
        const float ascent = font.getAscent();
        g.fillPath (tick, tick.getTransformToScaleToFit (2.0f, halfH - ascent / 2.0f, (float) (leftBorder - 4), ascent, true));
    }

    g.drawFittedText (text, leftBorder, 0, width - (leftBorder + rightBorder), height,
                      juce::Justification::centredLeft, 1, 0.7f);

    if (shortcutKeyText.isNotEmpty())
    {
        juce::Font small (font);
        small.setHeight (small.getHeight() * 0.75f);
        small.setHorizontalScale (0.95f);
        g.setFont (small);
        g.drawText (shortcutKeyText, leftBorder, 0, width - (leftBorder + 8), height,
                    juce::Justification::centredRight, true);
    }

    if (hasSubMenu)
    {
        const float arrowH = 0.6f * getPopupMenuFont().getAscent();
        const float x = (float) width - (float) height * 0.6f;
        juce::Path arrow;
        arrow.addTriangle (x, halfH - arrowH * 0.5f, x, halfH + arrowH * 0.5f, x + arrowH * 0.6f, halfH);
        g.fillPath (arrow);
    }

    Fonts::setFallbackFamily (previousFallback);
}

int LangLookAndFeel::languageOfName (const juce::String& text)
{
    if (auto* loader = TxtLoader::getInstance())
        for (unsigned int i = 0; i < (unsigned int) numLanguages; ++i)
            if (text.equalsIgnoreCase (loader->getLang (i)))
                return (int) i;
    return -1;
}

juce::Font LangLookAndFeel::getComboBoxFont (juce::ComboBox& box)
{
    auto font = juce::LookAndFeel_V2::getComboBoxFont (box);
    if (const int language = languageOfName (box.getText()); language >= 0)
        font = Fonts::make (TxtLoader::getInstance()->getFont ((unsigned int) language), font.getHeight(), font.getStyleFlags());
    return font;
}

juce::Font LangLookAndFeel::getLabelFont (juce::Label& label)
{
    auto font = juce::LookAndFeel_V2::getLabelFont (label);
    if (const int language = languageOfName (label.getText()); language >= 0)
        font = Fonts::make (TxtLoader::getInstance()->getFont ((unsigned int) language), font.getHeight(), font.getStyleFlags());
    return font;
}

void LangLookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    // As in the pop-up: the name's own font, and its language's fallback
    // family for the time it is drawn.
    const auto previousFallback = Fonts::getFallbackFamily();
    if (const int language = languageOfName (label.getText()); language >= 0)
        Fonts::setFallbackFamily (TxtLoader::getInstance()->getFont ((unsigned int) language));

    juce::LookAndFeel_V2::drawLabel (g, label);
    Fonts::setFallbackFamily (previousFallback);
}
