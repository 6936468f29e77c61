#pragma once

#include "SimTransport.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

// Emulated hidraw devices (umockdev): the program under test sees them through
// libudev and /dev/hidrawN like real ones; the testbed holds the other end of
// each node. The process must run under umockdev's preload (umockdev-wrapper).
class DeviceTestbed : public SimTransport
{
public:
    DeviceTestbed();
    ~DeviceTestbed() override;

    // True when the preload that makes the emulation work is in place.
    static bool available();

    // Plugs a device in; returns its id. Every device gets a node name of its own
    // (hidraw0, hidraw1, ...): umockdev cannot reuse one.
    int attach (const Description& description) override;
    // Unplugs it: hangs up its end, sends "remove", removes it.
    void detach (int id) override;

    int fd (int id) const override;                   // the test's end of the node, or -1
    std::string devnode (int id) const override;      // /dev/hidrawN
    // The node is a byte stream: the program's report ID comes first.
    int outputFrameSize() const override { return 65; }
    // Sends a "change" event for the device, as udev does when rules are re-applied.
    void change (int id);
    std::string nodePath (int id) const;     // the file behind the node inside the testbed
    bool attached (int id) const;

private:
    struct Device
    {
        std::string usbPath, hidrawPath, devnode;
        int fd = -1;
        bool attached = false;
    };

    UMockdevTestbed* testbed = nullptr;
    std::vector<Device> devices;
    std::set<std::string> usedPorts;
    std::map<std::string, std::string> usbAtPort;     // "bus-port" -> the USB device's path
    mutable std::mutex lock;
};
