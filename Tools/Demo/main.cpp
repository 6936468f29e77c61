// zqd-demo: the updater against a simulated ZQD-4400, for a machine without one.
// The controller is an emulated hidraw device (umockdev) played by the simulated
// controller; the update file is made on the spot.
#include "Application.h"
#include "DeviceTestbed.h"
#include "ShortTempDir.h"
#include "SimController.h"
#include "UpdateFileMaker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
    const char* statusName (int s)
    {
        static const char* names[] = { "SELECT_LANGUAGE", "DISCONNECTED", "CONNECTED", "UPDATING", "SUCCEEDED", "FAILED" };
        return s >= 0 && s <= 5 ? names[s] : "?";
    }

    // The window's component, telling the terminal where it is.
    class DemoComponent : public MainComponent
    {
    public:
        DemoComponent (const juce::File& dir, bool verboseLog) : MainComponent (UpdaterTimeouts(), dir), verbose (verboseLog)
        {
            if (verbose)
                getEngine().setLogSink ([] (const juce::String& line)
                {
                    std::fprintf (stderr, "log: %s", line.toRawUTF8());
                    std::fflush (stderr);
                });
        }

        void updateCtrl() override
        {
            if (getEngine().getStatus() != lastShown)
            {
                lastShown = getEngine().getStatus();
                std::printf ("status: %s\n", statusName (lastShown));
                std::fflush (stdout);
            }
            MainComponent::updateCtrl();
        }

        // Every key the screen gets, and the quit: the window tests know from
        // these that a key has been handled and what it did not do.
        bool keyPressed (const juce::KeyPress& key) override
        {
            if (verbose)
            {
                std::printf ("key: %s\n", key.getTextDescription().toRawUTF8());
                std::fflush (stdout);
            }
            return MainComponent::keyPressed (key);
        }

        void requestQuit() override
        {
            std::printf ("quit requested\n");
            std::fflush (stdout);
            MainComponent::requestQuit();
        }

    private:
        const bool verbose;
        int lastShown = -1;
    };

    // The emulation works only with umockdev's preload in place from the start.
    void ensurePreload (char* argv[])
    {
        if (DeviceTestbed::available())
            return;

        std::string preload = "libumockdev-preload.so.0";
        if (const char* old = std::getenv ("LD_PRELOAD"); old != nullptr && *old != 0)
            preload += std::string (":") + old;
        setenv ("LD_PRELOAD", preload.c_str(), 1);
        execv ("/proc/self/exe", argv);
        std::perror ("zqd-demo: cannot restart with the device emulation");
        std::exit (1);
    }

    void usage (FILE* to)
    {
        std::fprintf (to,
            "usage: zqd-demo [--fast] [--answer-delay MS] [--unplug-at PACKET] [--verbose]\n"
            "  Runs the updater against a simulated ZQD-4400 (no hardware needed).\n"
            "  --fast             the controller answers at once (for tests)\n"
            "  --answer-delay MS  the controller waits this long before every answer\n"
            "  --unplug-at N      the controller is unplugged at data packet N\n"
            "  --verbose          the protocol's log lines on standard error, and each key\n"
            "                     the window gets on standard output\n");
    }
}

int main (int argc, char* argv[])
{
    bool fast = false, verbose = false;
    int unplugAt = -1, answerDelayMs = -1;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--fast") == 0)
            fast = true;
        else if (std::strcmp (argv[i], "--verbose") == 0)
            verbose = true;
        else if (std::strcmp (argv[i], "--answer-delay") == 0 && i + 1 < argc)
            answerDelayMs = std::max (0, std::atoi (argv[++i]));
        else if (std::strcmp (argv[i], "--unplug-at") == 0 && i + 1 < argc)
            unplugAt = std::atoi (argv[++i]);
        else if (std::strcmp (argv[i], "--help") == 0 || std::strcmp (argv[i], "-h") == 0)
        {
            usage (stdout);
            return 0;
        }
        else
        {
            usage (stderr);
            return 2;
        }
    }

    ensurePreload (argv);
    const ShortTempDir shortTemp;

    char folderTemplate[] = "/tmp/zqd-demo-XXXXXX";
    const char* folder = mkdtemp (folderTemplate);
    if (folder == nullptr)
    {
        std::perror ("zqd-demo");
        return 1;
    }
    const juce::File dir (folder);

    // Firmware 1.05 in three sections, one of them not for transfer.
    std::vector<updmaker::Section> sections (12);
    sections[0] = { updmaker::patternBytes (fast ? 2000 : 9000, 1), true };
    sections[1] = { updmaker::patternBytes (fast ? 500 : 4000, 2), false };
    sections[2] = { updmaker::patternBytes (fast ? 1500 : 7000, 3), true };
    updmaker::Options options;
    options.version = "105";
    updmaker::writeFile (dir.getChildFile ("ZQD-4400_UP.upd").getFullPathName().toStdString(),
                         updmaker::makeUpdateFile (sections, options));

    DeviceTestbed testbed;
    SimController::Behaviour behaviour;
    behaviour.device.bcdDevice = 0x0102;
    behaviour.answerDelayMs = answerDelayMs >= 0 ? answerDelayMs : fast ? 0 : 70;
    behaviour.progressAnswersPerPacket = 0;
    behaviour.flashChecks = fast ? 2 : 25;
    behaviour.flashCheckDelayMs = fast ? 0 : 200;
    if (unplugAt >= 0)
        behaviour.faults = { { SimController::Step::dataSend, unplugAt, SimController::Fault::Kind::unplug } };
    const int device = testbed.attach (behaviour.device);
    SimController controller (testbed, device, behaviour);

    std::printf ("Demo: the ZQD-4400 is simulated (an emulated USB HID device at %s, firmware Ver. 1.02).\n"
                 "Demo: update file with firmware Ver. 1.05 in %s\n",
                 testbed.devnode (device).c_str(), folder);
    std::fflush (stdout);

    const int result = Application::run (argc, argv, [dir, verbose] { return new DemoComponent (dir, verbose); });

    controller.stop();
    const auto commands = controller.commands();
    std::printf ("Demo: the controller received %d commands", (int) commands.size());
    if (! commands.empty())
        std::printf (", the last 0x%02X", commands.back()[0]);
    std::printf (".\nDemo: the controller %s the complete firmware.\n", controller.imageIntact() ? "holds" : "does not hold");
    std::fflush (stdout);
    dir.deleteRecursively();
    // Ended by a signal, the demo ends by it too, as the program does.
    Application::endBySignal();
    return result;
}
