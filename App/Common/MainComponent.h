#pragma once

#include "LanguageTexts.h"
#include "UpdaterEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>
#include <vector>

class AlineButton;
class LangLookAndFeel;
class ProgressLookAndFeel;

extern const juce::Colour BackgroundColour;

// The program's whole window content: the screen for each status of the
// updater engine it holds, which it drives through its two buttons.
class MainComponent : public juce::Component,
                      public UpdaterEngine::Listener,
                      public juce::ComboBox::Listener,
                      public juce::Button::Listener
{
public:
    using Status = UpdaterEngine::UpdaterStatus_t;

    explicit MainComponent (const UpdaterTimeouts& timeouts = {}, const juce::File& updateFileDirectory = {});
    ~MainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void comboBoxChanged (juce::ComboBox*) override;
    void buttonClicked (juce::Button*) override;

    // The keyboard, whichever of the screen's controls holds the focus.
    bool keyPressed (const juce::KeyPress&) override;
    bool keyStateChanged (bool isKeyDown) override;
    void focusOfChildComponentChanged (FocusChangeType) override;

    // The window manager's close (title bar, Alt+F4): what the screen's quit
    // button does, where one is shown; nothing while the firmware is written.
    void closeRequested();

    // The program is ended from outside (SIGINT, SIGTERM, the display gone;
    // why says which): during a run one line on standard error says what
    // that leaves the user with, the run winds down and the program quits
    // after it; otherwise it quits as its quit buttons do. Only the first
    // ending from outside is told: a logout brings SIGTERM and the display's
    // end together, and one line is what happened.
    void endFromOutside (const juce::String& why);
    // The terminal that started the program was closed (SIGHUP): during a
    // run, like the window's close, one line says that the run goes on
    // (once, and not when the run is already being ended from outside);
    // otherwise the program quits as its quit buttons do.
    void terminalClosed();

    // How the program names itself on standard error.
    static constexpr const char* programName = "ZQDUpdateProgram";

    UpdaterEngine& getEngine()                    { return *engine; }
    const UpdaterEngine& getEngine() const        { return *engine; }

    // Rebuilds the whole screen for the engine's status.
    void updateCtrl() override;
    // Ends the program once a quit is complete: asks the application to quit.
    void requestQuit() override;
    void dispHowToStart (float x, float y, int language, const juce::String& fontName);
    void dispHowToUpdate (float x, float y, int language, const juce::String& fontName, bool withHeading);

    static constexpr int screenWidth = 420;
    static constexpr int screenHeight = 170;

private:
    // The door for the screen gallery and the screen tests: they look at the
    // text as laid out and put up screens without driving the engine there.
    friend struct ScreenReview;

    // One call of the fitted-text layout, as the screen made it.
    struct TextBlock
    {
        juce::String text;
        float x, y, width, height;
        int maxLines;
        float fontHeight;
        bool bold;
        int firstGlyph, numGlyphs;    // what the layout made of it in screenText
    };
    bool showsWarningPicture() const;

    enum class Screen { language, fileError, notConnected, ready, updating, complete, failed };
    Screen currentScreen() const;

    void reportUnusableUpdateFile();
    void reportUnusableController();
    // Both buttons in the bottom row: the visible OK/Start button on the right
    // with the other one to its left, or the other one alone on the right.
    void placeButtons();

    // The visible buttons from left to right, and the right-hand one.
    std::vector<AlineButton*> visibleButtons() const;
    AlineButton* rightHandButton() const;
    // Each new screen gives the focus to its right-hand button, at once or as
    // soon as the window has the keyboard.
    void focusDefaultButton();
    void takeDefaultFocus();
    void moveFocus (bool forward);
    void pressQuitButton();
    bool firmwareBeingWritten() const;
    void selectLanguageItem (int itemIndex);
    void forgetReleasedKeys();

    // Key presses reach the focused button's listeners before the button itself.
    struct ButtonKeys : juce::KeyListener
    {
        explicit ButtonKeys (MainComponent& o) : owner (o) {}
        bool keyPressed (const juce::KeyPress& key, juce::Component*) override  { return owner.keyPressed (key); }
        bool keyStateChanged (bool isKeyDown, juce::Component*) override       { return owner.keyStateChanged (isKeyDown); }
        MainComponent& owner;
    };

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

    // First, so that it goes last: everything else may still ask it.
    std::unique_ptr<UpdaterEngine> engine;
    bool endingFromOutside = false, hangUpTold = false;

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
    ButtonKeys buttonKeys { *this };
    std::optional<Screen> shownScreen;
    bool defaultFocusPending = false;
    // Return, Space and Escape while they are held since they pressed something,
    // or since before the buttons got the keyboard: their auto-repeat presses nothing.
    juce::Array<int> heldKeys;
};
