// The updater engine, part two: one command and its answer. A command goes
// out, the worker waits for its answer within the protocol's wait for it, and
// a wait that runs out, is woken or finds the percentage standing still is
// explained in one line of the log.

#include "UpdaterEngine.h"

#include "HidCtrl.h"

#include <algorithm>

UpdaterEngine::Send UpdaterEngine::sendCommand (unsigned char* command, std::string& why)
{
    // One command at a time: whatever came before this one cannot answer it.
    if (! response.discard())
        return Send::lost;
    if (hidCtrl == nullptr)
    {
        why = "the controller is not connected";
        return Send::failed;
    }
    return hidCtrl->setData (command, hidproto::reportSize, &why) ? Send::sent : Send::failed;
}

juce::String UpdaterEngine::describe (const char* what) const
{
    return stepContext.section < 0 ? juce::String (what) : juce::String (what) + " (" + stepContext.text() + ")";
}

juce::String UpdaterEngine::StepContext::text() const
{
    auto t = "section " + juce::String (section);
    if (packet > 0)
        t << ", packet " << juce::String (packet) << " of " << juce::String (packets);
    return t;
}

namespace
{
    juce::String seconds (int ms)
    {
        return ms % 1000 == 0 ? juce::String (ms / 1000) + " s" : juce::String (ms / 1000.0, 1) + " s";
    }
}

bool UpdaterEngine::exchange (unsigned char* command, const char* what, int line, int timeoutMs, const Stall* stall)
{
    bool refused = false;
    auto sent = Send::failed;
    std::string why;
    {
        // The check and the send are one step for a quit: it comes before the
        // check or after the command went out, never in between.
        const std::lock_guard<std::mutex> l (sendLock);
        // A quit is final: the only command that may still go out is one
        // progress check, which winds the controller down.
        if (stopRequested)
        {
            if (hidproto::codeOf (command) != HID_UPDATE_COM_PROGRESS_CHK || windDownSent)
                refused = true;
            else
                windDownSent = true;
        }
        if (! refused)
            sent = sendCommand (command, why);
    }
    if (refused)
    {
        LogPrintf ("the update was interrupted; %s is not sent.\n", what);
        return false;
    }
    // Found gone by this thread before the message thread told of its
    // removal, which says what happened (unplugged, the node hung up) and
    // comes within a turn of that thread's loop: the run fails with it, as
    // when the removal came first.
    if (sent == Send::lost)
    {
        const auto took = recieveResponse (std::min (timeoutMs, lossNoticeMs));
        if (took == Took::woken || stopRequested)
            explainWake (what, line, false);
        else
            LogPrintf ("ERROR: %s could not be sent: the controller is not connected. @%d\n", describe (what).toRawUTF8(), line);
        return false;
    }
    // A command that did not go out has no answer to wait for. A removal told
    // meanwhile is why.
    if (sent == Send::failed)
    {
        if (response.takeWake())
            explainWake (what, line, false);
        else
            LogPrintf ("ERROR: %s could not be sent: %s. @%d\n", describe (what).toRawUTF8(), why.c_str(), line);
        return false;
    }
    LogPrintf ("send %s. @%d\n", what, line);

    const int left = stall != nullptr ? stallLeft (*stall) : timeoutMs;
    if (const auto took = awaitAnswer (std::min (timeoutMs, left), what, line); took != Took::timedOut)
        return took == Took::answer;

    if (stall != nullptr && left < timeoutMs)
        reportStall (*stall, line);
    else
        LogPrintf ("ERROR: no response from %s to %s within %s. @%d\n", productNameUtf8(),
                   describe (what).toRawUTF8(), seconds (timeoutMs).toRawUTF8(), line);
    return false;
}

void UpdaterEngine::explainWake (const char* waitingFor, int line, bool sent)
{
    const char* when = sent ? "while waiting for the answer to" : "before it could send";
    if (stopRequested)
    {
        LogPrintf ("the update was interrupted %s %s.\n", when, describe (waitingFor).toRawUTF8());
        return;
    }
    juce::String cause;
    {
        const std::lock_guard<std::mutex> l (wakeLock);
        cause = wakeCause;
    }
    if (cause.isEmpty())
        cause = "the update was woken";
    LogPrintf ("ERROR: %s %s %s. @%d\n", cause.toRawUTF8(), when, describe (waitingFor).toRawUTF8(), line);
}

