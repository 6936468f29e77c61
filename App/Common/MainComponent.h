#pragma once

#include "LanguageTexts.h"
#include "UpdaterEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class AlineButton;
class LangLookAndFeel;
class ProgressLookAndFeel;

extern const juce::Colour BackgroundColour;

// The program's whole window content: the screen for each status on top of the
// updater engine, which it drives through its two buttons.
class MainComponent : public juce::Component,
                      public UpdaterEngine,
                      public juce::ComboBox::Listener,
                      public juce::Button::Listener
{
public:
    explicit MainComponent (const UpdaterTimeouts& timeouts = {}, const juce::File& updateFileDirectory = {});
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void comboBoxChanged (juce::ComboBox*) override;
    void buttonClicked (juce::Button*) override;

    void updateCtrl() override;
    void dispHowToStart (float x, float y, int language, const juce::String& fontName);
    void dispHowToUpdate (float x, float y, int language, const juce::String& fontName, bool withHeading);

    static constexpr int screenWidth = 420;
    static constexpr int screenHeight = 170;

    //==========================================================================
    // The door for the screen gallery and the screen tests; the program itself
    // never calls these. They show what the window would show without driving
    // the engine there: no status transition is checked, no controller is asked.

    // One call of the fitted-text layout, as the screen made it.
    struct TextBlock
    {
        juce::String text;
        float x, y, width, height;
        int maxLines;
        float fontHeight;
        bool bold;
        int firstGlyph, numGlyphs;    // what the layout made of it in getScreenText()
    };

    const std::vector<TextBlock>& getTextBlocks() const  { return textBlocks; }
    const juce::GlyphArrangement& getScreenText() const  { return screenText; }
    juce::ComboBox* getLangComboBox() const              { return langComboBox.get(); }
    juce::ProgressBar* getProgressBar() const            { return progressBar.get(); }
    AlineButton* getOkButton() const                     { return okButton.get(); }
    AlineButton* getCancelButton() const                 { return cancelButton.get(); }
    bool showsWarningPicture() const;

    // Puts up the screen of a status as if the engine had got there, showing
    // the given controller version on the ready screen.
    void showScreenForReview (UpdaterStatus_t newStatus, int controllerVersionToShow);
    // Fills the progress bar as if the controller had reported this much.
    void setProgressForReview (double value);

private:
    void reportUnusableUpdateFile();
    void reportUnusableController();
    // Both buttons in the bottom row: the visible OK/Start button on the right
    // with the other one to its left, or the other one alone on the right.
    void placeButtons();

    // Copies the worker's percentage into what the bar reads, on the message thread.
    struct ProgressRelay : juce::Timer
    {
        explicit ProgressRelay (MainComponent& o) : owner (o) {}
        void timerCallback() override;
        MainComponent& owner;
    };

    void addBlock (const juce::String& text, const juce::Font& font, float x, float y, float width,
                   float height, int maxLines);
    void addStandardBlock (const juce::String& text, const juce::Font& font, float x, float y, float width);
    float textBottom() const;
    juce::String productName() const;

    juce::GlyphArrangement screenText;
    std::vector<TextBlock> textBlocks;
    // Each control is declared after the look and feel it uses; the destructor
    // still deletes all controls before either look and feel.
    std::unique_ptr<LangLookAndFeel> langLookAndFeel;
    std::unique_ptr<juce::ComboBox> langComboBox;
    std::unique_ptr<ProgressLookAndFeel> progressLookAndFeel;
    double progressShown = 0.0;       // what the bar reads; follows the engine's progress
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<AlineButton> okButton;
    std::unique_ptr<AlineButton> cancelButton;
    ProgressRelay progressRelay { *this };
};
