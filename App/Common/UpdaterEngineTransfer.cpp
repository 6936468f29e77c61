// The updater engine, part three: the worker's run. The mode change, the
// announcement, every flagged section in blocks of data packets, and the
// progress phase until the controller has written its flash.

#include "UpdaterEngine.h"

#include "HidCtrl.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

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
    // Not through the listener: a window being destroyed may be that listener,
    // half taken apart while this thread still runs.
    if (runFinishedHook)
        runFinishedHook();
}

void UpdaterEngine::showProgress (double value)
{
    // The listener hears of a new percentage, not of every answer: the
    // message thread has no part in the exchange of the packets.
    if (progress.exchange (value) != value)
    {
        progressToShow = true;
        triggerAsyncUpdate();
    }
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
    stepContext = { i, 0, 0 };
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
        stepContext = { i, k + 1, packets };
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

        showProgress (lastProgress.load() / 100.0);
    }
    stepContext.clear();
    return true;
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
            showProgress (a.param / 100.0);
            LogPrintf ("HID_UPDATE_ANS_COMPLETE(0x%x, %d). @%d\n", a.code, a.param, __LINE__);
            return;
        }
        if (a.code != HID_UPDATE_ANS_PRGRESS_CHK)
        {
            LogPrintf ("ERROR: unexpected response(0x%x) to HID_UPDATE_COM_PROGRESS_CHK. @%d\n", a.code, __LINE__);
            succeeded = false;
            return;
        }

        showProgress (a.param / 100.0);
        if (a.param != stall.percent)
            restartStall (stall, a.param);
        LogPrintf ("HID_UPDATE_ANS_PRGRESS_CHK(0x%x, %d). @%d\n", a.code, a.param, __LINE__);
        wait (timeouts.progressCheckPauseMs);
    }
}

