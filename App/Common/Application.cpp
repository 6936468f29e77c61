#include "Application.h"


MainWindow::MainWindow (MainComponent* content)
    : juce::ResizableWindow ("ZQDUpdateProgram", true)
{
    setContentOwned (content, true);
    centreWithSize (getWidth(), getHeight());
    setAlwaysOnTop (true);
    setVisible (true);
    setUsingNativeTitleBar (true);
    setResizable (false, false);
}

MainWindow::~MainWindow() = default;

Application::Application (ContentFactory f)
    : factory (std::move (f))
{
}

void Application::initialise (const juce::String&)
{
    mainWindow.reset (new MainWindow (factory()));
    instance.listen ([this] { anotherInstanceStarted ({}); });
}

void Application::shutdown()
{
    // Also reached when a second launch is turned away before initialise ran.
    mainWindow = nullptr;
}

void Application::anotherInstanceStarted (const juce::String&)
{
    if (mainWindow != nullptr && mainWindow->isVisible())
        mainWindow->toFront (true);
}

namespace
{
    Application::ContentFactory pendingFactory;
    juce::JUCEApplicationBase* createApplication() { return new Application (pendingFactory); }
}

int Application::run (int argc, char* argv[], ContentFactory f)
{
    // JUCE on Linux stops a second launch but cannot tell the first one; this does.
    if (SingleInstance ("ZQDUpdateProgram").notifyRunningInstance())
        return 0;

    pendingFactory = std::move (f);
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
