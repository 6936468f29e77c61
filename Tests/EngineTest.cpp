#include "support/ControllerScenarios.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using Status = UpdaterEngine::UpdaterStatus_t;
using Fault = SimController::Fault;
using Step = SimController::Step;

namespace
{
    struct Engine : ::testing::Test
    {
        void SetUp() override
        {
            if (! DeviceTestbed::available())
                GTEST_SKIP() << "needs umockdev-wrapper";
        }
    };

    // The descriptor this process holds on a node, or -1.
    int descriptorOf (const std::string& node)
    {
        struct stat wanted {};
        if (::stat (node.c_str(), &wanted) != 0)
            return -1;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd", error))
        {
            const int fd = std::atoi (entry.path().filename().c_str());
            struct stat st {};
            if (fd > 2 && ::fstat (fd, &st) == 0 && st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino)
                return fd;
        }
        return -1;
    }

    // From now on every write() of the calling thread to fd fails with EIO,
    // while every other thread goes on using it: the endpoint of a controller
    // that has stopped working, for the worker alone, with the node still
    // there and readable for the message thread.
    bool writesFailFromNowOn (int fd)
    {
       #if defined (__x86_64__)
        sock_filter filter[] = {
            BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, arch)),
            BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, nr)),
            BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
            BPF_STMT (BPF_LD | BPF_W | BPF_ABS, offsetof (seccomp_data, args[0])),
            BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, (uint32_t) fd, 0, 1),
            BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
            BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program { (unsigned short) (sizeof (filter) / sizeof (filter[0])), filter };
        return ::prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
            && ::syscall (SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
       #else
        (void) fd;
        return false;
       #endif
    }

    std::vector<updmaker::Section> mixedSections()
    {
        std::vector<updmaker::Section> s (12);
        const size_t sizes[12] = { 0, 1, 61, 62, 63, 124, 5000, 300, 0, 77, 0, 4096 };
        for (size_t i = 0; i < 12; ++i)
            s[i] = { updmaker::patternBytes (sizes[i], (uint32_t) i + 10), i != 7 && i != 9 };
        return s;
    }
}

// Several reports for one command arrive back to back; each is taken once, in
// order, and none is left behind to answer the next command.
TEST (AnswerQueue, EveryAnswerIsTakenOnceInOrder)
{
    juce::WaitableEvent event;
    AnswerQueue queue (event);
    AnswerQueue::Answer a;

    queue.push ({ 0xF7, 40 });
    queue.push ({ 0xFE, 50 });
    ASSERT_TRUE (queue.take (0, a));
    EXPECT_EQ (a.code, 0xF7);
    ASSERT_TRUE (queue.take (0, a));
    EXPECT_EQ (a.code, 0xFE);
    EXPECT_EQ (a.param, 50);
    EXPECT_FALSE (queue.take (20, a));      // the second signal wakes nobody twice

    // Bursts of two answers, each burst after the previous one was taken (as a
    // controller answers one command at a time), while the taker runs on.
    constexpr int count = 20000;
    std::atomic<int> taken { 0 };
    std::thread sender ([&]
    {
        for (int i = 0; i < count; i += 2)
        {
            while (taken.load() < i)
                std::this_thread::yield();
            queue.push ({ (unsigned char) 0xF7, (unsigned char) (i & 0xFF) });
            queue.push ({ (unsigned char) 0xF9, (unsigned char) ((i + 1) & 0xFF) });
        }
    });
    int inOrder = 0;
    for (int i = 0; i < count && queue.take (5000, a); ++i, ++taken)
        if (a.param == (i & 0xFF) && a.code == (i % 2 == 0 ? 0xF7 : 0xF9))
            ++inOrder;
    sender.join();
    EXPECT_EQ (inOrder, count);
    EXPECT_FALSE (queue.take (0, a));
}

// A device event or a quit comes first as answer code 0; it outlives the
// clearing before a command, and only a new run forgets it.
TEST (AnswerQueue, WakeUpComesFirstAndOutlivesTheClearingBeforeACommand)
{
    juce::WaitableEvent event;
    AnswerQueue queue (event);
    AnswerQueue::Answer a;

    queue.push ({ 0xF9, 1 });
    queue.wake();
    queue.discard();
    ASSERT_TRUE (queue.take (0, a));
    EXPECT_EQ (a.code, 0);
    EXPECT_FALSE (queue.take (20, a));      // the stale report went with the clearing

    queue.wake();
    queue.push ({ 0xF9, 1 });
    queue.reset();
    EXPECT_FALSE (queue.take (20, a));
}

