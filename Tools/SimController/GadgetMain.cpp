// zqd-gadget-sim: the simulated ZQD-4400 as a USB HID gadget, for tests on a
// real kernel (a virtual machine with dummy_hcd). Plugs itself in, prints
// "ready /dev/hidrawN", plays the controller until SIGTERM or SIGINT, then
// prints what it received.
#include "SimController.h"
#include "UsbGadget.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace
{
    std::atomic<bool> stopRequested { false };

    const char* const usage =
        "usage: zqd-gadget-sim [options]\n"
        "  --bcd 0xNNNN           release number (default 0x0102)\n"
        "  --keyboard-first       a boot keyboard interface ahead of the update interface\n"
        "  --report-ids           the update interface declares report ID 1\n"
        "  --update-mode          starts in update mode (no signs of life)\n"
        "  --refusals N           refuses the mode change N times first\n"
        "  --mode-result N        then answers the mode change with N\n"
        "  --last-code 0xNN       answer to a section's last packet (0xFE)\n"
        "  --flash-checks N       progress answers before completion (3)\n"
        "  --flash-delay MS       extra time per progress check while writing flash\n"
        "  --fault STEP:N:KIND[:ARG]\n"
        "                         STEP mode|start|block|data|progress, N the n-th command of\n"
        "                         that step from 0, KIND code (ARG the code), silent,\n"
        "                         unplug (ARG: plug in again after so many ms), twice, corrupt,\n"
        "                         report (an ordinary report just before the answer)\n"
        "  --echo                 answers every report with itself (no protocol)\n";

    bool parseFault (const char* text, SimController::Fault& f)
    {
        char step[16] {}, kind[16] {};
        int n = 0;
        long arg = -1;
        char argText[16] {};
        const int got = std::sscanf (text, "%15[a-z]:%d:%15[a-z]:%15s", step, &n, kind, argText);
        if (got < 3)
            return false;
        if (got == 4)
            arg = std::strtol (argText, nullptr, 0);

        using S = SimController::Step;
        using K = SimController::Fault::Kind;
        const std::string s = step, k = kind;
        f.occurrence = n;
        if (s == "mode") f.step = S::modeChange;
        else if (s == "start") f.step = S::start;
        else if (s == "block") f.step = S::blockSend;
        else if (s == "data") f.step = S::dataSend;
        else if (s == "progress") f.step = S::progressCheck;
        else return false;

        if (k == "code") { f.kind = K::wrongCode; f.code = (unsigned char) arg; }
        else if (k == "silent") f.kind = K::silent;
        else if (k == "unplug") { f.kind = K::unplug; f.replugAfterMs = (int) arg; }
        else if (k == "twice") f.kind = K::twice;
        else if (k == "corrupt") f.kind = K::corrupt;
        else if (k == "report") f.kind = K::reportFirst;
        else return false;
        return true;
    }

    void echo (UsbGadget& gadget, int id)
    {
        hidproto::Report report;
        while (! stopRequested)
        {
            const int fd = gadget.fd (id);
            pollfd p { fd, POLLIN, 0 };
            if (::poll (&p, 1, 50) <= 0)
                continue;
            if (::read (fd, report.data(), report.size()) == hidproto::reportSize)
                gadget.sendReport (id, report.data(), true);
        }
    }
}

