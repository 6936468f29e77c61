#include "MainComponent.h"

#include "AlineButton.h"
#include "CustomLookAndFeel.h"
#include "Fonts.h"
#include "HidCtrl.h"
#include "ImageLoader.h"
#include "PlatformFonts.h"
#include "TxtLoader.h"

#include <cstdio>
#include <optional>

const juce::Colour BackgroundColour (234, 234, 234);

namespace
{
    // The bottom row: two buttons of this size, 20 pixels in from the right
    // and 20 up from the bottom, 10 apart.
    constexpr int buttonWidth = 100, buttonHeight = 20, buttonMargin = 20, buttonGap = 10;

    const juce::String& text (TextId id)  { return TxtLoader::getInstance()->getString (id); }
}

MainComponent::MainComponent (const UpdaterTimeouts& timeouts, const juce::File& updateFileDirectory)
    : engine (std::make_unique<UpdaterEngine> (this, timeouts))
{
    TxtLoader::createInstance();
    ImageLoader::createInstance();
    auto* loader = TxtLoader::getInstance();

    // Every language's font is reachable before anything is drawn: a font
    // that lives in a collection is opened when it is first asked for (the
    // first screen's at once, the language list's names when it opens), in
    // the program as in the gallery and the tests, with or without a message loop.
    installPlatformFonts();

    langLookAndFeel = std::make_unique<LangLookAndFeel>();
    langComboBox = std::make_unique<juce::ComboBox> ("langs");
    addAndMakeVisible (*langComboBox);
    langComboBox->setLookAndFeel (langLookAndFeel.get());
    langComboBox->addListener (this);
    langComboBox->setWantsKeyboardFocus (false);

    // Item id = language index + 1: a combo box item id cannot be 0.
    for (unsigned int index = 0; index < (unsigned int) numLanguages; ++index)
        if (loader->isLocale (index))
            langComboBox->addItem (loader->getLang (index), (int) index + 1);
    langComboBox->setSelectedId ((int) loader->getLocale() + 1, juce::dontSendNotification);

    progressLookAndFeel = std::make_unique<ProgressLookAndFeel>();
    progressBar = std::make_unique<juce::ProgressBar> (progressShown);
    addAndMakeVisible (*progressBar);
    progressBar->setLookAndFeel (progressLookAndFeel.get());
    progressBar->setColour (juce::ProgressBar::backgroundColourId, juce::Colour (8, 8, 8));

    for (auto* button : { &okButton, &cancelButton })
    {
        *button = std::make_unique<AlineButton> (button == &okButton ? "OK" : "Cancel");
        addAndMakeVisible (**button);
        (*button)->addListener (this);
        // Where the window hands the focus to the first control that takes
        // it, that is the right-hand button: OK or Start, else the other one.
        (*button)->setExplicitFocusOrder (button == &okButton ? 1 : 2);
        (*button)->setStyle (juce::Font::bold);
        (*button)->setColour (juce::TextButton::buttonColourId, BackgroundColour);
    }
    keys = std::make_unique<ScreenKeys> (*this, *okButton, *cancelButton, *langComboBox,
                                         [this] (juce::Button* b) { buttonClicked (b); },
                                         [this] (const juce::KeyPress& key) { return keyPressed (key); });
    // Key presses reach the focused button's listeners before the button itself.
    okButton->addKeyListener (keys.get());
    cancelButton->addKeyListener (keys.get());

    if (updateFileDirectory != juce::File())
        engine->setUpdateFileDirectory (updateFileDirectory);
    // The screens say only that a run failed; why, and what the sleep lock
    // could not do, go to standard error (the user's journal or
    // ~/.xsession-errors, as the session was started), in zqd-update's words.
    engine->setProblemSink ([] (const juce::String& line) { std::fprintf (stderr, "%s: %s\n", programName, line.toRawUTF8()); });
    engine->prepare();
    engine->setProductName (productName());
    reportUnusableUpdateFile();
    reportUnusableController();

    setSize (screenWidth, screenHeight);
}

void MainComponent::reportUnusableUpdateFile()
{
    // The screen says only that the update file has an error; where it was
    // looked for and why it was refused go to standard error (the user's
    // journal or ~/.xsession-errors, as the session was started), in the
    // words zqd-update uses for the same file.
    if (engine->getDeviceType() != 0)
        return;
    std::fprintf (stderr, "%s: %s: %s\n", programName,
                  engine->getUpdateFile (UpdaterEngine::updateFileName).getFullPathName().toRawUTF8(),
                  engine->getCheckedFile().problemText().toRawUTF8());
}