TEST_F (Engine, TransfersEveryFlaggedSectionIntact)
{
    EngineHarness h;
    h.writeFile (mixedSections());
    SimController::Behaviour b;
    b.progressAnswersPerPacket = 1;
    h.plugIn (b);
    h.makeEngine();
    ASSERT_EQ (h.engine->getDeviceType(), 1);
    ASSERT_EQ (h.engine->getControllerVersion(), -1);

    std::vector<double> seen;
    h.engine->confirmLanguage();
    EXPECT_EQ (h.engine->getControllerVersion(), 102);
    h.engine->startUpdate();
    ASSERT_TRUE (pumpUntil ([&]
    {
        seen.push_back (h.engine->getProgress());
        return h.engine->isFinal();
    }, 20000));
    h.engine->stopWorker();

    EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_SUCCEEDED);
    EXPECT_EQ (h.record.shown, (std::vector<Status> { UpdaterEngine::UPDATER_STATUS_CONNECTED,
                                                        UpdaterEngine::UPDATER_STATUS_UPDATING,
                                                        UpdaterEngine::UPDATER_STATUS_SUCCEEDED }));
    EXPECT_TRUE (h.sim->imageIntact());
    EXPECT_EQ (h.sim->framingErrors(), 0);
    for (int i = 0; i < 12; ++i)
    {
        const auto& section = h.sections[(size_t) i];
        EXPECT_EQ (h.sim->received (i + 1), section.flagged ? section.data : std::vector<uint8_t>()) << "section " << i;
    }
    // One packet per 62 bytes of each flagged section.
    EXPECT_EQ (h.sentCount (0xF3), 0 + 1 + 1 + 1 + 2 + 2 + 81 + 0 + 67);
    EXPECT_EQ (h.sentCount (0xF1), 10);         // empty flagged sections are announced too
    EXPECT_TRUE (h.logged ("Skip to update 7."));
    EXPECT_TRUE (h.logged ("Skip to update 9."));

    // The bar follows the controller's percentages up to its completion.
    EXPECT_DOUBLE_EQ (h.engine->getProgress(), 1.0);
    EXPECT_TRUE (std::is_sorted (seen.begin(), seen.end()));
    EXPECT_GT (std::count_if (seen.begin(), seen.end(), [] (double p) { return p > 0.05 && p < 0.95; }), 0);
}

TEST_F (Engine, StartCommandCarriesVersionSizesAndCrcs)
{
    EngineHarness h;
    std::vector<updmaker::Section> s (12);
    s[0] = { updmaker::patternBytes (100, 1), true };
    s[1] = { updmaker::patternBytes (200, 2), true };
    h.writeFile (s, "123");
    SimController::Behaviour b;
    b.normalFirmware = false;
    h.plugIn (b);
    h.makeEngine();
    h.runUpdate();

    const auto commands = h.sim->commands();
    ASSERT_FALSE (commands.empty());
    const auto& c = commands.front();
    ASSERT_EQ (c[0], 0xF0);
    EXPECT_EQ (c[2], 0x07);
    EXPECT_EQ (c[3], 0xB0);
    EXPECT_EQ (std::vector<int> (c.begin() + 4, c.begin() + 10), (std::vector<int> { 0x2C, 0x01, 0x00, 0x2C, 0x01, 0x00 }));
    EXPECT_EQ (c[10], 0x81);
    EXPECT_EQ (c[13], 0x82);
    EXPECT_EQ (c[16], 0x03);
    const auto crc1 = updmaker::crc16 (s[1].data.data(), 200);
    EXPECT_EQ (c[14], crc1 & 0xFF);
    EXPECT_EQ (c[15], crc1 >> 8);
    EXPECT_TRUE (std::all_of (c.begin() + 46, c.end(), [] (auto v) { return v == 0; }));
}

TEST_F (Engine, ControllerScenarios)
{
    runControllerScenarios ([] { return std::make_unique<EngineHarness>(); });
}

// The same with the answers taken on the message thread and handed to the
// worker, as a backend that cannot lend them to it has them.
TEST_F (Engine, ControllerScenariosWithAnswersThroughTheMessageThread)
{
    runControllerScenarios ([]
    {
        auto h = std::make_unique<EngineHarness>();
        h->lendReports = false;
        return h;
    });
}

