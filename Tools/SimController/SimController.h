#pragma once

#include "HidProtocol.h"
#include "SimTransport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <mutex>
#include <thread>
#include <vector>

// A simulated ZQD-4400 behind a SimTransport (an emulated hidraw node or a USB
// gadget): plays the controller's side of the update protocol, keeps what it
// receives, and misbehaves on demand.
class SimController
{
public:
    enum class Step { modeChange, start, blockSend, dataSend, progressCheck };

    struct Fault
    {
        enum class Kind
        {
            wrongCode,   // answer with `code` instead
            silent,      // do not answer
            unplug,      // unplug before answering (and plug in again if replugAfterMs >= 0)
            twice,       // answer, then send the same answer again
            corrupt,     // flip a bit of this packet's data before keeping it
            reportFirst, // an ordinary report just before the answer, as when a
                         // knob moves while the command is read
            stillWriting,// "still writing" at the same percentage, `code` times,
                         // one every 100 ms, before the answer
            late         // answer `code` times 100 ms late; the next command waits
        };

        Step step;
        int occurrence;              // the n-th command of that step, from 0
        Kind kind;
        unsigned char code = 0;
        int replugAfterMs = -1;
    };

    struct Behaviour
    {
        bool normalFirmware = true;          // sends reports until switched into update mode
        int signOfLifeMs = 100;
        int modeChangeRefusals = 0;          // answers 0xF6 with 0 this many times first
        unsigned char modeChangeResult = 1;  // then answers 0xF6 with this
        int progressAnswersPerPacket = 0;    // 0xF7 answers before each data packet's answer
        int flashChecks = 3;                 // 0xF7 answers to progress checks before completion
        bool endlessProgress = false;        // answers progress checks with 0xF7 for ever
        int stuckPercent = -1;               // 0 to 100: answers every progress check with 0xF7 at this percentage
        unsigned char lastPacketCode = hidproto::HID_UPDATE_ANS_DL_OK; // or HID_UPDATE_ANS_REQ_NEXT
        int answerDelayMs = 0;               // before every answer
        int flashCheckDelayMs = 0;           // extra delay while "writing flash"
        bool completeAnyway = false;         // answers completion even for a broken image
        std::vector<Fault> faults;
        SimTransport::Description device;           // used when it plugs itself in again

        // Misbehaves at random from this seed (0: never): wrong codes, answers
        // twice, silence, delays, long runs of progress answers, unplugging and
        // coming back, a corrupted byte of what it keeps.
        uint64_t chaosSeed = 0;
        double chaosRate = 0.03;             // chance per command
        int chaosMaxDelayMs = 400;
    };

    SimController (SimTransport& transport, int deviceId, Behaviour behaviour);
    ~SimController();

    void stop();

    // What arrived: every command (64 bytes, without the report ID), in order.
    std::vector<hidproto::Report> commands() const;
    int count (unsigned char code) const;
    int framingErrors() const;
    // When each command arrived (steady clock, nanoseconds), in order.
    std::vector<int64_t> arrivalTimes() const;
    // The section (number 1 to 12) as received.
    std::vector<unsigned char> received (int sectionNumber) const;
    // Every flagged section of the announcement arrived whole, with its announced
    // CRC, and nothing else was sent.
    bool imageIntact() const;
    // Whether it answered the last progress check with completion.
    bool reportedComplete() const;
    int currentDeviceId() const;
    // Waits until the controller has read and handled everything sent to it
    // before the call; false if it has not within the time.
    bool awaitIdle (int timeoutMs = 5000) const;

private:
    void loop();
    void handle (const unsigned char* command);
    void answer (unsigned char code, unsigned char param, bool delay = true);
    unsigned char percent() const;
    const Fault* faultFor (Step step, int occurrence) const;
    bool chaosFault (Step step, Fault& fault, int& delayMs, int& extraProgress);
    bool imageIntactLocked() const;

    SimTransport& testbed;
    std::atomic<int> deviceId;
    Behaviour behaviour;

    mutable std::mutex lock;
    std::vector<hidproto::Report> log;
    std::vector<int64_t> arrivals;
    std::map<Step, int> stepCounts;
    int badFrames = 0;
    bool updateMode = false;
    bool modeChangeAsked = false;
    int refusalsLeft = 0;
    int flashChecksLeft = 0;
    bool complete = false;
    bool announced = false;
    int64_t announcedFlaggedTotal = 0;
    // By section number, 1 to 12.
    static constexpr int bySection = hidproto::numSections + 1;
    bool announcedFlag[bySection] {};
    uint16_t announcedCrc[bySection] {};
    int64_t blockSize[bySection] {};
    bool blockSeen[bySection] {};
    std::vector<unsigned char> sections[bySection];
    int currentSection = 0;
    int64_t bytesReceived = 0;
    bool corruptNext = false;
    bool unexpectedData = false;

    std::mt19937_64 random;
    Fault chaos {};

    std::atomic<bool> stopping { false };
    // Counts the turns of the loop that found nothing to read.
    std::atomic<uint64_t> idleTurns { 0 };
    std::thread thread;
};
