#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The controller's end of its USB cable, as the simulated controller sees it:
// an emulated hidraw node (DeviceTestbed) or a USB gadget on a real kernel
// (UsbGadget). One controller logic runs over either.
class SimTransport
{
public:
    struct Description
    {
        int vendorId = 0x7D2A;
        int productId = 0x0020;
        int bcdDevice = 0x0102;
        int busNumber = 1;
        std::string portPath = "1";      // "1", "2", "1.3"
        // The HID interface's report descriptor; empty for the controller's own.
        std::vector<uint8_t> reportDescriptor;

        // The emulation's (DeviceTestbed) composite devices and missing files:
        // above 0, a further interface of the USB device last plugged in at
        // this port, which must still be there.
        int interfaceNumber = 0;
        // Above 0, the USB device's descriptors declare this many HID interfaces.
        int hidInterfaces = 0;
        // False: sysfs has no report descriptor for the interface.
        bool descriptorInSysfs = true;
        // udev has tagged the node for the user at the seat.
        bool seatAccess = false;
        // udev tagged it for the seat once, and its rules no longer do: the
        // tag stays in TAGS, not in CURRENT_TAGS.
        bool seatTagStale = false;
        // False: udev has not finished with the node yet (DeviceTestbed::finishUdev).
        bool udevDone = true;
    };

    // What the ZQD-4400's update interface declares: vendor page 0xFF00, one
    // 64-byte input and one 64-byte output report, no report IDs.
    static std::vector<uint8_t> controllerReportDescriptor();
    // The same with report ID 1 on both reports.
    static std::vector<uint8_t> numberedReportDescriptor();
    // A boot keyboard (generic desktop page), 8-byte reports.
    static std::vector<uint8_t> keyboardReportDescriptor();

    virtual ~SimTransport() = default;

    // Plugs a controller in and returns its id; every plug-in gets a new one.
    virtual int attach (const Description& description) = 0;
    // Pulls the cable.
    virtual void detach (int id) = 0;
    // The controller's end of the connection while plugged in, or -1.
    virtual int fd (int id) const = 0;
    // The host's node of the plugged-in controller (/dev/hidrawN).
    virtual std::string devnode (int id) const = 0;
    // Bytes per output report as the controller reads them: an emulated node
    // carries the report ID byte in front of the report, a gadget only the report.
    virtual int outputFrameSize() const = 0;
    // Sends one 64-byte input report. A sign of life may be dropped when the
    // host does not read; an answer waits a little for room.
    virtual bool sendReport (int id, const unsigned char* report, bool isAnswer);
};
