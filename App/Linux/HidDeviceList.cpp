#include "HidDeviceList.h"
#include "HidDescriptors.h"
#include "HidPermission.h"
#include "InterfaceChoice.h"
#include "UdevReadiness.h"

#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
    int hexAttribute (udev_device* dev, const char* name)
    {
        const char* value = dev != nullptr ? udev_device_get_sysattr_value (dev, name) : nullptr;
        return value != nullptr ? (int) std::strtol (value, nullptr, 16) : 0;
    }

    // A binary sysfs attribute: libudev's attribute reader stops at the first
    // zero byte.
    std::vector<uint8_t> readBinaryAttribute (const char* syspath, const char* name)
    {
        std::vector<uint8_t> bytes;
        if (syspath == nullptr)
            return bytes;
        const std::string path = std::string (syspath) + "/" + name;
        const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return bytes;
        uint8_t buffer[4096];
        for (ssize_t n; (n = ::read (fd, buffer, sizeof (buffer))) > 0 && bytes.size() < 65536;)
            bytes.insert (bytes.end(), buffer, buffer + n);
        ::close (fd);
        return bytes;
    }

    bool hasTagIn (const char* tags, const char* tag)
    {
        return tags != nullptr && std::strstr (tags, (std::string (":") + tag + ":").c_str()) != nullptr;
    }

    // A tag the rules gave the node when udev last handled it. TAGS keeps
    // every tag ever set on the node, so a rule since removed would still seem
    // to apply; libudev answers from the current tags, and from all tags only
    // where udevd's database predates current tags. A device without a udev
    // database entry (an emulated one) carries its tags as properties alone.
    bool hasCurrentTag (udev_device* dev, const char* tag)
    {
#if ZQD_UDEV_CURRENT_TAGS
        if (udev_device_has_current_tag (dev, tag) > 0)
            return true;
        return hasTagIn (udev_device_get_property_value (dev, "CURRENT_TAGS"), tag);
#else
        const char* tags = udev_device_get_property_value (dev, "CURRENT_TAGS");
        return hasTagIn (tags != nullptr ? tags : udev_device_get_property_value (dev, "TAGS"), tag);
#endif
    }

    std::vector<int> parsePortPath (const char* devpath)
    {
        std::vector<int> ports;
        for (const char* p = devpath; p != nullptr && *p != 0;)
        {
            char* end = nullptr;
            ports.push_back ((int) std::strtol (p, &end, 10));
            if (end == p)
                break;
            p = (*end == '.') ? end + 1 : end;
        }
        return ports;
    }
}

