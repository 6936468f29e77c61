// The updater engine, part one: the update file checked, the status machine,
// the controller's events and the user's Start and quit. The worker's run is
// in UpdaterEngineTransfer.cpp, each command and its answer in
// UpdaterEngineExchange.cpp.

#include "UpdaterEngine.h"

#include "HidCtrl.h"
#include "ProgramLocation.h"

#include <cstdarg>
#include <cstdio>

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

namespace
{
    // Whether a line made from this format may begin with the prefix: told
    // by the format's own text before its first conversion, else by the line.
    bool mayBeginWith (const char* format, const char* prefix)
    {
        for (; *prefix != 0; ++format, ++prefix)
        {
            if (*format == '%')
                return true;
            if (*format != *prefix)
                return false;
        }
        return true;
    }
}

void UpdaterEngine::LogPrintf (const char* format, ...)
{
    // Two lines go by for every data packet: without the whole log, only a
    // warning or an error is worth formatting.
    if (! logSink && (! problemSink || ! (mayBeginWith (format, "ERROR: ") || mayBeginWith (format, "WARNING: "))))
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

    // The bar reaches the run's last percentage before its outcome is shown.
    if (progressToShow.exchange (false) && listener != nullptr)
        listener->progressMoved();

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
        // The outcome is the worker's last request: it reads nothing more.
        takeBackReports();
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
    // During a run they come here only from a HID layer that could not lend
    // them to the worker.
    if (data != nullptr && length != 0 && runUnderWay)
    {
        const auto a = hidproto::readAnswer (data, length);
        response.push ({ a.code, a.param });
    }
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
    // The empty bar first, as the run begins.
    progressToShow = true;
    triggerAsyncUpdate();
    // Before the worker starts, so that its first wait already reads the controller.
    reportsLent = hidCtrl != nullptr && hidCtrl->lendReports();
    response.readFrom (reportsLent ? hidCtrl : nullptr);
    updateSequence (UPDATER_STATUS_UPDATING);
    startThread();
}

void UpdaterEngine::takeBackReports()
{
    response.readFrom (nullptr);
    if (reportsLent && hidCtrl != nullptr)
        hidCtrl->takeBackReports();
    reportsLent = false;
}

void UpdaterEngine::interruptWorker()
{
    {
        // Waits for a command that is being sent, at most one hidraw write
        // and the clearing of what came unasked before it: once the flag is
        // set, no command but the wind-down goes out.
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
    takeBackReports();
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
int UpdaterEngine::checkUPD (const juce::String& fileName, const char* tag, int* version)
{
    if (version != nullptr)
        *version = -1;

    const auto file = UpdateFile::read (getUpdateFile (fileName), tag);

    if (version != nullptr)
        *version = file.version;

    return file.payloadSize;
}

