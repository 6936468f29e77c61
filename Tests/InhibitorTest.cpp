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

    // A message bus of its own, with a mocked login manager on it or with
    // nothing; the engine finds it as the system bus.
    class PrivateSystemBus
    {
    public:
        PrivateSystemBus (const juce::File& dir, bool withLogind) : logFile (dir.getChildFile ("logind-calls.log"))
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
            if (address.empty() || ! withLogind)
                return;

            const auto env = childEnvironment (address);
            std::vector<char*> envp;
            for (const auto& e : env)
                envp.push_back (const_cast<char*> (e.c_str()));
            envp.push_back (nullptr);
            const std::string logPath = logFile.getFullPathName().toStdString();
            const std::string outPath = dir.getChildFile ("logind-mock.out").getFullPathName().toStdString();
            const char* argv[] = { "/usr/bin/python3", "-m", "dbusmock", "--template", "logind", "-l", logPath.c_str(), nullptr };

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

    std::vector<updmaker::Section> smallSections()
    {
        std::vector<updmaker::Section> s (12);
        s[0] = { updmaker::patternBytes (124, 1), true };
        s[1] = { updmaker::patternBytes (30, 2), true };
        return s;
    }

    struct SleepLock : ::testing::Test
    {
        void SetUp() override
        {
            if (! DeviceTestbed::available())
                GTEST_SKIP() << "needs umockdev-wrapper";
        }
        void TearDown() override { ::unsetenv ("DBUS_SYSTEM_BUS_ADDRESS"); }
    };
}

// The lock is taken once when the transfer starts and held through it, and
// every way the run can end gives it back.
TEST_F (SleepLock, HeldFromStartToTheOutcome)
{
    enum class Ending { runsThrough, quit, destroyed };
    struct Case
    {
        const char* name;
        std::vector<Fault> faults;
        Ending ending;
        Status expected;
    };
    const Case cases[] = {
        { "succeeded", {}, Ending::runsThrough, UpdaterEngine::UPDATER_STATUS_SUCCEEDED },
        { "failed", { { Step::blockSend, 0, Fault::Kind::wrongCode, 0x42 } }, Ending::runsThrough, UpdaterEngine::UPDATER_STATUS_FAILED },
        { "quit during a data packet", { { Step::dataSend, 0, Fault::Kind::silent } }, Ending::quit, UpdaterEngine::UPDATER_STATUS_FAILED },
        { "engine destroyed during a data packet", { { Step::dataSend, 0, Fault::Kind::silent } }, Ending::destroyed, UpdaterEngine::UPDATER_STATUS_FAILED },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineHarness h;
        PrivateSystemBus bus (h.dir, true);
        ASSERT_TRUE (bus.logindReady) << "no mocked login manager: " << h.dir.getChildFile ("logind-mock.out").loadFileAsString();
        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);

        h.writeFile (smallSections());
        SimController::Behaviour b;
        b.faults = c.faults;
        h.plugIn (b);
        h.makeEngine();

        // What logind holds when the first command goes out, asked from the
        // worker itself so that the run cannot have moved on.
        std::optional<std::vector<Inhibitor>> duringTransfer;
        h.engine->setLogSink ([&] (const juce::String& line)
        {
            if (! duringTransfer && line.startsWith ("send HID_UPDATE_COM_"))
                duringTransfer = listInhibitors (bus.address);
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
                EXPECT_TRUE (h.engine->quitRequested);
                pumpFor (20);
                EXPECT_EQ (h.engine->getStatus(), c.expected);
            }
            else
            {
                h.engine.reset();
            }
        }

        ASSERT_TRUE (duringTransfer.has_value());
        ASSERT_EQ (duringTransfer->size(), 1u);
        const auto& held = duringTransfer->front();
        EXPECT_EQ (held.what, "sleep:shutdown:idle");
        EXPECT_EQ (held.mode, "block");
        EXPECT_EQ (held.who, "inhibitor_tests");
        EXPECT_NE (held.why.find ("ZQD-4400"), std::string::npos) << held.why;

        // logind sees the release as the descriptor's hang-up, on its own time.
        EXPECT_TRUE (pumpUntil ([&] { auto now = listInhibitors (bus.address); return now && now->empty(); }, 10000));
        EXPECT_EQ (bus.inhibitCalls(), 1);
        EXPECT_TRUE (h.logged ("sleep, shutdown and idle are allowed again."));
    }
}

// Without a system bus, or with one that has no login manager, the update
// goes on and the log says why there is no lock.
TEST_F (SleepLock, UpdateGoesOnWithoutOne)
{
    struct Case { const char* name; bool bus; const char* logged; };
    const Case cases[] = {
        { "no system bus", false, "WARNING: cannot block sleep, shutdown and idle: no system bus" },
        { "no login manager on the bus", true, "WARNING: cannot block sleep, shutdown and idle: the login manager did not answer" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineHarness h;
        std::unique_ptr<PrivateSystemBus> bus;
        if (c.bus)
        {
            bus = std::make_unique<PrivateSystemBus> (h.dir, false);
            ASSERT_FALSE (bus->address.empty());
            ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus->address.c_str(), 1);
        }
        else
        {
            const auto nowhere = "unix:path=" + h.dir.getChildFile ("no-bus").getFullPathName().toStdString();
            ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str(), 1);
        }

        h.writeFile (smallSections());
        h.plugIn();
        h.makeEngine();
        h.runUpdate();
        EXPECT_EQ (h.engine->getStatus(), UpdaterEngine::UPDATER_STATUS_SUCCEEDED);
        EXPECT_TRUE (h.logged (c.logged));
        EXPECT_FALSE (h.logged ("allowed again"));
    }
}
