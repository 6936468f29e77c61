#pragma once

#include "AnswerQueue.h"
#include "HidHandler.h"
#include "SleepInhibitor.h"
#include "UpdateFile.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class HidCtrl;

// Waits and repeats of the update protocol. The program always uses the defaults;
// tests hand in shorter ones so that a time-out does not cost real seconds.
struct UpdaterTimeouts
{
    int signOfLifeWaitMs      = 1000;    // one wait for any report before the mode change
    int signOfLifeWaits       = 10;
    int modeChangeMs          = 10000;   // answer to HID_UPDATE_COM_MODE_CHANGE
    int modeChangeAttempts    = 50;
    int startMs               = 10000;   // answer to HID_UPDATE_COM_START
    int blockSendMs           = 10000;   // answer to HID_UPDATE_COM_BLOCK_SEND
    int firstDataAnswerMs     = 180000;  // first answer to HID_UPDATE_COM_DATA_SEND
    int progressAnswerMs      = 20000;   // each answer after a progress answer
    int progressCheckMs       = 10000;   // answer to HID_UPDATE_COM_PROGRESS_CHK
    int progressCheckPauseMs  = 100;     // pause between two progress checks
    int sleepLockMs           = 5000;    // taking the sleep lock, bus connection included
};

// The updater without its screen: status machine, update file check, update
// protocol and the worker thread that runs the transfer. The window's component,
// the command-line tool and the tests all drive an update through this class.
class UpdaterEngine : public juce::AsyncUpdater,
                      public juce::Thread,
                      public HidHandler
{
public:
    enum UpdaterStatus_t : int32_t
    {
        UPDATER_STATUS_SELECT_LANGUAGE = 0,
        UPDATER_STATUS_DISCONNECTED    = 1,
        UPDATER_STATUS_CONNECTED       = 2,
        UPDATER_STATUS_UPDATING        = 3,
        UPDATER_STATUS_SUCCEEDED       = 4,
        UPDATER_STATUS_FAILED          = 5
    };

    enum : unsigned char
    {
        HID_UPDATE_COM_START        = 0xF0,
        HID_UPDATE_COM_BLOCK_SEND   = 0xF1,
        HID_UPDATE_COM_PROGRESS_CHK = 0xF2,
        HID_UPDATE_COM_DATA_SEND    = 0xF3,
        HID_UPDATE_COM_MODE_CHANGE  = 0xF4,

        HID_UPDATE_ANS_MODE_CHANGE  = 0xF6,
        HID_UPDATE_ANS_PRGRESS_CHK  = 0xF7,
        HID_UPDATE_ANS_START_OK     = 0xF8,
        HID_UPDATE_ANS_RCV_OK       = 0xF9,
        HID_UPDATE_ANS_REQ_NEXT     = 0xFB,
        HID_UPDATE_ANS_COMPLETE     = 0xFC,
        HID_UPDATE_ANS_DL_OK        = 0xFE
    };

    static constexpr int numSections = UpdateFile::numSections;
    static constexpr int reportSize = 64;
    static constexpr int packetDataSize = 62;
    static constexpr const char* updateFileName = "ZQD-4400_UP.upd";
    static constexpr const char* modelTag = "ZQD-4400 ";

    explicit UpdaterEngine (const UpdaterTimeouts& timeouts = {});
    ~UpdaterEngine() override;

    // Checks the update file and takes the controller into use: the part of the
    // construction that needs the update file and the devices.
    void prepare();

    // Status requests, from any thread.
    void setUpdateStatus (UpdaterStatus_t newStatus);
    void setUpdateStatus (bool succeeded);

    void handleAsyncUpdate() override;
    void updateSequence (UpdaterStatus_t newStatus);

    void removalCallBack() override;
    void matchingCallBack() override;
    void inputCallBack() override;

    // The language screen's OK: decides from the controller's state right now.
    void confirmLanguage();
    // Start on the ready screen: runs the transfer on the worker thread.
    void startUpdate();
    void quitSequence();

    void run() override;

    // Checks an update file: its payload size (0 when it is refused) and its
    // version. Only prepare() decides what a run sends; a later check answers
    // and changes nothing.
    int checkUPD (const juce::String& fileName, const char* tag, int* version);
    // The file prepare() checked, which is the one a run sends: its tables, or
    // why it was refused.
    const UpdateFile& getCheckedFile() const      { return checkedFile; }

    // Log lines go nowhere unless someone listens (the command-line tool's
    // --verbose, the tests). Set before the worker starts.
    void setLogSink (std::function<void (const juce::String&)> sink) { logSink = std::move (sink); }

    // Where the update file is looked for; by default the executable's folder.
    void setUpdateFileDirectory (const juce::File& dir)  { updateFileDirectory = dir; }
    // The file prepare() checks; by default updateFileName.
    void setUpdateFileName (const juce::String& name)    { fileNameInUse = name; }
    juce::File getUpdateFile (const juce::String& fileName) const;

    // Ends the run as a quit does and waits for it. Safe to call at any time
    // and repeatedly; everything the worker uses stays valid until it returns.
    void stopWorker();
    // A quit, without waiting for the run to end: the worker is woken with a
    // cleared answer, so its current step fails, and from then on it sends
    // nothing but the one progress check that winds the controller down (and
    // that only once the controller has accepted the firmware's announcement),
    // so the run ends within one protocol wait and fails. Any thread; it waits
    // for a command being written, if any, to go out.
    void interruptWorker();

    UpdaterStatus_t getStatus() const             { return status; }
    int getPendingStatus() const;
    int getDeviceType() const                     { return deviceType; }
    int getControllerVersion() const              { return controllerVersion; }
    int getUpdateFileVersion() const              { return updateFileVersion; }
    int getFirmwareDataSize() const               { return firmwareDataSize; }
    double getProgress() const                    { return progress.load(); }
    double getLastProgress() const                { return lastProgress.load(); }
    HidCtrl* getHidCtrl() const                   { return hidCtrl; }

    // The product name put into log lines (text id deviceType + 1).
    void setProductName (const juce::String& name) { productName = name; }

protected:
    // Rebuilds whatever shows the status; the window fills this in.
    virtual void updateCtrl() {}
    // Ends the program once the worker has stopped; the window asks the application to quit.
    virtual void requestQuit();
    // Finalises and deletes the HID controller (the worker must have stopped).
    void releaseHidCtrl();

    int updateFileVersion = -1;
    int deviceType = 0;
    int controllerVersion = -1;
    UpdaterStatus_t status = UPDATER_STATUS_SELECT_LANGUAGE;
    HidCtrl* hidCtrl = nullptr;
    // The controller's latest percentage / 100; written by the worker, read by the screen.
    std::atomic<double> progress { 0.0 };

private:
    using Answer = AnswerQueue::Answer;

    // The protocol's steps, on the worker thread.
    int recieveResponse (int timeoutMs);
    int recieveProgress();
    bool isAutoUpdateModeSupported();
    int sendUpdateMode();
    // Builds the announcement from the section tables and the file's version.
    void buildStartCommand (unsigned char* buffer) const;

    // What a command's log line says when its answer does not come in time.
    enum class OnTimeout { silent, timeoutError, noResponse };
    // Sends a command, logs "send <what>. @<line>" and waits for the answer;
    // false, after the time-out's own log line, when none came.
    bool exchange (unsigned char* command, const char* what, int line, int timeoutMs, OnTimeout onTimeout);

    void LogPrintf (const char* format, ...);

    // The answer the worker took last; only the worker touches it.
    const Answer& answer() const                  { return current; }
    void clearResponseAndWake();
    bool sendCommand (unsigned char* command);
    bool transferSection (int index, int64_t filePosition);
    void progressPhase (bool& succeeded);
    bool transfer();
    void holdOffSleep();
    void allowSleep();
    const char* productNameUtf8() const           { return productName.toRawUTF8(); }

    juce::CriticalSection statusLock;
    int pendingStatus = -1;
    juce::WaitableEvent responseEvent;
    int firmwareDataSize = 0;
    // What prepare() checked: the tables the run announces and the file it
    // reads them from. Fixed before any worker runs.
    UpdateFile checkedFile;
    juce::File fileToSend;
    // Taken across a command's quit check and its sending, by a quit to set
    // stopRequested and by startUpdate() to reset it.
    std::mutex sendLock;
    // Set by a quit; a new run clears it.
    std::atomic<bool> stopRequested { false };
    // Whether the one command allowed after a quit, the wind-down's progress
    // check, has gone out. Written under sendLock, by the worker only.
    bool windDownSent = false;
    std::atomic<double> lastProgress { 0.0 };
    // Attempts of the last mode change whose own answer may still come, after
    // the one it succeeded with. Only the worker touches it.
    int lateModeAnswers = 0;

    const UpdaterTimeouts timeouts;
    // Written on the message thread, taken by the worker.
    AnswerQueue response { responseEvent };
    Answer current;
    juce::File updateFileDirectory;
    juce::String fileNameInUse { updateFileName };
    juce::String productName;
    std::function<void (const juce::String&)> logSink;
    // Held by the worker from the start of the transfer to its outcome.
    std::unique_ptr<SleepInhibitor> sleepInhibitor { createSleepInhibitor() };
    const juce::String programName;

    JUCE_DECLARE_NON_COPYABLE (UpdaterEngine)
};