void MainComponent::reportUnusableController()
{
    // The screens have no place for it, and "not connected" would mislead: a
    // controller that is attached but cannot be opened is explained on standard
    // error, which the session keeps (journal or ~/.xsession-errors). Once per run.
    auto* hidCtrl = engine->getHidCtrl();
    if (hidCtrl == nullptr)
        return;

    auto tell = [told = std::make_shared<bool> (false)] (const std::string& why)
    {
        if (! *told)
            std::fprintf (stderr, "%s: the ZQD-4400 cannot be used: %s\n", programName, why.c_str());
        *told = true;
    };
    // A controller the system is still setting up is no reason yet: its
    // node's announcement decides, and the reason, if any, comes then.
    if (! hidCtrl->getLastError().empty() && ! hidCtrl->isSettingUp())
        tell (hidCtrl->getLastError());
    hidCtrl->setUnusableDeviceReporter (tell);
}

MainComponent::~MainComponent()
{
    // Whatever ends the program, the worker stops before anything it uses goes.
    engine->stopWorker();
    progressRelay.stopTimer();

    // The controls first: a look and feel must outlive every component that
    // uses it. The keys go after the buttons that hand them theirs.
    okButton->removeKeyListener (keys.get());
    cancelButton->removeKeyListener (keys.get());
    langComboBox.reset();
    progressBar.reset();
    okButton.reset();
    cancelButton.reset();
    keys.reset();
    langLookAndFeel.reset();
    progressLookAndFeel.reset();

    engine.reset();
    ImageLoader::releaseInstance();
    TxtLoader::releaseInstance();
}

//==============================================================================
bool MainComponent::showsWarningPicture() const
{
    const auto status = engine->getStatus();
    return (status != UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE && engine->getDeviceType() == 0)
        || status == UpdaterEngine::UPDATER_STATUS_DISCONNECTED
        || status == UpdaterEngine::UPDATER_STATUS_FAILED;
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (BackgroundColour);

    if (showsWarningPicture())
        if (auto* image = ImageLoader::getInstance()->getImage (0))
            g.drawImage (*image, juce::Rectangle<float> (20.0f, 15.0f, 64.0f, 64.0f), juce::RectanglePlacement::stretchToFit);

    g.setColour (juce::Colours::black);
    screenText.draw (g);
}

void MainComponent::resized()
{
    const int w = getWidth(), h = getHeight();
    const int y = (h - 20) / 2;

    updateCtrl();

    // One place in the middle row for both: at most one of them is visible.
    langComboBox->setBounds (20, y, w - 40, 20);
    progressBar->setBounds (20, y, w - 40, 20);
}

void MainComponent::placeButtons()
{
    const int y = getHeight() - (buttonMargin + buttonHeight);
    const int right = getWidth() - (buttonMargin + buttonWidth);
    const int left = right - (buttonGap + buttonWidth);

    if (okButton->isVisible())
    {
        okButton->setBounds (right, y, buttonWidth, buttonHeight);
        cancelButton->setBounds (left, y, buttonWidth, buttonHeight);
    }
    else
    {
        cancelButton->setBounds (right, y, buttonWidth, buttonHeight);
    }
}

void MainComponent::comboBoxChanged (juce::ComboBox* box)
{
    if (box != langComboBox.get())
        return;

    const unsigned int index = (unsigned int) (langComboBox->getSelectedId() - 1);
    if (index != TxtLoader::getInstance()->getLocale())
        TxtLoader::getInstance()->setLocale (index);
    updateCtrl();
}

void MainComponent::buttonClicked (juce::Button* button)
{
    // Only what the screen shows can be pressed, whatever presses it; and
    // nothing once Start was pressed, although its screen may still show for
    // a moment while the transfer's is on its way.
    if (! button->isVisible() || firmwareBeingWritten())
        return;

    if (button == okButton.get())
    {
        const auto status = engine->getStatus();
        if (status == UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE)
            engine->confirmLanguage();
        else if (status == UpdaterEngine::UPDATER_STATUS_CONNECTED && engine->getDeviceType() != 0)
            engine->startUpdate();
        else
            engine->quitSequence();
    }
    else if (button == cancelButton.get())
    {
        engine->quitSequence();
    }
}

//==============================================================================
bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    return keys->keyPressed (key);
}

bool MainComponent::keyStateChanged (bool isKeyDown)
{
    return keys->keyStateChanged (isKeyDown);
}

void MainComponent::focusOfChildComponentChanged (FocusChangeType)
{
    if (keys != nullptr)
        keys->focusChanged();
}

bool MainComponent::firmwareBeingWritten() const
{
    return engine->isRunUnderWay();
}

void MainComponent::pressQuitButton()
{
    // The button that quits is the left-hand one, or the only one; the
    // transfer's screen has none.
    buttonClicked (cancelButton.get());
}

