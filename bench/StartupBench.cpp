// Start-up: from launch to the first painted frame of the first screen, and the
// peak memory, for the program beside a minimal JUCE window program built the
// same way, launched alternately in the same run. Needs an X display (Xvfb).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "ProcessCpu.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;

    struct Launch { double msToPaint; long maxRssKb; double idleCpuSeconds; };


    bool painted (Display* d, Window w)
    {
        XWindowAttributes a;
        if (! XGetWindowAttributes (d, w, &a) || a.map_state != IsViewable || a.width < 60 || a.height < 40)
            return false;
        // The screens' background is (234, 234, 234); it is there once the first frame is.
        XImage* image = XGetImage (d, w, a.width / 2, a.height - 8, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr)
            return false;
        const unsigned long p = XGetPixel (image, 0, 0);
        XDestroyImage (image);
        return ((p >> 16) & 0xFF) == 234 && ((p >> 8) & 0xFF) == 234 && (p & 0xFF) == 234;
    }

    Window findViewable (Display* d, Window root)
    {
        Window r, parent, *children = nullptr;
        unsigned int n = 0;
        Window found = 0;
        if (XQueryTree (d, root, &r, &parent, &children, &n))
        {
            for (unsigned int i = 0; i < n && found == 0; ++i)
            {
                XWindowAttributes a;
                if (XGetWindowAttributes (d, children[i], &a) && a.map_state == IsViewable && a.width >= 400)
                    found = children[i];
            }
            XFree (children);
        }
        return found;
    }

    Launch launch (Display* d, const std::string& program, int idleSeconds = 0)
    {
        const auto t0 = Clock::now();
        const pid_t pid = fork();
        if (pid == 0)
        {
            execl (program.c_str(), program.c_str(), (char*) nullptr);
            _exit (127);
        }

        double ms = -1;
        while (std::chrono::duration<double> (Clock::now() - t0).count() < 20)
        {
            if (const Window w = findViewable (d, DefaultRootWindow (d)); w != 0 && painted (d, w))
            {
                ms = std::chrono::duration<double, std::milli> (Clock::now() - t0).count();
                break;
            }
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }

        // Let it settle, then end it and read its peak memory.
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        double idle = 0;
        if (idleSeconds > 0)
        {
            const double before = cpuSecondsOf (pid);
            std::this_thread::sleep_for (std::chrono::seconds (idleSeconds));
            idle = cpuSecondsOf (pid) - before;
        }
        kill (pid, SIGKILL);
        int status = 0;
        rusage usage {};
        wait4 (pid, &status, 0, &usage);
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        return { ms, usage.ru_maxrss, idle };
    }

    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
}

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: startup_bench PROGRAM MINIMAL-PROGRAM (with DISPLAY set)\n");
        return 2;
    }
    // Windows come and go while they are looked at: errors about them are expected.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    Display* d = XOpenDisplay (nullptr);
    if (d == nullptr)
    {
        std::fprintf (stderr, "startup_bench: no display\n");
        return 2;
    }

    // More rounds steady the medians on a machine shared with other work.
    const char* roundsSetting = std::getenv ("ZQD_BENCH_ROUNDS");
    const int rounds = 1 + std::max (1, roundsSetting != nullptr ? std::atoi (roundsSetting) : 6);

    std::vector<double> programMs, minimalMs, programRss, minimalRss;
    for (int round = 0; round < rounds; ++round)
    {
        const auto p = launch (d, argv[1]);
        const auto m = launch (d, argv[2]);
        if (round == 0)
            continue;   // the first launches warm the page cache
        programMs.push_back (p.msToPaint);
        minimalMs.push_back (m.msToPaint);
        programRss.push_back ((double) p.maxRssKb);
        minimalRss.push_back ((double) m.maxRssKb);
    }

    const double pm = median (programMs), mm = median (minimalMs);
    const double pr = median (programRss), mr = median (minimalRss);
    std::printf ("first painted frame: program %.1f ms, minimal JUCE window %.1f ms, ratio %.2f\n", pm, mm, pm / mm);
    std::printf ("peak memory: program %.1f MiB, minimal JUCE window %.1f MiB, ratio %.2f\n", pr / 1024, mr / 1024, pr / mr);

    // Waiting on its first screen, the program should only sleep in its event loop.
    const auto idleProgram = launch (d, argv[1], 10);
    const auto idleMinimal = launch (d, argv[2], 10);
    std::printf ("idle on the first screen: program %.3f s CPU in 10 s, minimal JUCE window %.3f s\n",
                 idleProgram.idleCpuSeconds, idleMinimal.idleCpuSeconds);
    XCloseDisplay (d);
    return 0;
}