TEST_F (Engine, StatusMachine)
{
    EngineHarness h;
    h.writeFile (smallSections());
    h.makeEngine();

    // On the language screen device events are kept, not applied.
    DeviceTestbed::Description description;
    const int id = h.testbed.attach (description);
    ASSERT_TRUE (pumpUntil ([&] { return h.engine->getHidCtrl()->getState() != 0; }));
    ASSERT_TRUE (drainMessages());
    EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE);
    EXPECT_EQ (h.engine->getPendingStatus(), UpdaterEngine::UPDATER_STATUS_CONNECTED);
    EXPECT_TRUE (h.record.shown.empty());

    h.testbed.detach (id);
    ASSERT_TRUE (pumpUntil ([&] { return h.engine->getHidCtrl()->getState() == 0; }));
    h.engine->confirmLanguage();     // decides from the state now
    EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_DISCONNECTED);
    EXPECT_EQ (h.engine->getControllerVersion(), -1);

    // Plugging in and out moves between connected and not connected.
    description.bcdDevice = 0x0123;
    const int again = h.testbed.attach (description);
    ASSERT_TRUE (pumpUntil ([&] { return h.engine->getStatus() == UpdaterEngine::UPDATER_STATUS_CONNECTED; }));
    EXPECT_EQ (h.engine->getControllerVersion(), 123);
    h.testbed.detach (again);
    ASSERT_TRUE (pumpUntil ([&] { return h.engine->getStatus() == UpdaterEngine::UPDATER_STATUS_DISCONNECTED; }));

    // Two requests before the message thread runs: only the later one counts.
    const auto shownBefore = h.record.shown.size();
    h.engine->setUpdateStatus (UpdaterEngine::UPDATER_STATUS_CONNECTED);
    h.engine->setUpdateStatus (UpdaterEngine::UPDATER_STATUS_UPDATING);
    ASSERT_TRUE (drainMessages());
    EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_UPDATING);
    EXPECT_EQ (h.record.shown.size(), shownBefore + 1);

    // Final statuses do not move.
    h.engine->setUpdateStatus (false);
    ASSERT_TRUE (drainMessages());
    h.engine->setUpdateStatus (UpdaterEngine::UPDATER_STATUS_CONNECTED);
    h.engine->setUpdateStatus (true);
    h.testbed.attach (description);
    ASSERT_TRUE (pumpUntil ([&] { return h.engine->getHidCtrl()->getState() != 0; }));
    ASSERT_TRUE (drainMessages());
    EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_FAILED);
}

// The check prepare() made is kept with its reason, which is what the
// command-line tool tells a user whose file is refused.
TEST_F (Engine, WithoutAValidFileNothingMovesPastDisconnected)
{
    struct Case { const char* name; std::function<void (EngineHarness&)> file; UpdateFile::Reason reason; int section; };
    const Case cases[] = {
        { "no update file", [] (auto&) {}, UpdateFile::missing, -1 },
        { "a bad CRC in section 1", [] (auto& h)
          {
              h.writeFile (smallSections());
              auto bytes = h.fileBytes;
              bytes[updmaker::sectionOffset (h.sections, 1) + 36] ^= 1;
              updmaker::writeFile (h.updateFile().getFullPathName().toStdString(), bytes);
          }, UpdateFile::badCrc, 1 },
        { "nothing to send", [] (auto& h) { h.writeFile ({}); }, UpdateFile::nothingToSend, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineHarness h;
        c.file (h);
        h.plugIn();
        h.makeEngine();
        EXPECT_EQ (h.engine->getDeviceType(), 0);
        EXPECT_EQ (h.engine->getCheckedFile().reason, c.reason);
        EXPECT_EQ (h.engine->getCheckedFile().section, c.section);
        EXPECT_EQ (h.engine->getHidCtrl()->getState(), 0);   // product 0x0020 is not looked for

        h.engine->confirmLanguage();
        EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_DISCONNECTED);
        h.testbed.attach ({});
        h.engine->setUpdateStatus (UpdaterEngine::UPDATER_STATUS_CONNECTED);
        ASSERT_TRUE (drainMessages());
        EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_DISCONNECTED);
    }
}

// Start puts up the updating screen at once, and from then on the run, not
// the cable, moves the screens: an unplug and a re-plug right after Start show
// neither the not-connected nor a ready screen, and the run fails within one
// protocol wait, saying why. Every wait is long here, so a run that waited one
// out would show.
TEST_F (Engine, UnplugAndReplugRightAfterStart)
{
    constexpr int longMs = 60000;
    UpdaterTimeouts timeouts = fastTimeouts();
    timeouts.signOfLifeWaitMs = longMs / timeouts.signOfLifeWaits;
    timeouts.modeChangeMs = timeouts.startMs = timeouts.blockSendMs = timeouts.firstDataAnswerMs = longMs;
    timeouts.progressAnswerMs = timeouts.progressCheckMs = timeouts.stalledProgressMs = longMs;

    for (const bool replug : { false, true })
    {
        SCOPED_TRACE (replug ? "unplugged and plugged in again" : "unplugged");
        EngineHarness h;
        h.writeFile (smallSections());
        h.plugIn();
        h.makeEngine (timeouts);
        h.engine->confirmLanguage();
        h.engine->startUpdate();
        EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_UPDATING);

        const auto start = juce::Time::getMillisecondCounterHiRes();
        h.testbed.detach (h.device);
        if (replug)
            h.testbed.attach ({});
        ASSERT_TRUE (pumpUntil ([&] { return h.engine->isFinal(); }, longMs));
        const double took = juce::Time::getMillisecondCounterHiRes() - start;
        std::printf ("%s right after Start: failed %.0f ms later\n", replug ? "unplugged and back" : "unplugged", took);
        h.engine->stopWorker();

        EXPECT_LT (took, longMs / 4);
        EXPECT_EQ (h.record.shown, (std::vector<Status> { UpdaterEngine::UPDATER_STATUS_CONNECTED,
                                                            UpdaterEngine::UPDATER_STATUS_UPDATING,
                                                            UpdaterEngine::UPDATER_STATUS_FAILED }));
        EXPECT_TRUE (h.logged ("ERROR: the ZQD-4400 was disconnected"));
        // The controller plugged in again is in use, and the failure stays on the screen.
        if (replug)
        {
            EXPECT_TRUE (pumpUntil ([&] { return h.engine->getControllerVersion() == 102; }));
        }
        drainMessages();
        EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_FAILED);
    }
}

