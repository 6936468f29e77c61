#include "AlineButton.h"

#include "CustomLookAndFeel.h"
#include "Fonts.h"

AlineButton::AlineButton (const juce::String& name)
    : juce::Button (name)
{
    m_lookAndFeel = std::make_unique<BtnLookAndFeel>();
    setLookAndFeel (m_lookAndFeel.get());
    setColour (juce::TextButton::buttonColourId, juce::Colours::black);
    setColour (juce::TextButton::buttonOnColourId, juce::Colours::black);
}

AlineButton::~AlineButton()
{
    // A look and feel may not be deleted while a component still uses it.
    setLookAndFeel (nullptr);
    m_lookAndFeel.reset();
}

void AlineButton::setButtonText (const juce::String& text)
{
    if (text == getButtonText())
        repaint();
    else
        juce::Button::setButtonText (text);
}

juce::Font AlineButton::captionFont() const
{
    return Fonts::make (m_fontName, juce::jmin (13.0f, (float) getHeight() * 0.8f), m_style);
}

void AlineButton::paintButton (juce::Graphics& g, bool isMouseOverButton, bool isButtonDown)
{
    const auto colour = findColour (getToggleState() ? juce::TextButton::buttonOnColourId
                                                     : juce::TextButton::buttonColourId);
    getLookAndFeel().drawButtonBackground (g, *this, colour, isMouseOverButton, isButtonDown);
    if (hasKeyboardFocus (false))
        BtnLookAndFeel::drawFocusRing (g, *this);

    g.setFont (captionFont());
    g.setColour (juce::Colour (0xFF101010));
    g.drawFittedText (getButtonText(), 4, 4, getWidth() - 8, getHeight() - 8, m_aline, 1, 0.7f);
}
