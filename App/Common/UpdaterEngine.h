#pragma once

#include "AnswerQueue.h"
#include "HidHandler.h"
#include "HidProtocol.h"
#include "SleepInhibitor.h"
#include "UpdateFile.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
    // How long the controller may answer "still writing" without its
    // percentage moving (after a data packet and in the progress phase)
    // before the run fails: the protocol's longest wait.
    int stalledProgressMs     = 180000;
};

// The updater without its screen: status machine, update file check, update
// protocol and the worker thread that runs the transfer. The window's component,
// the command-line tool, the demo and the tests each hold one and drive an
// update through it; what it has to tell them comes through its Listener.
class UpdaterEngine final : private juce::AsyncUpdater,
                            private juce::Thread,
                            private HidHandler
{
public:
    // Whoever shows the engine: the window, the terminal, a test's record.
    // Every call comes on the message thread.
    struct Listener
    {
        virtual ~Listener() = default;
        // A status was applied (also an unchanged one): rebuild what shows it.
        virtual void updateCtrl() {}
        // The controller's percentage has moved during a run: redraw it. Several
        // moves may come as one call.
        virtual void progressMoved() {}
        // A quit is complete, the worker has stopped: end the program. The
        // window asks the application (askApplicationToQuit()).
        virtual void requestQuit() {}
    };

    enum UpdaterStatus_t : int32_t
    {
        UPDATER_STATUS_SELECT_LANGUAGE = 0,
        UPDATER_STATUS_DISCONNECTED    = 1,
        UPDATER_STATUS_CONNECTED       = 2,
        UPDATER_STATUS_UPDATING        = 3,
        UPDATER_STATUS_SUCCEEDED       = 4,
        UPDATER_STATUS_FAILED          = 5
    };

    // The protocol's codes stay members, as the engine's users have always named them.
    using enum hidproto::Code;

    static constexpr int numSections = UpdateFile::numSections;
    static_assert (numSections == hidproto::numSections);
    static constexpr const char* updateFileName = "ZQD-4400_UP.upd";
    static constexpr const char* modelTag = "ZQD-4400 ";

    explicit UpdaterEngine (Listener* listener = nullptr, const UpdaterTimeouts& timeouts = {});
    ~UpdaterEngine() override;

    // Checks the update file and takes the controller into use: the part of the
    // construction that needs the update file and the devices.
    void prepare();

    // Status requests, from any thread.
    void setUpdateStatus (UpdaterStatus_t newStatus);
    void setUpdateStatus (bool succeeded);

    // Message thread. While a run is under way only the run's own statuses
    // (updating, then its outcome) are applied.
    void updateSequence (UpdaterStatus_t newStatus);

    // The language screen's OK: decides from the controller's state right now.
    void confirmLanguage();
    // Start on the ready screen, on the message thread: the updating status at
    // once, and the transfer on the worker thread. From here until its outcome
    // is applied the run is under way: the controller's answers go to it, and
    // arrivals and removals wake it instead of moving the status.
    void startUpdate();
    // Ends the program as the quit buttons do. During a run the quit waits
    // for it: the run is ended as interruptWorker() ends it, and the program
    // quits once its outcome is in (the message loop keeps running meanwhile,
    // since the wind-down's answer comes through it), or after
    // quitDeadlineMs() at the latest.
    void quitSequence();
    bool isRunUnderWay() const                    { return runUnderWay; }
    // Whether the status is an outcome: success or failure, both final.
    bool isFinal() const                          { return status == UPDATER_STATUS_SUCCEEDED || status == UPDATER_STATUS_FAILED; }
    // Whether a run's worker is still going.
    using juce::Thread::isThreadRunning;
    // Whether a run has ended without success.
    bool hasRunFailed() const                     { return runFailed; }
    // What a run ended from outside (a signal, the display gone) leaves the
    // user with, for the one line that says so.
    static juce::String interruptedNote()
    {
        return "the update was stopped, and the ZQD-4400 may not hold the new firmware;"
               " plug it in again if needed and run the update again";
    }
    // How long a quit waits for a run that was under way: the wind-down's own
    // wait and a margin.
    int quitDeadlineMs() const                    { return timeouts.progressCheckMs + 2000; }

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
    // The run's warnings and errors alone ("WARNING: ..." and "ERROR: ..."
    // lines of the log, without their line break), as they come, for the user:
    // the window and zqd-update put them on standard error. After a quit the
    // lines that follow from it are not problems of their own and are not
    // passed on. Set before the worker starts; called on the worker thread.
    void setProblemSink (std::function<void (const juce::String&)> sink) { problemSink = std::move (sink); }

    // Where the update file is looked for; by default the executable's folder.
    void setUpdateFileDirectory (const juce::File& dir)  { updateFileDirectory = dir; }
    // The file prepare() checks; by default updateFileName.
    void setUpdateFileName (const juce::String& name)    { fileNameInUse = name; }
    juce::File getUpdateFile (const juce::String& fileName) const;

    // Ends the run as a quit does and waits for it. Safe to call at any time
    // and repeatedly; everything the worker uses stays valid until it returns.
    // No answer reaches a worker while its caller, the message thread, waits
    // here: the worker then sends the wind-down without waiting for its answer.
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

    // Called on the worker thread as each run returns, also while the engine
    // is being destroyed: for tests that count runs. Set before the worker starts.
    void setRunFinishedHook (std::function<void()> hook) { runFinishedHook = std::move (hook); }

    // The product name put into log lines (text id deviceType + 1).
    void setProductName (const juce::String& name) { productName = name; }

    // Asks the running application, if any, to quit, with status 1 when a
    // run failed or is still under way: what the window does on requestQuit().
    void askApplicationToQuit() const;

private:
    // Puts the engine where a screen under review is shown, without a transition.
    friend struct ScreenReview;

    void handleAsyncUpdate() override;
    void removalCallBack() override;
    void matchingCallBack() override;
    void inputCallBack() override;
    void run() override;
    void requestQuit();
    // Finalises and deletes the HID controller (the worker must have stopped).
    void releaseHidCtrl();

    Listener* const listener;
    int updateFileVersion = -1;
    int deviceType = 0;
    int controllerVersion = -1;
    UpdaterStatus_t status = UPDATER_STATUS_SELECT_LANGUAGE;
    HidCtrl* hidCtrl = nullptr;
    // The controller's latest percentage / 100; written by the worker, read by the screen.
    std::atomic<double> progress { 0.0 };

    using Answer = AnswerQueue::Answer;

    // What a wait for the controller came to.
    enum class Took { answer, timedOut, woken };

    // The controller's percentage while it answers "still writing": the run
    // fails once it has stood still for stalledProgressMs.
    struct Stall
    {
        int percent = -1;
        uint32_t since = 0;
    };
    void restartStall (Stall& stall, int percent) const;
    // Milliseconds the percentage may still stand still; 0 once it has stood too long.
    int stallLeft (const Stall& stall) const;
    void reportStall (const Stall& stall, int line);

    // The protocol's steps, on the worker thread.
    Took recieveResponse (int timeoutMs);
    // The answer to what, waited for as recieveResponse() does; a wake-up
    // instead is explained in the log (explainWake), a time-out is left to
    // the caller, whose line differs by step.
    Took awaitAnswer (int timeoutMs, const char* what, int line);
    int recieveProgress();
    // 1 when the controller sends reports of its own (its normal firmware),
    // 0 when it stays silent (already in update mode), -1 when woken instead.
    int isAutoUpdateModeSupported();
    int sendUpdateMode();
    // The announcement of the section tables and the file's version.
    hidproto::Report buildStartCommand() const;

    // Sends a command, logs "send <what>. @<line>" and waits for the answer;
    // false, after a line that says why, when the command could not be sent,
    // no answer came within timeoutMs (or, with a stall given, the percentage
    // stood still too long meanwhile) or the worker was woken instead.
    bool exchange (unsigned char* command, const char* what, int line, int timeoutMs, const Stall* stall = nullptr);
    // The line for a wait that a wake-up ended: a quit, the controller gone or
    // a controller connected.
    // `sent` false: the wake-up came before the command could go out.
    void explainWake (const char* waitingFor, int line, bool sent = true);
    // "<what>", or "<what> (<where>)" while a section's packets go out.
    juce::String describe (const char* what) const;

    void LogPrintf (const char* format, ...);
    // Worker: the controller's latest percentage / 100, and the listener told.
    void showProgress (double value);
    // Message thread: the controller's reports come through the message
    // thread again, once a run's worker has taken its last answer.
    void takeBackReports();

    // The answer the worker took last; only the worker touches it.
    const Answer& answer() const                  { return current; }
    void clearResponseAndWake();
    // lost: the lent controller was found gone before the command went out.
    enum class Send { sent, failed, lost };
    // How long a command that found the controller gone waits for the
    // removal to be told: the message thread tells it within a turn of its
    // loop, a busy one within this.
    static constexpr int lossNoticeMs = 2000;
    Send sendCommand (unsigned char* command, std::string& why);
    bool transferSection (int index, int64_t filePosition);
    void progressPhase (bool& succeeded);
    // After the wind-down's check: a block's or data packet's late answer is passed over
    // for the check's own, within the check's wait. False when none comes.
    bool skipLateDataAnswer (juce::uint32 checkSent);
    // Once a late answer to an earlier command has been passed over: the next
    // answer, within what is left of the wait for `what` (sent at sentAt).
    // False, with the reason logged, when the wait runs out or is woken.
    bool nextAnswerWithin (const char* what, int waitMs, juce::uint32 sentAt, int line);
    bool transfer();
    void holdOffSleep();
    void allowSleep();
    // The run's outcome has been applied: ends a quit that waited for it.
    void runEnded();
    const char* productNameUtf8() const           { return productName.toRawUTF8(); }

    // Ends a quit that waited for a run that did not end in time.
    struct QuitDeadline : juce::Timer
    {
        explicit QuitDeadline (UpdaterEngine& o) : owner (o) {}
        void timerCallback() override;
        UpdaterEngine& owner;
    };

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

    // From Start until the run's outcome is applied; message thread only.
    bool runUnderWay = false;
    bool runFailed = false;
    // A quit came during the run and waits for its outcome.
    bool quitAfterRun = false;
    QuitDeadline quitDeadline { *this };
    // Set while the message thread waits for the worker: no answer can reach it.
    std::atomic<bool> answersCut { false };
    // The worker reads the controller's reports itself, from Start until the
    // run's outcome is applied. Message thread only.
    bool reportsLent = false;
    // The percentage moved since the listener was last told.
    std::atomic<bool> progressToShow { false };
    // Why the worker was last woken by the HID layer, for its line: written
    // on the message thread before the wake-up, read by the worker after it.
    std::mutex wakeLock;
    juce::String wakeCause;
    // Where in the section phase the run is ("section 1, packet 3 of 12"),
    // for the lines of a failed step. Only the worker touches it. Kept as
    // numbers: it changes with every packet, and words are needed only for a
    // failed step's line.
    struct StepContext
    {
        int section = -1;           // -1 outside the section phase
        int64_t packet = 0;         // from 1; 0 while the block is announced
        int64_t packets = 0;
        void clear()                { *this = {}; }
        juce::String text() const;
    };
    StepContext stepContext;

    const UpdaterTimeouts timeouts;
    // Written on the message thread, taken by the worker.
    AnswerQueue response { responseEvent };
    Answer current;
    juce::File updateFileDirectory;
    juce::String fileNameInUse { updateFileName };
    juce::String productName;
    std::function<void (const juce::String&)> logSink;
    std::function<void (const juce::String&)> problemSink;
    std::function<void()> runFinishedHook;
    // Held by the worker from the start of the transfer to its outcome.
    std::unique_ptr<SleepInhibitor> sleepInhibitor { createSleepInhibitor() };
    const juce::String programName;

    JUCE_DECLARE_NON_COPYABLE (UpdaterEngine)
};
