#include "MainComponent.h"

#include "AlineButton.h"
#include "CustomLookAndFeel.h"
#include "DesktopIntegration.h"
#include "FirmwareVersion.h"
#include "Fonts.h"
#include "HidCtrl.h"
#include "HidUtil.h"
#include "ImageLoader.h"
#include "PlatformFonts.h"
#include "TxtLoader.h"

#include <algorithm>
#include <cstdio>
#include <optional>

const juce::Colour BackgroundColour (234, 234, 234);

namespace
{
    constexpr int textJustification = juce::Justification::left | juce::Justification::top;   // 9
    constexpr float minimumHorizontalScale = 0.7f;

    // The bottom row: two buttons of this size, 20 pixels in from the right
    // and 20 up from the bottom, 10 apart.
    constexpr int buttonWidth = 100, buttonHeight = 20, buttonMargin = 20, buttonGap = 10;

    // Chinese and Japanese are set smaller than the other languages; the Chinese
    // and Korean connection steps, shorter, take one line instead of two.
    int reducedHeight (int language)
    {
        return (language == LANGUAGE_SIMPLIFIED_CHINESE || language == LANGUAGE_TRADITIONAL_CHINESE
                || language == LANGUAGE_JAPANESE) ? 10 : 13;
    }

    int lineCount (int language)
    {
        return (language == LANGUAGE_SIMPLIFIED_CHINESE || language == LANGUAGE_TRADITIONAL_CHINESE
                || language == LANGUAGE_KOREAN) ? 1 : 2;
    }

    const juce::String& text (TextId id)  { return TxtLoader::getInstance()->getString (id); }

    // The keys that press a button.
    const std::vector<int>& buttonKeyCodes()
    {
        static const std::vector<int> codes { juce::KeyPress::returnKey, juce::KeyPress::spaceKey, juce::KeyPress::escapeKey };
        return codes;
    }
}

MainComponent::MainComponent (const UpdaterTimeouts& timeouts, const juce::File& updateFileDirectory)
    : UpdaterEngine (timeouts)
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
        (*button)->addKeyListener (&buttonKeys);
        // Where the window hands the focus to the first control that takes
        // it, that is the right-hand button: OK or Start, else the other one.
        (*button)->setExplicitFocusOrder (button == &okButton ? 1 : 2);
        (*button)->setStyle (juce::Font::bold);
        (*button)->setColour (juce::TextButton::buttonColourId, BackgroundColour);
    }

    if (updateFileDirectory != juce::File())
        setUpdateFileDirectory (updateFileDirectory);
    // The screens say only that a run failed; why, and what the sleep lock
    // could not do, go to standard error (the user's journal or
    // ~/.xsession-errors, as the session was started), in zqd-update's words.
    setProblemSink ([] (const juce::String& line) { std::fprintf (stderr, "%s: %s\n", programName, line.toRawUTF8()); });
    prepare();
    setProductName (productName());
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
    if (deviceType != 0)
        return;
    std::fprintf (stderr, "%s: %s: %s\n", programName,
                  getUpdateFile (updateFileName).getFullPathName().toRawUTF8(),
                  getCheckedFile().problemText().toRawUTF8());
}

void MainComponent::reportUnusableController()
{
    // The screens have no place for it, and "not connected" would mislead: a
    // controller that is attached but cannot be opened is explained on standard
    // error, which the session keeps (journal or ~/.xsession-errors). Once per run.
    auto* backend = hidCtrl != nullptr ? hidCtrl->getBackend() : nullptr;
    if (backend == nullptr)
        return;

    auto tell = [told = std::make_shared<bool> (false)] (const std::string& why)
    {
        if (! *told)
            std::fprintf (stderr, "%s: the ZQD-4400 cannot be used: %s\n", programName, why.c_str());
        *told = true;
    };
    // A controller udev is still setting up is no reason yet: its node's
    // announcement decides, and the reason, if any, comes then.
    if (! backend->getLastError().empty() && ! backend->isWaitingForUdev())
        tell (backend->getLastError());
    backend->setUnusableDeviceReporter (tell);
}

MainComponent::~MainComponent()
{
    // Whatever ends the program, the worker stops before anything it uses goes.
    stopWorker();
    progressRelay.stopTimer();

    // The controls first: a look and feel must outlive every component that uses it.
    langComboBox.reset();
    progressBar.reset();
    okButton.reset();
    cancelButton.reset();
    langLookAndFeel.reset();
    progressLookAndFeel.reset();

    releaseHidCtrl();
    ImageLoader::releaseInstance();
    TxtLoader::releaseInstance();
}

