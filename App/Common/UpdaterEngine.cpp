#include "UpdaterEngine.h"

#include "HidCtrl.h"
#include "ProgramLocation.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

//==============================================================================
UpdaterEngine::UpdaterEngine (Listener* l, const UpdaterTimeouts& t)
    : juce::Thread ("MainComponent"),
      listener (l),
      timeouts (t),
      updateFileDirectory (getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory()),
      programName (getSpecialLocation (juce::File::currentExecutableFile).getFileName())
{
}

UpdaterEngine::~UpdaterEngine()
{
    // Whatever ends the program, the worker is gone before the controller it sends through.
    stopWorker();
    cancelPendingUpdate();
    releaseHidCtrl();
}

void UpdaterEngine::releaseHidCtrl()
{
    if (hidCtrl != nullptr)
    {
        hidCtrl->finalize();
        delete hidCtrl;
        hidCtrl = nullptr;
    }
}

void UpdaterEngine::prepare()
{
    jassert (! isThreadRunning());

    // This check decides what a run announces and sends; nothing changes it later.
    fileToSend = getUpdateFile (fileNameInUse);
    checkedFile = UpdateFile::read (fileToSend, modelTag);
    const int version = checkedFile.version;
    const int result = checkedFile.payloadSize;

    if (version > 0 && result > 0)
    {
        deviceType = 1;
        updateFileVersion = version;
        firmwareDataSize = result;
    }
    else
    {
        deviceType = 0;
        updateFileVersion = -1;
        firmwareDataSize = 0;
    }

    if (productName.isEmpty())
        productName = deviceType == 1 ? "ZQD-4400" : "ZQD";

    response.reset();
    lastProgress = 0.0;

    hidCtrl = new HidCtrl();
    hidCtrl->initialize (this, deviceType);
}

juce::File UpdaterEngine::getUpdateFile (const juce::String& fileName) const
{
    return updateFileDirectory.getChildFile (fileName);
}

void UpdaterEngine::LogPrintf (const char* format, ...)
{
    if (! logSink && ! problemSink)
        return;

    va_list args;
    va_start (args, format);
    char line[1024];
    std::vsnprintf (line, sizeof (line), format, args);
    va_end (args);
    const auto text = juce::String::fromUTF8 (line);
    if (logSink)
        logSink (text);

    // What follows a quit is the quit's doing, and the quit has its own line.
    if (problemSink && ! stopRequested && (text.startsWith ("ERROR: ") || text.startsWith ("WARNING: ")))
        problemSink (text.trimCharactersAtEnd ("\n"));
}

//==============================================================================
void UpdaterEngine::setUpdateStatus (UpdaterStatus_t newStatus)
{
    const juce::ScopedLock sl (statusLock);
    pendingStatus = newStatus;
    triggerAsyncUpdate();
}

void UpdaterEngine::setUpdateStatus (bool succeeded)
{
    setUpdateStatus (succeeded ? UPDATER_STATUS_SUCCEEDED : UPDATER_STATUS_FAILED);
}

int UpdaterEngine::getPendingStatus() const
{
    const juce::ScopedLock sl (statusLock);
    return pendingStatus;
}

void UpdaterEngine::handleAsyncUpdate()
{
    if (status == UPDATER_STATUS_SELECT_LANGUAGE)
        return;

    const juce::ScopedLock sl (statusLock);

    if (pendingStatus >= 0)
        updateSequence ((UpdaterStatus_t) pendingStatus);

    pendingStatus = -1;
}

void UpdaterEngine::updateSequence (UpdaterStatus_t newStatus)
{
    if ((status != UPDATER_STATUS_SELECT_LANGUAGE && deviceType == 0)
         || status == UPDATER_STATUS_SUCCEEDED
         || status == UPDATER_STATUS_FAILED)
        return;

    const bool final = newStatus == UPDATER_STATUS_SUCCEEDED || newStatus == UPDATER_STATUS_FAILED;
    // The screens follow the run, not the cable: no connected or
    // not-connected screen comes between Start and the outcome.
    if (runUnderWay && ! final && newStatus != UPDATER_STATUS_UPDATING)
        return;

    status = newStatus;
    if (final && runUnderWay)
    {
        runUnderWay = false;
        runFailed = newStatus == UPDATER_STATUS_FAILED;
    }
    if (listener != nullptr)
        listener->updateCtrl();

    if (final)
        runEnded();
}

