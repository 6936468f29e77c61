#include "SimController.h"
#include "HidProtocol.h"
#include "UpdateFileMaker.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>

using namespace hidproto;

namespace
{
    using Clock = std::chrono::steady_clock;

    // What the controller's normal firmware sends when a knob moves: no answer
    // of the update protocol, only a sign of life to the updater.
    Report ordinaryReport()
    {
        Report r {};
        r[codeOffset] = 0x01;
        return r;
    }

    // Its refusal of an image that did not arrive as announced: no code the
    // updater knows, so the run fails on it as on any unexpected answer.
    constexpr unsigned char imageRefusedCode = 0xFD;
}

SimController::SimController (SimTransport& tb, int id, Behaviour b)
    : testbed (tb), deviceId (id), behaviour (std::move (b))
{
    updateMode = ! behaviour.normalFirmware;
    refusalsLeft = behaviour.modeChangeRefusals;
    flashChecksLeft = behaviour.flashChecks;
    random.seed (behaviour.chaosSeed);
    thread = std::thread ([this] { loop(); });
}

SimController::~SimController()
{
    stop();
}

bool SimController::awaitIdle (int timeoutMs) const
{
    // A turn that began after this call and found nothing waiting has read
    // all that was sent before it: two turns from now, the second is one.
    const auto from = idleTurns.load();
    const auto end = Clock::now() + std::chrono::milliseconds (timeoutMs);
    while (idleTurns.load() < from + 2)
    {
        if (Clock::now() >= end || stopping)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

void SimController::stop()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
}

void SimController::loop()
{
    std::vector<unsigned char> pending;
    auto nextSignOfLife = Clock::now();
    int servedId = -1;

    while (! stopping)
    {
        const int id = deviceId;
        const int fd = testbed.fd (id);
        if (id != servedId)
        {
            pending.clear();
            servedId = id;
        }
        if (fd < 0)
        {
            ++idleTurns;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
            continue;
        }

        // Ordinary reports stop once the updater starts asking: a controller
        // busy with the mode change only answers.
        bool normal;
        {
            std::lock_guard<std::mutex> l (lock);
            normal = ! updateMode && ! modeChangeAsked;
        }
        if (normal && Clock::now() >= nextSignOfLife)
        {
            testbed.sendReport (id, ordinaryReport().data(), false);
            nextSignOfLife = Clock::now() + std::chrono::milliseconds (behaviour.signOfLifeMs);
        }

        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, 10) <= 0 || (p.revents & POLLIN) == 0)
        {
            if (pending.size() < (size_t) testbed.outputFrameSize())
                ++idleTurns;
            continue;
        }

        unsigned char buf[outputWriteSize * 4];
        const auto n = ::read (fd, buf, sizeof (buf));
        if (n <= 0)
            continue;
        pending.insert (pending.end(), buf, buf + n);

        // An emulated node carries a byte stream framed by 65 (the report ID
        // first); a gadget reads one bare report at a time.
        const size_t frame = (size_t) testbed.outputFrameSize();
        const size_t skip = frame - reportSize;
        while (pending.size() >= frame && ! stopping)
        {
            {
                std::lock_guard<std::mutex> l (lock);
                if (skip == 1 && pending[0] != outputReportId)
                    ++badFrames;
            }
            Report command;
            std::memcpy (command.data(), pending.data() + skip, reportSize);
            pending.erase (pending.begin(), pending.begin() + (long) frame);
            handle (command.data());
        }
    }
}

const SimController::Fault* SimController::faultFor (Step step, int occurrence) const
{
    for (const auto& f : behaviour.faults)
        if (f.step == step && f.occurrence == occurrence)
            return &f;
    return nullptr;
}

unsigned char SimController::percent() const
{
    if (announcedFlaggedTotal <= 0)
        return 100;
    return (unsigned char) std::min<int64_t> (100, bytesReceived * 100 / announcedFlaggedTotal);
}

void SimController::answer (unsigned char code, unsigned char param, bool delay)
{
    if (delay && behaviour.answerDelayMs > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (behaviour.answerDelayMs));

    testbed.sendReport (deviceId, answerReport (code, param).data(), true);
}