// The worker reads the controller's answers itself during a run: a message
// thread busy meanwhile (the window drawing, say) holds nothing up, and the
// controller has answered the last check with completion before the message
// thread looks again. Once the outcome is in, the message thread reads the
// controller's reports again.
TEST_F (Engine, TheRunTakesTheControllersAnswersWithoutTheMessageThread)
{
    EngineHarness h;
    h.writeFile (smallSections());
    h.plugIn();
    h.makeEngine();
    ASSERT_TRUE (h.awaitController());
    h.engine->confirmLanguage();
    h.engine->startUpdate();

    // No message loop runs here until the controller is done.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (! h.sim->reportedComplete() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    ASSERT_TRUE (h.sim->reportedComplete());
    ASSERT_TRUE (pumpUntil ([&] { return h.engine->isFinal(); }));
    h.engine->stopWorker();
    EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_SUCCEEDED);
    EXPECT_TRUE (h.sim->imageIntact());

    hidproto::Report report {};
    report[0] = 0x01;
    report[1] = 0x2A;
    ASSERT_TRUE (h.testbed.sendReport (h.device, report.data(), false));
    EXPECT_TRUE (pumpUntil ([&] { return h.engine->getHidCtrl()->getData()[1] == 0x2A; }));
}

// A node that hangs up during a run while udev says nothing (a controller that
// failed rather than one unplugged) ends the run as an unplug does, and the
// line says what the node's read said.
TEST_F (Engine, ANodeThatHangsUpUnannouncedEndsTheRunWithWhatItsReadSaid)
{
    EngineHarness h;
    h.writeFile (smallSections());
    SimController::Behaviour b;
    b.faults = { { Step::dataSend, 1, Fault::Kind::silent } };
    h.plugIn (b);
    h.makeEngine();
    ASSERT_TRUE (h.awaitController());
    const auto node = h.testbed.devnode (h.device);
    h.engine->confirmLanguage();
    h.engine->startUpdate();
    ASSERT_TRUE (pumpUntil ([&] { return h.sentCount (0xF3) == 2; }));
    h.ownTestbed->hangUp (h.device);
    ASSERT_TRUE (pumpUntil ([&] { return h.engine->isFinal(); }));
    h.engine->stopWorker();

    EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_FAILED);
    EXPECT_TRUE (h.logged ("ERROR: the ZQD-4400 was disconnected (" + juce::String (node) + ": "));
    EXPECT_TRUE (h.logged ("while waiting for the answer to HID_UPDATE_COM_DATA_SEND (section 0, packet 2 of 2)"));
    EXPECT_FALSE (h.logged ("ERROR: no response"));
}

