#pragma once

#include "LanguageTexts.h"
#include "ScreenContent.h"
#include "ScreenKeys.h"
#include "ScreenText.h"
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

    static constexpr int screenWidth = 420;
    static constexpr int screenHeight = 170;

private:
    // The door for the screen gallery and the screen tests: they look at the
    // text as laid out and put up screens without driving the engine there.
    friend struct ScreenReview;

    bool showsWarningPicture() const;

    using Screen = ScreenContent::Screen;
    Screen currentScreen() const;

    void reportUnusableUpdateFile();
    void reportUnusableController();

    // What updateCtrl() rebuilds: the text of the screen, which of the
    // middle row's controls shows, the buttons' captions, and their places.
    void layOutText (Screen screen, int language, const juce::String& fontName);
    void showMiddleRow (Screen screen, int language);
    void setCaptions (Screen screen, const juce::String& fontName);
    // Both buttons in the bottom row: the visible OK/Start button on the right
    // with the other one to its left, or the other one alone on the right.
    void placeButtons();

    void pressQuitButton();
    bool firmwareBeingWritten() const;

    // Copies the worker's percentage into what the bar reads, on the message thread.
    struct ProgressRelay : juce::Timer
    {
        explicit ProgressRelay (MainComponent& o) : owner (o) {}
        void timerCallback() override;
        MainComponent& owner;
    };

    juce::String productName() const;

    // Made first and let go last, after the controls and before the loaders.
    std::unique_ptr<UpdaterEngine> engine;
    bool endingFromOutside = false, hangUpTold = false;

    ScreenText screenText;
    // Each control is declared after the look and feel it uses; the destructor
    // still deletes all controls before either look and feel.
    std::unique_ptr<LangLookAndFeel> langLookAndFeel;
    std::unique_ptr<juce::ComboBox> langComboBox;
    std::unique_ptr<ProgressLookAndFeel> progressLookAndFeel;
    double progressShown = 0.0;       // what the bar reads; follows the engine's progress
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<AlineButton> okButton;
    std::unique_ptr<AlineButton> cancelButton;
    std::unique_ptr<ScreenKeys> keys;
    ProgressRelay progressRelay { *this };
    std::optional<Screen> shownScreen;
};
