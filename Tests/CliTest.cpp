#include "DeviceTestbed.h"
#include "SignalWatch.h"
#include "SimController.h"
#include "UpdateFileMaker.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>

namespace
{
    struct Result { int exitCode; juce::String out; };

    // Runs zqd-update as a child: it sees the same emulated devices.
    Result run (const juce::StringArray& args)
    {
        std::vector<std::string> command { ZQD_UPDATE };
        for (const auto& a : args)
            command.push_back (a.toStdString());
        const auto r = runProcess (command);
        return { r.exitCode, juce::String::fromUTF8 (r.out.data(), (int) r.out.size()) };
    }

    struct Cli : ::testing::Test
    {
        juce::File dir = juce::File::createTempFile ("cli");
        void SetUp() override
        {
            if (! DeviceTestbed::available())
                GTEST_SKIP() << "needs umockdev-wrapper";
            dir.createDirectory();
        }
        void TearDown() override { dir.deleteRecursively(); }

        juce::String writeFile (std::vector<updmaker::Section> s, const char* name = "fw.upd")
        {
            sections = s;
            const auto f = dir.getChildFile (name);
            updmaker::writeFile (f.getFullPathName().toStdString(), updmaker::makeUpdateFile (s));
            return f.getFullPathName();
        }

        std::vector<updmaker::Section> sections;
    };

    std::vector<updmaker::Section> firmware()
    {
        std::vector<updmaker::Section> s (12);
        s[0] = { updmaker::patternBytes (700, 1), true };
        s[1] = { updmaker::patternBytes (90, 2), false };
        s[2] = { updmaker::patternBytes (130, 3), true };
        return s;
    }
}

TEST_F (Cli, CheckExplainsGoodAndBadFiles)
{
    const auto good = writeFile (firmware());
    auto r = run ({ "check", good });
    EXPECT_EQ (r.exitCode, 0) << r.out;
    EXPECT_TRUE (r.out.contains ("version: 1.23"));
    EXPECT_TRUE (r.out.contains ("payload: 920 bytes"));

    r = run ({ "--json", "check", good });
    const auto parsed = juce::JSON::parse (r.out);
    EXPECT_TRUE ((bool) parsed["valid"]);
    EXPECT_EQ ((int) parsed["version"], 123);
    EXPECT_EQ ((int) parsed["sections"][2]["size"], 130);
    EXPECT_FALSE ((bool) parsed["sections"][1]["transfer"]);

    auto bytes = updmaker::makeUpdateFile (firmware());
    bytes[updmaker::sectionOffset (firmware(), 2) + 40] ^= 1;
    updmaker::writeFile (dir.getChildFile ("bad.upd").getFullPathName().toStdString(), bytes);
    r = run ({ "check", dir.getChildFile ("bad.upd").getFullPathName() });
    EXPECT_EQ (r.exitCode, 3);
    EXPECT_TRUE (r.out.contains ("section 2: stored CRC 0x")) << r.out;
    EXPECT_TRUE (r.out.contains ("computed 0x"));

    auto unmarked = firmware();
    for (auto& section : unmarked)
        section.flagged = false;
    r = run ({ "check", writeFile (unmarked, "unmarked.upd") });
    EXPECT_EQ (r.exitCode, 3);
    EXPECT_TRUE (r.out.contains ("unmarked.upd: no section is marked for transfer: nothing to send")) << r.out;

    r = run ({ "check", dir.getChildFile ("missing.upd").getFullPathName() });
    EXPECT_EQ (r.exitCode, 3);
    EXPECT_TRUE (r.out.contains ("missing.upd: the file does not exist")) << r.out;
    // update refuses it in the same words, naming the same full path.
    r = run ({ "update", dir.getChildFile ("missing.upd").getFullPathName() });
    EXPECT_EQ (r.exitCode, 3);
    EXPECT_TRUE (r.out.contains (dir.getChildFile ("missing.upd").getFullPathName() + ": the file does not exist")) << r.out;

    EXPECT_EQ (run ({ "frobnicate" }).exitCode, 2);
    // help2man makes the manual page's SYNOPSIS from the "Usage:" line.
    const auto help = run ({ "--help" });
    EXPECT_EQ (help.exitCode, 0);
    EXPECT_TRUE (help.out.startsWith ("Usage: zqd-update ")) << help.out;
    for (auto* option : { "--help ", "--version ", "--json ", "--verbose " })
        EXPECT_TRUE (help.out.contains (option)) << option;
}

