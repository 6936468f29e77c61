#pragma once

#include "HidDeviceInfo.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct udev_device;
class UdevReadiness;

// Finding the hidraw devices with libudev and describing each from udev and
// sysfs; the controllers among them, as a caller that decides at once sees them.

// Every hidraw device present now, those udev is still setting up marked as
// such, in the order devices are tried at start.
std::vector<HidDeviceInfo> listDevices();

// The devices present when the list was last built, in the order they are
// tried at start, with a cursor for walking them. Each backend has its own: a
// refused second backend must not clear the active one's when it is finalized.
class HidDeviceList
{
public:
    void HIDBuildDeviceList();
    const HidDeviceInfo* HIDGetFirstDevice();
    // The device after the one last returned; none after the last.
    const HidDeviceInfo* HIDGetNextDevice();
    void HIDReleaseDeviceList();

private:
    std::vector<HidDeviceInfo> m_devices;
    size_t m_cursor = 0;
};

// One hidraw device as udev describes it; false for a node that is not a HID
// device's.
bool describe (udev_device* hidraw, HidDeviceInfo& info);

// The report descriptor as an open node gives it (HIDIOCGRDESC); empty when
// the node cannot be opened or does not tell.
std::vector<uint8_t> reportDescriptorOfNode (const std::string& devnode);

// An attached controller, with the reason it cannot be used (empty when it
// can) and the interfaces passed over.
struct AttachedController
{
    HidDeviceInfo device;       // the update interface, else the device's first
    std::string problem;
    std::vector<std::pair<HidDeviceInfo, std::string>> passedOver;
};

// The attached controllers of a device type, one per USB device. udev words
// the reason of one udev has not finished with, with what its wait heard.
std::vector<AttachedController> listControllers (int deviceType, const UdevReadiness& udev);
