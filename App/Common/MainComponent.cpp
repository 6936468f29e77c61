#include "MainComponent.h"

#include "AlineButton.h"
#include "CustomLookAndFeel.h"
#include "HidCtrl.h"
#include "HidUtil.h"
#include "ImageLoader.h"
#include "PlatformFonts.h"
#include "TxtLoader.h"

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
    for (unsigned int index = 0; index < (unsigned int) TxtLoader::numLanguages; ++index)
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
        (*button)->setStyle (juce::Font::bold);
        (*button)->setColour (juce::TextButton::buttonColourId, BackgroundColour);
    }

    if (updateFileDirectory != juce::File())
        setUpdateFileDirectory (updateFileDirectory);
    prepare();
    setProductName (productName());
    reportUnusableUpdateFile();
    reportUnusableController();

    setSize (screenWidth, screenHeight);
}

void MainComponent::reportUnusableUpdateFile()
{
    // The screen says only that the update file has an error; where it was
    // looked for and why it was refused go to standard error (the desktop's
    // journal), in the words zqd-update uses for the same file.
    if (deviceType != 0)
        return;
    std::fprintf (stderr, "ZQDUpdateProgram: %s: %s\n",
                  getUpdateFile (updateFileName).getFullPathName().toRawUTF8(),
                  getCheckedFile().problemText().toRawUTF8());
}

void MainComponent::reportUnusableController()
{
    // The screens have no place for it, and "not connected" would mislead: a
    // controller that is attached but cannot be opened is explained on standard
    // error, which desktop sessions keep in the user's journal. Once per run.
    auto* backend = hidCtrl != nullptr ? hidCtrl->getBackend() : nullptr;
    if (backend == nullptr)
        return;

    auto tell = [told = std::make_shared<bool> (false)] (const std::string& why)
    {
        if (! *told)
            std::fprintf (stderr, "ZQDUpdateProgram: the ZQD-4400 cannot be used: %s\n", why.c_str());
        *told = true;
    };
    if (! backend->getLastError().empty())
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
              juce::Font (fontName, (float) reducedHeight (language), juce::Font::plain),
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
        addBlock (formatted (text (TEXT_NOT_RECOGNIZED).toRawUTF8(), name), juce::Font (fontName, 13.0f, juce::Font::bold),
                  x, y, width, 16.0f, 1);

    // Step 1 starts a line down whether or not the heading is there: on the
    // failed screen the error message takes that line.
    y += 16.0f;
    addBlock (formatted (text (TEXT_STEP_CONNECT_CABLE).toRawUTF8(), name), juce::Font (fontName, (float) fh, juce::Font::plain),
              x, y, width, 16.0f * (float) n, n);
    y += (float) (fh * n + 3);
    addBlock (text (TEXT_STEP_RESTART), juce::Font (fontName, (float) fh, juce::Font::plain), x, y, width, 16.0f, 1);
}

void MainComponent::updateCtrl()
{
    auto* loader = TxtLoader::getInstance();
    const auto fontName = loader->getFont();
    juce::Font::setFallbackFontName (fontName);

    if (auto* parent = getParentComponent())
        parent->setName (text (TEXT_UPDATER_PROGRAM));

    screenText.clear();
    textBlocks.clear();
    const int language = (int) loader->getLocale();
    const float w = (float) getWidth();
    const juce::Font regular (fontName, 13.0f, juce::Font::plain);
    const juce::Font bold (fontName, 13.0f, juce::Font::bold);
    const auto product = productName();
    const char* name = product.toRawUTF8();

    enum Screen { languageScreen, fileError, notConnected, ready, updating, complete, failed };
    Screen screen;
    if (status == UPDATER_STATUS_SELECT_LANGUAGE)   screen = languageScreen;
    else if (deviceType == 0)                       screen = fileError;
    else if (status == UPDATER_STATUS_DISCONNECTED) screen = notConnected;
    else if (status == UPDATER_STATUS_CONNECTED)    screen = ready;
    else if (status == UPDATER_STATUS_UPDATING)     screen = updating;
    else if (status == UPDATER_STATUS_SUCCEEDED)    screen = complete;
    else                                            screen = failed;

    switch (screen)
    {
        case languageScreen:
            addStandardBlock (text (TEXT_LANGUAGE_SELECTIONS) + "\n\n", bold, 20.0f, 20.0f, w - 40.0f);
            addStandardBlock (text (TEXT_PLEASE_SELECT_LANGUAGE), regular, 40.0f, textBottom(), w - 60.0f);
            break;

        case fileError:
            addStandardBlock (text (TEXT_UPDATE_FILE_ERROR), regular, 105.0f, 20.0f, w - 125.0f);
            break;

        case notConnected:
            dispHowToUpdate (105.0f, 20.0f, language, fontName, true);
            break;

        case ready:
        {
            addStandardBlock (formatted (text (TEXT_UPDATES_FIRMWARE).toRawUTF8(), name) + "\n\n", bold, 20.0f, 20.0f, w - 40.0f);
            dispHowToStart (40.0f, language == LANGUAGE_RUSSIAN ? 51.0f : 36.0f, language, fontName);
            const int c = controllerVersion, u = updateFileVersion;
            const auto versions = formatted (text (TEXT_CURRENT_VERSION).toRawUTF8(), c / 100, c - 100 * (c / 100)) + "\n"
                                + formatted (text (TEXT_UPDATE_VERSION).toRawUTF8(), u / 100, u - 100 * (u / 100));
            addStandardBlock (versions, juce::Font (fontName, (float) reducedHeight (language), juce::Font::plain),
                              60.0f, textBottom() + 5.0f, w - 60.0f);
            break;
        }

        case updating:
            addStandardBlock (formatted (text (TEXT_UPDATING_FIRMWARE).toRawUTF8(), name) + "\n\n", bold, 20.0f, 20.0f, w - 40.0f);
            addStandardBlock (text (TEXT_PLEASE_WAIT), regular, 40.0f, textBottom(), w - 60.0f);
            break;

        case complete:
            addStandardBlock (formatted (text (TEXT_UPDATE_COMPLETE).toRawUTF8(), name), regular, 20.0f, 20.0f, w - 40.0f);
            break;

        case failed:
            addStandardBlock (text (TEXT_ERROR_OCCURRED) + "\n", regular, 105.0f, 20.0f, w - 125.0f);
            dispHowToUpdate (105.0f, 20.0f, language, fontName, false);
            break;
    }

    langComboBox->setVisible (screen == languageScreen);
    if (screen == languageScreen)
    {
        langComboBox->setSelectedId (language + 1, juce::dontSendNotification);
        langComboBox->resized();
    }
    progressBar->setVisible (screen == updating);
    if (screen == updating)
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
        case languageScreen:  okCaption = TEXT_OK;     cancelCaption = TEXT_CANCEL;  break;
        case ready:           okCaption = TEXT_START;  cancelCaption = TEXT_CLOSE;   break;
        case notConnected:    cancelCaption = TEXT_CLOSE;  break;
        case updating:        break;
        case fileError:
        case complete:
        case failed:          cancelCaption = TEXT_OK;     break;
    }
    for (auto [button, caption] : { std::pair (okButton.get(), okCaption), std::pair (cancelButton.get(), cancelCaption) })
    {
        if (caption)
            button->setButtonText (text (*caption));
        button->setVisible (caption.has_value());
    }
    placeButtons();

    repaint();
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