TEST_F (Cli, ListsControllers)
{
    DeviceTestbed testbed;
    auto r = run ({ "list" });
    EXPECT_EQ (r.exitCode, 4);
    EXPECT_TRUE (r.out.contains ("no ZQD-4400 attached"));

    DeviceTestbed::Description a;
    a.bcdDevice = 0x0123;
    testbed.attach (a);
    r = run ({ "list" });
    EXPECT_EQ (r.exitCode, 0) << r.out;
    EXPECT_TRUE (r.out.contains ("ZQD-4400  firmware Ver. 1.23  USB 1-1")) << r.out;

    DeviceTestbed::Description b;
    b.portPath = "4";
    testbed.attach (b);
    r = run ({ "--json", "list" });
    EXPECT_EQ (r.exitCode, 0) << r.out;
    const auto parsed = juce::JSON::parse (r.out);
    ASSERT_EQ (parsed.size(), 2);
    EXPECT_EQ ((int) parsed[0]["version"], 123);
    EXPECT_EQ (parsed[1]["location"].toString(), "1-4");
    EXPECT_TRUE ((bool) parsed[0]["usable"]);
}

// A controller that is there but cannot be used is named with the reason, by
// list and by update alike, never taken for a missing one.
TEST_F (Cli, SaysWhyAnAttachedControllerCannotBeUsed)
{
    const auto file = writeFile (firmware());
    DeviceTestbed testbed;
    DeviceTestbed::Description numbered;
    numbered.reportDescriptor = SimTransport::numberedReportDescriptor();
    testbed.attach (numbered);

    auto r = run ({ "list" });
    EXPECT_EQ (r.exitCode, 4) << r.out;
    EXPECT_TRUE (r.out.contains ("cannot be used: ")) << r.out;
    EXPECT_TRUE (r.out.contains ("report IDs")) << r.out;

    r = run ({ "update", file });
    EXPECT_EQ (r.exitCode, 4) << r.out;
    EXPECT_TRUE (r.out.contains ("the ZQD-4400 cannot be used: /dev/hidraw")) << r.out;
    EXPECT_FALSE (r.out.contains ("no ZQD-4400 attached")) << r.out;
}

// Interfaces passed over are named with their reasons: by list --verbose and
// in the JSON, and as the problem when none of a device's interfaces fits.
TEST_F (Cli, ListNamesTheInterfacesPassedOver)
{
    DeviceTestbed testbed;
    DeviceTestbed::Description keyboard;
    keyboard.hidInterfaces = 2;
    keyboard.reportDescriptor = SimTransport::keyboardReportDescriptor();
    DeviceTestbed::Description update = keyboard;
    update.interfaceNumber = 1;
    update.reportDescriptor = {};
    const int k = testbed.attach (keyboard);
    const int u = testbed.attach (update);
    const juce::String passed = "interface 0: usage page 0x0001, not the update interface";

    auto r = run ({ "list" });
    EXPECT_EQ (r.exitCode, 0) << r.out;
    EXPECT_TRUE (r.out.startsWith (juce::String (testbed.devnode (u)) + "  ZQD-4400")) << r.out;
    EXPECT_FALSE (r.out.contains ("passed over")) << r.out;

    r = run ({ "--verbose", "list" });
    EXPECT_TRUE (r.out.contains (juce::String (testbed.devnode (k)) + " passed over: " + passed)) << r.out;

    r = run ({ "--json", "list" });
    const auto parsed = juce::JSON::parse (r.out);
    ASSERT_EQ (parsed.size(), 1) << r.out;
    EXPECT_EQ (parsed[0]["node"].toString(), juce::String (testbed.devnode (u)));
    ASSERT_EQ (parsed[0]["passedOver"].size(), 1) << r.out;
    EXPECT_EQ (parsed[0]["passedOver"][0]["node"].toString(), juce::String (testbed.devnode (k)));
    EXPECT_EQ ((int) parsed[0]["passedOver"][0]["interface"], 0);
    EXPECT_EQ (parsed[0]["passedOver"][0]["reason"].toString(), passed);

    // The update interface gone, the keyboard alone is no update interface
    // of a two-interface device: the controller is named, never "not attached".
    testbed.detach (u);
    r = run ({ "list" });
    EXPECT_EQ (r.exitCode, 4) << r.out;
    EXPECT_TRUE (r.out.contains ("cannot be used: " + juce::String (testbed.devnode (k)) + ": " + passed)) << r.out;
    EXPECT_FALSE (r.out.contains ("not attached")) << r.out;
    const auto file = writeFile (firmware());
    r = run ({ "update", file });
    EXPECT_EQ (r.exitCode, 4) << r.out;
    EXPECT_TRUE (r.out.contains ("the ZQD-4400 cannot be used: " + juce::String (testbed.devnode (k)))) << r.out;
}

