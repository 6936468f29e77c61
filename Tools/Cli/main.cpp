// zqd-update: the updater from the command line, on the same engine as the window.
#include "FirmwareVersion.h"
#include "HidCtrl.h"
#include "HidDeviceList.h"
#include "HidUtil.h"
#include "UdevReadiness.h"
#include "ProgramLocation.h"
#include "SignalWatch.h"
#include "UpdaterEngine.h"
#include "ZqdVersion.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace
{
    enum ExitCode
    {
        exitOk = 0,
        exitUpdateFailed = 1,
        exitUsage = 2,
        exitBadFile = 3,
        exitNoController = 4
    };

    // Starts with "Usage:" and lists every option, so that help2man makes the
    // manual page's SYNOPSIS and OPTIONS from it.
    const char* const helpText =
        "Usage: zqd-update [--verbose] [--json] COMMAND [FILE]\n"
        "Update the firmware of a ZQD-4400 DJ controller.\n"
        "\n"
        "Commands:\n"
        "  check [FILE]    check an update file and show what it holds\n"
        "  list            show the attached controllers\n"
        "  update [FILE]   update the attached controller\n"
        "\n"
        "FILE defaults to ZQD-4400_UP.upd in the folder of this program's real file\n"
        "(symlinks resolved): /usr/lib/zqd-updater/ when installed from the package.\n"
        "\n"
        "Options:\n"
        "  --json          machine-readable output (check, list)\n"
        "  -v, --verbose   show the protocol's log lines (update), the interfaces\n"
        "                  passed over (list)\n"
        "  -h, --help      show this help and exit\n"
        "  --version       show the version and exit\n"
        "\n"
        "Exit status:\n"
        "  0  success\n"
        "  1  the update failed\n"
        "  2  wrong usage\n"
        "  3  the update file is missing or invalid\n"
        "  4  no usable controller\n"
        "An update interrupted by SIGINT (Ctrl-C) or SIGTERM is wound down, and the\n"
        "program then ends by that signal. After SIGHUP (its terminal closed) the\n"
        "update goes on to its end.\n";

    juce::String versionText (int v)
    {
        return v < 0 ? juce::String ("none") : firmwareVersionText (v);
    }

    juce::File resolveFile (const juce::String& argument)
    {
        if (argument.isNotEmpty())
            return juce::File::getCurrentWorkingDirectory().getChildFile (argument);
        return getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory()
                   .getChildFile (UpdaterEngine::updateFileName);
    }

    // The engine's screen replaced by the terminal. It works only on events:
    // the controller's percentage moving redraws the progress, the final
    // status ends the message loop.
    struct Terminal : UpdaterEngine::Listener
    {
        std::function<void()> onProgress, onStatus;

        void updateCtrl() override    { if (onStatus) onStatus(); }
        void progressMoved() override { if (onProgress) onProgress(); }
    };

    int check (const juce::File& file, bool json)
    {
        const auto c = UpdateFile::read (file, UpdaterEngine::modelTag);
        const juce::String problem = c.problemText();

        if (json)
        {
            auto* root = new juce::DynamicObject();
            root->setProperty ("file", file.getFullPathName());
            root->setProperty ("valid", problem.isEmpty());
            if (problem.isNotEmpty())
                root->setProperty ("error", problem);
            root->setProperty ("version", c.version);
            root->setProperty ("payloadSize", c.payloadSize);
            juce::Array<juce::var> sections;
            for (int i = 0; i < UpdateFile::numSections && c.reason == UpdateFile::ok; ++i)
            {
                auto* s = new juce::DynamicObject();
                s->setProperty ("index", i);
                s->setProperty ("size", (juce::int64) c.sectionSize[i]);
                s->setProperty ("crc", (int) c.sectionCrc[i]);
                s->setProperty ("transfer", c.sectionUpdate[i]);
                sections.add (juce::var (s));
            }
            root->setProperty ("sections", sections);
            std::printf ("%s\n", juce::JSON::toString (juce::var (root), true).toRawUTF8());
        }
        else if (problem.isEmpty())
        {
            std::printf ("%s\nversion: %s\npayload: %d bytes\n\nsection      size     crc  transfer\n",
                         file.getFullPathName().toRawUTF8(), versionText (c.version).toRawUTF8(), c.payloadSize);
            for (int i = 0; i < UpdateFile::numSections; ++i)
                std::printf ("%7d %9lld  0x%04x  %s\n", i, (long long) c.sectionSize[i],
                             c.sectionCrc[i], c.sectionUpdate[i] ? "yes" : "no");
        }

        if (problem.isNotEmpty())
        {
            std::fprintf (stderr, "zqd-update: %s: %s\n", file.getFullPathName().toRawUTF8(), problem.toRawUTF8());
            return exitBadFile;
        }
        return exitOk;
    }

    // A controller plugged in a moment ago may still be in udev's hands; the
    // commands decide at once, so they give udev this long to finish with it.
    constexpr int udevWaitMs = 2000;

    int list (bool json, bool verbose)
    {
        juce::Array<juce::var> found;
        int usable = 0;

        UdevReadiness udev;
        udev.await (1, udevWaitMs);

        for (const auto& c : listControllers (1, udev))
        {
            const auto& d = c.device;
            const juce::String problem (c.problem);
            const int version = HidUtil::decimalVersion (d.versionNumber);
            usable += problem.isEmpty() ? 1 : 0;

            auto* o = new juce::DynamicObject();
            o->setProperty ("node", juce::String (d.devnode));
            o->setProperty ("location", juce::String (d.location()));
            o->setProperty ("version", version);
            o->setProperty ("usable", problem.isEmpty());
            if (problem.isNotEmpty())
                o->setProperty ("problem", problem);
            juce::Array<juce::var> passedOver;
            for (const auto& [other, why] : c.passedOver)
            {
                auto* p = new juce::DynamicObject();
                p->setProperty ("node", juce::String (other.devnode));
                p->setProperty ("interface", other.interfaceNumber);
                p->setProperty ("reason", juce::String (why));
                passedOver.add (juce::var (p));
            }
            o->setProperty ("passedOver", passedOver);
            found.add (juce::var (o));

            if (! json)
            {
                std::printf ("%s  ZQD-4400  firmware Ver. %s  USB %s%s%s\n", d.devnode.c_str(),
                             versionText (version).toRawUTF8(), d.location().c_str(),
                             problem.isEmpty() ? "" : "  cannot be used: ", problem.toRawUTF8());
                if (verbose)
                    for (const auto& [other, why] : c.passedOver)
                        std::printf ("  %s passed over: %s\n", other.devnode.c_str(), why.c_str());
            }
        }

        if (json)
            std::printf ("%s\n", juce::JSON::toString (juce::var (found), true).toRawUTF8());
        else if (found.isEmpty())
            std::printf ("no ZQD-4400 attached\n");

        return usable > 0 ? exitOk : exitNoController;
    }

    // Whether the terminal's cursor stands behind the progress bar, where a
    // line on standard error would continue it.
    std::atomic<bool> barOnLine { false };

    void drawProgress (double progress, bool terminal, int& lastPercent)
    {
        const int percent = juce::jlimit (0, 100, (int) (progress * 100.0 + 0.5));
        if (percent == lastPercent)
            return;
        lastPercent = percent;

        if (terminal)
        {
            const int filled = percent * 40 / 100;
            std::printf ("\r[%s%s] %3d%%", std::string ((size_t) filled, '#').c_str(),
                         std::string ((size_t) (40 - filled), '.').c_str(), percent);
            barOnLine = true;
        }
        else
        {
            std::printf ("progress %d%%\n", percent);
        }
        std::fflush (stdout);
    }

    int update (const juce::File& file, bool verbose, int& endingSignal)
    {
        Terminal screen;
        UpdaterEngine engine (&screen);
        engine.setUpdateFileDirectory (file.getParentDirectory());
        engine.setUpdateFileName (file.getFileName());
        // With --verbose the whole log, warnings and errors among it;
        // otherwise those alone, as the window gives them.
        if (verbose)
            engine.setLogSink ([] (const juce::String& line) { std::fprintf (stderr, "%s", line.toRawUTF8()); });
        else
            engine.setProblemSink ([] (const juce::String& line)
            {
                std::fprintf (stderr, "%szqd-update: %s\n", barOnLine.exchange (false) ? "\n" : "", line.toRawUTF8());
            });
        UdevReadiness udev;
        udev.await (1, udevWaitMs);
        engine.prepare();

        if (engine.getDeviceType() == 0)
        {
            // prepare() checked the file; what it found says why.
            std::fprintf (stderr, "zqd-update: %s: %s\n", file.getFullPathName().toRawUTF8(),
                          engine.getCheckedFile().problemText().toRawUTF8());
            return exitBadFile;
        }

        auto* ctrl = engine.getHidCtrl();
        if (ctrl == nullptr || ctrl->getState() == 0)
        {
            // A controller that is there but cannot be opened is not "missing".
            // Whether udev gave up on a node only this wait heard: the
            // engine's backend started listening after it.
            auto* backend = ctrl != nullptr ? static_cast<HidUtil*> (ctrl->getBackend()) : nullptr;
            const auto reason = backend != nullptr ? backend->getLastError (udev) : std::string();
            if (reason.empty())
                std::fprintf (stderr, "zqd-update: no ZQD-4400 attached\n");
            else
                std::fprintf (stderr, "zqd-update: the ZQD-4400 cannot be used: %s\n", reason.c_str());
            return exitNoController;
        }

        engine.confirmLanguage();
        std::printf ("updating the ZQD-4400 from Ver. %s to Ver. %s\n",
                     versionText (engine.getControllerVersion()).toRawUTF8(), versionText (engine.getUpdateFileVersion()).toRawUTF8());
        std::fflush (stdout);

        const bool terminal = isatty (STDOUT_FILENO) != 0;
        int lastPercent = -1;
        int interruptedBy = 0;

        // The message loop sleeps until the device, the worker or a signal has
        // something for it.
        screen.onProgress = [&] { drawProgress (engine.getProgress(), terminal, lastPercent); };
        screen.onStatus = [&]
        {
            if (engine.isFinal())
                juce::MessageManager::getInstance()->stopDispatchLoop();
        };

        // A reader that went away with the terminal (a pipe into a pager, say)
        // must not end the transfer: what cannot be written is dropped.
        ::signal (SIGPIPE, SIG_IGN);
        SignalWatch signals ([&] (int signalNumber)
        {
            if (signalNumber == SIGHUP)
            {
                // The terminal is gone, the controller is not: the transfer
                // goes on to its end, its output to nobody.
                return;
            }
            if (interruptedBy != 0)
            {
                // A second interrupt does not wait for the wind-down.
                SignalWatch::endBy (signalNumber);
            }
            // Ended as the window's quit ends it: the worker is woken, its
            // step fails, and it sends nothing more but the one progress check
            // that winds the controller down; within one protocol wait the
            // outcome ends the loop, or the deadline does.
            interruptedBy = signalNumber;
            std::fprintf (stderr, "%szqd-update: interrupted by %s: %s\n", barOnLine.exchange (false) ? "\n" : "",
                          SignalWatch::nameOf (signalNumber).toRawUTF8(), UpdaterEngine::interruptedNote().toRawUTF8());
            engine.interruptWorker();
            juce::Timer::callAfterDelay (engine.quitDeadlineMs(), [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        });

        engine.startUpdate();
        juce::MessageManager::getInstance()->runDispatchLoop();
        drawProgress (engine.getProgress(), terminal, lastPercent);
        engine.stopWorker();
        if (barOnLine.exchange (false))
            std::printf ("\n");

        const bool succeeded = engine.getStatus() == UpdaterEngine::UPDATER_STATUS_SUCCEEDED && interruptedBy == 0;
        std::printf ("%s\n", succeeded ? "update complete" : interruptedBy != 0 ? "update interrupted" : "update failed");
        std::fflush (stdout);
        endingSignal = interruptedBy;
        return succeeded ? exitOk : exitUpdateFailed;
    }
}

int main (int argc, char* argv[])
{
    SignalWatch::noteDispositionsAtStart();
    bool json = false, verbose = false;
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String a = juce::String::fromUTF8 (argv[i]);
        if (a == "--json")                       json = true;
        else if (a == "--verbose" || a == "-v")  verbose = true;
        else if (a == "--help" || a == "-h")     { std::printf ("%s", helpText); return exitOk; }
        else if (a == "--version")               { std::printf ("zqd-update %s\n", zqdVersion); return exitOk; }
        else if (a.startsWith ("-"))             { std::fprintf (stderr, "zqd-update: unknown option %s\n%s", argv[i], helpText); return exitUsage; }
        else                                     args.add (a);
    }

    if (args.isEmpty() || args.size() > 2 || (args[0] == "list" && args.size() > 1))
    {
        std::fprintf (stderr, "%s", helpText);
        return exitUsage;
    }

    juce::ScopedJuceInitialiser_GUI juce;

    const auto command = args[0];
    if (command == "check")
        return check (resolveFile (args[1]), json);

    if (command == "list")
        return list (json, verbose);

    if (command == "update")
    {
        int endingSignal = 0;
        const int status = update (resolveFile (args[1]), verbose, endingSignal);
        // The shell that started it sees the signal that ended the update.
        if (endingSignal != 0)
            SignalWatch::endBy (endingSignal);
        return status;
    }

    std::fprintf (stderr, "zqd-update: unknown command %s\n%s", command.toRawUTF8(), helpText);
    return exitUsage;
}