// A controller lost between the mode change's answer and the announcement:
// the announcement is not sent, and the run fails with the loss as the
// removal words it, whichever thread learns of it first. Hung up with udev
// silent, the worker finds it at its look before the command; unplugged, the
// message thread has told of the removal before the command goes out.
TEST_F (Engine, AControllerLostJustBeforeACommandEndsTheRunWithItsLoss)
{
    struct Case { const char* name; bool unplugged; const char* cause; };
    const Case cases[] = {
        { "hung up, found by the worker", false, "the node hung up) before it could send HID_UPDATE_COM_START." },
        { "unplugged, told by the message thread first", true, "before it could send HID_UPDATE_COM_START." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineHarness h;
        h.writeFile (smallSections());
        h.plugIn();
        h.makeEngine();
        ASSERT_TRUE (h.awaitController());
        const auto node = h.testbed.devnode (h.device);
        // A look of the test's own at the node tells when a hang-up has come
        // through: the testbed's end closes once nothing polls it any more.
        struct Look { int fd; ~Look() { if (fd >= 0) ::close (fd); } } look { ::open (node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY) };
        ASSERT_GE (look.fd, 0);
        std::atomic<bool> told { false };
        // On the worker, before it goes on to the announcement.
        h.engine->setLogSink ([&] (const juce::String& line)
        {
            {
                std::lock_guard<std::mutex> l (h.logLock);
                h.log.push_back (line);
            }
            if (! line.startsWith ("succeeded to change to Update mode."))
                return;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (10);
            if (c.unplugged)
            {
                h.testbed.detach (h.device);
                // The message thread has dropped it; a message posted after
                // that runs once the handling of the removal is over.
                while (h.engine->getHidCtrl()->getState() != 0 && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                juce::MessageManager::callAsync ([&told] { told = true; });
                while (! told && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
            else
            {
                h.ownTestbed->hangUp (h.device);
                pollfd p { look.fd, 0, 0 };
                while ((p.revents & (POLLHUP | POLLERR)) == 0 && std::chrono::steady_clock::now() < end)
                    ::poll (&p, 1, 100);
            }
        });
        h.engine->confirmLanguage();
        h.engine->startUpdate();
        ASSERT_TRUE (pumpUntil ([&] { return h.engine->isFinal(); }, 20000));
        h.engine->stopWorker();

        EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_FAILED);
        EXPECT_EQ (h.sentCount (0xF0), 0);
        EXPECT_TRUE (h.logged ("ERROR: the ZQD-4400 was disconnected"));
        EXPECT_TRUE (h.logged (c.cause));
        EXPECT_FALSE (h.logged ("could not be sent"));
    }
}

// A quit in any phase fails the run within one protocol wait: the wait it
// interrupts ends at once, and nothing is sent after it but, once the
// controller has accepted the announcement, the one progress check that winds
// it down, whose answer comes through the message loop the quit leaves
// running; the program quits once the outcome is in. Each phase's own wait is
// set long, so a quit that waited it out would show.
TEST_F (Engine, QuitInEveryPhaseEndsTheRunPromptly)
{
    constexpr int longMs = 60000;
    struct Phase
    {
        const char* name;
        Step step;
        unsigned char waitsOn;               // the command whose answer it waits for; 0: none yet
        bool normalFirmware;
        int UpdaterTimeouts::* ownWait;
        bool windsDown;
    };
    const Phase phases[] = {
        { "sign of life", Step::modeChange, 0, false, &UpdaterTimeouts::signOfLifeWaitMs, false },
        { "mode change", Step::modeChange, 0xF4, true, &UpdaterTimeouts::modeChangeMs, false },
        { "announcement", Step::start, 0xF0, false, &UpdaterTimeouts::startMs, false },
        { "block", Step::blockSend, 0xF1, false, &UpdaterTimeouts::blockSendMs, true },
        { "data", Step::dataSend, 0xF3, false, &UpdaterTimeouts::firstDataAnswerMs, true },
        { "progress", Step::progressCheck, 0xF2, false, &UpdaterTimeouts::progressCheckMs, false },
    };

    for (const bool lend : { true, false })
    for (const auto& p : phases)
    {
        SCOPED_TRACE (p.name);
        SCOPED_TRACE (lend ? "the worker reads the answers" : "the answers come through the message thread");
        EngineHarness h;
        h.lendReports = lend;
        h.writeFile (smallSections());
        SimController::Behaviour b;
        b.normalFirmware = p.normalFirmware;
        b.faults = { { p.step, 0, Fault::Kind::silent } };
        h.plugIn (b);
        auto timeouts = fastTimeouts();
        timeouts.*p.ownWait = longMs;
        h.makeEngine (timeouts);
        h.engine->confirmLanguage();
        h.engine->startUpdate();
        if (p.waitsOn != 0)
        {
            ASSERT_TRUE (pumpUntil ([&] { return h.sentCount (p.waitsOn) > 0; }, 10000));
        }
        else
        {
            // Past the sleep lock, which says how it went, the worker waits for
            // the controller's first report.
            ASSERT_TRUE (pumpUntil ([&] { return h.logged ("sleep, shutdown and idle"); }));
        }
        const auto sentBefore = h.sim->commands().size();

        const auto start = juce::Time::getMillisecondCounterHiRes();
        h.engine->quitSequence();
        EXPECT_FALSE (h.record.quitRequested);       // not before the run has ended
        ASSERT_TRUE (pumpUntil ([&] { return h.record.quitRequested; }, longMs));
        const double took = juce::Time::getMillisecondCounterHiRes() - start;
        std::printf ("quit during the %s: %.0f ms (its own wait %d ms)\n", p.name, took, longMs);
        EXPECT_LT (took, longMs / 4);
        EXPECT_FALSE (h.engine->isThreadRunning());
        EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_FAILED);
        EXPECT_TRUE (h.engine->hasRunFailed());

        const auto commands = h.sim->commands();
        ASSERT_EQ (commands.size(), sentBefore + (p.windsDown ? 1 : 0));
        if (p.windsDown)
        {
            EXPECT_EQ (commands.back()[0], 0xF2);
        }
    }
}

// A quit while the controller is slow to answer a data packet: the packet's
// answer comes after the wind-down's check went out, ahead of the check's own,
// and is passed over; the check's answer is the one the wind-down waits for.
TEST_F (Engine, TheWindDownWaitsForItsOwnAnswer)
{
    EngineHarness h;
    h.writeFile (smallSections());
    SimController::Behaviour b;
    b.faults = { { Step::dataSend, 0, Fault::Kind::late, 10 } };   // a second late
    h.plugIn (b);
    auto timeouts = fastTimeouts();
    timeouts.firstDataAnswerMs = timeouts.progressCheckMs = 10000;
    h.makeEngine (timeouts);
    h.engine->confirmLanguage();
    h.engine->startUpdate();
    ASSERT_TRUE (pumpUntil ([&] { return h.sentCount (0xF3) > 0; }, 10000));
    h.engine->quitSequence();
    ASSERT_TRUE (pumpUntil ([&] { return h.record.quitRequested; }, 30000));

    EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_FAILED);
    EXPECT_EQ (h.sentCount (0xF2), 1);
    EXPECT_FALSE (h.logged ("unexpected response"));
    EXPECT_TRUE (h.logged ("HID_UPDATE_ANS_PRGRESS_CHK(0xf7"));
}

// A quit that comes between two commands, here right after a data packet's
// answer (from the worker's own log, so exactly then): the next packet never
// goes out, the one progress check that winds the controller down does.
TEST_F (Engine, QuitBetweenTwoCommandsStopsTheNextOneButNotTheWindDown)
{
    EngineHarness h;
    h.writeFile (smallSections());          // section 0: two packets
    h.plugIn();
    h.makeEngine();
    // The worker logs the answer and then goes on to the next packet.
    h.engine->setLogSink ([&h, quit = false] (const juce::String& line) mutable
    {
        if (! quit && line.startsWith ("HID_UPDATE_ANS_RCV_OK"))
        {
            quit = true;
            h.engine->interruptWorker();
        }
        std::lock_guard<std::mutex> l (h.logLock);
        h.log.push_back (line);
    });
    h.runUpdate();

    EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_FAILED);
    EXPECT_EQ (h.sentCount (0xF3), 1);
    EXPECT_EQ (h.sentCount (0xF2), 1);
    ASSERT_FALSE (h.sim->commands().empty());
    EXPECT_EQ (h.sim->commands().back()[0], 0xF2);
    EXPECT_TRUE (h.logged ("the update was interrupted; HID_UPDATE_COM_DATA_SEND is not sent."));
}