void SimController::handle (const unsigned char* c)
{
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now().time_since_epoch()).count();
    std::unique_lock<std::mutex> l (lock);
    arrivals.push_back ((int64_t) now);
    Report copy;
    std::memcpy (copy.data(), c, reportSize);
    log.push_back (copy);

    Step step;
    switch (codeOf (c))
    {
        case HID_UPDATE_COM_MODE_CHANGE: step = Step::modeChange; break;
        case HID_UPDATE_COM_START: step = Step::start; break;
        case HID_UPDATE_COM_BLOCK_SEND: step = Step::blockSend; break;
        case HID_UPDATE_COM_DATA_SEND: step = Step::dataSend; break;
        case HID_UPDATE_COM_PROGRESS_CHK: step = Step::progressCheck; break;
        default: return;   // not a command of the update protocol
    }

    const int occurrence = stepCounts[step]++;
    if (step == Step::modeChange)
        modeChangeAsked = true;
    const Fault* fault = faultFor (step, occurrence);
    bool answerTwice = false, reportFirst = false;
    int delayMs = 0, extraProgress = 0, stillWriting = 0;

    if (fault == nullptr && behaviour.chaosSeed != 0 && chaosFault (step, chaos, delayMs, extraProgress))
        fault = &chaos;

    if (delayMs > 0)
    {
        l.unlock();
        std::this_thread::sleep_for (std::chrono::milliseconds (delayMs));
        l.lock();
    }

    if (fault != nullptr)
    {
        switch (fault->kind)
        {
            case Fault::Kind::silent:
                return;
            case Fault::Kind::wrongCode:
                l.unlock();
                answer (fault->code, 0);
                return;
            case Fault::Kind::unplug:
            {
                const int replug = fault->replugAfterMs;
                const int id = deviceId;
                l.unlock();
                testbed.detach (id);
                if (replug >= 0)
                {
                    std::this_thread::sleep_for (std::chrono::milliseconds (replug));
                    // Back with its normal firmware, as after a power cycle.
                    {
                        std::lock_guard<std::mutex> relock (lock);
                        updateMode = ! behaviour.normalFirmware;
                        modeChangeAsked = false;
                        flashChecksLeft = behaviour.flashChecks;
                    }
                    deviceId = testbed.attach (behaviour.device);
                }
                return;
            }
            case Fault::Kind::twice:
                answerTwice = true;
                break;
            case Fault::Kind::corrupt:
                corruptNext = true;
                break;
            case Fault::Kind::reportFirst:
                reportFirst = true;
                break;
            case Fault::Kind::stillWriting:
                stillWriting = fault->code;
                break;
            case Fault::Kind::late:
                l.unlock();
                std::this_thread::sleep_for (std::chrono::milliseconds (100 * fault->code));
                l.lock();
                break;
        }
    }

    unsigned char code = 0, param = 0;
    std::vector<std::pair<unsigned char, unsigned char>> before;

    switch (step)
    {
        case Step::modeChange:
            code = HID_UPDATE_ANS_MODE_CHANGE;
            if (refusalsLeft > 0)
            {
                --refusalsLeft;
                param = 0;
            }
            else
            {
                param = behaviour.modeChangeResult;
                updateMode = param == 1;
            }
            break;

        case Step::start:
            // A new announcement starts a new image (a second update after a
            // failed one, say).
            announced = true;
            unexpectedData = false;
            for (int i = 0; i <= numSections; ++i)
            {
                announcedFlag[i] = blockSeen[i] = false;
                blockSize[i] = 0;
                sections[i].clear();
            }
        {
            const auto start = readStart (c);
            announcedFlaggedTotal = start.flaggedSize;
            for (const auto& entry : start.entries)
            {
                if (entry.number >= 1 && entry.number <= numSections)
                {
                    announcedFlag[entry.number] = entry.flagged;
                    announcedCrc[entry.number] = entry.crc;
                }
            }
            bytesReceived = 0;
            code = HID_UPDATE_ANS_START_OK;
            break;
        }

        case Step::blockSend:
        {
            const auto block = readBlockSend (c);
            currentSection = block.section;
            if (currentSection >= 1 && currentSection <= numSections)
            {
                blockSize[currentSection] = block.size;
                blockSeen[currentSection] = true;
                sections[currentSection].clear();
            }
            code = HID_UPDATE_ANS_RCV_OK;
            param = percent();
            break;
        }

        case Step::dataSend:
        {
            const auto packet = readDataSend (c);
            const int s = packet.section;
            if (s != currentSection || s < 1 || s > numSections)
            {
                unexpectedData = true;
                code = HID_UPDATE_ANS_RCV_OK;
                param = percent();
                break;
            }
            auto& data = sections[s];
            const auto take = (size_t) std::min<int64_t> (dataPayloadSize, blockSize[s] - (int64_t) data.size());
            const auto start = data.size();
            data.insert (data.end(), packet.payload, packet.payload + take);
            if (corruptNext && take > 0)
                data[start] ^= 0x01;
            corruptNext = false;
            bytesReceived += (int64_t) take;

            for (int i = 0; i < behaviour.progressAnswersPerPacket + extraProgress; ++i)
                before.push_back ({ HID_UPDATE_ANS_PRGRESS_CHK, percent() });

            code = (int64_t) data.size() >= blockSize[s] ? behaviour.lastPacketCode : (unsigned char) HID_UPDATE_ANS_RCV_OK;
            param = percent();
            break;
        }

        case Step::progressCheck:
            param = percent();
            if (behaviour.stuckPercent >= 0)
            {
                code = HID_UPDATE_ANS_PRGRESS_CHK;
                param = (unsigned char) behaviour.stuckPercent;
            }
            else if (behaviour.endlessProgress || flashChecksLeft > 0)
            {
                if (flashChecksLeft > 0)
                    --flashChecksLeft;
                code = HID_UPDATE_ANS_PRGRESS_CHK;
                if (behaviour.flashCheckDelayMs > 0)
                {
                    l.unlock();
                    std::this_thread::sleep_for (std::chrono::milliseconds (behaviour.flashCheckDelayMs));
                    l.lock();
                }
            }
            else
            {
                // A controller refuses an image that did not arrive as announced.
                complete = imageIntactLocked() || behaviour.completeAnyway;
                code = complete ? (unsigned char) HID_UPDATE_ANS_COMPLETE : imageRefusedCode;
                param = 100;
            }
            break;
    }

    l.unlock();
    if (reportFirst)
    {
        // Sent as an answer is: a USB gadget must not drop it.
        testbed.sendReport (deviceId, ordinaryReport().data(), true);
    }
    for (const auto& [bc, bp] : before)
        answer (bc, bp);
    for (int i = 0; i < stillWriting && ! stopping; ++i)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        answer (HID_UPDATE_ANS_PRGRESS_CHK, param, false);
    }
    answer (code, param);
    if (answerTwice)
        answer (code, param, false);
}

