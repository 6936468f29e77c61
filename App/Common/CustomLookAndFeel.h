#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Appends a rectangle whose corners are rounded only where asked, clockwise
// from the top left.
void createRoundedPath (juce::Path& path, float x, float y, float w, float h, float cs,
                        bool curveTopLeft, bool curveTopRight, bool curveBottomLeft, bool curveBottomRight);

// The glossy lozenge body of the program's buttons.
class BtnLookAndFeel : public juce::LookAndFeel_V2
{
public:
    ~BtnLookAndFeel() override = default;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool isMouseOverButton, bool isButtonDown) override;

    static void drawBackground (juce::Graphics&, float x, float y, float width, float height,
                                const juce::Colour& colour, float outlineThickness, float cornerSize,
                                bool flatOnLeft, bool flatOnRight, bool flatOnTop, bool flatOnBottom,
                                bool isButtonDown);

    // The keyboard focus: the body's lozenge outlined again, inside its edge.
    static void drawFocusRing (juce::Graphics&, juce::Button&);
    static constexpr juce::uint32 focusRingColour = 0xFF529CE7;
};

// The language box: the pop-up's items and the closed box's label each draw a
// language's name in its own language's font.
class LangLookAndFeel : public juce::LookAndFeel_V2
{
public:
    ~LangLookAndFeel() override = default;

    // The language index whose name the text is (case ignored), or -1.
    static int languageOfName (const juce::String& text);

    // The closed box: the selected language's font at the framework's size.
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    // The closed box's label: its name's font at the label's size, whatever it
    // was last laid out with, and that language's fallback font name while it draws.
    juce::Font getLabelFont (juce::Label&) override;
    void drawLabel (juce::Graphics&, juce::Label&) override;

    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area,
                            bool isSeparator, bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                            const juce::String& text, const juce::String& shortcutKeyText,
                            const juce::Drawable* icon, const juce::Colour* textColour) override;
};

// A grey gradient bar with a white centred caption.
class ProgressLookAndFeel : public juce::LookAndFeel_V2
{
public:
    ~ProgressLookAndFeel() override = default;

    void drawProgressBar (juce::Graphics&, juce::ProgressBar&, int width, int height,
                          double progress, const juce::String& textToShow) override;
};
