#include "DeviceTestbed.h"

#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

DeviceTestbed::DeviceTestbed()
    : testbed (umockdev_testbed_new())
{
}

DeviceTestbed::~DeviceTestbed()
{
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].attached)
            detach ((int) i);
    g_object_unref (testbed);
}

namespace
{
    // udevd's entry holds the node's properties and tags; that it is there is
    // what tells a set-up node.
    void writeDatabaseEntry (const std::string& path)
    {
        if (FILE* f = std::fopen (path.c_str(), "w"))
        {
            std::fputs ("I:1\n", f);
            std::fclose (f);
        }
    }
}

bool DeviceTestbed::available()
{
    const char* preload = std::getenv ("LD_PRELOAD");
    return preload != nullptr && std::strstr (preload, "umockdev") != nullptr;
}

int DeviceTestbed::attach (const Description& description)
{
    std::lock_guard<std::mutex> l (lock);
    return attachAs (description, "hidraw" + std::to_string (devices.size()), true);
}

int DeviceTestbed::attachAtNodeOf (const Description& description, int unplugged)
{
    std::lock_guard<std::mutex> l (lock);
    if (unplugged < 0 || unplugged >= (int) devices.size() || devices[(size_t) unplugged].attached)
        return -1;
    const auto& devnode = devices[(size_t) unplugged].devnode;
    return attachAs (description, devnode.substr (devnode.rfind ('/') + 1), false);
}

