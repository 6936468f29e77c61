#pragma once

#include "HidHandler.h"
#include "HidLayer.h"

#include <atomic>
#include <functional>
#include <string>

// The platform-independent device controller: owns the backend, keeps a small
// picture of the controller in use and passes the backend's events on to its
// owner once that picture is up to date.
class HidCtrl : public HidHandler
{
public:
    HidCtrl();

    void removalCallBack() override;
    void matchingCallBack() override;
    void inputCallBack() override;

    virtual ~HidCtrl();

    bool initialize (HidHandler* handler, int deviceType);
    void finalize();

    bool deviceMatching();
    int deviceVersion();
    unsigned int deviceInput (unsigned char* buffer, unsigned int size);
    // False when the report did not go out whole; why (when given) then says
    // what stood in the way, naming the node and the system's reason.
    bool setData (unsigned char* data, unsigned int length, std::string* why = nullptr);
    bool deviceOutput (unsigned char* data, unsigned int length, std::string* why = nullptr);

    int getState() const              { return m_state.load(); }
    int getVersion() const            { return m_version; }
    unsigned char* getData()          { return m_data; }
    unsigned int getLength() const    { return m_length; }

    // The node of the controller in use, or empty; and why the backend last
    // dropped it without udev saying it was removed (empty otherwise).
    std::string getDeviceNode() const;
    std::string getDropReason() const;

    // Why an attached controller cannot be used, or empty; whether the system
    // is still setting one up (no reason yet); and who hears the reason each
    // time a later one cannot be used (on the message thread).
    std::string getLastError() const;
    bool isSettingUp() const;
    void setUnusableDeviceReporter (std::function<void (const std::string&)> reporter);

    // The controller's reports read by the worker during a run, as the
    // backend lends them (HidLayer).
    bool lendReports();
    void takeBackReports();
    HidLayer::ReportWait awaitReport (unsigned char* buffer, unsigned int size, unsigned int& length, int timeoutMs);
    void wakeReportReader();
    bool dropUntakenReports();

    // The platform's backend, for the tests that look into it.
    HidLayer* getBackend() const    { return m_hidUtil; }

private:
    HidHandler* m_handler = nullptr;
    HidLayer* m_hidUtil = nullptr;
    // Written by setData on the worker thread and by the callbacks on the message thread.
    std::atomic<int> m_state { 0 };
    int m_version = 0;
    unsigned char m_data[256] {};
    unsigned int m_length = 0;

    HidCtrl (const HidCtrl&) = delete;
    HidCtrl& operator= (const HidCtrl&) = delete;
};
