#pragma once

#include "UpdaterEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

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

    // For tests and the screen gallery.
    const std::vector<TextBlock>& getTextBlocks() const { return textBlocks; }
    juce::ComboBox* getLangComboBox() const         { return langComboBox; }
    juce::ProgressBar* getProgressBar() const       { return progressBar; }
    AlineButton* getOkButton() const                { return okButton; }
    AlineButton* getCancelButton() const            { return cancelButton; }
    const juce::GlyphArrangement& getScreenText() const { return screenText; }
    bool showsWarningPicture() const;
    // Sets the status as if the engine had got there, for pictures of every screen.
    void showStatusForReview (UpdaterStatus_t newStatus, int controllerVersionToShow);
    void setProgressForReview (double value);

    static constexpr int screenWidth = 420;
    static constexpr int screenHeight = 170;

private:
    void reportUnusableController();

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
    LangLookAndFeel* langLookAndFeel = nullptr;
    juce::ComboBox* langComboBox = nullptr;
    ProgressLookAndFeel* progressLookAndFeel = nullptr;
    double progressShown = 0.0;       // what the bar reads; follows the engine's progress
    juce::ProgressBar* progressBar = nullptr;
    AlineButton* okButton = nullptr;
    AlineButton* cancelButton = nullptr;
    ProgressRelay progressRelay { *this };
};
