#pragma once

#include "HidHandler.h"

#include <functional>
#include <memory>
#include <string>

// The platform's HID layer as the device controller drives it: finding the
// controller and following it as it comes and goes, reading its reports and
// writing commands to it. Its events reach the handler on the message thread.
// Each platform's HidUtil fulfils it; createHidLayer() makes the platform's.
class HidLayer
{
public:
    virtual ~HidLayer() = default;

    virtual bool initialize (HidHandler* handler, int deviceType) = 0;
    virtual void finalize() = 0;
    // Whether a controller is in use.
    virtual bool deviceMatching() = 0;
    virtual int deviceVersion() = 0;
    // The latest report, copied into buffer; its length.
    virtual unsigned int deviceInput (unsigned char* buffer, unsigned int size) = 0;
    // False when the report did not go out whole; why (when given) then says
    // what stood in the way, naming the device and the system's reason.
    virtual bool deviceOutput (unsigned char* data, unsigned int length, std::string* why = nullptr) = 0;

    // Where the controller in use is, or empty.
    virtual std::string getDeviceNode() const = 0;
    // Why the controller in use was last dropped without the system saying it
    // was removed; empty otherwise.
    virtual std::string getLastDropReason() const = 0;
    // Why an attached controller cannot be used (it cannot be opened, say),
    // or empty.
    virtual std::string getLastError() const = 0;
    // Whether the system is still setting up an attached controller: no
    // reason yet, one may come when it is done.
    virtual bool isSettingUp() const = 0;
    // Called with the reason, on the message thread, each time a controller
    // that comes later cannot be used.
    virtual void setUnusableDeviceReporter (std::function<void (const std::string&)> reporter) = 0;

    // During a run the worker may read the controller's answers itself: an
    // answer then wakes one thread, where through the message thread it
    // wakes that thread and then the worker, which doubles the cost of each
    // of the run's packets. Arrivals and removals still come on the message
    // thread, and so does the loss of a node that stops answering reads.
    //
    // Message thread: from lendReports() until takeBackReports(), the reports
    // of the controller in use, and of one taken into use meanwhile, no
    // longer come through inputCallBack(). False when the backend cannot lend
    // them; they then come as ever.
    virtual bool lendReports()              { return false; }
    virtual void takeBackReports()          {}

    enum class ReportWait { report, woken, timedOut };
    // Worker, while the reports are lent: waits at most timeoutMs for the
    // next report, copied into buffer with its length. Ends early, as woken,
    // when wakeReportReader() was called since the last wait ended, and
    // possibly for no reason at all: the caller looks at its own state again.
    // Only a backend that lends is asked.
    virtual ReportWait awaitReport (unsigned char* buffer, unsigned int size, unsigned int& length, int timeoutMs)
    {
        (void) buffer; (void) size; (void) length; (void) timeoutMs;
        return ReportWait::timedOut;
    }
    // Any thread: ends the worker's wait for a report, or its next one, at once.
    virtual void wakeReportReader()         {}
    // Worker, while lent: the reports that came and were not taken are
    // dropped. False when a read found the controller gone: its removal is
    // on its way to the handler, on the message thread.
    virtual bool dropUntakenReports()       { return true; }
};

std::unique_ptr<HidLayer> createHidLayer();
