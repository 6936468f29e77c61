// The window against an emulated controller: one it may not open (its screens
// have no place for the reason, so it goes to standard error, once), and one
// it updates while its quit keys are pressed.
#include "AlineButton.h"
#include "HidUtil.h"
#include "MainComponent.h"
#include "ScreenReview.h"
#include "support/BackendOf.h"
#include "support/EngineHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace
{
    // Standard error into a pipe while it lives.
    struct CapturedStderr
    {
        int pipeEnds[2] { -1, -1 };
        int saved = -1;

        CapturedStderr()
        {
            if (::pipe2 (pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
                return;
            std::fflush (stderr);
            saved = ::dup (2);
            ::dup2 (pipeEnds[1], 2);
        }
        ~CapturedStderr()
        {
            restore();
            ::close (pipeEnds[0]);
        }
        void restore()
        {
            if (saved < 0)
                return;
            std::fflush (stderr);
            ::dup2 (saved, 2);
            ::close (saved);
            ::close (pipeEnds[1]);
            saved = -1;
        }
        std::string text()
        {
            restore();
            std::string s;
            char buffer[512];
            for (ssize_t n; (n = ::read (pipeEnds[0], buffer, sizeof (buffer))) > 0;)
                s.append (buffer, (size_t) n);
            return s;
        }
    };

    size_t occurrences (const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (auto at = text.find (what); at != std::string::npos; at = text.find (what, at + 1))
            ++n;
        return n;
    }
}

TEST (WindowDevice, ControllerThatCannotBeOpenedIsExplainedOnStandardErrorOnce)
{
    if (! DeviceTestbed::available())
        GTEST_SKIP() << "needs umockdev-wrapper";

    auto dir = juce::File::createTempFile ("window");
    dir.createDirectory();
    std::vector<updmaker::Section> sections (12);
    sections[0] = { updmaker::patternBytes (100, 1), true };
    updmaker::writeFile (dir.getChildFile ("ZQD-4400_UP.upd").getFullPathName().toStdString(),
                         updmaker::makeUpdateFile (sections));

    DeviceTestbed testbed;
    const int first = testbed.attach ({});
    ASSERT_EQ (::chmod (testbed.nodePath (first).c_str(), 0), 0);

    std::string said;
    {
        CapturedStderr captured;
        WithoutDacOverride drop;      // the message thread opens the devices
        auto window = std::make_unique<MainComponent> (UpdaterTimeouts(), dir);

        // A second controller the user may not open either, plugged in later.
        DeviceTestbed::Description other;
        other.portPath = "2";
        const int second = testbed.attach (other);
        ASSERT_EQ (::chmod (testbed.nodePath (second).c_str(), 0), 0);
        testbed.change (second);
        // Counted once the backend has handled the second node: its reason
        // names that node.
        auto* backend = backendOf (*window->getEngine().getHidCtrl());
        EXPECT_TRUE (pumpUntil ([&] { return backend->getLastError().find (testbed.devnode (second)) != std::string::npos; }))
            << backend->getLastError();
        window.reset();
        said = captured.text();
    }
    dir.deleteRecursively();

    EXPECT_EQ (occurrences (said, "the ZQD-4400 cannot be used: "), 1u) << said;
    EXPECT_NE (said.find (testbed.devnode (first) + ": permission denied"), std::string::npos) << said;
    EXPECT_NE (said.find ("70-zqd-4400.rules"), std::string::npos) << said;
    EXPECT_EQ (said.find ("not attached"), std::string::npos) << said;
}

TEST (WindowDevice, UpdateFileThatCannotBeUsedIsExplainedOnStandardErrorWithItsPath)
{
    if (! DeviceTestbed::available())
        GTEST_SKIP() << "needs umockdev-wrapper";

    std::vector<updmaker::Section> sections (12);
    sections[0] = { updmaker::patternBytes (100, 1), true };
    sections[2] = { updmaker::patternBytes (80, 2), true };
    const auto good = updmaker::makeUpdateFile (sections);

    struct Case { const char* name; std::function<void (std::vector<unsigned char>&)> spoil; const char* reason; };
    const Case cases[] = {
        { "missing",     nullptr,                                                                   "the file does not exist" },
        { "wrong model", [&] (auto& f) { f[updmaker::sectionOffset (sections, 2)] = 'X'; },       "section 2 is not for the ZQD-4400" },
        { "bad CRC",     [&] (auto& f) { f[updmaker::sectionOffset (sections, 2) + 40] ^= 1; },   "section 2: stored CRC 0x" },
        { "version 1A3", [&] (auto& f) { f[21] = 'A'; },                                            "the version characters \"1A3\" are not three decimal digits" },
        { "nothing marked", [&] (auto& f) { for (int i : { 0, 2 }) f[updmaker::sectionOffset (sections, i) + 15] = ' '; },
                                                                                                  "no section is marked for transfer: nothing to send" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto dir = juce::File::createTempFile ("window");
        dir.createDirectory();
        const auto file = dir.getChildFile ("ZQD-4400_UP.upd");
        if (c.spoil)
        {
            auto bytes = good;
            c.spoil (bytes);
            updmaker::writeFile (file.getFullPathName().toStdString(), bytes);
        }

        std::string said;
        UpdaterEngine::UpdaterStatus_t status;
        {
            CapturedStderr captured;
            auto window = std::make_unique<MainComponent> (UpdaterTimeouts(), dir);
            status = window->getEngine().getStatus();
            window.reset();
            said = captured.text();
        }
        dir.deleteRecursively();

        // One line, the full path and the reason; the screens stay as they are.
        const auto expected = "ZQDUpdateProgram: " + file.getFullPathName().toStdString() + ": " + c.reason;
        EXPECT_EQ (said.rfind (expected, 0), 0u) << said;
        EXPECT_EQ (occurrences (said, "\n"), 1u) << said;
        EXPECT_EQ (status, UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE);
    }
}

TEST (WindowDevice, EscapeAndCloseRightAfterStartStopNothing)
{
    if (! DeviceTestbed::available())
        GTEST_SKIP() << "needs umockdev-wrapper";

    auto dir = juce::File::createTempFile ("window");
    dir.createDirectory();
    updmaker::writeFile (dir.getChildFile ("ZQD-4400_UP.upd").getFullPathName().toStdString(),
                         updmaker::makeUpdateFile (smallSections()));

    DeviceTestbed testbed;
    SimController::Behaviour behaviour;
    behaviour.answerDelayMs = 20;
    SimController controller (testbed, testbed.attach (behaviour.device), behaviour);

    struct Window : MainComponent
    {
        using MainComponent::MainComponent;
        int quits = 0;
        void requestQuit() override { ++quits; }
    };
    auto window = std::make_unique<Window> (fastTimeouts(), dir);
    ASSERT_TRUE (pumpUntil ([&] { return window->getEngine().getHidCtrl()->getState() != 0; }));
    window->buttonClicked (ScreenReview::okButton (*window));      // OK on the language screen
    ASSERT_EQ (window->getEngine().getStatus(), UpdaterEngine::UPDATER_STATUS_CONNECTED);

    // Start shows the transfer's screen at once; the keys and the close that
    // come before anything else has happened stop nothing, and neither does
    // the Close button it no longer shows.
    window->buttonClicked (ScreenReview::okButton (*window));
    ASSERT_EQ (window->getEngine().getStatus(), UpdaterEngine::UPDATER_STATUS_UPDATING);
    ASSERT_TRUE (window->getEngine().isThreadRunning());
    EXPECT_TRUE (window->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    window->closeRequested();
    window->buttonClicked (ScreenReview::cancelButton (*window));

    EXPECT_TRUE (pumpUntil ([&] { return window->getEngine().getStatus() == UpdaterEngine::UPDATER_STATUS_SUCCEEDED
                                      || window->getEngine().getStatus() == UpdaterEngine::UPDATER_STATUS_FAILED; }, 20000));
    EXPECT_EQ (window->getEngine().getStatus(), UpdaterEngine::UPDATER_STATUS_SUCCEEDED);
    EXPECT_EQ (window->quits, 0);
    window.reset();
    controller.stop();
    EXPECT_TRUE (controller.imageIntact());
    dir.deleteRecursively();
}
