#pragma once

#include "HidProtocol.h"
#include "SimTransport.h"

#include <ctime>
#include <mutex>
#include <string>

// A simulated controller on a real kernel: a USB HID gadget (configfs, f_hid)
// on a dummy host controller, so that the program meets usbcore, usbhid,
// hidraw and udevd as with a real ZQD-4400. Needs root, configfs mounted and
// the dummy_hcd, libcomposite, usb_f_hid, usbhid and hid-generic modules.
// Plugging in binds the gadget to the UDC; unplugging unbinds it.
class UsbGadget : public SimTransport
{
public:
    struct Options
    {
        // A boot keyboard interface ahead of the update interface, as a
        // controller with several HID functions has.
        bool keyboardFirst = false;
        std::string name = "zqd";
    };

    explicit UsbGadget (Options options);
    ~UsbGadget() override;

    // Whether the gadget was set up; why not, if it was not.
    bool ready() const                       { return error.empty(); }
    const std::string& lastError() const     { return error; }

    int attach (const Description& description) override;
    void detach (int id) override;
    int fd (int id) const override;
    std::string devnode (int id) const override;
    int outputFrameSize() const override     { return hidproto::reportSize; }
    bool sendReport (int id, const unsigned char* report, bool isAnswer) override;

    // How long to wait for the host's node after binding, in milliseconds.
    int hostNodeTimeoutMs = 10000;

private:
    bool build (const Description& description);
    void tearDown();
    // The host's node of the update interface once udev has handled this
    // plug-in of it: its database entry written since boundAt (file times).
    std::string findHostNode (const Description& description, const timespec& boundAt) const;
    int openDeviceSide();

    Options options;
    std::string root, udc, function;
    std::string error;
    int currentId = -1;
    int deviceFd = -1;
    std::string node;
    mutable std::mutex lock;
};
