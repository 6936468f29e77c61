#include "Application.h"

#include "BinaryResources.h"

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
