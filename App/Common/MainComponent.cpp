#include "MainComponent.h"

#include "AlineButton.h"
#include "CustomLookAndFeel.h"
#include "HidCtrl.h"
#include "HidUtil.h"
#include "ImageLoader.h"
#include "PlatformFonts.h"
#include "TxtLoader.h"

#include <cstdio>
#include <memory>

const juce::Colour BackgroundColour (234, 234, 234);

namespace
{
    constexpr int textJustification = juce::Justification::left | juce::Justification::top;   // 9
    constexpr float minimumHorizontalScale = 0.7f;

    // Heights and line counts of the languages whose scripts need them.
    int reducedHeight (int language)  { return (language == 8 || language == 9 || language == 11) ? 10 : 13; }
    int lineCount (int language)      { return (language == 8 || language == 9 || language == 10) ? 1 : 2; }

    const juce::String& text (int id)  { return TxtLoader::getInstance()->getString ((unsigned int) id); }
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

    langLookAndFeel = new LangLookAndFeel();
    langComboBox = new juce::ComboBox ("langs");
    addAndMakeVisible (langComboBox);
    langComboBox->setLookAndFeel (langLookAndFeel);
    langComboBox->addListener (this);
    langComboBox->setWantsKeyboardFocus (false);

    for (unsigned int index = 0; index < (unsigned int) TxtLoader::numLanguages; ++index)
        if (loader->isLocale (index))
            langComboBox->addItem (loader->getLang (index), (int) index + 1);
    langComboBox->setSelectedId ((int) loader->getLocale() + 1, juce::dontSendNotification);

    progressLookAndFeel = new ProgressLookAndFeel();
    progressBar = new juce::ProgressBar (progressShown);
    addAndMakeVisible (progressBar);
    progressBar->setLookAndFeel (progressLookAndFeel);
    progressBar->setColour (juce::ProgressBar::backgroundColourId, juce::Colour (8, 8, 8));

    for (auto** button : { &okButton, &cancelButton })
    {
        *button = new AlineButton (button == &okButton ? "OK" : "Cancel");
        addAndMakeVisible (*button);
        (*button)->addListener (this);
        (*button)->setStyle (juce::Font::bold);
        (*button)->setColour (juce::TextButton::buttonColourId, BackgroundColour);
    }

    if (updateFileDirectory != juce::File())
        setUpdateFileDirectory (updateFileDirectory);
    prepare();
    setProductName (text (deviceType + 1));
    reportUnusableController();

    setSize (screenWidth, screenHeight);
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

    delete langComboBox;    langComboBox = nullptr;
    delete progressBar;     progressBar = nullptr;
    delete okButton;        okButton = nullptr;
    delete cancelButton;    cancelButton = nullptr;
    delete langLookAndFeel;       langLookAndFeel = nullptr;
    delete progressLookAndFeel;   progressLookAndFeel = nullptr;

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

    langComboBox->setBounds (20, y, w - 40, 20);
    progressBar->setBounds (20, y, w - 40, 20);

    if (okButton->isVisible())
    {
        okButton->setBounds (w - 120, h - 40, 100, 20);
        cancelButton->setBounds (w - 230, h - 40, 100, 20);
    }
    else
    {
        cancelButton->setBounds (w - 120, h - 40, 100, 20);
    }
}

void MainComponent::comboBoxChanged (juce::ComboBox* box)
{
    if (box != langComboBox)
        return;

    const unsigned int index = (unsigned int) (langComboBox->getSelectedId() - 1);
    if (index != TxtLoader::getInstance()->getLocale())
        TxtLoader::getInstance()->setLocale (index);
    updateCtrl();
}

void MainComponent::buttonClicked (juce::Button* button)
{
    if (button == okButton)
    {
        if (status == UPDATER_STATUS_SELECT_LANGUAGE)
            confirmLanguage();
        else if (status == UPDATER_STATUS_CONNECTED && deviceType != 0)
            startUpdate();
        else
            quitSequence();
    }
    else if (button == cancelButton)
    {
        quitSequence();
    }
}

//==============================================================================
juce::String MainComponent::productName() const
{
    return text (deviceType + 1);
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
    const float height = (float) getHeight() - y;
    addBlock (s, font, x, y, width, height, (int) (height / 13.0f));
}