//==============================================================================
bool MainComponent::showsWarningPicture() const
{
    return (status != UPDATER_STATUS_SELECT_LANGUAGE && deviceType == 0)
        || status == UPDATER_STATUS_DISCONNECTED
        || status == UPDATER_STATUS_FAILED;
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
        if (status == UPDATER_STATUS_SELECT_LANGUAGE)
            confirmLanguage();
        else if (status == UPDATER_STATUS_CONNECTED && deviceType != 0)
            startUpdate();
        else
            quitSequence();
    }
    else if (button == cancelButton.get())
    {
        quitSequence();
    }
}

//==============================================================================
std::vector<AlineButton*> MainComponent::visibleButtons() const
{
    std::vector<AlineButton*> buttons;
    for (auto* button : { cancelButton.get(), okButton.get() })
        if (button->isVisible())
            buttons.push_back (button);
    return buttons;
}

AlineButton* MainComponent::rightHandButton() const
{
    const auto buttons = visibleButtons();
    return buttons.empty() ? nullptr : buttons.back();
}

void MainComponent::focusDefaultButton()
{
    defaultFocusPending = true;
    takeDefaultFocus();
}

void MainComponent::takeDefaultFocus()
{
    if (! defaultFocusPending)
        return;

    auto* button = rightHandButton();
    if (button == nullptr || button->hasKeyboardFocus (false))
    {
        defaultFocusPending = false;
        return;
    }

    // The framework gives a component the focus only while its window has the
    // keyboard; until then the wish waits for the window to get it.
    if (! isShowing() || ! juce::Process::isForegroundProcess())
        return;

    defaultFocusPending = false;
    button->grabKeyboardFocus();
}

void MainComponent::focusOfChildComponentChanged (FocusChangeType)
{
    // The buttons have just got the keyboard, from another window or on the
    // first screen with buttons after the transfer's. A key that is down now
    // was pressed before they had it and presses nothing until it is let go;
    // one let go in the meantime was let go where this component could not see it.
    if (hasKeyboardFocus (true))
    {
        heldKeys.clear();
        for (int code : DesktopIntegration::keysDownNow (buttonKeyCodes()))
            heldKeys.add (code);
    }

    takeDefaultFocus();
}

void MainComponent::moveFocus (bool forward)
{
    const auto buttons = visibleButtons();
    if (buttons.empty())
        return;

    const auto n = (int) buttons.size();
    int next = n - 1;
    for (int i = 0; i < n; ++i)
        if (buttons[(size_t) i]->hasKeyboardFocus (false))
            next = (i + (forward ? 1 : n - 1)) % n;

    buttons[(size_t) next]->grabKeyboardFocus();
}

bool MainComponent::firmwareBeingWritten() const
{
    return isRunUnderWay();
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
    if (first && isRunUnderWay())
    {
        std::fprintf (stderr, "%s: %s: %s\n", programName, why.toRawUTF8(), interruptedNote().toRawUTF8());
        std::fflush (stderr);
    }
    quitSequence();
}

void MainComponent::terminalClosed()
{
    if (! isRunUnderWay())
    {
        quitSequence();
        return;
    }
    if (endingFromOutside || hangUpTold)
        return;
    hangUpTold = true;
    std::fprintf (stderr, "%s: SIGHUP (the terminal that started the program was closed): the update goes on to its end"
                  " in the window\n", programName);
    std::fflush (stderr);
}

void MainComponent::selectLanguageItem (int itemIndex)
{
    const int last = langComboBox->getNumItems() - 1;
    // As a choice with the mouse: the screen follows before the key returns.
    langComboBox->setSelectedItemIndex (juce::jlimit (0, last, itemIndex), juce::sendNotificationSync);
}

void MainComponent::forgetReleasedKeys()
{
    // As the X server has them: the framework's own record knows keypad Enter
    // by another key than Return.
    const auto down = DesktopIntegration::keysDownNow (buttonKeyCodes());
    heldKeys.removeIf ([&down] (int code) { return std::find (down.begin(), down.end(), code) == down.end(); });
}

bool MainComponent::keyStateChanged (bool isKeyDown)
{
    if (! isKeyDown)
        forgetReleasedKeys();
    return false;
}

bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    const int code = key.getKeyCode();
    const auto mods = key.getModifiers();
    const bool withCtrlOrAlt = mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown();

    if (const auto& codes = buttonKeyCodes(); std::find (codes.begin(), codes.end(), code) != codes.end())
    {
        // A held key repeats; a button is pressed only by a new press, so that
        // holding Return on one screen cannot press the next screen's button.
        if (heldKeys.contains (code))
            return true;
        heldKeys.add (code);

        // With Ctrl or Alt these keys press nothing, and they are kept from
        // the button, which would press itself on every repeat; their repeats
        // press nothing either once Ctrl or Alt is let go.
        if (withCtrlOrAlt)
            return true;

        if (code == juce::KeyPress::escapeKey)
        {
            pressQuitButton();
        }
        else
        {
            // At once, not through the button's queued click: what the click
            // changes on the screen then happens while the window system's
            // events are being read, and none of them is left waiting.
            for (auto* button : visibleButtons())
                if (button->hasKeyboardFocus (false))
                {
                    buttonClicked (button);
                    break;
                }
        }
        return true;
    }

    // Other shortcuts with Ctrl or Alt belong to the desktop (Alt+F4, Alt+Tab).
    if (withCtrlOrAlt)
        return false;

    if (code == juce::KeyPress::tabKey)
    {
        moveFocus (! mods.isShiftDown());
        return true;
    }

    if (langComboBox->isVisible())
    {
        const int selected = langComboBox->getSelectedItemIndex();
        if (code == juce::KeyPress::upKey)    { selectLanguageItem (selected - 1); return true; }
        if (code == juce::KeyPress::downKey)  { selectLanguageItem (selected + 1); return true; }
        if (code == juce::KeyPress::homeKey)  { selectLanguageItem (0); return true; }
        if (code == juce::KeyPress::endKey)   { selectLanguageItem (langComboBox->getNumItems() - 1); return true; }
    }

    return false;
}

//==============================================================================
juce::String MainComponent::productName() const
{
    // One name per device type, in the order of the types: 0 is no valid update file.
    return text ((TextId) (TEXT_PRODUCT_ZQD + deviceType));
}

float MainComponent::textBottom() const
{
    const int n = screenText.getNumGlyphs();
    return n > 0 ? screenText.getBoundingBox (n - 1, 1, true).getBottom() : 0.0f;
}

void MainComponent::addBlock (const juce::String& s, const juce::Font& font, float x, float y, float width,
                              float height, int maxLines)
{
    const int before = screenText.getNumGlyphs();
    screenText.addFittedText (font, s, x, y, width, height, textJustification, maxLines, minimumHorizontalScale);
    textBlocks.push_back ({ s, x, y, width, height, maxLines, font.getHeight(), font.isBold(),
                            before, screenText.getNumGlyphs() - before });
}

void MainComponent::addStandardBlock (const juce::String& s, const juce::Font& font, float x, float y, float width)
{
    // Down to the bottom edge, at the 13-pixel line pitch whatever the font's height.
    const float height = (float) getHeight() - y;
    addBlock (s, font, x, y, width, height, (int) (height / 13.0f));
}

void MainComponent::dispHowToStart (float x, float y, int language, const juce::String& fontName)
{
    const float width = (float) getWidth() - (x + 20.0f);
    const int n = lineCount (language);
    addBlock (formatted (text (TEXT_CONNECT_CABLE).toRawUTF8(), productName().toRawUTF8()),
              Fonts::make (fontName, (float) reducedHeight (language)),
              x, y, width, 16.0f * (float) n, n);
}

void MainComponent::dispHowToUpdate (float x, float y, int language, const juce::String& fontName, bool withHeading)
{
    const float width = (float) getWidth() - (x + 15.0f);
    const auto product = productName();
    const char* name = product.toRawUTF8();
    const int fh = reducedHeight (language);
    const int n = lineCount (language);

    if (withHeading)
        addBlock (formatted (text (TEXT_NOT_RECOGNIZED).toRawUTF8(), name), Fonts::make (fontName, 13.0f, juce::Font::bold),
                  x, y, width, 16.0f, 1);

    // Step 1 starts a line down whether or not the heading is there: on the
    // failed screen the error message takes that line.
    y += 16.0f;
    addBlock (formatted (text (TEXT_STEP_CONNECT_CABLE).toRawUTF8(), name), Fonts::make (fontName, (float) fh),
              x, y, width, 16.0f * (float) n, n);
    y += (float) (fh * n + 3);
    addBlock (text (TEXT_STEP_RESTART), Fonts::make (fontName, (float) fh), x, y, width, 16.0f, 1);
}

