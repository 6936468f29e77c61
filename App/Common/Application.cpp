#include "Application.h"

#include "BinaryResources.h"
#include "DesktopIntegration.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
    // The window's icon is drawn from the SVG the package installs as the
    // desktop icon, at that drawing's own 128-pixel size; window managers
    // scale it down for their lists.
    juce::Image programIcon()
    {
        constexpr int size = 128;
        juce::Image image (juce::Image::ARGB, size, size, true);
        if (auto xml = juce::parseXML (juce::String::fromUTF8 (zqd_updater_svg_pointer, zqd_updater_svg_length)))
            if (auto drawing = juce::Drawable::createFromSVG (*xml))
            {
                juce::Graphics g (image);
                drawing->drawWithin (g, { 0.0f, 0.0f, (float) size, (float) size }, juce::RectanglePlacement::centred, 1.0f);
            }
        return image;
    }
}

MainWindow::MainWindow (MainComponent* content)
    : juce::ResizableWindow ("ZQDUpdateProgram", true),
      icon (programIcon())
{
    // The window hands the keyboard on to its content's buttons instead of
    // keeping it for itself, where no key would reach them.
    setWantsKeyboardFocus (false);
    setContentOwned (content, true);
    centreWithSize (getWidth(), getHeight());
    setAlwaysOnTop (true);
    setVisible (true);
    setUsingNativeTitleBar (true);
    setResizable (false, false);
    // The first native window is made while the base class is built, before
    // the icon is ready; should it still be the one, it gets the icon here.
    if (auto* peer = getPeer())
        peer->setIcon (icon);
}

MainWindow::~MainWindow() = default;

void MainWindow::parentHierarchyChanged()
{
    juce::ResizableWindow::parentHierarchyChanged();
    if (auto* peer = getPeer(); peer != nullptr && icon.isValid())
        peer->setIcon (icon);
}

void MainWindow::userTriedToCloseWindow()
{
    if (auto* content = dynamic_cast<MainComponent*> (getContentComponent()))
        content->closeRequested();
}

Application::Application (ContentFactory f)
    : factory (std::move (f))
{
}

void Application::initialise (const juce::String&)
{
    // Signals are told on the message thread from the start, in place of the
    // framework's own SIGINT handler, which would end the program with status
    // 0; whatever comes before the window (the display, the single-instance
    // exchange) is ended as the quit ends it. Later, the run can be wound down
    // here while the controller's answers still come through this thread.
    signals = std::make_unique<SignalWatch> ([this] (int s) { onSignal (s); });

    // Without a display no window can be shown; an instance without one
    // would only keep every later start away.
    std::string why;
    if (! DesktopIntegration::openDisplay (why))
    {
        std::fprintf (stderr, "ZQDUpdateProgram: no window can be shown: %s.\n", why.c_str());
        endWithoutWindow (1);
        return;
    }

    // Tests give the lock a folder of their own, away from the user's instance.
    const char* folder = std::getenv ("ZQD_INSTANCE_DIR");
    instance = std::make_unique<SingleInstance> ("ZQDUpdateProgram", folder != nullptr ? folder : "");
    switch (instance->claim())
    {
        case SingleInstance::Claim::claimed:
            break;

        case SingleInstance::Claim::anotherRunning:
        {
            // Started from a menu the user sees the window come up; from a
            // terminal, this says why nothing else happens.
            const auto answer = instance->notifyRunningInstance();
            if (answer == SingleInstance::Answer::raised)
                std::fprintf (stderr, "ZQDUpdateProgram is already running: its window was brought to the front.\n");
            else if (answer == SingleInstance::Answer::noWindow)
                std::fprintf (stderr, "ZQDUpdateProgram is already running, without a window that could be brought to the front.\n");
            else
                std::fprintf (stderr, "ZQDUpdateProgram is already running, but did not answer.\n");
            endWithoutWindow (answer == SingleInstance::Answer::raised ? 0 : 1);
            return;
        }

        case SingleInstance::Claim::unavailable:
            std::fprintf (stderr, "ZQDUpdateProgram: a second start will not be turned away: %s.\n",
                          instance->problem().c_str());
            break;
    }

    DesktopIntegration::prepare();
    mainWindow.reset (new MainWindow (factory()));
    instance->listen ([this] { return raiseWindow(); });

    DesktopIntegration::watchDisplayConnection ([this] { onDisplayLost(); });
}

namespace
{
    // The signal that ended the program, once one has.
    int endingSignal = 0;
}

MainComponent* Application::content() const
{
    return mainWindow != nullptr ? dynamic_cast<MainComponent*> (mainWindow->getContentComponent()) : nullptr;
}

void Application::onSignal (int signalNumber)
{
    auto* screen = content();
    if (signalNumber == SIGHUP && screen != nullptr && screen->getEngine().isRunUnderWay())
    {
        screen->terminalClosed();
        return;
    }
    // A second interrupt does not wait for the wind-down.
    if (endingSignal != 0)
        SignalWatch::endBy (signalNumber);

    endingSignal = signalNumber;
    if (screen != nullptr)
        screen->endFromOutside ("interrupted by " + SignalWatch::nameOf (signalNumber));
    else
        quit();
}

void Application::onDisplayLost()
{
    // Nothing can be shown any more: the program ends, not by a signal, and
    // not with status 0.
    setApplicationReturnValue (1);
    const juce::String why = "the connection to the display was lost";
    auto* screen = content();
    if (screen == nullptr || ! screen->getEngine().isRunUnderWay())
        std::fprintf (stderr, "%s: %s\n", MainComponent::programName, why.toRawUTF8());
    if (screen != nullptr)
        screen->endFromOutside (why);
    else
        quit();
}

void Application::endBySignal()
{
    if (endingSignal != 0)
        SignalWatch::endBy (endingSignal);
}

void Application::endWithoutWindow (int status)
{
    instance.reset();
    setApplicationReturnValue (status);
    quit();
}

void Application::shutdown()
{
    mainWindow = nullptr;
    signals = nullptr;
}

bool Application::raiseWindow()
{
    if (mainWindow == nullptr || ! mainWindow->isVisible() || mainWindow->getPeer() == nullptr)
        return false;
    if (mainWindow->isMinimised())
        mainWindow->setMinimised (false);
    mainWindow->toFront (true);
    return true;
}

void Application::anotherInstanceStarted (const juce::String&)
{
    raiseWindow();
}

namespace
{
    Application::ContentFactory pendingFactory;
    juce::JUCEApplicationBase* createApplication() { return new Application (pendingFactory); }
}

int Application::run (int argc, char* argv[], ContentFactory f)
{
    // Before the framework puts its own SIGINT handler in place.
    SignalWatch::noteDispositionsAtStart();
    // Standard error may be a pipe whose reader goes away with the terminal
    // (`2>&1 | tee`) or a journal stream that ends: a line that cannot be
    // written is lost, never the transfer with it.
    ::signal (SIGPIPE, SIG_IGN);
    pendingFactory = std::move (f);
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