TEST_F (Cli, UpdatesTheControllerOrSaysItFailed)
{
    const auto file = writeFile (firmware());
    {
        DeviceTestbed testbed;
        SimController::Behaviour behaviour;
        SimController sim (testbed, testbed.attach ({}), behaviour);

        const auto r = run ({ "update", file });
        EXPECT_EQ (r.exitCode, 0) << r.out;
        EXPECT_TRUE (r.out.contains ("update complete"));
        // The bar starts empty as the run begins and only moves forward.
        juce::StringArray progress;
        for (const auto& line : juce::StringArray::fromLines (r.out))
            if (line.startsWith ("progress "))
                progress.add (line);
        ASSERT_FALSE (progress.isEmpty()) << r.out;
        EXPECT_EQ (progress[0], "progress 0%") << r.out;
        EXPECT_EQ (progress[progress.size() - 1], "progress 100%") << r.out;
        for (int i = 1; i < progress.size(); ++i)
            EXPECT_GT (progress[i].fromFirstOccurrenceOf (" ", false, false).getIntValue(),
                       progress[i - 1].fromFirstOccurrenceOf (" ", false, false).getIntValue()) << r.out;
        EXPECT_TRUE (sim.imageIntact());
        EXPECT_EQ (sim.received (1), sections[0].data);
    }
    {
        DeviceTestbed testbed;
        SimController::Behaviour behaviour;
        behaviour.faults = { { SimController::Step::start, 0, SimController::Fault::Kind::wrongCode, 0x11 } };
        SimController sim (testbed, testbed.attach ({}), behaviour);

        const auto r = run ({ "update", file });
        EXPECT_EQ (r.exitCode, 1) << r.out;
        EXPECT_TRUE (r.out.contains ("update failed"));
    }
    {
        DeviceTestbed testbed;
        EXPECT_EQ (run ({ "update", file }).exitCode, 4);
        EXPECT_EQ (run ({ "update", dir.getChildFile ("nothing.upd").getFullPathName() }).exitCode, 3);

        // A bad file is refused with the reason the engine's own check found.
        auto bytes = updmaker::makeUpdateFile (firmware());
        bytes[updmaker::sectionOffset (firmware(), 2) + 40] ^= 1;
        const auto bad = dir.getChildFile ("bad.upd").getFullPathName();
        updmaker::writeFile (bad.toStdString(), bytes);
        const auto r = run ({ "update", bad });
        EXPECT_EQ (r.exitCode, 3);
        EXPECT_TRUE (r.out.contains (bad + ": section 2: stored CRC 0x")) << r.out;
    }
}