//==============================================================================
void UpdaterEngine::clearResponseAndWake()
{
    response.wake();
}

void UpdaterEngine::matchingCallBack()
{
    controllerVersion = hidCtrl->getVersion();

    if (runUnderWay)
    {
        {
            const std::lock_guard<std::mutex> l (wakeLock);
            const auto node = hidCtrl->getDeviceNode();
            // The first cause is the one that ended the run: a controller
            // plugged back in before the worker woke must not hide its unplug.
            if (wakeCause.isEmpty())
                wakeCause = "a " + productName + " was connected" + (node.empty() ? juce::String() : " at " + juce::String (node));
        }
        clearResponseAndWake();
    }
    else
    {
        setUpdateStatus (UPDATER_STATUS_CONNECTED);
    }
}

void UpdaterEngine::removalCallBack()
{
    controllerVersion = -1;

    if (runUnderWay)
    {
        {
            const std::lock_guard<std::mutex> l (wakeLock);
            const auto why = hidCtrl->getDropReason();
            if (wakeCause.isEmpty())
                wakeCause = "the " + productName + " was disconnected" + (why.empty() ? juce::String() : " (" + juce::String (why) + ")");
        }
        clearResponseAndWake();
    }
    else
    {
        setUpdateStatus (UPDATER_STATUS_DISCONNECTED);
    }
}

void UpdaterEngine::inputCallBack()
{
    const unsigned char* data = hidCtrl->getData();
    const unsigned int length = hidCtrl->getLength();

    // Reports from before the run are not answers to anything it sends.
    if (data != nullptr && length != 0 && runUnderWay)
    {
        const auto a = hidproto::readAnswer (data, length);
        response.push ({ a.code, a.param });
    }
    if (listener != nullptr)
        listener->reportTaken();
}

void UpdaterEngine::confirmLanguage()
{
    if (hidCtrl != nullptr && hidCtrl->getState() != 0)
    {
        controllerVersion = hidCtrl->getVersion();
        updateSequence (UPDATER_STATUS_CONNECTED);
    }
    else
    {
        controllerVersion = -1;
        updateSequence (UPDATER_STATUS_DISCONNECTED);
    }
}

void UpdaterEngine::startUpdate()
{
    {
        // A quit from another thread comes either before all of this, and ends
        // nothing, or after the run's flags are reset, and ends this run.
        const std::lock_guard<std::mutex> l (sendLock);
        // Only from a screen after the language's, with a file to send, and
        // once: both outcomes are final.
        if (isThreadRunning() || runUnderWay || deviceType == 0 || status == UPDATER_STATUS_SELECT_LANGUAGE
             || status == UPDATER_STATUS_SUCCEEDED || status == UPDATER_STATUS_FAILED)
            return;
        stopRequested = false;
        windDownSent = false;
        answersCut = false;
        sleepInhibitor->rearm();
        response.reset();
        const std::lock_guard<std::mutex> w (wakeLock);
        wakeCause.clear();
    }
    {
        // A request made before Start (the cable pulled a moment earlier) is
        // not this run's: from now on the run alone moves the status.
        const juce::ScopedLock sl (statusLock);
        pendingStatus = -1;
    }
    runUnderWay = true;
    progress = 0.0;
    updateSequence (UPDATER_STATUS_UPDATING);
    startThread();
}

void UpdaterEngine::interruptWorker()
{
    {
        // Waits for a command that is being sent, at most one hidraw write:
        // once the flag is set, no command but the wind-down goes out.
        const std::lock_guard<std::mutex> l (sendLock);
        stopRequested = true;
    }
    // The flag before the wake-up: the woken worker must find it.
    sleepInhibitor->interrupt();
    clearResponseAndWake();
}

void UpdaterEngine::stopWorker()
{
    interruptWorker();
    if (isThreadRunning())
    {
        // The caller is usually the message thread, through which answers
        // come: waiting for one now would only wait out its time.
        answersCut = true;
        response.wake();
    }
    stopThread (-1);
}