UpdaterEngine::Took UpdaterEngine::awaitAnswer (int timeoutMs, const char* what, int line)
{
    const auto took = recieveResponse (timeoutMs);
    if (took == Took::woken)
        explainWake (what, line);
    return took;
}

UpdaterEngine::Took UpdaterEngine::recieveResponse (int timeoutMs)
{
    // With the message thread waiting for this worker, nothing can answer.
    if (answersCut)
    {
        if (response.takeQueued (current))
            return current.wake ? Took::woken : Took::answer;
        return Took::timedOut;
    }
    if (! response.take (timeoutMs, current))
        return Took::timedOut;
    return current.wake ? Took::woken : Took::answer;
}

void UpdaterEngine::restartStall (Stall& stall, int percent) const
{
    stall.percent = percent;
    stall.since = juce::Time::getMillisecondCounter();
}

int UpdaterEngine::stallLeft (const Stall& stall) const
{
    const auto stood = (int) (juce::Time::getMillisecondCounter() - stall.since);
    return std::max (0, timeouts.stalledProgressMs - stood);
}

void UpdaterEngine::reportStall (const Stall& stall, int line)
{
    LogPrintf ("ERROR: %s has been answering that it is still writing at %d %% for %s without moving on. @%d\n",
               productNameUtf8(), stall.percent, seconds (timeouts.stalledProgressMs).toRawUTF8(), line);
}

int UpdaterEngine::recieveProgress()
{
    // While the controller writes its flash it answers "still writing" with
    // its percentage; one that stops moving is stuck, however often it answers.
    Stall stall;
    restartStall (stall, (int) lastProgress.load());

    for (auto a = answer(); a.code == HID_UPDATE_ANS_PRGRESS_CHK; a = answer())
    {
        if ((int) lastProgress.load() != a.param)
            LogPrintf ("HID_UPDATE_ANS_PRGRESS_CHK(0x%x, %d). @%d\n", a.code, a.param, __LINE__);

        lastProgress = a.param;
        showProgress (a.param / 100.0);
        if (a.param != stall.percent)
            restartStall (stall, a.param);

        const int left = stallLeft (stall);
        if (left == 0)
        {
            reportStall (stall, __LINE__);
            return -1;
        }
        const auto took = awaitAnswer (std::min (timeouts.progressAnswerMs, left), "HID_UPDATE_COM_DATA_SEND", __LINE__);
        if (took == Took::woken)
            return -1;
        if (took == Took::timedOut)
        {
            if (left < timeouts.progressAnswerMs)
                reportStall (stall, __LINE__);
            else
                LogPrintf ("ERROR: no response from %s within %s after it reported %d %%. @%d\n", productNameUtf8(),
                           seconds (timeouts.progressAnswerMs).toRawUTF8(), a.param, __LINE__);
            return -1;
        }
    }
    return 0;
}

bool UpdaterEngine::skipLateDataAnswer (juce::uint32 checkSent)
{
    const auto code = answer().code;
    if (code != HID_UPDATE_ANS_RCV_OK && code != HID_UPDATE_ANS_REQ_NEXT && code != HID_UPDATE_ANS_DL_OK)
        return true;
    LogPrintf ("late answer to a data packet(0x%x, %d) skipped.\n", code, answer().param);
    return nextAnswerWithin ("HID_UPDATE_COM_PROGRESS_CHK", timeouts.progressCheckMs, checkSent, __LINE__);
}

bool UpdaterEngine::nextAnswerWithin (const char* what, int waitMs, juce::uint32 sentAt, int line)
{
    const int left = waitMs - (int) (juce::Time::getMillisecondCounter() - sentAt);
    if (left > 0)
        if (const auto took = awaitAnswer (left, what, line); took != Took::timedOut)
            return took == Took::answer;
    LogPrintf ("ERROR: no response from %s to %s within %s. @%d\n", productNameUtf8(), what,
               seconds (waitMs).toRawUTF8(), line);
    return false;
}