// SIGINT (Ctrl-C) and SIGTERM end the run as the window's quit does: the step
// under way fails, nothing but the one progress check that winds the
// controller down follows it, one line on standard error says what that
// leaves the user with, the last line says "update interrupted", and within
// one protocol wait the tool ends by the signal itself, so that the shell sees
// it. SIGHUP (the terminal closed) and a signal ignored from the start (nohup)
// leave the update to run to its end.
TEST_F (Cli, SignalsDuringAnUpdate)
{
    using Clock = std::chrono::steady_clock;
    const auto file = writeFile (firmware());
    FakeSystemBus silentBus;
    ASSERT_TRUE (silentBus.ok()) << silentBus.error;

    struct Case
    {
        const char* name;
        int signalNumber;
        bool ignoredAtStart;
        // The terminal went with the signal: nothing reads the output any more.
        bool readerGone;
        bool silentSystemBus;
        // How soon the tool must end after the signal: well within the wait it
        // interrupts, which would otherwise end it by itself; or, for a run
        // that goes on, in time for its end.
        int withinMs;
        std::function<void (SimController::Behaviour&)> setUp;
        std::function<bool (SimController&)> signalWhen;
        std::function<void (SimController&)> check;
    };
    const auto windsDown = [] (auto& sim)
    {
        EXPECT_EQ (sim.count (0xF2), 1);
        EXPECT_EQ (sim.commands().back()[0], 0xF2);
        EXPECT_FALSE (sim.imageIntact());
    };
    const auto runsThrough = [] (auto& sim) { EXPECT_TRUE (sim.imageIntact()); EXPECT_TRUE (sim.reportedComplete()); };
    const auto inTheData = [] (auto& sim) { return sim.count (0xF3) >= 3; };
    const auto slowly = [] (auto& b) { b.answerDelayMs = 20; };
    const Case cases[] = {
        // The lock gives up by itself 5 s after it began.
        { "SIGINT while the sleep lock waits for a bus that never answers", SIGINT, false, false, true, 2000, [] (auto&) {},
          [&] (auto&) { return silentBus.connectionWaiting(); },
          [] (auto& sim) { EXPECT_TRUE (sim.commands().empty()); } },
        // The shortest protocol wait is 10 s.
        // An ordinary report on its way as the mode change goes out is taken
        // for its answer, and a second attempt follows: it is silent too.
        { "SIGINT before the controller answered the mode change", SIGINT, false, false, false, 9000,
          [] (auto& b) { b.faults = { { SimController::Step::modeChange, 0, SimController::Fault::Kind::silent },
                                      { SimController::Step::modeChange, 1, SimController::Fault::Kind::silent } }; },
          [] (auto& sim) { return sim.count (0xF4) > 0; },
          [] (auto& sim) { EXPECT_GE (sim.count (0xF4), 1); EXPECT_EQ (sim.commands().size(), (size_t) sim.count (0xF4)); } },
        { "SIGINT in the middle of the data", SIGINT, false, false, false, 9000, slowly, inTheData, windsDown },
        { "SIGTERM in the middle of the data", SIGTERM, false, false, false, 9000, slowly, inTheData, windsDown },
        { "SIGHUP in the middle of the data, the terminal gone", SIGHUP, false, true, false, 20000, slowly, inTheData, runsThrough },
        { "SIGTERM ignored from the start, in the middle of the data", SIGTERM, true, false, false, 20000, slowly, inTheData, runsThrough },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DeviceTestbed testbed;
        SimController::Behaviour behaviour;
        c.setUp (behaviour);
        SimController sim (testbed, testbed.attach ({}), behaviour);
        const bool interrupts = (c.signalNumber == SIGINT || c.signalNumber == SIGTERM) && ! c.ignoredAtStart;

        int pipeEnds[2];
        ASSERT_EQ (::pipe2 (pipeEnds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            if (c.silentSystemBus)
                ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", silentBus.address().c_str(), 1);
            // The signals' default actions, as from an interactive shell,
            // whatever this test was started with (a script's background
            // job ignores SIGINT; the emulated devices' library ignores
            // SIGHUP and SIGPIPE, and SIGPIPE is the terminal-gone case's).
            for (int s : { SIGINT, SIGTERM, SIGHUP, SIGPIPE })
                ::signal (s, SIG_DFL);
            if (c.ignoredAtStart)
                ::signal (c.signalNumber, SIG_IGN);
            ::dup2 (pipeEnds[1], 1);
            ::dup2 (pipeEnds[1], 2);
            ::execl (ZQD_UPDATE, ZQD_UPDATE, "update", file.toRawUTF8(), (char*) nullptr);
            ::_exit (127);
        }
        ::close (pipeEnds[1]);
        const auto end = Clock::now() + std::chrono::seconds (10);
        while (! c.signalWhen (sim) && Clock::now() < end)
            juce::Thread::sleep (5);
        ASSERT_TRUE (c.signalWhen (sim));
        const auto sentBefore = sim.commands().size();
        const auto signalledAt = Clock::now();
        ::kill (pid, c.signalNumber);

        juce::String out;
        if (c.readerGone)
            ::close (pipeEnds[0]);
        else
        {
            char buffer[512];
            for (ssize_t n; (n = ::read (pipeEnds[0], buffer, sizeof (buffer))) > 0;)
                out += juce::String::fromUTF8 (buffer, (int) n);
            ::close (pipeEnds[0]);
        }
        int status = 0;
        ::waitpid (pid, &status, 0);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - signalledAt).count();
        std::printf ("%s: ended %lld ms later\n", c.name, (long long) took);
        sim.awaitIdle();

        EXPECT_LT (took, c.withinMs);
        if (interrupts)
        {
            EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == c.signalNumber) << "status " << status << ": " << out;
            const auto line = "zqd-update: interrupted by " + SignalWatch::nameOf (c.signalNumber)
                            + ": the update was stopped, and the ZQD-4400 may not hold the new firmware;"
                              " plug it in again if needed and run the update again\n";
            EXPECT_TRUE (out.contains (line)) << out;
            EXPECT_EQ (out.indexOf (line), out.lastIndexOf (line)) << out;
            EXPECT_TRUE (out.trimEnd().endsWith ("\nupdate interrupted")) << out;
            EXPECT_FALSE (out.contains ("update failed")) << out;
            EXPECT_LE (sim.commands().size(), sentBefore + 1);
        }
        else
        {
            EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "status " << status << ": " << out;
            if (! c.readerGone)
            {
                EXPECT_TRUE (out.trimEnd().endsWith ("\nupdate complete")) << out;
                EXPECT_FALSE (out.contains ("interrupted")) << out;
            }
        }
        c.check (sim);
    }
}
