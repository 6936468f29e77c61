// What the keyboard and the window manager's close do on each screen, without
// a window (focus, Return and Space on a focused button, Tab: the window test),
// and the desktop scale the window follows.
#include "AlineButton.h"
#include "DesktopScale.h"
#include "LanguageTexts.h"
#include "MainComponent.h"
#include "ScreenReview.h"
#include "TxtLoader.h"
#include "UpdateFileMaker.h"

#include <gtest/gtest.h>

using Status = UpdaterEngine::UpdaterStatus_t;

namespace
{
    // Counts the requests to end the program instead of ending it.
    struct Window : MainComponent
    {
        using MainComponent::MainComponent;
        int quits = 0;
        void requestQuit() override { ++quits; }
    };

    struct Keys : ::testing::Test
    {
        juce::File dir = juce::File::createTempFile ("keys");

        void TearDown() override { dir.deleteRecursively(); }

        std::unique_ptr<Window> make (bool validFile = true)
        {
            dir.createDirectory();
            if (validFile)
            {
                std::vector<updmaker::Section> s (12);
                s[0] = { updmaker::patternBytes (100, 1), true };
                updmaker::writeFile (dir.getChildFile ("ZQD-4400_UP.upd").getFullPathName().toStdString(),
                                     updmaker::makeUpdateFile (s));
            }
            auto w = std::make_unique<Window> (UpdaterTimeouts(), dir);
            TxtLoader::getInstance()->setLocale (LANGUAGE_ENGLISH);
            w->updateCtrl();
            return w;
        }
    };

    const juce::KeyPress escape (juce::KeyPress::escapeKey), up (juce::KeyPress::upKey), down (juce::KeyPress::downKey),
                         home (juce::KeyPress::homeKey), end (juce::KeyPress::endKey);
}

TEST_F (Keys, EscapeAndCloseQuitWhereTheScreenHasAQuitButtonAndNeverDuringTheTransfer)
{
    struct Row { const char* name; bool validFile; Status status; bool quits; };
    const Row rows[] = {
        { "language",      true,  UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE, true },
        { "file error",    false, UpdaterEngine::UPDATER_STATUS_DISCONNECTED,    true },
        { "not connected", true,  UpdaterEngine::UPDATER_STATUS_DISCONNECTED,    true },
        { "ready",         true,  UpdaterEngine::UPDATER_STATUS_CONNECTED,       true },
        { "updating",      true,  UpdaterEngine::UPDATER_STATUS_UPDATING,        false },
        { "complete",      true,  UpdaterEngine::UPDATER_STATUS_SUCCEEDED,       true },
        { "failed",        true,  UpdaterEngine::UPDATER_STATUS_FAILED,          true },
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.name);
        for (bool byEscape : { true, false })
        {
            auto w = make (r.validFile);
            if (r.status != UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE)
                ScreenReview::show (*w, r.status, 102);

            if (byEscape)
                EXPECT_TRUE (w->keyPressed (escape));
            else
                w->closeRequested();
            EXPECT_EQ (w->quits, r.quits ? 1 : 0) << (byEscape ? "Escape" : "close");
            EXPECT_EQ (w->getEngine().getStatus(), r.status);
        }
    }
}

TEST_F (Keys, ArrowsHomeAndEndChooseTheLanguageOnTheLanguageScreenOnly)
{
    auto w = make();
    auto locale = [] { return (int) TxtLoader::getInstance()->getLocale(); };
    auto heading = [&w] { return ScreenReview::textBlocks (*w).front().text; };

    EXPECT_TRUE (w->keyPressed (up));                    // already the first: stays
    EXPECT_EQ (locale(), LANGUAGE_ENGLISH);
    EXPECT_TRUE (w->keyPressed (down));
    EXPECT_EQ (locale(), LANGUAGE_FRENCH);
    // The screen follows at once, as after a choice with the mouse.
    EXPECT_EQ (heading(), TxtLoader::getInstance()->getString (TEXT_LANGUAGE_SELECTIONS) + "\n\n");
    EXPECT_EQ (ScreenReview::langComboBox (*w)->getSelectedId(), LANGUAGE_FRENCH + 1);
    EXPECT_EQ (ScreenReview::cancelButton (*w)->getButtonText(), TxtLoader::getInstance()->getString (TEXT_CANCEL));
    EXPECT_TRUE (w->keyPressed (end));
    EXPECT_EQ (locale(), LANGUAGE_JAPANESE);
    EXPECT_TRUE (w->keyPressed (down));                  // already the last: stays
    EXPECT_EQ (locale(), LANGUAGE_JAPANESE);
    EXPECT_TRUE (w->keyPressed (home));
    EXPECT_EQ (locale(), LANGUAGE_ENGLISH);
    EXPECT_EQ (w->quits, 0);

    ScreenReview::show (*w, UpdaterEngine::UPDATER_STATUS_CONNECTED, 102);
    EXPECT_FALSE (w->keyPressed (down));
    EXPECT_FALSE (w->keyPressed (end));
    EXPECT_EQ (locale(), LANGUAGE_ENGLISH);
}