void MainComponent::updateCtrl()
{
    auto* loader = TxtLoader::getInstance();
    const auto fontName = loader->getFont();
    Fonts::setFallbackFamily (fontName);

    if (auto* parent = getParentComponent())
        parent->setName (text (TEXT_UPDATER_PROGRAM));

    screenText.clear();
    textBlocks.clear();
    const int language = (int) loader->getLocale();
    const float w = (float) getWidth();
    const auto regular = Fonts::make (fontName, 13.0f);
    const auto bold = Fonts::make (fontName, 13.0f, juce::Font::bold);
    const auto product = productName();
    const char* name = product.toRawUTF8();

    const Screen screen = currentScreen();

    switch (screen)
    {
        case Screen::language:
            addStandardBlock (text (TEXT_LANGUAGE_SELECTIONS) + "\n\n", bold, 20.0f, 20.0f, w - 40.0f);
            addStandardBlock (text (TEXT_PLEASE_SELECT_LANGUAGE), regular, 40.0f, textBottom(), w - 60.0f);
            break;

        case Screen::fileError:
            addStandardBlock (text (TEXT_UPDATE_FILE_ERROR), regular, 105.0f, 20.0f, w - 125.0f);
            break;

        case Screen::notConnected:
            dispHowToUpdate (105.0f, 20.0f, language, fontName, true);
            break;

        case Screen::ready:
        {
            addStandardBlock (formatted (text (TEXT_UPDATES_FIRMWARE).toRawUTF8(), name) + "\n\n", bold, 20.0f, 20.0f, w - 40.0f);
            dispHowToStart (40.0f, language == LANGUAGE_RUSSIAN ? 51.0f : 36.0f, language, fontName);
            // Every language writes the version as "%d.%02d"; it gets the same text as the tool prints.
            const auto versions = text (TEXT_CURRENT_VERSION).replace ("%d.%02d", firmwareVersionText (controllerVersion)) + "\n"
                                + text (TEXT_UPDATE_VERSION).replace ("%d.%02d", firmwareVersionText (updateFileVersion));
            addStandardBlock (versions, Fonts::make (fontName, (float) reducedHeight (language)),
                              60.0f, textBottom() + 5.0f, w - 60.0f);
            break;
        }

        case Screen::updating:
            addStandardBlock (formatted (text (TEXT_UPDATING_FIRMWARE).toRawUTF8(), name) + "\n\n", bold, 20.0f, 20.0f, w - 40.0f);
            addStandardBlock (text (TEXT_PLEASE_WAIT), regular, 40.0f, textBottom(), w - 60.0f);
            break;

        case Screen::complete:
            addStandardBlock (formatted (text (TEXT_UPDATE_COMPLETE).toRawUTF8(), name), regular, 20.0f, 20.0f, w - 40.0f);
            break;

        case Screen::failed:
            addStandardBlock (text (TEXT_ERROR_OCCURRED) + "\n", regular, 105.0f, 20.0f, w - 125.0f);
            dispHowToUpdate (105.0f, 20.0f, language, fontName, false);
            break;
    }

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
    placeButtons();

    // A language change rebuilds the same screen: the focus stays where the user put it.
    if (shownScreen != screen)
    {
        shownScreen = screen;
        focusDefaultButton();
    }

    repaint();
}

MainComponent::Screen MainComponent::currentScreen() const
{
    if (status == UPDATER_STATUS_SELECT_LANGUAGE)   return Screen::language;
    if (deviceType == 0)                            return Screen::fileError;
    if (status == UPDATER_STATUS_DISCONNECTED)      return Screen::notConnected;
    if (status == UPDATER_STATUS_CONNECTED)         return Screen::ready;
    if (status == UPDATER_STATUS_UPDATING)          return Screen::updating;
    if (status == UPDATER_STATUS_SUCCEEDED)         return Screen::complete;
    return Screen::failed;
}

//==============================================================================
void MainComponent::ProgressRelay::timerCallback()
{
    owner.progressShown = owner.getProgress();
}

void MainComponent::showScreenForReview (UpdaterStatus_t newStatus, int controllerVersionToShow)
{
    controllerVersion = controllerVersionToShow;
    status = newStatus;
    updateCtrl();
}

void MainComponent::setProgressForReview (double value)
{
    progress = value;
    progressShown = value;
}
