// The updater's own cost, each figure beside a baseline measured in the same run:
//  - per packet: a full transfer of a 1 MiB update file by zqd-update (a process
//    of its own, as users run it) to the simulated controller answering at once,
//    against a raw ping-pong of 65-byte writes and 64-byte reads through the
//    same emulated device and the same controller;
//  - idle: CPU time of zqd-update over 10 s while the controller "writes flash".
// With a second zqd-update given (updater_bench OLD NEW), the two are compared
// instead: rounds of OLD, raw, raw with a time-out, NEW (then the other way
// round), each figure beside the raw ping-pongs of its own round, and NEW
// beside OLD. The raw ping-pong with a time-out waits in poll() before each
// read, as a one-thread program that must notice a silent device does.
// Runs under umockdev's preload (bench/run.sh starts it so).
#include "DeviceTestbed.h"
#include "SimController.h"
#include "UpdateFileMaker.h"

#include "ProcessCpu.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;

    struct Stats { double median, p99, mean; size_t n; };

    Stats stats (std::vector<double> v)
    {
        if (v.empty())
            return { 0, 0, 0, 0 };
        std::sort (v.begin(), v.end());
        const double mean = std::accumulate (v.begin(), v.end(), 0.0) / (double) v.size();
        return { v[v.size() / 2], v[std::min (v.size() - 1, v.size() * 99 / 100)], mean, v.size() };
    }

    // Intervals between consecutive commands of one code, in microseconds.
    std::vector<double> intervals (const SimController& sim, unsigned char code)
    {
        const auto commands = sim.commands();
        const auto times = sim.arrivalTimes();
        std::vector<double> out;
        int64_t previous = -1;
        for (size_t i = 0; i < commands.size() && i < times.size(); ++i)
        {
            if (commands[i][0] != code)
            {
                previous = -1;
                continue;
            }
            if (previous >= 0)
                out.push_back ((double) (times[i] - previous) / 1000.0);
            previous = times[i];
        }
        return out;
    }

    pid_t spawn (const std::vector<std::string>& args)
    {
        const pid_t pid = fork();
        if (pid == 0)
        {
            const int null = open ("/dev/null", O_WRONLY);
            dup2 (null, 1);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back (const_cast<char*> (a.c_str()));
            argv.push_back (nullptr);
            execv (argv[0], argv.data());
            _exit (127);
        }
        return pid;
    }


    // A raw ping-pong through the emulated node: one 65-byte write, one 64-byte read.
    // With a time-out, each read waits in poll() first, on the node and on a
    // descriptor that could wake it, as a program that must give up on a
    // silent device or be stopped waits.
    std::vector<double> rawPingPong (const std::string& node, int count, bool withTimeout)
    {
        const int fd = open (node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
        {
            std::perror (node.c_str());
            return {};
        }
        unsigned char frame[65] {};
        frame[1] = 0xF2;      // a progress check: the controller answers each one
        unsigned char answer[64];
        const int wakeUp = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::vector<double> rtt;
        rtt.reserve ((size_t) count);
        for (int i = 0; i < count; ++i)
        {
            const auto t0 = Clock::now();
            if (write (fd, frame, sizeof (frame)) != (ssize_t) sizeof (frame))
                break;
            pollfd waitFor[2] = { { wakeUp, POLLIN, 0 }, { fd, POLLIN, 0 } };
            if (withTimeout && ::poll (waitFor, 2, 10000) <= 0)
                break;
            size_t got = 0;
            while (got < sizeof (answer))
            {
                const auto n = read (fd, answer + got, sizeof (answer) - got);
                if (n <= 0)
                    break;
                got += (size_t) n;
            }
            rtt.push_back (std::chrono::duration<double, std::micro> (Clock::now() - t0).count());
        }
        close (fd);
        close (wakeUp);
        return rtt;
    }

    double cpuSeconds (const rusage& usage)
    {
        return (double) usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6
             + (double) usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    }

    struct Transfer { std::vector<double> intervals; double cpu = 0, wall = 0; bool ok = false; };

    // zqd-update sends the file to a controller that answers at once. The
    // controller is unplugged afterwards, so that the next tool started
    // adopts its own controller and not this one.
    Transfer updaterTransfer (DeviceTestbed& testbed, const std::string& tool, const std::string& file)
    {
        Transfer t;
        SimController::Behaviour b;
        b.flashChecks = 0;
        const int id = testbed.attach ({});
        {
            SimController sim (testbed, id, b);
            const auto t0 = Clock::now();
            const pid_t pid = spawn ({ tool, "update", file });
            int status = 0;
            rusage usage {};
            wait4 (pid, &status, 0, &usage);
            t.wall = std::chrono::duration<double> (Clock::now() - t0).count();
            t.cpu = cpuSeconds (usage);
            t.ok = WIFEXITED (status) && WEXITSTATUS (status) == 0 && sim.imageIntact();
            if (! t.ok)
                std::fprintf (stderr, "the transfer did not succeed (status %d)\n", status);
            t.intervals = intervals (sim, 0xF3);
        }
        testbed.detach (id);
        return t;
    }

    // The baseline: the same number of round trips straight through the node,
    // from a process of its own, with the same controller answering.
    Transfer rawTransfer (DeviceTestbed& testbed, int packets, bool withTimeout = false)
    {
        Transfer t;
        SimController::Behaviour b;
        b.normalFirmware = false;
        b.endlessProgress = true;
        const int id = testbed.attach ({});
        {
            SimController sim (testbed, id, b);
            const pid_t pid = spawn ({ "/proc/self/exe", withTimeout ? "--raw-timeout" : "--raw", testbed.devnode (id),
                                 std::to_string (packets) });
            int status = 0;
            rusage usage {};
            wait4 (pid, &status, 0, &usage);
            t.cpu = cpuSeconds (usage);
            t.ok = WIFEXITED (status) && WEXITSTATUS (status) == 0;
            t.intervals = intervals (sim, 0xF2);
        }
        testbed.detach (id);
        return t;
    }

    double median (std::vector<double> v)
    {
        return stats (std::move (v)).median;
    }

    // Rounds of OLD, raw, raw with a time-out, NEW, and the other way round, alternately.
    int compare (DeviceTestbed& testbed, const std::string& oldTool, const std::string& newTool,
                 const std::string& file, int packets)
    {
        const char* roundsSetting = std::getenv ("ZQD_BENCH_ROUNDS");
        const int rounds = std::max (1, roundsSetting != nullptr ? std::atoi (roundsSetting) : 5);
        std::vector<double> oldRatios, newRatios, newTimedRatios, newOld, oldCpu, newCpu, rawCpu;

        std::printf ("packets: %d (1 MiB) per transfer, %d rounds\n", packets, rounds);
        std::printf ("round | per packet, median (us): old, raw, raw with time-out, new | ratio: old/raw, new/raw, new/raw with time-out, new/old"
                     " | CPU per packet (us): old, raw, new\n");
        for (int round = 0; round < rounds; ++round)
        {
            const bool oldFirst = round % 2 == 0;
            const auto first = updaterTransfer (testbed, oldFirst ? oldTool : newTool, file);
            const auto raw = rawTransfer (testbed, packets, ! oldFirst);
            const auto rawOther = rawTransfer (testbed, packets, oldFirst);
            const auto second = updaterTransfer (testbed, oldFirst ? newTool : oldTool, file);
            if (! first.ok || ! second.ok || ! raw.ok || ! rawOther.ok)
                return 1;
            const auto& o = oldFirst ? first : second;
            const auto& n = oldFirst ? second : first;
            const auto& r = oldFirst ? raw : rawOther;
            const auto& rt = oldFirst ? rawOther : raw;
            const double om = median (o.intervals), nm = median (n.intervals);
            const double rm = median (r.intervals), rtm = median (rt.intervals);
            oldRatios.push_back (om / rm);
            newRatios.push_back (nm / rm);
            newTimedRatios.push_back (nm / rtm);
            newOld.push_back (nm / om);
            oldCpu.push_back (o.cpu * 1e6 / packets);
            newCpu.push_back (n.cpu * 1e6 / packets);
            rawCpu.push_back (r.cpu * 1e6 / packets);
            std::printf ("%5d | %6.1f %6.1f %6.1f %6.1f | %5.2f %5.2f %5.2f %5.2f | %5.1f %5.1f %5.1f\n", round + 1, om, rm, rtm, nm,
                         oldRatios.back(), newRatios.back(), newTimedRatios.back(), newOld.back(),
                         oldCpu.back(), rawCpu.back(), newCpu.back());
            std::fflush (stdout);
        }
        std::printf ("median of rounds: ratio old/raw %.2f, new/raw %.2f, new/raw with time-out %.2f, new/old %.2f;"
                     " CPU per packet old %.1f us, raw %.1f us, new %.1f us\n",
                     median (oldRatios), median (newRatios), median (newTimedRatios), median (newOld),
                     median (oldCpu), median (rawCpu), median (newCpu));
        return 0;
    }
}

