#pragma once

#include "HidHandler.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct udev;
struct udev_device;
struct udev_monitor;

// Product IDs by device type: 0 when the update file is unusable, 1 for the ZQD-4400.
extern const int HidDeviceType[2];
constexpr int HidVendorID = 0x7D2A;

// One hidraw device as udev describes it.
struct HidDeviceInfo
{
    std::string devnode;        // /dev/hidrawN
    int vendorId = 0;
    int productId = 0;
    int versionNumber = 0;      // the USB release number, bcdDevice
    int busNumber = 0;          // with portPath, orders devices present at start
    std::vector<int> portPath;
    int interfaceNumber = -1;   // of the USB interface, -1 when unknown

    // From the interface's report descriptor, when sysfs has one.
    bool descriptorRead = false;
    int usagePage = 0;          // of the first top-level collection
    bool numberedReports = false;

    bool isBefore (const HidDeviceInfo& other) const;
    bool sameUsbDevice (const HidDeviceInfo& other) const;
    std::string location() const;   // "bus-port.port"
    int nodeNumber() const;         // N of /dev/hidrawN, -1 for another name
};

// The Linux HID backend: hidraw nodes found and watched with libudev, the
// adopted device's reports read on the message thread.
class HidUtil
{
public:
    HidUtil();
    virtual ~HidUtil();

    bool initialize (HidHandler* handler, int deviceType);
    void finalize();

    bool deviceMatching();
    int deviceVersion();
    unsigned int deviceInput (unsigned char* buffer, unsigned int size);
    bool deviceOutput (unsigned char* data, unsigned int length);
    bool deviceRemoval();
    void registerDeviceMatching();
    bool checkID (const HidDeviceInfo& device);

    static void Handle_DeviceMatchingCallback (void* context, int result, void* sender, const HidDeviceInfo& device);
    static void Handle_IOHIDDeviceRemovalCallback (void* context, int result, void* sender);
    static void Handle_IOHIDDeviceIOHIDReportCallback (void* context, int result, void* sender, int type,
                                                       unsigned int reportID, unsigned char* report, long reportLength);

    // Why the last matching device could not be taken into use (empty if none failed).
    std::string getLastError() const;
    // The node of the adopted device, or empty.
    std::string getDeviceNode() const;

    // A USB release number read as four decimal digits: 0x0102 is 102.
    static int decimalVersion (int versionNumber);

    // Every hidraw device present now, in the order devices are tried at start.
    static std::vector<HidDeviceInfo> listDevices();
    static bool describe (udev_device* hidraw, HidDeviceInfo& info);
    // Reads the usage page and whether reports are numbered from a report descriptor.
    static void parseReportDescriptor (const unsigned char* data, size_t length, HidDeviceInfo& info);

    // Whether a hidraw node of a matching device is the one the update protocol
    // runs on. A controller may have further HID interfaces (a keyboard, say);
    // the update interface is vendor-defined and its reports are unnumbered, so
    // the protocol's first byte is never taken for a report number.
    enum class Fit { updateInterface, otherInterface, numberedReports };
    static Fit interfaceFit (const HidDeviceInfo& device);

    // The attached controllers of a device type, one per USB device, each with
    // the reason it cannot be used (empty when it can).
    struct Controller
    {
        HidDeviceInfo device;
        std::string problem;
    };
    static std::vector<Controller> listControllers (int deviceType);

    // Why a node could not be opened, with what to do about it.
    static std::string openFailureText (const std::string& devnode, int error);

    // Told, on the message thread, each time a matching device cannot be taken
    // into use, with the reason (the same text getLastError gives).
    void setUnusableDeviceReporter (std::function<void (const std::string&)> reporter) { m_unusableReporter = std::move (reporter); }

private:
    // The active backend: initialized and not yet finalized. One per process.
    static HidUtil* m_pinstance;

    // An open hidraw node. The descriptor is closed when the last holder lets go,
    // so a send in progress on the worker thread keeps it open (and its number
    // unused by anything else) even while the device is being dropped.
    struct OpenDevice
    {
        ~OpenDevice();
        int fd = -1;
        HidDeviceInfo info;
        std::atomic<bool> gone { false };
    };

    void onDeviceReadable();
    void onMonitorReadable();

    void HIDBuildDeviceList();
    const HidDeviceInfo* HIDGetFirstDevice();
    const HidDeviceInfo* HIDGetNextDevice();
    void HIDReleaseDeviceList();

    HidHandler* m_handler = nullptr;
    int m_deviceType = 0;
    std::shared_ptr<OpenDevice> m_device;
    unsigned char* m_report = nullptr;
    unsigned int m_reportLength = 0;
    bool m_matchingRegistered = false;

    mutable std::mutex m_deviceLock;    // guards m_device against the worker's sends
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    int m_monitorFd = -1;
    bool m_deviceFdRegistered = false;
    std::string m_lastError;
    std::function<void (const std::string&)> m_unusableReporter;
    // Each backend its own list: a refused second backend must not clear the
    // active one's when it is finalized.
    std::vector<HidDeviceInfo> m_snapshot;
    size_t m_cursor = 0;

    void refuse (std::string reason);

    HidUtil (const HidUtil&) = delete;
    HidUtil& operator= (const HidUtil&) = delete;
};