void UpdaterEngine::quitSequence()
{
    if (runUnderWay)
    {
        // The run ends within one protocol wait, its wind-down answered
        // through this thread, which must keep running for it; the quit
        // follows the outcome.
        quitAfterRun = true;
        interruptWorker();
        if (! quitDeadline.isTimerRunning())
            quitDeadline.startTimer (quitDeadlineMs());
        return;
    }
    stopWorker();
    requestQuit();
}

void UpdaterEngine::runEnded()
{
    if (! quitAfterRun)
        return;
    quitAfterRun = false;
    quitDeadline.stopTimer();
    stopWorker();
    requestQuit();
}

void UpdaterEngine::QuitDeadline::timerCallback()
{
    stopTimer();
    if (! owner.quitAfterRun)
        return;
    owner.quitAfterRun = false;
    owner.stopWorker();
    owner.requestQuit();
}

void UpdaterEngine::requestQuit()
{
    if (listener != nullptr)
        listener->requestQuit();
}

void UpdaterEngine::askApplicationToQuit() const
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
    {
        // Whoever started the program learns from its status that a run failed.
        if (runFailed || runUnderWay)
            app->setApplicationReturnValue (1);
        app->systemRequestedQuit();
    }
}

//==============================================================================
bool UpdaterEngine::sendCommand (unsigned char* command, std::string& why)
{
    // One command at a time: whatever came before this one cannot answer it.
    response.discard();
    if (hidCtrl == nullptr)
    {
        why = "the controller is not connected";
        return false;
    }
    return hidCtrl->setData (command, hidproto::reportSize, &why);
}

juce::String UpdaterEngine::describe (const char* what) const
{
    return stepContext.isEmpty() ? juce::String (what) : juce::String (what) + " (" + stepContext + ")";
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
    bool refused = false, sent = false;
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
    // A command that did not go out has no answer to wait for.
    if (! sent)
    {
        LogPrintf ("ERROR: %s could not be sent: %s. @%d\n", describe (what).toRawUTF8(), why.c_str(), line);
        return false;
    }
    LogPrintf ("send %s. @%d\n", what, line);

    const int left = stall != nullptr ? stallLeft (*stall) : timeoutMs;
    switch (recieveResponse (std::min (timeoutMs, left)))
    {
        case Took::answer:
            return true;
        case Took::woken:
            explainWake (what, line);
            return false;
        case Took::timedOut:
            break;
    }

    if (stall != nullptr && left < timeoutMs)
        reportStall (*stall, line);
    else
        LogPrintf ("ERROR: no response from %s to %s within %s. @%d\n", productNameUtf8(),
                   describe (what).toRawUTF8(), seconds (timeoutMs).toRawUTF8(), line);
    return false;
}

void UpdaterEngine::explainWake (const char* waitingFor, int line)
{
    if (stopRequested)
    {
        LogPrintf ("the update was interrupted while waiting for the answer to %s.\n", describe (waitingFor).toRawUTF8());
        return;
    }
    juce::String cause;
    {
        const std::lock_guard<std::mutex> l (wakeLock);
        cause = wakeCause;
    }
    if (cause.isEmpty())
        cause = "the update was woken";
    LogPrintf ("ERROR: %s while waiting for the answer to %s. @%d\n", cause.toRawUTF8(), describe (waitingFor).toRawUTF8(), line);
}