std::vector<uint8_t> reportDescriptorOfNode (const std::string& devnode)
{
    std::vector<uint8_t> bytes;
    const int fd = ::open (devnode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    int size = 0;
    auto descriptor = std::make_unique<hidraw_report_descriptor>();
    if (::ioctl (fd, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 && size <= HID_MAX_DESCRIPTOR_SIZE)
    {
        descriptor->size = (__u32) size;
        if (::ioctl (fd, HIDIOCGRDESC, descriptor.get()) == 0)
            bytes.assign (descriptor->value, descriptor->value + size);
    }
    ::close (fd);
    return bytes;
}

bool describe (udev_device* hidraw, HidDeviceInfo& info)
{
    const char* node = udev_device_get_devnode (hidraw);
    auto* hid = udev_device_get_parent_with_subsystem_devtype (hidraw, "hid", nullptr);
    const char* hidId = hid != nullptr ? udev_device_get_property_value (hid, "HID_ID") : nullptr;
    unsigned int bus = 0, vendor = 0, product = 0;

    if (node == nullptr || hidId == nullptr || std::sscanf (hidId, "%x:%x:%x", &bus, &vendor, &product) != 3)
        return false;

    info.devnode = node;
    info.vendorId = (int) vendor;
    info.productId = (int) product;

    info.seatAccess = hasCurrentTag (hidraw, "uaccess");
    // Where no udev runs, no entry will ever come.
    info.udevFinished = UdevReadiness::hasDatabaseEntry (udev_device_get_devnum (hidraw)) || ! UdevReadiness::running();

    // Only the controller maker's devices need their descriptors: the rest of a
    // desktop's keyboards and mice cost no reads.
    if (info.vendorId == HidVendorID)
    {
        auto descriptor = readBinaryAttribute (udev_device_get_syspath (hid), "report_descriptor");
        // Where sysfs does not give it (an older kernel, a restricted sysfs),
        // the node's ioctl tells the same.
        if (descriptor.empty())
            descriptor = reportDescriptorOfNode (node);
        if (! descriptor.empty())
        {
            const auto summary = readReportDescriptor (descriptor.data(), descriptor.size());
            info.descriptorRead = true;
            info.usagePage = summary.usagePage();
            info.numberedReports = summary.numberedReports;
        }
    }

    if (auto* intf = udev_device_get_parent_with_subsystem_devtype (hidraw, "usb", "usb_interface"))
        if (const char* number = udev_device_get_sysattr_value (intf, "bInterfaceNumber"))
            info.interfaceNumber = (int) std::strtol (number, nullptr, 16);

    if (auto* usb = udev_device_get_parent_with_subsystem_devtype (hidraw, "usb", "usb_device"))
    {
        info.versionNumber = hexAttribute (usb, "bcdDevice");
        const char* busnum = udev_device_get_sysattr_value (usb, "busnum");
        info.busNumber = busnum != nullptr ? std::atoi (busnum) : 0;
        info.portPath = parsePortPath (udev_device_get_sysattr_value (usb, "devpath"));

        if (info.vendorId == HidVendorID)
        {
            const auto raw = readBinaryAttribute (udev_device_get_syspath (usb), "descriptors");
            const char* configuration = udev_device_get_sysattr_value (usb, "bConfigurationValue");
            const int value = configuration != nullptr && *configuration != 0 ? std::atoi (configuration) : -1;
            info.hidInterfaces = std::max (0, countHidInterfaces (raw.data(), raw.size(), value));
        }
    }
    return true;
}

std::vector<HidDeviceInfo> listDevices()
{
    std::vector<HidDeviceInfo> devices;
    udev* u = udev_new();
    if (u == nullptr)
        return devices;

    if (auto* e = udev_enumerate_new (u))
    {
        // Every node, also those udev has not finished with (marked by
        // describe): leaving them out would make a controller udev is still
        // setting up look absent or decided without its update interface, and
        // hide every node where no udev runs at all.
        udev_enumerate_add_match_subsystem (e, "hidraw");
        udev_enumerate_scan_devices (e);

        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach (entry, udev_enumerate_get_list_entry (e))
        {
            if (auto* dev = udev_device_new_from_syspath (u, udev_list_entry_get_name (entry)))
            {
                HidDeviceInfo info;
                if (describe (dev, info))
                    devices.push_back (std::move (info));
                udev_device_unref (dev);
            }
        }
        udev_enumerate_unref (e);
    }
    udev_unref (u);

    std::sort (devices.begin(), devices.end(), [] (const auto& a, const auto& b) { return a.isBefore (b); });
    return devices;
}

void HidDeviceList::HIDBuildDeviceList()
{
    m_devices = listDevices();
    m_cursor = 0;
}

const HidDeviceInfo* HidDeviceList::HIDGetFirstDevice()
{
    m_cursor = 0;
    return m_devices.empty() ? nullptr : &m_devices[0];
}

const HidDeviceInfo* HidDeviceList::HIDGetNextDevice()
{
    return ++m_cursor < m_devices.size() ? &m_devices[m_cursor] : nullptr;
}

void HidDeviceList::HIDReleaseDeviceList()
{
    m_devices.clear();
    m_cursor = 0;
}

std::vector<AttachedController> listControllers (int deviceType, const UdevReadiness& udev)
{
    std::vector<AttachedController> found;
    const auto all = listDevices();

    for (size_t i = 0; i < all.size(); ++i)
    {
        const auto& d = all[i];
        if (! isController (d, deviceType))
            continue;
        // Interfaces of one USB device sort together: the first stands for it.
        if (i > 0 && all[i - 1].sameUsbDevice (d))
            continue;

        const auto interfaces = interfacesOf (d, all);
        AttachedController c;
        // Until udev has finished with every interface, neither the choice
        // nor the node's permissions are known.
        if (auto settingUp = udev.settingUpText (interfaces); ! settingUp.empty())
        {
            c.device = interfaces.front();
            c.problem = std::move (settingUp);
            found.push_back (std::move (c));
            continue;
        }
        const auto choice = chooseInterface (interfaces, true);
        c.device = choice.chosen >= 0 ? interfaces[(size_t) choice.chosen] : interfaces.front();
        for (const auto& [index, why] : choice.passedOver)
            c.passedOver.push_back ({ interfaces[index], why });

        if (choice.chosen < 0)
            c.problem = choice.problem;
        else if (const int fd = ::open (c.device.devnode.c_str(), O_RDWR | O_CLOEXEC); fd < 0)
        {
            const int error = errno;
            c.problem = openFailureOf (c.device, error);
        }
        else
            ::close (fd);
        found.push_back (std::move (c));
    }
    return found;
}