TEST_F (Keys, NoKeyDoesAnythingDuringTheTransfer)
{
    auto w = make();
    ScreenReview::show (*w, UpdaterEngine::UPDATER_STATUS_UPDATING, 102);
    for (const auto& key : { escape, juce::KeyPress (juce::KeyPress::returnKey), juce::KeyPress (juce::KeyPress::spaceKey),
                             juce::KeyPress (juce::KeyPress::tabKey), down, end })
        w->keyPressed (key);
    w->closeRequested();

    EXPECT_EQ (w->quits, 0);
    EXPECT_EQ (w->getEngine().getStatus(), UpdaterEngine::UPDATER_STATUS_UPDATING);
    EXPECT_FALSE (w->getEngine().isThreadRunning());
    EXPECT_EQ ((int) TxtLoader::getInstance()->getLocale(), LANGUAGE_ENGLISH);
}

TEST (DesktopScale, FollowsAPublishedScalingFactorElseTheDesktopsDpi)
{
    using DesktopIntegration::windowScale;
    struct Row { std::optional<int> factor; std::optional<double> dpi; double framework, expected; };
    const Row rows[] = {
        { {},  96.0,  1.0, 1.0 },
        { {},  192.0, 1.0, 2.0 },
        { {},  144.0, 1.0, 1.5 },
        { 2,   192.0, 2.0, 2.0 },     // the framework follows the factor: not twice
        { 2,   192.0, 1.0, 2.0 },     // a factor the framework did not apply (no RandR output, no work area)
        { 2,   {},    1.0, 2.0 },
        { 1,   192.0, 1.0, 1.0 },     // a published factor stands, whatever the DPI
        { {},  120.0, 1.0, 1.25 },
        { {},  110.0, 1.0, 1.25 },    // to the nearest quarter
        { {},  105.0, 1.0, 1.0 },     // below 125 %: nothing to do
        { {},  {},    1.0, 1.0 },
        { {},  192.0, 2.0, 2.0 },     // the framework's own guess already says 2
        { {},  96.0,  2.0, 2.0 },
    };
    for (const auto& r : rows)
        EXPECT_DOUBLE_EQ (windowScale ({ r.factor, r.dpi }, r.framework), r.expected)
            << r.factor.value_or (0) << " " << r.dpi.value_or (0) << " " << r.framework;
}

TEST (DesktopScale, DpiFromTheXResources)
{
    using DesktopIntegration::dpiFromResources;
    EXPECT_EQ (dpiFromResources ("Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n"), 192.0);
    EXPECT_EQ (dpiFromResources ("  Xft.dpi :  144  "), 144.0);
    EXPECT_EQ (dpiFromResources ("Xft.dpi:\t96\nXft.dpi:\t120\n"), 120.0);    // the last one counts
    for (const char* none : { "", "Xft.dpix:\t192", "*dpi:\t192", "Xft.dpi:", "Xft.dpi:\tbig", "Xft.dpi:\t192 dots",
                              "Xft.dpi:\t0", "Xft.dpi:\t-96", "Xft.dpi:\tnan", "Xft.dpi:\tinf", "Xft.dpi:\t1e9" })
        EXPECT_FALSE (dpiFromResources (none).has_value()) << none;
}
