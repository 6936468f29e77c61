#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class BtnLookAndFeel;

// A push button that draws its own caption with a settable alignment, typeface
// and style over the program's button body.
class AlineButton : public juce::Button
{
public:
    explicit AlineButton (const juce::String& name);
    ~AlineButton() override;

    void setButtonText (const juce::String& text);
    void setAline (juce::Justification justification)  { m_aline = justification; }
    void setFont (const juce::String& fontName)          { m_fontName = fontName; }
    void setStyle (const int& style)                     { m_style = style; }

    juce::Justification getAline() const                 { return m_aline; }
    const juce::String& getFontName() const              { return m_fontName; }
    int getStyle() const                                 { return m_style; }
    // The caption's font for the button's current height.
    juce::Font captionFont() const;

protected:
    // Keys press the window's buttons through the window's own rules (a held
    // key, Ctrl and Alt press nothing); the framework's button would press
    // itself on every Return, repeats and Ctrl+Return included.
    bool keyPressed (const juce::KeyPress&) override  { return false; }
    void paintButton (juce::Graphics&, bool isMouseOverButton, bool isButtonDown) override;

private:
    std::unique_ptr<BtnLookAndFeel> m_lookAndFeel;
    juce::Justification m_aline { juce::Justification::centred };
    juce::String m_fontName { juce::Font::getDefaultSansSerifFontName() };
    int m_style = 0;
};
