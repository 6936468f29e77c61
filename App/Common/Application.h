#pragma once

#include "MainComponent.h"
#include "SingleInstance.h"

#include <functional>
#include <memory>

// The program's one window: fixed size, always on top, no close button, its
// whole content the main component.
class MainWindow : public juce::ResizableWindow
{
public:
    explicit MainWindow (MainComponent* content);
    ~MainWindow() override;

    // The close button that the window manager draws anyway, and Alt+F4.
    void userTriedToCloseWindow() override;

    // Each new native window gets the program's icon (_NET_WM_ICON on X11).
    void parentHierarchyChanged() override;

private:
    juce::Image icon;
};

class Application : public juce::JUCEApplication
{
public:
    using ContentFactory = std::function<MainComponent*()>;

    // The factory lets the demonstration put its own component in the window.
    explicit Application (ContentFactory factory = [] { return new MainComponent(); },
                          std::unique_ptr<SingleInstance> instance = {});

    const juce::String getApplicationName() override    { return "ZQDUpdateProgram"; }
    const juce::String getApplicationVersion() override { return "0.0.0.1"; }
    // Still one instance, but per user and through SingleInstance: the framework's
    // own rule is one lock file for the whole machine, and a start that finds it
    // taken ends without a window or a word.
    bool moreThanOneInstanceAllowed() override          { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;

    // Launches this program's application object; a second launch only brings
    // the running instance's window to the front.
    static int run (int argc, char* argv[], ContentFactory factory);

private:
    ContentFactory factory;
    std::unique_ptr<SingleInstance> instance;
    std::unique_ptr<MainWindow> mainWindow;
};