UpdaterEngine::Took UpdaterEngine::recieveResponse (int timeoutMs)
{
    // With the message thread waiting for this worker, nothing can answer.
    if (answersCut)
    {
        if (response.take (0, current))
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
        progress = a.param / 100.0;
        if (a.param != stall.percent)
            restartStall (stall, a.param);

        const int left = stallLeft (stall);
        if (left == 0)
        {
            reportStall (stall, __LINE__);
            return -1;
        }
        switch (recieveResponse (std::min (timeouts.progressAnswerMs, left)))
        {
            case Took::answer:
                break;
            case Took::woken:
                explainWake ("HID_UPDATE_COM_DATA_SEND", __LINE__);
                return -1;
            case Took::timedOut:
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

int UpdaterEngine::isAutoUpdateModeSupported()
{
    for (int i = 0; i < timeouts.signOfLifeWaits; ++i)
    {
        switch (recieveResponse (timeouts.signOfLifeWaitMs))
        {
            case Took::answer:
                return 1;
            case Took::woken:
                // No sign of life: the controller went, came, or the run was ended.
                explainWake ("a report from the controller", __LINE__);
                return -1;
            case Took::timedOut:
                break;
        }
    }
    return 0;
}

int UpdaterEngine::sendUpdateMode()
{
    lateModeAnswers = 0;

    const int reporting = isAutoUpdateModeSupported();
    if (reporting < 0)
        return -1;
    if (reporting == 0)
    {
        LogPrintf ("%s has been already Update mode.\n", productNameUtf8());
        return 0;
    }

    auto command = hidproto::modeChangeCommand();

    int modeAnswers = 0;

    for (int attempt = 0; attempt < timeouts.modeChangeAttempts; ++attempt)
    {
        if (! exchange (command.data(), "HID_UPDATE_COM_MODE_CHANGE to request for update", __LINE__, timeouts.modeChangeMs))
            return -1;

        const auto a = answer();

        if (a.code == HID_UPDATE_ANS_MODE_CHANGE)
        {
            ++modeAnswers;

            if (a.param == 1)
            {
                // A controller in its normal firmware sends reports of its own
                // (a knob moved): one that came just after an attempt went out was
                // taken for that attempt's answer, and the next attempt followed.
                // The real answers then come one attempt late, and those not yet
                // taken are still on their way.
                lateModeAnswers = attempt + 1 - modeAnswers;
                LogPrintf ("succeeded to change to Update mode.\n");
                return 0;
            }
            if (a.param != 0)
            {
                LogPrintf ("ERROR: failed to change to Update mode by unexpected response(0x%0x).\n", a.param);
                return -1;
            }
            LogPrintf ("failed to change to Update mode.\n");
        }
        else
        {
            LogPrintf ("unexpected response(0x%0x).\n", a.code);
        }
    }

    LogPrintf ("ERROR: retry error: %s did not change to Update mode in %d attempts.\n", productNameUtf8(),
               timeouts.modeChangeAttempts);
    return -1;
}

//==============================================================================
hidproto::Report UpdaterEngine::buildStartCommand() const
{
    hidproto::Announcement a;
    a.version = updateFileVersion;
    std::copy_n (checkedFile.sectionSize, numSections, a.sectionSize.begin());
    std::copy_n (checkedFile.sectionCrc, numSections, a.sectionCrc.begin());
    std::copy_n (checkedFile.sectionUpdate, numSections, a.sectionUpdate.begin());
    return hidproto::startCommand (a);
}

void UpdaterEngine::run()
{
    // Start put up the updating status; the run's only request is its outcome.
    current = {};
    stepContext.clear();

    // The lock is there before the first command and goes only after the
    // final status: a removal, a quit and the engine's destruction wind the
    // transfer down rather than cut it off, so every path comes back here.
    holdOffSleep();
    // A quit fails the run, also one that came as the controller completed.
    const bool succeeded = transfer() && ! stopRequested;
    LogPrintf (succeeded ? "the update succeeded.\n" : "the update failed.\n");
    setUpdateStatus (succeeded);
    allowSleep();
    if (listener != nullptr)
        listener->runFinished();
}

void UpdaterEngine::holdOffSleep()
{
    juce::String note;
    const auto why = "Writing new firmware to the " + productName;
    const bool held = sleepInhibitor->acquire (programName, why, timeouts.sleepLockMs, note);

    if (held)
    {
        const auto blocked = sleepInhibitor->blocked();
        if (note.isEmpty())
            LogPrintf ("%s are blocked until the update ends.\n", blocked.toRawUTF8());
        else
            LogPrintf ("WARNING: only %s are blocked until the update ends: %s.\n", blocked.toRawUTF8(), note.toRawUTF8());
    }
    else if (! stopRequested)     // an interrupted run says so at its first command
    {
        LogPrintf ("WARNING: cannot block sleep, shutdown and idle: %s; the update goes on without it.\n",
                   note.toRawUTF8());
    }
}

void UpdaterEngine::allowSleep()
{
    if (sleepInhibitor->isHeld())
    {
        const auto blocked = sleepInhibitor->blocked();
        sleepInhibitor->release();
        LogPrintf ("%s are allowed again.\n", blocked.toRawUTF8());
    }
}

bool UpdaterEngine::transfer()
{
    if (firmwareDataSize == 0)
    {
        LogPrintf ("ERROR: the update file holds nothing to send.\n");
        return false;
    }
    if (sendUpdateMode() != 0)
        return false;

    auto command = buildStartCommand();
    const auto startSent = juce::Time::getMillisecondCounter();
    if (! exchange (command.data(), "HID_UPDATE_COM_START", __LINE__, timeouts.startMs))
        return false;

    // The mode change's late answers come ahead of the announcement's, which
    // they are not; the announcement's own wait covers them.
    while (answer().code == HID_UPDATE_ANS_MODE_CHANGE && lateModeAnswers > 0)
    {
        --lateModeAnswers;
        LogPrintf ("late answer to HID_UPDATE_COM_MODE_CHANGE(0x%x, %d) skipped.\n", answer().code, answer().param);
        if (! nextAnswerWithin ("HID_UPDATE_COM_START", timeouts.startMs, startSent, __LINE__))
            return false;
    }
    if (answer().code != HID_UPDATE_ANS_START_OK)
    {
        LogPrintf ("ERROR: unexpected response(0x%x) to HID_UPDATE_COM_START. @%d\n", answer().code, __LINE__);
        return false;
    }

    bool succeeded = true;

    int64_t position = 0;
    for (int i = 0; i < numSections && succeeded; ++i)
    {
        position = (i == 0) ? UpdateFile::fileHeaderSize + UpdateFile::sectionHeaderSize
                             : position + checkedFile.sectionSize[i - 1] + UpdateFile::sectionFraming;
        succeeded = transferSection (i, position);
    }

    progressPhase (succeeded);
    return succeeded;
}

bool UpdaterEngine::transferSection (int i, int64_t position)
{
    const int64_t size = checkedFile.sectionSize[i];
    std::unique_ptr<unsigned char[]> data (new (std::nothrow) unsigned char[(size_t) size + 1]);

    if (data == nullptr)
    {
        LogPrintf ("ERROR: no memory for section %d (%lld bytes).\n", i, (long long) size);
        return false;
    }

    std::memset (data.get(), 0xFF, (size_t) size + 1);

    {
        juce::FileInputStream in (fileToSend);

        if (! in.openedOk() || ! in.setPosition (position))
        {
            LogPrintf ("ERROR: %s: section %d cannot be read: %s.\n", fileToSend.getFullPathName().toRawUTF8(), i,
                       in.getStatus().getErrorMessage().toRawUTF8());
            return false;
        }

        // The file was checked when the program started; what is sent must be
        // exactly what was announced, even if the file changed since.
        const int64_t got = in.read (data.get(), (size_t) size);
        if (got != size || UpdateFile::calcCRC (data.get(), size) != checkedFile.sectionCrc[i])
        {
            LogPrintf ("ERROR: %s: section %d is no longer what was checked when the program started.\n",
                       fileToSend.getFullPathName().toRawUTF8(), i);
            return false;
        }
    }

    if (! checkedFile.sectionUpdate[i])
    {
        LogPrintf ("Skip to update %d.\n", i);
        return true;
    }

    const int section = i + 1;
    auto command = hidproto::blockSendCommand (section, size);
    stepContext = "section " + juce::String (i);
    if (! exchange (command.data(), "HID_UPDATE_COM_BLOCK_SEND", __LINE__, timeouts.blockSendMs))
        return false;

    if (const auto a = answer(); a.code != HID_UPDATE_ANS_RCV_OK)
    {
        LogPrintf ("ERROR: unexpected response(0x%x) to %s. @%d\n", a.code, describe ("HID_UPDATE_COM_BLOCK_SEND").toRawUTF8(), __LINE__);
        return false;
    }

    const int64_t packets = hidproto::packetCount (size);

    for (int64_t k = 0; k < packets; ++k)
    {
        const int64_t offset = k * hidproto::dataPayloadSize;
        const int64_t count = std::min<int64_t> (hidproto::dataPayloadSize, size - offset);
        command = hidproto::dataSendCommand (section, data.get() + offset, (size_t) count);
        stepContext = "section " + juce::String (i) + ", packet " + juce::String (k + 1) + " of " + juce::String (packets);
        if (! exchange (command.data(), "HID_UPDATE_COM_DATA_SEND", __LINE__, timeouts.firstDataAnswerMs)
             || recieveProgress() == -1)
            return false;

        const auto a = answer();

        if (k == packets - 1)
        {
            if (a.code == HID_UPDATE_ANS_DL_OK)
            {
                LogPrintf ("HID_UPDATE_ANS_DL_OK(0x%x, %d). @%d\n", a.code, a.param, __LINE__);
                lastProgress = a.param;
            }
            else if (a.code == HID_UPDATE_ANS_REQ_NEXT)
            {
                lastProgress = a.param;
                LogPrintf ("HID_UPDATE_ANS_REQ_NEXT(0x%x, %d). @%d\n", a.code, a.param, __LINE__);
            }
            else
            {
                LogPrintf ("ERROR: unexpected response(0x%x) to %s. @%d\n", a.code, describe ("HID_UPDATE_COM_DATA_SEND").toRawUTF8(), __LINE__);
                return false;
            }
        }
        else if (a.code == HID_UPDATE_ANS_RCV_OK)
        {
            LogPrintf ("HID_UPDATE_ANS_RCV_OK(0x%x, %d). @%d\n", a.code, a.param, __LINE__);
            lastProgress = a.param;
        }
        else
        {
            LogPrintf ("ERROR: unexpected response(0x%x) to %s. @%d\n", a.code, describe ("HID_UPDATE_COM_DATA_SEND").toRawUTF8(), __LINE__);
            return false;
        }

        progress = lastProgress.load() / 100.0;
    }
    stepContext.clear();
    return true;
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
    switch (left > 0 ? recieveResponse (left) : Took::timedOut)
    {
        case Took::answer:
            return true;
        case Took::woken:
            explainWake (what, line);
            return false;
        case Took::timedOut:
            break;
    }
    LogPrintf ("ERROR: no response from %s to %s within %s. @%d\n", productNameUtf8(), what,
               seconds (waitMs).toRawUTF8(), line);
    return false;
}

void UpdaterEngine::progressPhase (bool& succeeded)
{
    auto command = hidproto::progressCheckCommand();
    stepContext.clear();

    // The controller writes its flash and answers each check with its
    // percentage until it is done; one whose percentage stands still is stuck.
    Stall stall;
    restartStall (stall, (int) lastProgress.load());

    for (;;)
    {
        // After a quit one check winds the controller down, and nothing follows it.
        if (stopRequested && windDownSent)
        {
            LogPrintf ("the update was interrupted.\n");
            succeeded = false;
            return;
        }
        if (stallLeft (stall) == 0)
        {
            reportStall (stall, __LINE__);
            succeeded = false;
            return;
        }

        const auto checkSent = juce::Time::getMillisecondCounter();
        if (! exchange (command.data(), "HID_UPDATE_COM_PROGRESS_CHK", __LINE__, timeouts.progressCheckMs, &stall))
        {
            succeeded = false;
            return;
        }

        // The wind-down's check follows a data packet whose wait the quit cut
        // short: that packet's answer may still come, ahead of the check's own.
        if (windDownSent && ! skipLateDataAnswer (checkSent))
        {
            succeeded = false;
            return;
        }

        const auto a = answer();

        if (a.code == HID_UPDATE_ANS_COMPLETE)
        {
            progress = a.param / 100.0;
            LogPrintf ("HID_UPDATE_ANS_COMPLETE(0x%x, %d). @%d\n", a.code, a.param, __LINE__);
            return;
        }
        if (a.code != HID_UPDATE_ANS_PRGRESS_CHK)
        {
            LogPrintf ("ERROR: unexpected response(0x%x) to HID_UPDATE_COM_PROGRESS_CHK. @%d\n", a.code, __LINE__);
            succeeded = false;
            return;
        }

        progress = a.param / 100.0;
        if (a.param != stall.percent)
            restartStall (stall, a.param);
        LogPrintf ("HID_UPDATE_ANS_PRGRESS_CHK(0x%x, %d). @%d\n", a.code, a.param, __LINE__);
        wait (timeouts.progressCheckPauseMs);
    }
}

//==============================================================================
int UpdaterEngine::checkUPD (const juce::String& fileName, const char* tag, int* version)
{
    if (version != nullptr)
        *version = -1;

    const auto file = UpdateFile::read (getUpdateFile (fileName), tag);

    if (version != nullptr)
        *version = file.version;

    return file.payloadSize;
}
