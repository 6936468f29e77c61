#pragma once

#include "DeviceTestbed.h"
#include "HidCtrl.h"
#include "support/BackendOf.h"
#include "SimController.h"
#include "UpdateFileMaker.h"
#include "UpdaterEngine.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

// Sanitizers slow every step several times over, and CI runs two test programs
// on two cores; waits that expect an answer get room for that.
#if defined (__SANITIZE_THREAD__) || defined (__SANITIZE_ADDRESS__)
constexpr int sanitizerSlowdown = 3;
#else
constexpr int sanitizerSlowdown = 1;
#endif

// Waits short enough that a time-out costs well under a second (a few under
// sanitizers).
inline UpdaterTimeouts fastTimeouts()
{
    UpdaterTimeouts t;
    t.signOfLifeWaitMs = 50;
    t.modeChangeMs = 800 * sanitizerSlowdown;
    t.startMs = 800 * sanitizerSlowdown;
    t.blockSendMs = 800 * sanitizerSlowdown;
    t.firstDataAnswerMs = 1500 * sanitizerSlowdown;
    t.progressAnswerMs = 800 * sanitizerSlowdown;
    t.progressCheckMs = 800 * sanitizerSlowdown;
    t.progressCheckPauseMs = 5;
    t.stalledProgressMs = 1500 * sanitizerSlowdown;
    return t;
}

// Two flagged sections: one of two packets, one of a single packet.
inline std::vector<updmaker::Section> smallSections()
{
    std::vector<updmaker::Section> s (12);
    s[0] = { updmaker::patternBytes (124, 1), true };
    s[1] = { updmaker::patternBytes (30, 2), true };
    return s;
}

// The engine's screen replaced by a record of the statuses it showed.
struct EngineRecord : UpdaterEngine::Listener
{
    const UpdaterEngine* engine = nullptr;
    std::vector<UpdaterEngine::UpdaterStatus_t> shown;
    bool quitRequested = false;
    // Runs of the worker that have come to their end, over all engines. Static,
    // because a run may end while the engine is being destroyed.
    inline static std::atomic<int> runsEnded { 0 };

    void updateCtrl() override   { shown.push_back (engine->getStatus()); }
    void requestQuit() override  { quitRequested = true; }
};

// An update file in a folder of its own, an emulated controller and the engine.
struct EngineHarness
{
    juce::File dir = juce::File::createTempFile ("engine");
    std::unique_ptr<DeviceTestbed> ownTestbed;
    SimTransport& testbed;
    int device = -1;
    std::unique_ptr<SimController> sim;
    // Before the engine, which may tell it of a run's end as it goes.
    EngineRecord record;
    std::unique_ptr<UpdaterEngine> engine;
    std::vector<updmaker::Section> sections;
    std::vector<uint8_t> fileBytes;
    // Off: the controller's answers reach the worker through the message
    // thread, as from a backend that cannot lend them.
    bool lendReports = true;

    std::mutex logLock;
    std::vector<juce::String> log;

    EngineHarness() : ownTestbed (std::make_unique<DeviceTestbed>()), testbed (*ownTestbed) { dir.createDirectory(); }
    // Several runs on one testbed (umockdev keeps some descriptors of every
    // testbed), or on a USB gadget.
    explicit EngineHarness (SimTransport& shared) : testbed (shared) { dir.createDirectory(); }
    ~EngineHarness()
    {
        // A failed run is explained by what the engine logged.
        if (::testing::Test::HasFailure())
        {
            std::lock_guard<std::mutex> l (logLock);
            for (const auto& line : log)
                std::fprintf (stderr, "  log: %s\n", line.toRawUTF8());
        }
        engine.reset();
        if (sim != nullptr)
            sim->stop();     // it may be plugging itself in again right now
        const int current = sim != nullptr ? sim->currentDeviceId() : device;
        sim.reset();
        if (ownTestbed == nullptr)
            testbed.detach (current);
        dir.deleteRecursively();
    }

    juce::File updateFile() const { return dir.getChildFile ("ZQD-4400_UP.upd"); }

    void writeFile (std::vector<updmaker::Section> s, const std::string& version = "123")
    {
        sections = std::move (s);
        updmaker::Options options;
        options.version = version;
        fileBytes = updmaker::makeUpdateFile (sections, options);
        updmaker::writeFile (updateFile().getFullPathName().toStdString(), fileBytes);
    }

    void plugIn (SimController::Behaviour behaviour = {}, const SimTransport::Description& description = {})
    {
        behaviour.device = description;
        device = testbed.attach (description);
        sim = std::make_unique<SimController> (testbed, device, behaviour);
    }

    void makeEngine (const UpdaterTimeouts& timeouts = fastTimeouts())
    {
        engine.reset();
        record.shown.clear();
        record.quitRequested = false;
        engine = std::make_unique<UpdaterEngine> (&record, timeouts);
        engine->setRunFinishedHook ([] { ++EngineRecord::runsEnded; });
        record.engine = engine.get();
        engine->setUpdateFileDirectory (dir);
        engine->setLogSink ([this] (const juce::String& line)
        {
            std::lock_guard<std::mutex> l (logLock);
            log.push_back (line);
        });
        engine->prepare();
        if (auto* backend = backendOf (*engine->getHidCtrl()))
            backend->setLending (lendReports);
    }

    // The controller plugged in is in use: at once on the emulated node, once
    // udev has finished with it on a real kernel.
    bool awaitController (int timeoutMs = 20000)
    {
        return pumpUntil ([this] { return engine->getHidCtrl()->getState() != 0; }, timeoutMs);
    }

    // Language confirmed, Start pressed, and the run awaited.
    void runUpdate (int timeoutMs = 20000)
    {
        ASSERT_TRUE (awaitController()) << "the controller never came into use";
        engine->confirmLanguage();
        ASSERT_EQ (engine->getStatus(), UpdaterEngine::UPDATER_STATUS_CONNECTED);
        engine->startUpdate();
        ASSERT_TRUE (pumpUntil ([this] { return engine->isFinal(); }, timeoutMs));
        engine->stopWorker();
    }

    bool logged (const juce::String& text)
    {
        std::lock_guard<std::mutex> l (logLock);
        for (const auto& line : log)
            if (line.contains (text))
                return true;
        return false;
    }

    // An ordinary report the controller sent just before it read the mode change
    // is taken as that command's answer and costs an attempt, as it would with a
    // real controller.
    int ordinaryReportsTakenAsAnswers()
    {
        std::lock_guard<std::mutex> l (logLock);
        return (int) std::count_if (log.begin(), log.end(),
                                    [] (const juce::String& line) { return line.startsWith ("unexpected response(0x1)."); });
    }

    int sentCount (unsigned char code) const { return sim != nullptr ? sim->count (code) : 0; }
};