int DeviceTestbed::attachAs (const Description& description, const std::string& node, bool withPty)
{
    const int id = (int) devices.size();
    // sysfs names must be unique in a testbed: a controller plugged in again at
    // the same port gets a fresh directory name; the program reads the bus and
    // port from the busnum and devpath attributes, as on a real system.
    const std::string portKey = std::to_string (description.busNumber) + "-" + description.portPath;
    const bool furtherInterface = description.interfaceNumber > 0 && usbAtPort.count (portKey) != 0;
    std::string usb, port;
    if (furtherInterface)
    {
        usb = usbAtPort[portKey];
        port = usb.substr (usb.rfind ('/') + 1);
    }
    else
    {
        port = portKey;
        if (! usedPorts.insert (port).second)
            port += "." + std::to_string (100 + id);
        usb = "/devices/pci0000:00/usb" + std::to_string (description.busNumber) + "/" + port;
        usbAtPort[portKey] = usb;
    }
    const std::string interface = usb + "/" + port + ":1." + std::to_string (description.interfaceNumber);
    char hidName[64];
    std::snprintf (hidName, sizeof (hidName), "0003:%04X:%04X.%04X", description.vendorId, description.productId, id + 1);
    const std::string hid = interface + "/" + hidName;

    auto hexOf = [] (const std::vector<uint8_t>& bytes)
    {
        std::string text;
        char hex[3];
        for (auto b : bytes)
        {
            std::snprintf (hex, sizeof (hex), "%02X", b);
            text += hex;
        }
        return text;
    };

    std::string text;
    char line[512];
    if (! furtherInterface)
    {
        std::snprintf (line, sizeof (line),
            "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=%04x\n"
            "A: busnum=%d\nA: devpath=%s\n",
            usb.c_str(), description.vendorId, description.productId, description.bcdDevice, description.busNumber,
            description.portPath.c_str());
        text += line;
        if (description.hidInterfaces > 0)
        {
            // The device descriptor, then one configuration with its HID interfaces.
            std::vector<uint8_t> raw (18, 0);
            raw[0] = 18;
            raw[1] = 1;
            const int total = 9 + 9 * description.hidInterfaces;
            const std::vector<uint8_t> configuration { 9, 2, (uint8_t) total, (uint8_t) (total >> 8),
                                                       (uint8_t) description.hidInterfaces, 1, 0, 0x80, 50 };
            raw.insert (raw.end(), configuration.begin(), configuration.end());
            for (int i = 0; i < description.hidInterfaces; ++i)
                raw.insert (raw.end(), { 9, 4, (uint8_t) i, 0, 2, 3, 0, 0, 0 });
            text += "A: bConfigurationValue=1\nH: descriptors=" + hexOf (raw) + "\n";
        }
        text += "\n";
    }
    std::snprintf (line, sizeof (line),
        "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=%02x\nA: bInterfaceClass=03\n\n"
        "P: %s\nE: SUBSYSTEM=hid\nE: HID_ID=0003:%08X:%08X\n",
        interface.c_str(), description.interfaceNumber, hid.c_str(), description.vendorId, description.productId);
    text += line;
    if (description.descriptorInSysfs)
        text += "H: report_descriptor="
              + hexOf (description.reportDescriptor.empty() ? controllerReportDescriptor() : description.reportDescriptor) + "\n";
    std::snprintf (line, sizeof (line), "\nP: %s/hidraw/%s\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/%s\n",
                   hid.c_str(), node.c_str(), node.c_str());
    text += line;
    if (withPty)
        text += "N: " + node + "\nA: dev=241:" + std::to_string (id) + "\n";
    if (! udevDatabase.empty() || ! description.udevDone)
        text += "E: MAJOR=241\nE: MINOR=" + std::to_string (id) + "\n";
    if (description.seatAccess)
        text += "E: TAGS=:uaccess:\nE: CURRENT_TAGS=:uaccess:\n";
    else if (description.seatTagStale)
        text += "E: TAGS=:uaccess:\n";

    GError* error = nullptr;
    if (! umockdev_testbed_add_from_string (testbed, text.c_str(), &error))
    {
        std::fprintf (stderr, "testbed: %s\n", error != nullptr ? error->message : "cannot add device");
        if (error != nullptr)
            g_error_free (error);
        return -1;
    }

    Device d;
    d.usbPath = "/sys" + usb;
    d.hidrawPath = "/sys" + hid + "/hidraw/" + node;
    d.devnode = "/dev/" + node;
    if (withPty)
    {
        d.fd = umockdev_testbed_get_dev_fd (testbed, d.devnode.c_str());
        // A child process must not inherit this end, or an unplug never hangs up.
        if (d.fd >= 0)
            fcntl (d.fd, F_SETFD, FD_CLOEXEC);
    }
    else
    {
        gchar* root = umockdev_testbed_get_root_dir (testbed);
        d.fd = ::open ((std::string (root) + d.devnode).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        g_free (root);
    }
    d.attached = true;
    if (! udevDatabase.empty())
    {
        d.databaseEntry = udevDatabase + "/data/c241:" + std::to_string (id);
        if (description.udevDone)
            writeDatabaseEntry (d.databaseEntry);
    }
    devices.push_back (d);
    return id;
}

void DeviceTestbed::detach (int id)
{
    std::lock_guard<std::mutex> l (lock);
    if (id < 0 || id >= (int) devices.size() || ! devices[(size_t) id].attached)
        return;

    auto& d = devices[(size_t) id];
    d.attached = false;

    // Hang up first: the program then sees POLLHUP and read() == 0 on its end.
    hangUpLocked (d);
    if (! d.databaseEntry.empty())
        ::unlink (d.databaseEntry.c_str());
    umockdev_testbed_uevent (testbed, d.hidrawPath.c_str(), "remove");
    umockdev_testbed_remove_device (testbed, d.hidrawPath.c_str());

    // umockdev keeps its map entry for the freed pty; the next device would get
    // the same pty and trip over it.
    gchar* root = umockdev_testbed_get_root_dir (testbed);
    const std::string mapDir = std::string (root) + "/dev/.ptymap";
    g_free (root);
    const std::string majmin = "241:" + std::to_string (id);
    if (DIR* dir = ::opendir (mapDir.c_str()))
    {
        while (dirent* e = ::readdir (dir))
        {
            const std::string path = mapDir + "/" + e->d_name;
            char target[64];
            const auto n = ::readlink (path.c_str(), target, sizeof (target) - 1);
            if (n > 0 && std::string (target, (size_t) n) == majmin)
                ::unlink (path.c_str());
        }
        ::closedir (dir);
    }
}

void DeviceTestbed::hangUp (int id)
{
    std::lock_guard<std::mutex> l (lock);
    if (id >= 0 && id < (int) devices.size() && devices[(size_t) id].attached)
        hangUpLocked (devices[(size_t) id]);
}

void DeviceTestbed::hangUpLocked (Device& d)
{
    // The descriptor's number stays taken, by /dev/null, so that nothing
    // opened later is mistaken for the device's end.
    const int null = ::open ("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0)
    {
        ::dup2 (null, d.fd);
        ::close (null);
    }
    d.hungUp = true;
}

void DeviceTestbed::setUdevDatabase (std::string runtimeDirectory)
{
    std::lock_guard<std::mutex> l (lock);
    udevDatabase = std::move (runtimeDirectory);
    if (! udevDatabase.empty())
        ::mkdir ((udevDatabase + "/data").c_str(), 0755);
}

void DeviceTestbed::finishUdev (int id, bool announce)
{
    std::lock_guard<std::mutex> l (lock);
    if (id < 0 || id >= (int) devices.size() || ! devices[(size_t) id].attached)
        return;
    const auto& d = devices[(size_t) id];
    if (! d.databaseEntry.empty())
    {
        writeDatabaseEntry (d.databaseEntry);
        if (announce)
            umockdev_testbed_uevent (testbed, d.hidrawPath.c_str(), "add");
        return;
    }
    gchar* root = umockdev_testbed_get_root_dir (testbed);
    const std::string path = std::string (root) + d.hidrawPath + "/uevent";
    g_free (root);

    std::string kept;
    if (FILE* f = std::fopen (path.c_str(), "r"))
    {
        char line[512];
        while (std::fgets (line, sizeof (line), f) != nullptr)
            if (std::strncmp (line, "MAJOR=", 6) != 0 && std::strncmp (line, "MINOR=", 6) != 0)
                kept += line;
        std::fclose (f);
    }
    if (FILE* f = std::fopen (path.c_str(), "w"))
    {
        std::fputs (kept.c_str(), f);
        std::fclose (f);
    }
    if (announce)
        umockdev_testbed_uevent (testbed, d.hidrawPath.c_str(), "add");
}

void DeviceTestbed::change (int id)
{
    std::lock_guard<std::mutex> l (lock);
    if (id >= 0 && id < (int) devices.size() && devices[(size_t) id].attached)
        umockdev_testbed_uevent (testbed, devices[(size_t) id].hidrawPath.c_str(), "change");
}

int DeviceTestbed::fd (int id) const
{
    std::lock_guard<std::mutex> l (lock);
    return id >= 0 && id < (int) devices.size() && devices[(size_t) id].attached && ! devices[(size_t) id].hungUp
               ? devices[(size_t) id].fd : -1;
}

std::string DeviceTestbed::devnode (int id) const
{
    std::lock_guard<std::mutex> l (lock);
    return id >= 0 && id < (int) devices.size() ? devices[(size_t) id].devnode : std::string();
}

std::string DeviceTestbed::nodePath (int id) const
{
    std::lock_guard<std::mutex> l (lock);
    gchar* root = umockdev_testbed_get_root_dir (testbed);
    std::string path = std::string (root) + devices[(size_t) id].devnode;
    g_free (root);
    return path;
}

bool DeviceTestbed::attached (int id) const
{
    std::lock_guard<std::mutex> l (lock);
    return id >= 0 && id < (int) devices.size() && devices[(size_t) id].attached;
}