// A quit from another thread while a command is being written, the controller
// not taking it yet (as a stalled USB transfer holds a hidraw write): the quit
// waits for that command to go out whole, and after it nothing but the
// wind-down does.
TEST_F (Engine, AQuitFromAnotherThreadWaitsForTheCommandBeingWritten)
{
    EngineHarness h;
    std::vector<updmaker::Section> sections (12);
    sections[0] = { updmaker::patternBytes (62 * 20, 3), true };     // 20 packets
    h.writeFile (sections);
    h.plugIn();
    h.makeEngine();

    // The host's end of the emulated node: with its output stopped, the
    // engine's next write waits as it would for a stalled transfer.
    struct HostEnd
    {
        int fd;
        ~HostEnd() { if (fd >= 0) { ::tcflow (fd, TCOON); ::close (fd); } }
    } host { ::open (h.testbed.devnode (h.device).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC) };
    ASSERT_GE (host.fd, 0);

    std::atomic<pid_t> worker { 0 };
    std::atomic<bool> released { false }, quitReturned { false };
    h.engine->setLogSink ([&] (const juce::String& line)
    {
        // The first data packet's answer: the worker goes on to write the second.
        if (worker == 0 && line.startsWith ("HID_UPDATE_ANS_RCV_OK"))
        {
            ::tcflow (host.fd, TCOOFF);
            worker = (pid_t) ::gettid();
        }
        // The held packet has gone out and the worker has let go of the
        // command lock: it waits here until the quit that waited for that lock
        // has had it, however late a busy machine lets the quit run, so that
        // what follows shows whether the quit ends the run.
        if (released && line.startsWith ("send HID_UPDATE_COM_DATA_SEND"))
        {
            released = false;
            for (int i = 0; i < 10000 && ! quitReturned; ++i)
                juce::Thread::sleep (1);
        }
        std::lock_guard<std::mutex> l (h.logLock);
        h.log.push_back (line);
    });

    h.engine->confirmLanguage();
    h.engine->startUpdate();
    ASSERT_TRUE (pumpUntil ([&] { return worker != 0; }));
    // Inside write(), held there.
    const auto syscallFile = juce::File ("/proc/self/task/" + juce::String (worker.load()) + "/syscall");
    ASSERT_TRUE (pumpUntil ([&] { return syscallFile.loadFileAsString().startsWith (juce::String (SYS_write) + " "); }))
        << syscallFile.loadFileAsString();
    const auto sentBefore = h.sim->commands().size();

    std::atomic<pid_t> quitter { 0 };
    auto quit = std::async (std::launch::async, [&]
    {
        quitter = (pid_t) ::gettid();
        h.engine->interruptWorker();
        quitReturned = true;
    });
    // Until the quit is blocked (in futex()) or has returned.
    const auto quitterSyscall = [&] { return juce::File ("/proc/self/task/" + juce::String (quitter.load()) + "/syscall"); };
    ASSERT_TRUE (pumpUntil ([&] { return quitReturned || (quitter != 0 && quitterSyscall().loadFileAsString().startsWith (juce::String (SYS_futex) + " ")); }));
    EXPECT_FALSE (quitReturned) << "the quit returned while a command was still being written";

    released = true;
    ::tcflow (host.fd, TCOON);
    ASSERT_TRUE (pumpUntil ([&] { return quitReturned && h.engine->isFinal(); }));
    quit.wait();
    h.engine->stopWorker();
    h.sim->awaitIdle();

    // The held packet went out whole, and after it only the wind-down.
    EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_FAILED);
    const auto commands = h.sim->commands();
    ASSERT_EQ (commands.size(), sentBefore + 2);
    EXPECT_EQ (commands[sentBefore][0], 0xF3);
    EXPECT_EQ (h.sim->framingErrors(), 0);
    EXPECT_EQ (commands.back()[0], 0xF2);
    EXPECT_TRUE (h.sim->received (1).size() == 2 * 62);
}

