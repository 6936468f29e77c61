#include "support/EngineHarness.h"

#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using Status = UpdaterEngine::UpdaterStatus_t;
using Fault = SimController::Fault;
using Step = SimController::Step;

namespace
{
    struct Inhibitor { std::string what, who, why, mode; };

    // The inhibitors the login manager on the bus at `address` holds; nullopt
    // when it cannot be asked.
    std::optional<std::vector<Inhibitor>> listInhibitors (const std::string& address)
    {
        sd_bus* bus = nullptr;
        if (sd_bus_new (&bus) < 0)
            return std::nullopt;
        std::optional<std::vector<Inhibitor>> result;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;

        if (sd_bus_set_address (bus, address.c_str()) >= 0 && sd_bus_set_bus_client (bus, 1) >= 0
             && sd_bus_start (bus) >= 0
             && sd_bus_call_method (bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "") >= 0
             && sd_bus_message_enter_container (reply, 'a', "(ssssuu)") >= 0)
        {
            result.emplace();
            const char *what, *who, *why, *mode;
            uint32_t uid, pid;
            while (sd_bus_message_read (reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
                result->push_back ({ what, who, why, mode });
        }
        sd_bus_error_free (&error);
        sd_bus_message_unref (reply);
        sd_bus_flush_close_unref (bus);
        return result;
    }

    // The environment of this process without umockdev's preload and with the
    // system bus at `busAddress`.
    std::vector<std::string> childEnvironment (const std::string& busAddress)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp (*e, "LD_PRELOAD=", 11) != 0 && std::strncmp (*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0)
                env.emplace_back (*e);
        env.push_back ("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress);
        return env;
    }

    // What the mocked login manager does with an Inhibit call.
    enum class Logind { absent, grants, refusesShutdown, refusesAll };

    // The mock's own logind, with an Inhibit that refuses as polkit may: a
    // lock naming shutdown, or any lock.
    juce::File refusingLogind (const juce::File& dir, Logind kind)
    {
        const auto file = dir.getChildFile ("refusing_logind.py");
        file.replaceWithText (juce::String (R"(import dbus
from dbusmock.templates.logind import *
from dbusmock.templates import logind as _logind

@dbus.service.method(MAIN_IFACE, in_signature='ssss', out_signature='h')
def Inhibit(self, what, who, why, mode):
    if REFUSE_ALL or 'shutdown' in what.split(':'):
        raise dbus.exceptions.DBusException('Access denied by policy', name='org.freedesktop.DBus.Error.AccessDenied')
    return _logind.Inhibit(self, what, who, why, mode)
)").replace ("REFUSE_ALL", kind == Logind::refusesAll ? "True" : "False"));
        return file;
    }

    // A message bus of its own, with a mocked login manager on it or with
    // nothing; the engine finds it as the system bus.
    class PrivateSystemBus
    {
    public:
        PrivateSystemBus (const juce::File& dir, Logind logind) : logFile (dir.getChildFile ("logind-calls.log"))
        {
            // dbus-daemon forks itself and prints where it listens and its pid.
            const auto command = "env -u LD_PRELOAD dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1";
            if (FILE* p = ::popen (command, "r"))
            {
                char line[512];
                if (std::fgets (line, sizeof (line), p) != nullptr)
                    address = juce::String (line).trim().toStdString();
                if (std::fgets (line, sizeof (line), p) != nullptr)
                    daemonPid = std::atoi (line);
                ::pclose (p);
            }
            if (address.empty() || logind == Logind::absent)
                return;

            const auto env = childEnvironment (address);
            std::vector<char*> envp;
            for (const auto& e : env)
                envp.push_back (const_cast<char*> (e.c_str()));
            envp.push_back (nullptr);
            const std::string logPath = logFile.getFullPathName().toStdString();
            const std::string outPath = dir.getChildFile ("logind-mock.out").getFullPathName().toStdString();
            const std::string logindTemplate = logind == Logind::grants ? std::string ("logind")
                                                   : refusingLogind (dir, logind).getFullPathName().toStdString();
            const char* argv[] = { "/usr/bin/python3", "-m", "dbusmock", "--template", logindTemplate.c_str(),
                                   "-l", logPath.c_str(), nullptr };

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2 (&actions, 1, 2);
            if (posix_spawn (&mockPid, argv[0], &actions, nullptr, const_cast<char**> (argv), envp.data()) != 0)
                mockPid = -1;
            posix_spawn_file_actions_destroy (&actions);

            // Ready once it answers; a mock that died answers never.
            if (mockPid > 0)
                logindReady = pumpUntil ([this] { return listInhibitors (address).has_value() || ! mockAlive(); },
                                         20000 * sanitizerSlowdown)
                              && mockAlive();
        }

        ~PrivateSystemBus()
        {
            if (mockPid > 0)
            {
                ::kill (mockPid, SIGTERM);
                ::waitpid (mockPid, nullptr, 0);
            }
            if (daemonPid > 0)
                ::kill (daemonPid, SIGTERM);
        }

        std::string address;
        bool logindReady = false;

        int inhibitCalls() const
        {
            std::ifstream in (logFile.getFullPathName().toStdString());
            int n = 0;
            for (std::string line; std::getline (in, line);)
                if (line.find (" Inhibit ") != std::string::npos)
                    ++n;
            return n;
        }

    private:
        bool mockAlive() const { return ::waitpid (mockPid, nullptr, WNOHANG) == 0; }

        juce::File logFile;
        pid_t mockPid = -1;
        pid_t daemonPid = -1;
    };

    struct SleepLock : ::testing::Test
    {
        void SetUp() override
        {
            if (const char* address = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS"))
                previousAddress = address;
            if (! DeviceTestbed::available())
                GTEST_SKIP() << "needs umockdev-wrapper";
        }
        // The tests after this one must not find the machine's own bus either.
        void TearDown() override
        {
            if (previousAddress)
                ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", previousAddress->c_str(), 1);
            else
                ::unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");
        }

        std::optional<std::string> previousAddress;
    };
}

// The lock is taken once when the transfer starts and held through it, up to
// the final status, and every way the run can end gives it back. When logind
// refuses to block shutdown, sleep and idle are still blocked.
TEST_F (SleepLock, HeldFromStartToTheOutcome)
{
    enum class Ending { runsThrough, quit, destroyed };
    struct Case
    {
        const char* name;
        Logind logind;
        std::vector<Fault> faults;
        Ending ending;
        Status expected;
        const char* held;
        int inhibitCalls;
    };
    const Case cases[] = {
        { "succeeded", Logind::grants, {}, Ending::runsThrough, UpdaterEngine::UPDATER_STATUS_SUCCEEDED, "sleep:shutdown:idle", 1 },
        { "failed", Logind::grants, { { Step::blockSend, 0, Fault::Kind::wrongCode, 0x42 } }, Ending::runsThrough,
          UpdaterEngine::UPDATER_STATUS_FAILED, "sleep:shutdown:idle", 1 },
        { "quit during a data packet", Logind::grants, { { Step::dataSend, 0, Fault::Kind::silent } }, Ending::quit,
          UpdaterEngine::UPDATER_STATUS_FAILED, "sleep:shutdown:idle", 1 },
        { "engine destroyed during a data packet", Logind::grants, { { Step::dataSend, 0, Fault::Kind::silent } }, Ending::destroyed,
          UpdaterEngine::UPDATER_STATUS_FAILED, "sleep:shutdown:idle", 1 },
        { "shutdown refused", Logind::refusesShutdown, {}, Ending::runsThrough, UpdaterEngine::UPDATER_STATUS_SUCCEEDED, "sleep:idle", 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineHarness h;
        PrivateSystemBus bus (h.dir, c.logind);
        ASSERT_TRUE (bus.logindReady) << "no mocked login manager: " << h.dir.getChildFile ("logind-mock.out").loadFileAsString();
        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);

        h.writeFile (smallSections());
        SimController::Behaviour b;
        b.faults = c.faults;
        h.plugIn (b);
        h.makeEngine();

        // What logind holds when the first command goes out and when the outcome
        // is requested, asked from the worker itself so that the run cannot
        // have moved on.
        std::optional<std::vector<Inhibitor>> atFirstCommand, atOutcome;
        h.engine->setLogSink ([&] (const juce::String& line)
        {
            if (! atFirstCommand && line.startsWith ("send HID_UPDATE_COM_"))
                atFirstCommand = listInhibitors (bus.address);
            if (line.startsWith ("the update succeeded.") || line.startsWith ("the update failed."))
                atOutcome = listInhibitors (bus.address);
            std::lock_guard<std::mutex> l (h.logLock);
            h.log.push_back (line);
        });

        h.engine->confirmLanguage();
        EXPECT_EQ (bus.inhibitCalls(), 0);      // nothing before Start
        h.engine->startUpdate();

        if (c.ending == Ending::runsThrough)
        {
            ASSERT_TRUE (pumpUntil ([&] { return h.engine->isFinal(); }, 20000));
            h.engine->stopWorker();
            EXPECT_EQ (h.engine->getStatus(), c.expected);
        }
        else
        {
            ASSERT_TRUE (pumpUntil ([&] { return h.sentCount (0xF3) > 0; }, 10000));
            if (c.ending == Ending::quit)
            {
                h.engine->quitSequence();
                ASSERT_TRUE (pumpUntil ([&] { return h.record.quitRequested; }, 20000));
                EXPECT_EQ (h.engine->getStatus(), c.expected);
            }
            else
            {
                h.engine.reset();
            }
        }

        for (const auto* seen : { &atFirstCommand, &atOutcome })
        {
            ASSERT_TRUE (seen->has_value());
            ASSERT_EQ ((*seen)->size(), 1u);
            const auto& held = (*seen)->front();
            EXPECT_EQ (held.what, c.held);
            EXPECT_EQ (held.mode, "block");
            EXPECT_EQ (held.who, "inhibitor_tests");
            EXPECT_NE (held.why.find ("ZQD-4400"), std::string::npos) << held.why;
        }

        // logind sees the release as the descriptor's hang-up, on its own time.
        EXPECT_TRUE (pumpUntil ([&] { auto now = listInhibitors (bus.address); return now && now->empty(); }, 10000));
        EXPECT_EQ (bus.inhibitCalls(), c.inhibitCalls);
        if (c.logind == Logind::refusesShutdown)
        {
            EXPECT_TRUE (h.logged ("WARNING: only sleep and idle are blocked until the update ends: "
                                   "the login manager refused to block shutdown: Access denied by policy."));
            EXPECT_TRUE (h.logged ("sleep and idle are allowed again."));
        }
        else
        {
            EXPECT_TRUE (h.logged ("sleep, shutdown and idle are blocked until the update ends."));
            EXPECT_TRUE (h.logged ("sleep, shutdown and idle are allowed again."));
        }
    }
}

// Without a lock the update goes on, and the log says why: no bus, no login
// manager, a refusal, or a bus that takes the connection and never answers.
TEST_F (SleepLock, UpdateGoesOnWithoutOne)
{
    enum class Bus { none, withoutLogind, refusing, silent };
    struct Case { const char* name; Bus bus; const char* logged; };
    const Case cases[] = {
        { "no system bus", Bus::none, "WARNING: cannot block sleep, shutdown and idle: no system bus" },
        { "no login manager on the bus", Bus::withoutLogind,
          "WARNING: cannot block sleep, shutdown and idle: no login manager on the system bus (" },
        { "logind refuses", Bus::refusing,
          "WARNING: cannot block sleep, shutdown and idle: the login manager refused: Access denied by policy;" },
        { "a bus that never answers", Bus::silent,
          "WARNING: cannot block sleep, shutdown and idle: the login manager did not answer within 300 ms;" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineHarness h;
        std::unique_ptr<PrivateSystemBus> bus;
        std::unique_ptr<FakeSystemBus> silent;
        std::string address = "unix:path=" + h.dir.getChildFile ("no-bus").getFullPathName().toStdString();
        if (c.bus == Bus::withoutLogind || c.bus == Bus::refusing)
        {
            bus = std::make_unique<PrivateSystemBus> (h.dir, c.bus == Bus::refusing ? Logind::refusesAll : Logind::absent);
            ASSERT_FALSE (bus->address.empty());
            ASSERT_TRUE (c.bus != Bus::refusing || bus->logindReady);
            address = bus->address;
        }
        else if (c.bus == Bus::silent)
        {
            silent = std::make_unique<FakeSystemBus>();
            ASSERT_TRUE (silent->ok()) << silent->error;
            address = silent->address();
        }
        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

        h.writeFile (smallSections());
        h.plugIn();
        auto timeouts = fastTimeouts();
        timeouts.sleepLockMs = 300;
        h.makeEngine (timeouts);
        h.runUpdate();
        EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_SUCCEEDED);
        EXPECT_TRUE (h.logged (c.logged));
        EXPECT_FALSE (h.logged ("allowed again"));
        if (c.bus == Bus::refusing)
        {
            EXPECT_EQ (bus->inhibitCalls(), 2);    // the whole lock, then sleep and idle alone
        }
    }
}

// A bus that takes the connection and never answers: sd-bus alone waits 90 s
// for it before the first command. The acquisition gives up at its own bound,
// a bus that goes away or floods the connection holds it up no longer, and a
// quit during it ends the run at once without a word to the controller.
TEST_F (SleepLock, ABusThatNeverAnswersHoldsUpNothing)
{
    // Each acquisition ends by its bound at the latest; one that has a reason to
    // end sooner must end well within it.
    constexpr int programBound = UpdaterTimeouts().sleepLockMs, longBound = 60000;
    struct Case
    {
        const char* name;
        FakeSystemBus::Kind kind;
        int bound;
        bool interrupted;            // interrupt() from another thread once the bus has the connection
        const char* note;
    };
    const Case cases[] = {
        { "is silent", FakeSystemBus::silent, programBound, false, "the login manager did not answer within 5000 ms" },
        { "hangs up", FakeSystemBus::hangsUp, longBound, false, "the system bus failed (connection closed)" },
        { "floods the connection", FakeSystemBus::floods, 1000, false, "the login manager did not answer within 1000 ms" },
        { "floods the connection, interrupted", FakeSystemBus::floods, longBound, true, "interrupted" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FakeSystemBus bus (c.kind);
        ASSERT_TRUE (bus.ok()) << bus.error;
        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);

        auto lock = createSleepInhibitor();
        std::thread interrupter;
        // Once the bus has taken the connection and floods it.
        if (c.interrupted)
            interrupter = std::thread ([&lock, &bus]
            {
                while (bus.accepted() == 0)
                    juce::Thread::sleep (1);
                lock->interrupt();
            });
        juce::String note;
        const auto start = juce::Time::getMillisecondCounterHiRes();
        EXPECT_FALSE (lock->acquire ("inhibitor_tests", "test", c.bound, note));
        const double took = juce::Time::getMillisecondCounterHiRes() - start;
        if (interrupter.joinable())
            interrupter.join();
        std::printf ("sleep lock against a bus that %s: %.0f ms (bound %d ms)\n", c.name, took, c.bound);
        EXPECT_LT (took, c.bound == longBound ? 2000 * sanitizerSlowdown : c.bound + 2000);
        EXPECT_EQ (note, c.note);
    }

    EngineHarness h;
    FakeSystemBus silent;
    ASSERT_TRUE (silent.ok()) << silent.error;
    ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str(), 1);

    h.writeFile (smallSections());
    h.plugIn();               // a controller in normal mode, which reports at once
    auto timeouts = fastTimeouts();
    timeouts.sleepLockMs = 60000;
    h.makeEngine (timeouts);
    h.engine->confirmLanguage();
    h.engine->startUpdate();
    // The worker has connected to the bus, which never answers.
    ASSERT_TRUE (pumpUntil ([&] { return silent.connectionWaiting(); }));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    h.engine->quitSequence();
    ASSERT_TRUE (pumpUntil ([&] { return h.record.quitRequested; }, timeouts.sleepLockMs));
    const double took = juce::Time::getMillisecondCounterHiRes() - start;
    std::printf ("quit during the sleep lock's wait: %.0f ms\n", took);
    EXPECT_LT (took, timeouts.sleepLockMs / 4);
    EXPECT_FALSE (h.engine->isThreadRunning());
    EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_FAILED);
    EXPECT_TRUE (h.sim->commands().empty());
    EXPECT_TRUE (h.logged ("the update was interrupted"));
}
