#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

// Emulated hidraw devices (umockdev): the program under test sees them through
// libudev and /dev/hidrawN like real ones; the testbed holds the other end of
// each node. The process must run under umockdev's preload (umockdev-wrapper).
class DeviceTestbed
{
public:
    struct Description
    {
        int vendorId = 0x7D2A;
        int productId = 0x0020;
        int bcdDevice = 0x0102;
        int busNumber = 1;
        std::string portPath = "1";      // "1", "2", "1.3"
    };

    DeviceTestbed();
    ~DeviceTestbed();

    // True when the preload that makes the emulation work is in place.
    static bool available();

    // Plugs a device in; returns its id. Every device gets a node name of its own
    // (hidraw0, hidraw1, ...): umockdev cannot reuse one.
    int attach (const Description& description);
    // Unplugs it: hangs up its end, sends "remove", removes it.
    void detach (int id);

    int fd (int id) const;                   // the test's end of the node, or -1
    std::string devnode (int id) const;      // /dev/hidrawN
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
    mutable std::mutex lock;
};