// A command whose write fails (the controller's endpoint has stopped working,
// the node is still there and no removal is announced) fails its step at
// once, and the line says which command, the node and the system's reason:
// nothing waits for an answer that a command never sent cannot bring. Every
// wait is long here, the first data packet's longest of all.
TEST_F (Engine, AWriteThatFailsEndsTheStepAtOnce)
{
    constexpr int longMs = 60000;
    struct Case { const char* name; bool normalFirmware; const char* after; const char* failing; unsigned char notSent; };
    const Case cases[] = {
        { "the mode change", true, "sleep, shutdown and idle", "HID_UPDATE_COM_MODE_CHANGE to request for update", 0xF4 },
        { "the first data packet", false, "send HID_UPDATE_COM_BLOCK_SEND.", "HID_UPDATE_COM_DATA_SEND (section 0, packet 1 of 2)", 0xF3 },
        { "a progress check", false, "HID_UPDATE_ANS_DL_OK(0xfe, 100)", "HID_UPDATE_COM_PROGRESS_CHK", 0xF2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineHarness h;
        h.writeFile (smallSections());
        SimController::Behaviour b;
        b.normalFirmware = c.normalFirmware;
        h.plugIn (b);
        UpdaterTimeouts timeouts = fastTimeouts();
        timeouts.modeChangeMs = timeouts.startMs = timeouts.blockSendMs = timeouts.progressCheckMs = longMs;
        timeouts.firstDataAnswerMs = timeouts.stalledProgressMs = 3 * longMs;
        h.makeEngine (timeouts);
        const int node = descriptorOf (h.testbed.devnode (h.device));
        ASSERT_GE (node, 0);

        enum { notYet, failing, cannotFail };
        std::atomic<int> writes { notYet };
        h.engine->setLogSink ([&] (const juce::String& line)
        {
            // On the worker, which writes the next command after this line.
            if (writes == notYet && line.contains (c.after))
                writes = writesFailFromNowOn (node) ? failing : cannotFail;
            std::lock_guard<std::mutex> l (h.logLock);
            h.log.push_back (line);
        });

        h.engine->confirmLanguage();
        h.engine->startUpdate();
        ASSERT_TRUE (pumpUntil ([&] { return writes != notYet; }, 10000));
        if (writes == cannotFail)
            GTEST_SKIP() << "writes cannot be made to fail here (seccomp)";
        const auto start = juce::Time::getMillisecondCounterHiRes();
        ASSERT_TRUE (pumpUntil ([&] { return h.engine->isFinal(); }, 3 * longMs));
        const double took = juce::Time::getMillisecondCounterHiRes() - start;
        std::printf ("a write failing at %s: the run failed %.0f ms later\n", c.name, took);
        h.engine->stopWorker();
        h.sim->awaitIdle();

        EXPECT_LT (took, longMs / 4);
        EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_FAILED);
        EXPECT_TRUE (h.logged (juce::String ("ERROR: ") + c.failing + " could not be sent: " + h.testbed.devnode (h.device)
                               + ": writing failed: Input/output error."));
        EXPECT_EQ (h.sentCount (c.notSent), 0);
    }
}