void MainComponent::closeRequested()
{
    pressQuitButton();
}

void MainComponent::endFromOutside (const juce::String& why)
{
    const bool first = ! endingFromOutside;
    endingFromOutside = true;
    if (first && engine->isRunUnderWay())
    {
        std::fprintf (stderr, "%s: %s: %s\n", programName, why.toRawUTF8(), UpdaterEngine::interruptedNote().toRawUTF8());
        std::fflush (stderr);
    }
    engine->quitSequence();
}

void MainComponent::terminalClosed()
{
    if (! engine->isRunUnderWay())
    {
        engine->quitSequence();
        return;
    }
    if (endingFromOutside || hangUpTold)
        return;
    hangUpTold = true;
    std::fprintf (stderr, "%s: SIGHUP (the terminal that started the program was closed): the update goes on to its end"
                  " in the window\n", programName);
    std::fflush (stderr);
}

//==============================================================================
juce::String MainComponent::productName() const
{
    // One name per device type, in the order of the types: 0 is no valid update file.
    return text ((TextId) (TEXT_PRODUCT_ZQD + engine->getDeviceType()));
}

void MainComponent::updateCtrl()
{
    auto* loader = TxtLoader::getInstance();
    const auto fontName = loader->getFont();
    Fonts::setFallbackFamily (fontName);

    if (auto* parent = getParentComponent())
        parent->setName (text (TEXT_UPDATER_PROGRAM));

    const Screen screen = currentScreen();
    const int language = (int) loader->getLocale();
    layOutText (screen, language, fontName);
    showMiddleRow (screen, language);
    setCaptions (screen, fontName);
    placeButtons();

    // A language change rebuilds the same screen: the focus stays where the user put it.
    if (shownScreen != screen)
    {
        shownScreen = screen;
        keys->focusDefaultButton();
    }

    repaint();
}

void MainComponent::layOutText (Screen screen, int language, const juce::String& fontName)
{
    const ScreenContent::Facts facts { language, fontName, productName(), engine->getControllerVersion(),
                                 engine->getUpdateFileVersion(), (float) getWidth(), (float) getHeight() };
    ScreenContent (screenText, facts).layOut (screen);
}

void MainComponent::showMiddleRow (Screen screen, int language)
{
    langComboBox->setVisible (screen == Screen::language);
    if (screen == Screen::language)
    {
        langComboBox->setSelectedId (language + 1, juce::dontSendNotification);
        langComboBox->resized();
    }
    progressBar->setVisible (screen == Screen::updating);
    if (screen == Screen::updating)
        progressRelay.startTimer (30);
    else
        progressRelay.stopTimer();
}

void MainComponent::setCaptions (Screen screen, const juce::String& fontName)
{
    okButton->setFont (fontName);
    cancelButton->setFont (fontName);

    // OK and Start are the OK button's captions; Cancel, Close and OK the other's,
    // which always quits. A button without a caption here is hidden.
    std::optional<TextId> okCaption, cancelCaption;
    switch (screen)
    {
        case Screen::language:      okCaption = TEXT_OK;     cancelCaption = TEXT_CANCEL;  break;
        case Screen::ready:         okCaption = TEXT_START;  cancelCaption = TEXT_CLOSE;   break;
        case Screen::notConnected:  cancelCaption = TEXT_CLOSE;  break;
        case Screen::updating:      break;
        case Screen::fileError:
        case Screen::complete:
        case Screen::failed:        cancelCaption = TEXT_OK;     break;
    }
    for (auto [button, caption] : { std::pair (okButton.get(), okCaption), std::pair (cancelButton.get(), cancelCaption) })
    {
        if (caption)
            button->setButtonText (text (*caption));
        button->setVisible (caption.has_value());
    }
}

MainComponent::Screen MainComponent::currentScreen() const
{
    const auto status = engine->getStatus();
    if (status == UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE)   return Screen::language;
    if (engine->getDeviceType() == 0)                              return Screen::fileError;
    if (status == UpdaterEngine::UPDATER_STATUS_DISCONNECTED)      return Screen::notConnected;
    if (status == UpdaterEngine::UPDATER_STATUS_CONNECTED)         return Screen::ready;
    if (status == UpdaterEngine::UPDATER_STATUS_UPDATING)          return Screen::updating;
    if (status == UpdaterEngine::UPDATER_STATUS_SUCCEEDED)         return Screen::complete;
    return Screen::failed;
}

//==============================================================================
void MainComponent::ProgressRelay::timerCallback()
{
    owner.progressShown = owner.engine->getProgress();
}

void MainComponent::requestQuit()
{
    engine->askApplicationToQuit();
}
