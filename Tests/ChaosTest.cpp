#include "support/EngineHarness.h"

#include <cstdlib>
#include <dirent.h>
#include <set>
#include <unistd.h>

namespace
{
    int countThreads()
    {
        int n = 0;
        if (DIR* d = ::opendir ("/proc/self/task"))
        {
            while (auto* e = ::readdir (d))
                n += e->d_name[0] != '.' ? 1 : 0;
            ::closedir (d);
        }
        return n;
    }

    // Open descriptors, less the /dev/null that the testbed leaves on the test's
    // end of every device it unplugs.
    std::multiset<std::string> descriptors()
    {
        std::multiset<std::string> targets;
        if (DIR* d = ::opendir ("/proc/self/fd"))
        {
            while (auto* e = ::readdir (d))
            {
                if (e->d_name[0] == '.' || std::atoi (e->d_name) == ::dirfd (d))
                    continue;
                char target[256] {};
                const auto path = std::string ("/proc/self/fd/") + e->d_name;
                (void) ::readlink (path.c_str(), target, sizeof (target) - 1);
                if (std::string (target) != "/dev/null")
                    targets.insert (std::string (e->d_name) + " -> " + target);
            }
            ::closedir (d);
        }
        return targets;
    }

    std::string added (const std::multiset<std::string>& before, const std::multiset<std::string>& after)
    {
        std::string out;
        for (const auto& t : after)
            if (before.count (t) == 0)
                out += t + "; ";
        return out;
    }

    UpdaterTimeouts chaosTimeouts()
    {
        UpdaterTimeouts t = fastTimeouts();
        t.signOfLifeWaitMs = 30;
        t.modeChangeMs = t.startMs = t.blockSendMs = t.progressAnswerMs = t.progressCheckMs = 400;
        t.firstDataAnswerMs = 700;
        return t;
    }

    // What one seed did.
    struct Outcome { UpdaterEngine::UpdaterStatus_t status; int finals; bool intact, complete; };

    Outcome runSeed (DeviceTestbed& testbed, uint64_t seed)
    {
        EngineHarness h (testbed);
        std::vector<updmaker::Section> s (12);
        s[0] = { updmaker::patternBytes (400, (uint32_t) seed), true };
        s[3] = { updmaker::patternBytes (130, 7), false };
        s[5] = { updmaker::patternBytes (250, 9), true };
        h.writeFile (s);

        SimController::Behaviour b;
        b.chaosSeed = seed;
        b.chaosRate = 0.04;
        b.normalFirmware = seed % 3 != 0;
        b.flashChecks = (int) (seed % 4);
        h.plugIn (b);
        h.makeEngine (chaosTimeouts());

        h.engine->confirmLanguage();
        h.engine->startUpdate();
        const bool ended = pumpUntil ([&] { return h.engine->isFinal(); }, 120000);
        EXPECT_TRUE (ended) << "no final status";
        h.engine->stopWorker();
        drainMessages();      // anything still queued must not move the final status

        const auto& shown = h.record.shown;
        Outcome o { h.engine->getStatus(),
                    (int) std::count_if (shown.begin(), shown.end(), [] (auto st) {
                        return st == UpdaterEngine::UPDATER_STATUS_SUCCEEDED || st == UpdaterEngine::UPDATER_STATUS_FAILED; }),
                    h.sim->imageIntact(), h.sim->reportedComplete() };
        return o;
    }
}

TEST (Chaos, EverySeedEndsOnceAndSucceedsOnlyWithTheFirmwareIntact)
{
    if (! DeviceTestbed::available())
        GTEST_SKIP() << "needs umockdev-wrapper";

    // ZQD_CHAOS_SEED=n replays one seed.
    uint64_t first = 1, count = 60;
    if (const char* one = std::getenv ("ZQD_CHAOS_SEED"))
    {
        first = std::strtoull (one, nullptr, 10);
        count = 1;
    }

    DeviceTestbed testbed;
    runSeed (testbed, 0);     // the first run starts what lives as long as the process
    pumpFor (20);

    int succeeded = 0;
    for (uint64_t seed = first; seed < first + count; ++seed)
    {
        SCOPED_TRACE ("chaos seed " + std::to_string (seed) + " (replay with ZQD_CHAOS_SEED=" + std::to_string (seed) + ")");
        const auto fds = descriptors();
        const int threads = countThreads();

        const auto o = runSeed (testbed, seed);
        if (std::getenv ("ZQD_CHAOS_VERBOSE"))
            std::printf ("seed %d: status %d, intact %d, complete %d\n", (int) seed, (int) o.status, o.intact, o.complete);
        EXPECT_EQ (o.finals, 1);
        if (o.status == UpdaterEngine::UPDATER_STATUS_SUCCEEDED)
        {
            EXPECT_TRUE (o.intact);
            EXPECT_TRUE (o.complete);
            ++succeeded;
        }
        else
        {
            EXPECT_EQ (o.status, UpdaterEngine::UPDATER_STATUS_FAILED);
        }

        // Nothing left behind once the run and its controller are gone. A
        // leak stays; what the emulation's own threads close a moment later
        // (slow under sanitizers on a loaded machine) is given that moment.
        pumpUntil ([&] { return descriptors().size() <= fds.size(); }, 1000);
        const auto fdsAfter = descriptors();
        EXPECT_LE (fdsAfter.size(), fds.size()) << "left open: " << added (fds, fdsAfter);
        EXPECT_LE (countThreads(), threads);
    }
    std::printf ("chaos: %d of %d seeds succeeded\n", succeeded, (int) count);
}