int main (int argc, char** argv)
{
    UsbGadget::Options options;
    SimController::Behaviour behaviour;
    behaviour.device.bcdDevice = 0x0102;
    bool echoOnly = false;

    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        auto value = [&] { return std::strtol (argv[++i], nullptr, 0); };

        if (a == "--bcd" && hasValue)                  behaviour.device.bcdDevice = (int) value();
        else if (a == "--keyboard-first")              options.keyboardFirst = true;
        else if (a == "--report-ids")                  behaviour.device.reportDescriptor = SimTransport::numberedReportDescriptor();
        else if (a == "--update-mode")                 behaviour.normalFirmware = false;
        else if (a == "--refusals" && hasValue)        behaviour.modeChangeRefusals = (int) value();
        else if (a == "--mode-result" && hasValue)     behaviour.modeChangeResult = (unsigned char) value();
        else if (a == "--last-code" && hasValue)       behaviour.lastPacketCode = (unsigned char) value();
        else if (a == "--flash-checks" && hasValue)    behaviour.flashChecks = (int) value();
        else if (a == "--flash-delay" && hasValue)     behaviour.flashCheckDelayMs = (int) value();
        else if (a == "--echo")                        echoOnly = true;
        else if (a == "--help")                        { std::printf ("%s", usage); return 0; }
        else if (a == "--fault" && hasValue)
        {
            SimController::Fault f { SimController::Step::modeChange, 0, SimController::Fault::Kind::silent };
            if (! parseFault (argv[++i], f))
            {
                std::fprintf (stderr, "zqd-gadget-sim: bad fault %s\n%s", argv[i], usage);
                return 2;
            }
            behaviour.faults.push_back (f);
        }
        else
        {
            std::fprintf (stderr, "%s", usage);
            return 2;
        }
    }

    std::signal (SIGTERM, [] (int) { stopRequested = true; });
    std::signal (SIGINT, [] (int) { stopRequested = true; });

    UsbGadget gadget (options);
    const int id = gadget.ready() ? gadget.attach (behaviour.device) : -1;
    if (id < 0)
    {
        std::fprintf (stderr, "zqd-gadget-sim: %s\n", gadget.lastError().c_str());
        return 1;
    }
    std::printf ("ready %s\n", gadget.devnode (id).c_str());
    std::fflush (stdout);

    if (echoOnly)
    {
        echo (gadget, id);
        return 0;
    }

    SimController sim (gadget, id, behaviour);
    while (! stopRequested)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    sim.stop();

    // The time between consecutive data packets, as the controller saw them.
    const auto commands = sim.commands();
    const auto times = sim.arrivalTimes();
    std::vector<double> gaps;
    for (size_t i = 1; i < commands.size() && i < times.size(); ++i)
        if (hidproto::codeOf (commands[i].data()) == hidproto::HID_UPDATE_COM_DATA_SEND
             && hidproto::codeOf (commands[i - 1].data()) == hidproto::HID_UPDATE_COM_DATA_SEND)
            gaps.push_back ((double) (times[i] - times[i - 1]) / 1000.0);
    std::sort (gaps.begin(), gaps.end());
    const double median = gaps.empty() ? 0.0 : gaps[gaps.size() / 2];

    // The longest the host went without sending, and when its last command
    // arrived, on the wall clock a script can compare with the moment the
    // updater ended.
    int64_t longestGap = 0;
    for (size_t i = 1; i < times.size(); ++i)
        longestGap = std::max (longestGap, times[i] - times[i - 1]);
    char lastCommandAt[32] = "-";
    if (! times.empty())
    {
        const auto age = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds (times.back());
        const auto at = std::chrono::system_clock::now().time_since_epoch() - age;
        std::snprintf (lastCommandAt, sizeof (lastCommandAt), "%.3f",
                       (double) std::chrono::duration_cast<std::chrono::milliseconds> (at).count() / 1000.0);
    }

    std::printf ("intact=%d complete=%d modechange=%d start=%d data=%d progress=%d data_gap_median_us=%.0f "
                 "longest_gap_ms=%lld last_command_at=%s node=%s\n",
                 sim.imageIntact() ? 1 : 0, sim.reportedComplete() ? 1 : 0, sim.count (hidproto::HID_UPDATE_COM_MODE_CHANGE),
                 sim.count (hidproto::HID_UPDATE_COM_START), sim.count (hidproto::HID_UPDATE_COM_DATA_SEND),
                 sim.count (hidproto::HID_UPDATE_COM_PROGRESS_CHK), median, (long long) (longestGap / 1000000), lastCommandAt,
                 gadget.devnode (sim.currentDeviceId()).c_str());
    return 0;
}
