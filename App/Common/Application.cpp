#include "Application.h"

#include "BinaryResources.h"
#include "DesktopIntegration.h"

#include <cstdio>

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

Application::Application (ContentFactory f, std::unique_ptr<SingleInstance> i)
    : factory (std::move (f)), instance (std::move (i))
{
}

void Application::initialise (const juce::String&)
{
    DesktopIntegration::prepare();
    mainWindow.reset (new MainWindow (factory()));
    if (instance != nullptr)
        instance->listen ([this] { anotherInstanceStarted ({}); });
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
    std::unique_ptr<SingleInstance> pendingInstance;
    juce::JUCEApplicationBase* createApplication() { return new Application (pendingFactory, std::move (pendingInstance)); }
}

int Application::run (int argc, char* argv[], ContentFactory f)
{
    auto instance = std::make_unique<SingleInstance> ("ZQDUpdateProgram");
    if (instance->claim() == SingleInstance::Claim::anotherRunning)
    {
        // Started from a menu the user sees the window come up; from a
        // terminal, this says why nothing else happens.
        if (instance->notifyRunningInstance())
            std::fprintf (stderr, "ZQDUpdateProgram is already running: its window was brought to the front.\n");
        else
            std::fprintf (stderr, "ZQDUpdateProgram is already running.\n");
        return 0;
    }

    pendingInstance = std::move (instance);
    pendingFactory = std::move (f);
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
