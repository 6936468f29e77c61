#include "MainComponent.h"
#include "PlatformFonts.h"
#include "SingleInstance.h"

#include <juce_gui_basics/juce_gui_basics.h>

// The program's one window: fixed size, always on top, no close button.
class MainWindow : public juce::ResizableWindow
{
public:
    MainWindow()
        : juce::ResizableWindow ("ZQDUpdateProgram", true)
    {
        setContentOwned (new MainComponent(), true);
        centreWithSize (getWidth(), getHeight());
        setAlwaysOnTop (true);
        setVisible (true);
        setUsingNativeTitleBar (true);
        setResizable (false, false);
    }

    ~MainWindow() override = default;
};

class Application : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override    { return "ZQDUpdateProgram"; }
    const juce::String getApplicationVersion() override { return "0.0.0.1"; }
    bool moreThanOneInstanceAllowed() override          { return false; }

    void initialise (const juce::String&) override
    {
        makePlatformFontsAvailable();
        mainWindow.reset (new MainWindow());
        instance.listen ([this] { anotherInstanceStarted ({}); });
    }

    void shutdown() override
    {
        mainWindow = nullptr;
    }

    void anotherInstanceStarted (const juce::String&) override
    {
        if (mainWindow != nullptr && mainWindow->isVisible())
            mainWindow->toFront (true);
    }

    void systemRequestedQuit() override { quit(); }

    SingleInstance instance { "ZQDUpdateProgram" };

private:
    std::unique_ptr<MainWindow> mainWindow;
};

static juce::JUCEApplicationBase* createApplication() { return new Application(); }

int main (int argc, char* argv[])
{
    // JUCE on Linux stops a second launch but cannot tell the first one; this does.
    if (SingleInstance ("ZQDUpdateProgram").notifyRunningInstance())
        return 0;

    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
