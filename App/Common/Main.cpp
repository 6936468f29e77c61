#include <juce_gui_basics/juce_gui_basics.h>

class Application : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override    { return "ZQDUpdateProgram"; }
    const juce::String getApplicationVersion() override { return "0.0.0.1"; }
    bool moreThanOneInstanceAllowed() override          { return false; }

    void initialise (const juce::String&) override
    {
        mainWindow = std::make_unique<juce::DocumentWindow> ("ZQDUpdateProgram", juce::Colour (234, 234, 234), 0);
        mainWindow->setSize (420, 170);
        mainWindow->centreWithSize (420, 170);
        mainWindow->setVisible (true);
    }

    void shutdown() override { mainWindow = nullptr; }

private:
    std::unique_ptr<juce::DocumentWindow> mainWindow;
};

START_JUCE_APPLICATION (Application)
