#pragma once

#include <string>
#include <vector>

// Product IDs by device type: 0 when the update file is unusable, 1 for the ZQD-4400.
extern const int HidDeviceType[2];
constexpr int HidVendorID = 0x7D2A;

// One hidraw node as udev and sysfs describe it (HidDeviceList.h reads these).
// Plain data, so that everything decided from it can be tried without devices.
struct HidDeviceInfo
{
    std::string devnode;        // /dev/hidrawN
    int vendorId = 0;
    int productId = 0;
    int versionNumber = 0;      // the USB release number, bcdDevice
    int busNumber = 0;          // with portPath, orders devices present at start
    std::vector<int> portPath;
    int interfaceNumber = -1;   // of the USB interface, -1 when unknown
    // HID interfaces of its USB device's active configuration, 0 when unknown.
    int hidInterfaces = 0;
    // udev gives the user at the active local seat access to the node.
    bool seatAccess = false;
    // udev has set the node up (its database entry is written), or no udev
    // runs here. Its permissions may still be on their way: udev grants seat
    // access after it writes the entry, and announces the node after both.
    bool udevFinished = true;

    // From the interface's report descriptor (sysfs, else the node's ioctl),
    // read only for the controller maker's devices.
    bool descriptorRead = false;
    int usagePage = 0;          // of the first top-level collection
    bool numberedReports = false;

    bool isBefore (const HidDeviceInfo& other) const;
    bool sameUsbDevice (const HidDeviceInfo& other) const;
    std::string location() const;   // "bus-port.port"
    int nodeNumber() const;         // N of /dev/hidrawN, -1 for another name
    std::string interfaceName() const;   // "interface N"
};

// A node of the controller of a device type (an index into HidDeviceType).
bool isController (const HidDeviceInfo& device, int deviceType);

// Both describe the same device: its vendor and product, at the same bus and
// port path (a node without a USB device is only itself).
bool sameDevice (const HidDeviceInfo& a, const HidDeviceInfo& b);

// One key per USB device: its location, or the node when it has none.
std::string deviceKey (const HidDeviceInfo& device);

// The hidraw nodes of the USB device `node` belongs to, from a listing. None
// when the node is no longer there, or when its name now belongs to another
// device: the kernel gives a freed hidrawN to the next HID device plugged in,
// which must never be taken for the controller.
std::vector<HidDeviceInfo> interfacesOf (const HidDeviceInfo& node, const std::vector<HidDeviceInfo>& all);