bool SimController::chaosFault (Step step, Fault& fault, int& delayMs, int& extraProgress)
{
    std::uniform_real_distribution<double> chance (0.0, 1.0);
    if (chance (random) >= behaviour.chaosRate)
        return false;

    fault = { step, 0, Fault::Kind::wrongCode };
    switch (random() % 7)
    {
        case 0: fault.code = (unsigned char) (random() % 256); return true;
        case 1: fault.kind = Fault::Kind::silent; return true;
        case 2: fault.kind = Fault::Kind::twice; return true;
        case 3: fault.kind = Fault::Kind::corrupt; return step == Step::dataSend;
        case 4: fault.kind = Fault::Kind::unplug; fault.replugAfterMs = 20 + (int) (random() % 200); return true;
        case 5: delayMs = (int) (random() % (uint64_t) (behaviour.chaosMaxDelayMs + 1)); return false;
        default: extraProgress = 5 + (int) (random() % 40); return false;
    }
}

bool SimController::imageIntactLocked() const
{
    if (! announced || unexpectedData)
        return false;

    int64_t flaggedTotal = 0;
    for (int s = 1; s <= numSections; ++s)
    {
        if (! announcedFlag[s])
        {
            if (blockSeen[s])
                return false;
            continue;
        }
        if (! blockSeen[s] || (int64_t) sections[s].size() != blockSize[s]
             || updmaker::crc16 (sections[s].data(), sections[s].size()) != announcedCrc[s])
            return false;
        flaggedTotal += blockSize[s];
    }
    return flaggedTotal == announcedFlaggedTotal;
}

std::vector<hidproto::Report> SimController::commands() const
{
    std::lock_guard<std::mutex> l (lock);
    return log;
}

int SimController::count (unsigned char code) const
{
    std::lock_guard<std::mutex> l (lock);
    int n = 0;
    for (const auto& c : log)
        n += codeOf (c.data()) == code ? 1 : 0;
    return n;
}

std::vector<int64_t> SimController::arrivalTimes() const
{
    std::lock_guard<std::mutex> l (lock);
    return arrivals;
}

int SimController::framingErrors() const
{
    std::lock_guard<std::mutex> l (lock);
    return badFrames;
}

std::vector<unsigned char> SimController::received (int sectionNumber) const
{
    std::lock_guard<std::mutex> l (lock);
    return sectionNumber >= 1 && sectionNumber <= numSections ? sections[sectionNumber] : std::vector<unsigned char>();
}

bool SimController::imageIntact() const
{
    std::lock_guard<std::mutex> l (lock);
    return imageIntactLocked();
}

bool SimController::reportedComplete() const
{
    std::lock_guard<std::mutex> l (lock);
    return complete;
}

int SimController::currentDeviceId() const
{
    return deviceId;
}
