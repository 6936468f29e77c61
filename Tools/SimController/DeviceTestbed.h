#pragma once

#include "HidProtocol.h"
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
    // Hangs up its end and nothing more, as a device that fails while udev
    // says nothing: the program sees POLLHUP and read() == 0 on its end, and
    // the test's end is gone (fd() is -1). detach() still removes it.
    void hangUp (int id);

    int fd (int id) const override;                   // the test's end of the node, or -1
    std::string devnode (int id) const override;      // /dev/hidrawN
    // The node is a byte stream: the program's report ID comes first.
    int outputFrameSize() const override { return hidproto::outputWriteSize; }
    // Plugs a device in under the node name of an unplugged one, as the kernel
    // gives a freed hidrawN to the next HID device. umockdev cannot give that
    // name a new pty, so the node is a plain file: enough for a device the
    // program must leave alone.
    int attachAtNodeOf (const Description& description, int unplugged);
    // Sends a "change" event for the device, as udev does when rules are re-applied.
    void change (int id);
    // Keeps a udev database under this runtime folder (its data/ entries, as
    // udevd writes them) for the devices attached from now on: each node gets
    // a device number, and its entry once udev has finished with it. Without
    // it the nodes have no number, which leaves udev nothing to set up; a node
    // attached with udevDone false then has one until finishUdev.
    void setUdevDatabase (std::string runtimeDirectory);
    // udev finishes with a device attached with udevDone false: it counts as
    // set up from now on, and with announce its "add" event follows.
    void finishUdev (int id, bool announce);
    std::string nodePath (int id) const;     // the file behind the node inside the testbed
    bool attached (int id) const;

private:
    int attachAs (const Description& description, const std::string& node, bool withPty);

    struct Device
    {
        std::string usbPath, hidrawPath, devnode;
        int fd = -1;
        bool attached = false;
        bool hungUp = false;
        std::string databaseEntry;   // empty when the testbed keeps no database
    };
    void hangUpLocked (Device& d);

    UMockdevTestbed* testbed = nullptr;
    std::vector<Device> devices;
    std::set<std::string> usedPorts;
    std::map<std::string, std::string> usbAtPort;     // "bus-port" -> the USB device's path
    std::string udevDatabase;
    mutable std::mutex lock;
};
