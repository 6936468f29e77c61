#pragma once

#include "HidDeviceInfo.h"
#include "HidDeviceList.h"
#include "HidLayer.h"
#include "DeviceInUse.h"
#include "UdevReadiness.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct udev;
struct udev_monitor;

// The Linux HID backend: hidraw nodes found and watched with libudev, the
// adopted device's reports read on the message thread, or by the worker while
// they are lent to it. libudev is not safe to share between threads, and is
// only used on the message thread: the worker just writes reports to the open
// node and reads the lent ones.
class HidUtil : public HidLayer
{
public:
    HidUtil();
    ~HidUtil() override;

    bool initialize (HidHandler* handler, int deviceType) override;
    void finalize() override;

    bool deviceMatching() override;
    int deviceVersion() override;
    unsigned int deviceInput (unsigned char* buffer, unsigned int size) override;
    // One output report to the adopted device. On failure, why (when given)
    // says what stood in the way: no device, or the node and the system's
    // reason for a write that failed.
    bool deviceOutput (unsigned char* data, unsigned int length, std::string* why = nullptr) override;
    bool deviceRemoval();

    bool lendReports() override;
    void takeBackReports() override;
    ReportWait awaitReport (unsigned char* buffer, unsigned int size, unsigned int& length, int timeoutMs) override;
    void wakeReportReader() override        { m_inUse.wakeReader(); }
    bool dropUntakenReports() override;

    void registerDeviceMatching();
    bool checkID (const HidDeviceInfo& device);

    static void Handle_DeviceMatchingCallback (void* context, int result, void* sender, const HidDeviceInfo& device);
    static void Handle_IOHIDDeviceRemovalCallback (void* context, int result, void* sender);
    static void Handle_IOHIDDeviceIOHIDReportCallback (void* context, int result, void* sender, int type,
                                                       unsigned int reportID, unsigned char* report, long reportLength);

    // Why the last matching device could not be taken into use (empty if none failed).
    std::string getLastError() const override;
    // The same, with a device udev is still setting up worded by what a wait
    // on udev heard before this backend started (the command-line tool waits,
    // then starts the engine): the backend's own monitor hears only what
    // comes after.
    std::string getLastError (const UdevReadiness& earlierWait) const;
    // True when the last matching device was left undecided because udev is
    // still setting it up (getLastError says so): udev's announcement of its
    // node will decide, on the message thread.
    bool isWaitingForUdev() const { return ! m_udevPending.empty(); }
    bool isSettingUp() const override { return isWaitingForUdev(); }
    // The node of the adopted device, or empty.
    std::string getDeviceNode() const override;
    // The udev events handled so far, and the last one as "<action> <node>":
    // a test that caused an event learns from these that it has been through.
    // Message thread.
    uint64_t getUdevEventsHandled() const     { return m_eventsHandled; }
    std::string getLastUdevEvent() const      { return m_lastEvent; }
    // Whether a device is waiting for the rest of its HID interfaces.
    bool isWaitingForInterfaces() const       { return ! m_waiting.empty(); }
    // Why the adopted device was last dropped when udev did not say it was
    // removed: its node could no longer be read ("/dev/hidraw0: reading
    // failed: Input/output error", or that it hung up). Empty after a removal
    // udev announced. Message thread.
    std::string getLastDropReason() const override { return m_lastDropReason; }

    // A USB release number read as four decimal digits: 0x0102 is 102.
    static int decimalVersion (int versionNumber);

    // How long the backend waits for the rest of a device's HID interfaces
    // before deciding with those that came.
    void setArrivalSettleMs (int ms) { m_arrivalSettleMs = ms; }
    // Whether a run may read the reports itself; without, they come through
    // the message thread, as from a backend that cannot lend them.
    void setLending (bool allowed)   { m_lendingAllowed = allowed; }

    // Told, on the message thread, when a matching device cannot be taken into
    // use, with the reason (the same text getLastError gives): once its choice
    // of interface is made, and once per device and reason.
    void setUnusableDeviceReporter (std::function<void (const std::string&)> reporter) override { m_unusableReporter = std::move (reporter); }

private:
    // The active backend: initialized and not yet finalized. One per process.
    static HidUtil* m_pinstance;

    void onMonitorReadable();

    HidHandler* m_handler = nullptr;
    int m_deviceType = 0;
    unsigned char* m_report = nullptr;
    unsigned int m_reportLength = 0;
    // The adopted device.
    DeviceInUse m_inUse;
    bool m_matchingRegistered = false;

    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    int m_monitorFd = -1;
    std::string m_lastError;
    std::string m_lastDropReason;
    uint64_t m_eventsHandled = 0;
    std::string m_lastEvent;
    // Fed by the monitor, and only where it works.
    UdevReadiness m_udevReadiness;
    // The interfaces of the device left to udev's announcements at start, or none.
    std::vector<HidDeviceInfo> m_udevPending;
    std::function<void (const std::string&)> m_unusableReporter;
    HidDeviceList m_deviceList;

    // Chooses the update interface of the USB device that `node` belongs to and
    // adopts it. With noMoreInterfaces false a device may be left waiting for
    // more of its interfaces; with it true it is decided on those it has.
    bool chooseAndAdopt (const HidDeviceInfo& node, bool noMoreInterfaces);
    void adopt (std::shared_ptr<HidrawNode> opened);
    void settleWaitingDevices();
    // Tells the reporter once per device and reason.
    void refuse (const HidDeviceInfo& device, std::string reason);

    // Devices that are waiting for more of their HID interfaces.
    std::vector<HidDeviceInfo> m_waiting;
    struct SettleTimer;
    std::unique_ptr<SettleTimer> m_settleTimer;
    int m_arrivalSettleMs = 3000;
    bool m_lendingAllowed = true;
    // deviceMatching is walking the devices present at start, as opposed to
    // an arrival being checked.
    bool m_checkingPresentDevices = false;
    std::map<std::string, std::string> m_reported;    // device -> reason last told

    HidUtil (const HidUtil&) = delete;
    HidUtil& operator= (const HidUtil&) = delete;
};
