#pragma once

#include "support/EngineHarness.h"

#include <functional>

// What the controller does and how the update must end: one table, run against
// the emulated node and, in the virtual machine, against the kernel's USB stack.
struct ControllerScenario
{
    const char* name;
    std::function<void (SimController::Behaviour&)> setUp;
    UpdaterEngine::UpdaterStatus_t expected;
    std::function<void (EngineHarness&)> check;
};

inline std::vector<ControllerScenario> controllerScenarios()
{
    using Step = SimController::Step;
    using Fault = SimController::Fault;

    return {
        { "silent controller gets no mode change",
          [] (auto& b) { b.normalFirmware = false; }, UpdaterEngine::UPDATER_STATUS_SUCCEEDED,
          [] (auto& h) { EXPECT_EQ (h.sentCount (0xF4), 0); EXPECT_TRUE (h.logged ("ZQD-4400 has been already Update mode.")); } },

        { "fifty refusals",
          [] (auto& b) { b.modeChangeRefusals = 50; }, UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_EQ (h.sentCount (0xF4), 50); EXPECT_TRUE (h.logged ("ERROR: retry error")); EXPECT_EQ (h.sentCount (0xF0), 0); } },

        { "other codes are retried and counted",
          [] (auto& b) { b.faults = { { Step::modeChange, 0, Fault::Kind::wrongCode, 0x55 },
                                      { Step::modeChange, 1, Fault::Kind::wrongCode, 0x55 } }; },
          UpdaterEngine::UPDATER_STATUS_SUCCEEDED,
          [] (auto& h) { EXPECT_EQ (h.sentCount (0xF4), 3 + h.ordinaryReportsTakenAsAnswers()); EXPECT_TRUE (h.logged ("unexpected response(0x55).")); } },

        // The report is taken as the first attempt's answer, so each 0xF6 comes
        // one attempt late: the last one while the announcement awaits its answer.
        // The answers are spaced so that each attempt goes out before the
        // answer to the one before it arrives.
        { "an ordinary report ahead of the mode change's answer",
          [] (auto& b) { b.answerDelayMs = 100; b.faults = { { Step::modeChange, 0, Fault::Kind::reportFirst } }; },
          UpdaterEngine::UPDATER_STATUS_SUCCEEDED,
          [] (auto& h) { EXPECT_GE (h.ordinaryReportsTakenAsAnswers(), 1);
                         EXPECT_EQ (h.sentCount (0xF4), 1 + h.ordinaryReportsTakenAsAnswers());
                         EXPECT_EQ (h.sentCount (0xF0), 1);
                         EXPECT_TRUE (h.logged ("late answer to HID_UPDATE_COM_MODE_CHANGE(0xf6, 1) skipped.")); } },

        // Only as many as can still be on their way: a 0xF6 beyond them answers
        // the announcement, wrongly.
        { "a 0xF6 to the announcement beyond the late ones fails",
          [] (auto& b) { b.answerDelayMs = 100; b.faults = { { Step::modeChange, 0, Fault::Kind::reportFirst },
                                                             { Step::start, 0, Fault::Kind::wrongCode, 0xF6 } }; },
          UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_TRUE (h.logged ("late answer to HID_UPDATE_COM_MODE_CHANGE(0xf6, 1) skipped."));
                         EXPECT_FALSE (h.logged ("(0xf6, 0) skipped."));
                         EXPECT_EQ (h.sentCount (0xF1), 0); } },

        { "refusal with 2 ends the mode change",
          [] (auto& b) { b.modeChangeResult = 2; }, UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_EQ (h.sentCount (0xF4), 1 + h.ordinaryReportsTakenAsAnswers()); EXPECT_TRUE (h.logged ("by unexpected response(0x2)")); } },

        { "no answer to the mode change",
          [] (auto& b) { b.faults = { { Step::modeChange, 0, Fault::Kind::silent } }; }, UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_TRUE (h.logged ("ERROR: no response from ZQD-4400 to HID_UPDATE_COM_MODE_CHANGE to request for update within"));
                         EXPECT_EQ (h.sentCount (0xF0), 0); } },

        { "start refused",
          [] (auto& b) { b.faults = { { Step::start, 0, Fault::Kind::wrongCode, 0xF9 } }; }, UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_EQ (h.sentCount (0xF1), 0); EXPECT_EQ (h.sentCount (0xF2), 0); } },

        { "0xFB on a last packet is accepted like 0xFE",
          [] (auto& b) { b.lastPacketCode = 0xFB; }, UpdaterEngine::UPDATER_STATUS_SUCCEEDED,
          [] (auto& h) { EXPECT_TRUE (h.logged ("HID_UPDATE_ANS_REQ_NEXT(0xfb")); } },

        { "0xF9 on a last packet fails",
          [] (auto& b) { b.faults = { { Step::dataSend, 1, Fault::Kind::wrongCode, 0xF9 } }; }, UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_EQ (h.sentCount (0xF3), 2); EXPECT_GE (h.sentCount (0xF2), 1); } },

        { "0xFE on an earlier packet fails",
          [] (auto& b) { b.faults = { { Step::dataSend, 0, Fault::Kind::wrongCode, 0xFE } }; }, UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_EQ (h.sentCount (0xF3), 1); } },

        { "block refused: no data, progress phase still runs",
          [] (auto& b) { b.faults = { { Step::blockSend, 0, Fault::Kind::wrongCode, 0x42 } }; }, UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_EQ (h.sentCount (0xF3), 0); EXPECT_GE (h.sentCount (0xF2), 1); EXPECT_TRUE (h.logged ("ERROR: unexpected response(0x42)")); } },

        { "a completion after a section failure still fails",
          [] (auto& b) { b.completeAnyway = true; b.flashChecks = 0;
                         b.faults = { { Step::dataSend, 2, Fault::Kind::wrongCode, 0x00 } }; },
          UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_TRUE (h.sim->reportedComplete()); } },

        { "no answer to a data packet",
          [] (auto& b) { b.faults = { { Step::dataSend, 1, Fault::Kind::silent } }; }, UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_TRUE (h.logged ("ERROR: no response from ZQD-4400 to HID_UPDATE_COM_DATA_SEND (section 0, packet 2 of 2) within")); } },

        { "progress answers are followed and logged when they change",
          [] (auto& b) { b.progressAnswersPerPacket = 3; b.flashChecks = 5; }, UpdaterEngine::UPDATER_STATUS_SUCCEEDED,
          [] (auto& h) { EXPECT_TRUE (h.logged ("HID_UPDATE_ANS_PRGRESS_CHK(0xf7")); EXPECT_EQ (h.sentCount (0xF2), 6); } },

        { "a controller that never completes",
          [] (auto& b) { b.endlessProgress = true; b.faults = { { Step::progressCheck, 20, Fault::Kind::silent } }; },
          UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_EQ (h.sentCount (0xF2), 21); } },

        // "Still writing" for ever, at a percentage that no longer moves: the
        // run fails once it has stood still for the stall bound, however
        // often the controller answers.
        { "a controller stuck at 99 % in the progress phase",
          [] (auto& b) { b.stuckPercent = 99; }, UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_TRUE (h.logged ("ERROR: ZQD-4400 has been answering that it is still writing at 99 % for"));
                         EXPECT_GE (h.sentCount (0xF2), 2); } },

        { "a controller stuck after a data packet",
          [] (auto& b) { b.faults = { { Step::dataSend, 0, Fault::Kind::stillWriting, 60 } }; }, UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_TRUE (h.logged ("ERROR: ZQD-4400 has been answering that it is still writing at 40 % for"));
                         EXPECT_EQ (h.sentCount (0xF3), 1); } },

        { "a corrupted packet is refused by the controller",
          [] (auto& b) { b.faults = { { Step::dataSend, 1, Fault::Kind::corrupt } }; }, UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_FALSE (h.sim->imageIntact()); EXPECT_TRUE (h.logged ("ERROR: unexpected response(0xfd)")); } },

        { "unplugged during a data packet",
          [] (auto& b) { b.faults = { { Step::dataSend, 1, Fault::Kind::unplug } }; }, UpdaterEngine::UPDATER_STATUS_FAILED,
          [] (auto& h) { EXPECT_EQ (h.engine->getControllerVersion(), -1); EXPECT_EQ (h.record.shown.back(), UpdaterEngine::UPDATER_STATUS_FAILED); } },

        { "unplugged and back during a data packet",
          [] (auto& b) { b.faults = { { Step::dataSend, 0, Fault::Kind::unplug, 0, 50 } }; }, UpdaterEngine::UPDATER_STATUS_FAILED,
          // A real kernel takes a moment to enumerate it again, udev longer on a busy machine.
          [] (auto& h) { EXPECT_TRUE (pumpUntil ([&] { return h.engine->getControllerVersion() == 102; }, 20000)); } },
    };
}

// Runs every scenario on a fresh harness from makeHarness.
inline void runControllerScenarios (const std::function<std::unique_ptr<EngineHarness>()>& makeHarness)
{
    for (const auto& s : controllerScenarios())
    {
        SCOPED_TRACE (s.name);
        auto harness = makeHarness();
        auto& h = *harness;
        h.writeFile (smallSections());
        SimController::Behaviour b;
        s.setUp (b);
        h.plugIn (b);
        h.makeEngine();
        h.runUpdate();
        EXPECT_EQ (h.engine->getStatus(), s.expected);
        EXPECT_EQ (h.sim->imageIntact() && h.sim->reportedComplete(), s.expected == UpdaterEngine::UPDATER_STATUS_SUCCEEDED);
        s.check (h);
    }
}
