#pragma once

#include "MainComponent.h"
#include "SignalWatch.h"
#include "SingleInstance.h"
#include "ZqdVersion.h"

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
    explicit Application (ContentFactory factory = [] { return new MainComponent(); });

    const juce::String getApplicationName() override    { return "ZQDUpdateProgram"; }
    const juce::String getApplicationVersion() override { return zqdVersion; }
    // Still one instance, but per user and through SingleInstance: the framework's
    // own rule is one lock file for the whole machine, and a start that finds it
    // taken ends without a window or a word.
    bool moreThanOneInstanceAllowed() override          { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;

    // Launches this program's application object; a second launch only brings
    // the running instance's window to the front. Returns the exit status;
    // the caller then calls endBySignal().
    static int run (int argc, char* argv[], ContentFactory factory);
    // When SIGINT, SIGTERM or SIGHUP ended the program, ends the process by
    // that signal, so that the shell or session that started it sees it.
    static void endBySignal();

private:
    void onSignal (int signalNumber);
    void onDisplayLost();
    MainComponent* content() const;

    // Whether the window is there and was asked to come to the front.
    bool raiseWindow();
    // Ends the program before it has a window, with this exit status.
    void endWithoutWindow (int status);

    ContentFactory factory;
    std::unique_ptr<SingleInstance> instance;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<SignalWatch> signals;
};