void MainComponent::dispHowToStart (float x, float y, int language, const juce::String& fontName)
{
    const float width = (float) getWidth() - (x + 20.0f);
    const int n = lineCount (language);
    addBlock (formatted (text (23).toRawUTF8(), productName().toRawUTF8()),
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
        addBlock (formatted (text (20).toRawUTF8(), name), juce::Font (fontName, 13.0f, juce::Font::bold), x, y, width, 16.0f, 1);

    y += 16.0f;
    addBlock (formatted (text (21).toRawUTF8(), name), juce::Font (fontName, (float) fh, juce::Font::plain),
              x, y, width, 16.0f * (float) n, n);
    y += (float) (fh * n + 3);
    addBlock (text (22), juce::Font (fontName, (float) fh, juce::Font::plain), x, y, width, 16.0f, 1);
}

void MainComponent::updateCtrl()
{
    auto* loader = TxtLoader::getInstance();
    const auto fontName = loader->getFont();
    juce::Font::setFallbackFontName (fontName);

    if (auto* parent = getParentComponent())
        parent->setName (text (3));

    screenText.clear();
    textBlocks.clear();
    const int language = (int) loader->getLocale();
    const float w = (float) getWidth();
    const juce::Font regular (fontName, 13.0f, juce::Font::plain);
    const juce::Font bold (fontName, 13.0f, juce::Font::bold);
    const auto product = productName();
    const char* name = product.toRawUTF8();

    enum Screen { language_, fileError, notConnected, ready, updating, complete, failed };
    Screen screen;
    if (status == UPDATER_STATUS_SELECT_LANGUAGE)   screen = language_;
    else if (deviceType == 0)                       screen = fileError;
    else if (status == UPDATER_STATUS_DISCONNECTED) screen = notConnected;
    else if (status == UPDATER_STATUS_CONNECTED)    screen = ready;
    else if (status == UPDATER_STATUS_UPDATING)     screen = updating;
    else if (status == UPDATER_STATUS_SUCCEEDED)    screen = complete;
    else                                            screen = failed;

    switch (screen)
    {
        case language_:
            addStandardBlock (text (8) + "\n\n", bold, 20.0f, 20.0f, w - 40.0f);
            addStandardBlock (text (9), regular, 40.0f, textBottom(), w - 60.0f);
            break;

        case fileError:
            addStandardBlock (text (10), regular, 105.0f, 20.0f, w - 125.0f);
            break;

        case notConnected:
            dispHowToUpdate (105.0f, 20.0f, language, fontName, true);
            break;

        case ready:
        {
            addStandardBlock (formatted (text (12).toRawUTF8(), name) + "\n\n", bold, 20.0f, 20.0f, w - 40.0f);
            dispHowToStart (40.0f, language == 6 ? 51.0f : 36.0f, language, fontName);
            const int c = controllerVersion, u = updateFileVersion;
            const auto versions = formatted (text (13).toRawUTF8(), c / 100, c - 100 * (c / 100)) + "\n"
                                + formatted (text (14).toRawUTF8(), u / 100, u - 100 * (u / 100));
            addStandardBlock (versions, juce::Font (fontName, (float) reducedHeight (language), juce::Font::plain),
                              60.0f, textBottom() + 5.0f, w - 60.0f);
            break;
        }

        case updating:
            addStandardBlock (formatted (text (15).toRawUTF8(), name) + "\n\n", bold, 20.0f, 20.0f, w - 40.0f);
            addStandardBlock (text (16), regular, 40.0f, textBottom(), w - 60.0f);
            break;

        case complete:
            addStandardBlock (formatted (text (17).toRawUTF8(), name), regular, 20.0f, 20.0f, w - 40.0f);
            break;

        case failed:
            addStandardBlock (text (18) + "\n", regular, 105.0f, 20.0f, w - 125.0f);
            dispHowToUpdate (105.0f, 20.0f, language, fontName, false);
            break;
    }

    langComboBox->setVisible (screen == language_);
    if (screen == language_)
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

    const int bw = getWidth(), bh = getHeight();
    auto placeRight = [&] (AlineButton* b) { b->setBounds (bw - 120, bh - 40, 100, 20); };
    auto placeLeft  = [&] (AlineButton* b) { b->setBounds (bw - 230, bh - 40, 100, 20); };

    switch (screen)
    {
        case language_:
            okButton->setButtonText (text (4));     okButton->setVisible (true);     placeRight (okButton);
            cancelButton->setButtonText (text (6)); cancelButton->setVisible (true); placeLeft (cancelButton);
            break;
        case ready:
            okButton->setButtonText (text (5));     okButton->setVisible (true);     placeRight (okButton);
            cancelButton->setButtonText (text (7)); cancelButton->setVisible (true); placeLeft (cancelButton);
            break;
        case notConnected:
            okButton->setVisible (false);
            cancelButton->setButtonText (text (7)); cancelButton->setVisible (true); placeRight (cancelButton);
            break;
        case updating:
            okButton->setVisible (false);
            cancelButton->setVisible (false);
            break;
        case fileError:
        case complete:
        case failed:
            okButton->setVisible (false);
            cancelButton->setButtonText (text (4)); cancelButton->setVisible (true); placeRight (cancelButton);
            break;
    }

    repaint();
}

//==============================================================================
void MainComponent::ProgressRelay::timerCallback()
{
    owner.progressShown = owner.getProgress();
}

void MainComponent::showStatusForReview (UpdaterStatus_t newStatus, int controllerVersionToShow)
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