int main (int argc, char** argv)
{
    // The baseline's own process, like the updater's: updater_bench --raw NODE COUNT.
    if (argc == 4 && (std::strcmp (argv[1], "--raw") == 0 || std::strcmp (argv[1], "--raw-timeout") == 0))
        return rawPingPong (argv[2], std::atoi (argv[3]), argv[1][5] == '-').empty() ? 1 : 0;

    if (argc < 2 || argc > 3 || ! DeviceTestbed::available())
    {
        std::fprintf (stderr, "usage: umockdev-wrapper updater_bench PATH-TO-zqd-update [PATH-TO-ANOTHER-zqd-update]\n");
        return 2;
    }
    signal (SIGHUP, SIG_IGN);
    const std::string tool = argv[1];
    char dirTemplate[] = "/tmp/zqd-bench-XXXXXX";
    const std::string dir = mkdtemp (dirTemplate);
    const std::string file = dir + "/ZQD-4400_UP.upd";
    const std::string cleanup = "rm -rf " + dir;

    // 1 MiB in four flagged sections.
    std::vector<updmaker::Section> sections (12);
    for (int i = 0; i < 4; ++i)
        sections[(size_t) i] = { updmaker::patternBytes (256 * 1024, (uint32_t) i), true };
    updmaker::writeFile (file, updmaker::makeUpdateFile (sections));
    const int packets = 4 * ((256 * 1024 + 61) / 62);

    DeviceTestbed testbed;

    if (argc == 3)
    {
        const int result = compare (testbed, tool, argv[2], file, packets);
        return std::system (cleanup.c_str()) == 0 ? result : result;
    }

    // The updater: zqd-update against a controller that answers at once.
    const auto updater = updaterTransfer (testbed, tool, file);
    if (! updater.ok)
        return 1;
    const auto raw = rawTransfer (testbed, packets);

    // Idle: the controller takes its time writing flash; zqd-update only waits.
    double idleCpu = 0;
    {
        SimController::Behaviour b;
        b.flashChecks = 1000;
        b.flashCheckDelayMs = 3000;
        const int id = testbed.attach ({});
        SimController sim (testbed, id, b);
        std::vector<updmaker::Section> small (12);
        small[0] = { updmaker::patternBytes (620, 5), true };
        const std::string smallFile = dir + "/small.upd";
        updmaker::writeFile (smallFile, updmaker::makeUpdateFile (small));
        const pid_t pid = spawn ({ tool, "update", smallFile });
        for (int i = 0; i < 500 && sim.count (0xF2) == 0; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        const double before = cpuSecondsOf (pid);
        std::this_thread::sleep_for (std::chrono::seconds (10));
        idleCpu = cpuSecondsOf (pid) - before;
        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
    }

    const auto u = stats (updater.intervals);
    const auto r = stats (raw.intervals);
    std::printf ("packets: %d (1 MiB)\n", packets);
    std::printf ("updater, per packet at the controller: median %.1f us, p99 %.1f us, mean %.1f us (n=%zu)\n", u.median, u.p99, u.mean, u.n);
    std::printf ("raw ping-pong, per packet at the controller: median %.1f us, p99 %.1f us, mean %.1f us (n=%zu)\n", r.median, r.p99, r.mean, r.n);
    std::printf ("raw ping-pong process: %.3f s CPU, %.1f us CPU per packet\n", raw.cpu, raw.cpu * 1e6 / packets);
    std::printf ("ratio updater / raw: median %.2f, p99 %.2f, mean %.2f\n", u.median / r.median, u.p99 / r.p99, u.mean / r.mean);
    std::printf ("updater process: %.2f s wall, %.3f s CPU, %.1f us CPU per packet\n", updater.wall, updater.cpu, updater.cpu * 1e6 / packets);
    std::printf ("idle while the controller writes flash: %.3f s CPU in 10 s\n", idleCpu);

    return std::system (cleanup.c_str()) == 0 ? 0 : 0;
}