TEST_F (Engine, FileChangedAfterTheCheckIsNotSent)
{
    struct Change { const char* name; std::function<void (std::vector<uint8_t>&, size_t dataStart)> apply; };
    const Change changes[] = {
        { "cut inside section 1", [] (auto& f, size_t start) { f.resize (start + 10); } },
        { "byte changed in section 1", [] (auto& f, size_t start) { f[start + 5] ^= 0xFF; } },
    };

    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.name);
        EngineHarness h;
        h.writeFile (smallSections());
        h.plugIn();
        h.makeEngine();
        ASSERT_EQ (h.engine->getDeviceType(), 1);

        auto bytes = h.fileBytes;
        change.apply (bytes, updmaker::sectionOffset (h.sections, 1) + 36);
        updmaker::writeFile (h.updateFile().getFullPathName().toStdString(), bytes);

        h.runUpdate();
        EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_FAILED);
        EXPECT_EQ (h.sim->received (1), h.sections[0].data);     // section 0 went out as checked
        EXPECT_TRUE (h.sim->received (2).empty());                // section 1 never did
        for (const auto& c : h.sim->commands())
            EXPECT_FALSE (c[0] == 0xF3 && c[1] == 2);
        EXPECT_GE (h.sentCount (0xF2), 1);                        // the progress phase ran
    }
}

TEST_F (Engine, DestroyedWhileTheTransferRuns)
{
    // The system's quit deletes the window, and with it the engine, mid-transfer.
    EngineHarness h;
    h.writeFile (mixedSections());
    SimController::Behaviour b;
    b.answerDelayMs = 2;
    h.plugIn (b);
    h.makeEngine();
    h.engine->confirmLanguage();
    h.engine->startUpdate();
    ASSERT_TRUE (pumpUntil ([&] { return h.sentCount (0xF3) > 5; }, 10000));
    const int runsEndedBefore = EngineRecord::runsEnded;
    h.engine.reset();

    // The run came to its end inside the destructor, wound down through the
    // progress phase (the last thing it sent), and nothing follows it.
    EXPECT_EQ (EngineRecord::runsEnded, runsEndedBefore + 1);
    ASSERT_TRUE (h.sim->awaitIdle());
    const auto commands = h.sim->commands();
    ASSERT_FALSE (commands.empty());
    EXPECT_EQ (commands.back()[0], 0xF2);
    EXPECT_FALSE (h.sim->imageIntact());
}

// The run announces and sends the file prepare() checked, whatever is
// checked after it: another file, or one that is not there, before Start or
// while the transfer runs.
TEST_F (Engine, TheRunSendsTheFileItChecked)
{
    struct Case { const char* name; const char* other; bool duringTransfer; };
    const Case cases[] = {
        { "another file checked before Start", "other.upd", false },
        { "a missing file checked before Start", "missing.upd", false },
        { "another file checked during the transfer", "other.upd", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineHarness h;
        h.writeFile (mixedSections());
        SimController::Behaviour b;
        b.answerDelayMs = 2;
        h.plugIn (b);
        h.makeEngine();

        std::vector<updmaker::Section> other (12);
        other[0] = { updmaker::patternBytes (500, 77), true };
        updmaker::Options options;
        options.version = "200";
        const auto otherBytes = updmaker::makeUpdateFile (other, options);
        updmaker::writeFile (h.dir.getChildFile ("other.upd").getFullPathName().toStdString(), otherBytes);
        const bool otherExists = juce::String (c.other) == "other.upd";

        auto checkTheOther = [&]
        {
            int version = 0;
            EXPECT_EQ (h.engine->checkUPD (c.other, UpdaterEngine::modelTag, &version),
                       otherExists ? (int) otherBytes.size() - 492 : 0);
            EXPECT_EQ (version, otherExists ? 200 : -1);
        };

        h.engine->confirmLanguage();
        if (! c.duringTransfer)
            checkTheOther();
        h.engine->startUpdate();
        if (c.duringTransfer)
        {
            ASSERT_TRUE (pumpUntil ([&] { return h.sentCount (0xF3) > 5; }, 10000));
            // Answers reach the worker through this thread, so it cannot finish meanwhile.
            ASSERT_TRUE (h.engine->isThreadRunning());
            checkTheOther();
        }

        ASSERT_TRUE (pumpUntil ([&] { return h.engine->isFinal(); }, 20000));
        h.engine->stopWorker();
        EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_SUCCEEDED);
        EXPECT_TRUE (h.sim->imageIntact());

        const auto commands = h.sim->commands();
        const auto found = std::find_if (commands.begin(), commands.end(), [] (const auto& command) { return command[0] == 0xF0; });
        ASSERT_NE (found, commands.end());
        const auto& announcement = *found;
        EXPECT_EQ (announcement[2], 0x07);     // version 123
        EXPECT_EQ (announcement[3], 0xB0);
        for (int i = 0; i < 12; ++i)
        {
            const auto& section = h.sections[(size_t) i];
            const auto crc = updmaker::crc16 (section.data.data(), section.data.size());
            EXPECT_EQ (announcement[(size_t) (11 + 3 * i)] | announcement[(size_t) (12 + 3 * i)] << 8, crc) << "section " << i;
            EXPECT_EQ (h.sim->received (i + 1), section.flagged ? section.data : std::vector<uint8_t>()) << "section " << i;
            EXPECT_EQ (h.engine->getCheckedFile().sectionSize[i], (int64_t) section.data.size()) << "section " << i;
        }
    }
}
