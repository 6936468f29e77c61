#include "HidUtil.h"

#include <juce_events/juce_events.h>

#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

const int HidDeviceType[2] = { 0x0000, 0x0020 };

HidUtil* HidUtil::m_pinstance = nullptr;

namespace
{
    int hexAttribute (udev_device* dev, const char* name)
    {
        const char* value = dev != nullptr ? udev_device_get_sysattr_value (dev, name) : nullptr;
        return value != nullptr ? (int) std::strtol (value, nullptr, 16) : 0;
    }

    std::string numberedReportsText (const std::string& devnode)
    {
        return devnode + ": its HID interface numbers its reports (report IDs), "
                         "which the ZQD-4400's update protocol does not use";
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

//==============================================================================
bool HidDeviceInfo::isBefore (const HidDeviceInfo& other) const
{
    if (busNumber != other.busNumber)
        return busNumber < other.busNumber;
    if (portPath != other.portPath)
        return portPath < other.portPath;
    if (interfaceNumber != other.interfaceNumber)
        return interfaceNumber < other.interfaceNumber;
    // hidraw10 comes after hidraw9.
    if (nodeNumber() != other.nodeNumber())
        return nodeNumber() < other.nodeNumber();
    return devnode < other.devnode;
}

bool HidDeviceInfo::sameUsbDevice (const HidDeviceInfo& other) const
{
    return busNumber == other.busNumber && portPath == other.portPath && ! portPath.empty();
}

int HidDeviceInfo::nodeNumber() const
{
    const auto slash = devnode.rfind ('/');
    const auto name = devnode.substr (slash == std::string::npos ? 0 : slash + 1);
    if (name.rfind ("hidraw", 0) != 0 || name.size() == 6 || name.size() > 15)
        return -1;
    int n = 0;
    for (size_t i = 6; i < name.size(); ++i)
    {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

std::string HidDeviceInfo::location() const
{
    std::string s = std::to_string (busNumber) + "-";
    for (size_t i = 0; i < portPath.size(); ++i)
        s += (i ? "." : "") + std::to_string (portPath[i]);
    return s;
}

bool HidUtil::describe (udev_device* hidraw, HidDeviceInfo& info)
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

    // The descriptor is a binary attribute of the hid device; libudev's
    // attribute reader stops at the first zero byte, so it is read directly.
    // Only the controller maker's devices need it: the rest of a desktop's
    // keyboards and mice cost no reads.
    const char* hidPath = info.vendorId == HidVendorID ? udev_device_get_syspath (hid) : nullptr;
    if (hidPath != nullptr)
    {
        const std::string path = std::string (hidPath) + "/report_descriptor";
        const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
        {
            unsigned char descriptor[4096];
            const auto n = ::read (fd, descriptor, sizeof (descriptor));
            ::close (fd);
            if (n > 0)
                parseReportDescriptor (descriptor, (size_t) n, info);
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
    }
    return true;
}

void HidUtil::parseReportDescriptor (const unsigned char* d, size_t length, HidDeviceInfo& info)
{
    info.descriptorRead = true;
    info.usagePage = 0;
    info.numberedReports = false;

    int usagePage = 0;
    bool pageOfFirstCollection = false;
    for (size_t i = 0; i < length;)
    {
        const unsigned char prefix = d[i];
        if (prefix == 0xFE)     // long item: size in the next byte
        {
            i += 3 + (i + 1 < length ? d[i + 1] : 0);
            continue;
        }
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > length)
            break;
        uint32_t value = 0;
        for (size_t b = 0; b < size; ++b)
            value |= (uint32_t) d[i + 1 + b] << (8 * b);

        switch (prefix & 0xFC)
        {
            case 0x04: usagePage = (int) (value & 0xFFFF); break;           // Usage Page
            case 0x84: info.numberedReports = true; break;                  // Report ID
            case 0xA0:                                                      // Collection
                if (! pageOfFirstCollection)
                {
                    info.usagePage = usagePage;
                    pageOfFirstCollection = true;
                }
                break;
            default: break;
        }
        i += 1 + size;
    }
}

HidUtil::Fit HidUtil::interfaceFit (const HidDeviceInfo& device)
{
    if (! device.descriptorRead)
        return Fit::updateInterface;    // nothing says otherwise
    if (device.usagePage < 0xFF00)
        return Fit::otherInterface;
    return device.numberedReports ? Fit::numberedReports : Fit::updateInterface;
}

std::string HidUtil::openFailureText (const std::string& devnode, int error)
{
    if (error == EACCES || error == EPERM)
        return devnode + ": permission denied: install the udev rule 70-zqd-4400.rules "
                         "(see the README), then plug the controller in again";
    return devnode + ": " + std::strerror (error);
}

std::vector<HidUtil::Controller> HidUtil::listControllers (int deviceType)
{
    std::vector<Controller> found;

    for (const auto& d : listDevices())
    {
        if (d.vendorId != HidVendorID || d.productId != HidDeviceType[deviceType])
            continue;

        const auto fit = interfaceFit (d);
        if (fit == Fit::otherInterface)
            continue;

        std::string problem;
        if (fit == Fit::numberedReports)
            problem = numberedReportsText (d.devnode);
        else if (const int fd = ::open (d.devnode.c_str(), O_RDWR | O_CLOEXEC); fd < 0)
            problem = openFailureText (d.devnode, errno);
        else
            ::close (fd);

        // One entry per USB device (its interfaces sort together); a usable
        // interface wins over one that is not.
        if (! found.empty() && found.back().device.sameUsbDevice (d))
        {
            if (! found.back().problem.empty() && problem.empty())
                found.back() = { d, problem };
            continue;
        }
        found.push_back ({ d, problem });
    }
    return found;
}

std::vector<HidDeviceInfo> HidUtil::listDevices()
{
    std::vector<HidDeviceInfo> devices;
    udev* u = udev_new();
    if (u == nullptr)
        return devices;

    if (auto* e = udev_enumerate_new (u))
    {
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

//==============================================================================
HidUtil::OpenDevice::~OpenDevice()
{
    if (fd >= 0)
        ::close (fd);
}

HidUtil::HidUtil()
    : m_report (new unsigned char[64] {})
{
}

HidUtil::~HidUtil()
{
    finalize();
    delete[] m_report;
    m_report = nullptr;
}

bool HidUtil::initialize (HidHandler* handler, int deviceType)
{
    if (m_pinstance != nullptr)
        return false;

    m_pinstance = this;
    m_handler = handler;
    m_deviceType = deviceType;

    // The monitor comes first, so that nothing plugged in while the list is
    // being built goes unseen.
    m_udev = udev_new();
    if (m_udev != nullptr)
    {
        m_monitor = udev_monitor_new_from_netlink (m_udev, "udev");
        if (m_monitor != nullptr)
        {
            udev_monitor_filter_add_match_subsystem_devtype (m_monitor, "hidraw", nullptr);
            if (udev_monitor_enable_receiving (m_monitor) == 0)
                m_monitorFd = udev_monitor_get_fd (m_monitor);
        }
    }

    HIDBuildDeviceList();
    return true;
}

//==============================================================================
// The device list of this backend: the devices present when it was last built,
// in location order, with a cursor for walking them.
void HidUtil::HIDBuildDeviceList()
{
    m_snapshot = listDevices();
    m_cursor = 0;
}

const HidDeviceInfo* HidUtil::HIDGetFirstDevice()
{
    m_cursor = 0;
    return m_snapshot.empty() ? nullptr : &m_snapshot[0];
}

const HidDeviceInfo* HidUtil::HIDGetNextDevice()
{
    return ++m_cursor < m_snapshot.size() ? &m_snapshot[m_cursor] : nullptr;
}

void HidUtil::HIDReleaseDeviceList()
{
    m_snapshot.clear();
    m_cursor = 0;
}

void HidUtil::finalize()
{
    deviceRemoval();
    HIDReleaseDeviceList();

    if (m_monitorFd >= 0 && m_matchingRegistered)
        juce::LinuxEventLoop::unregisterFdCallback (m_monitorFd);
    m_monitorFd = -1;

    if (m_monitor != nullptr)
        udev_monitor_unref (m_monitor);
    m_monitor = nullptr;

    if (m_udev != nullptr)
        udev_unref (m_udev);
    m_udev = nullptr;

    if (m_pinstance == this)
        m_pinstance = nullptr;
    m_handler = nullptr;
}

bool HidUtil::deviceMatching()
{
    if (m_device != nullptr)
        return true;

    bool adopted = false;
    for (auto* d = HIDGetFirstDevice(); d != nullptr && ! adopted; d = HIDGetNextDevice())
        adopted = checkID (*d);

    if (! adopted)
        deviceRemoval();

    registerDeviceMatching();
    return adopted;
}

void HidUtil::registerDeviceMatching()
{
    if (m_matchingRegistered)
        return;

    m_matchingRegistered = true;

    if (m_monitorFd >= 0)
        juce::LinuxEventLoop::registerFdCallback (m_monitorFd, [this] (int) { onMonitorReadable(); });
}

bool HidUtil::checkID (const HidDeviceInfo& device)
{
    if (m_device != nullptr)
        return false;
    if (device.vendorId != HidVendorID || device.productId != HidDeviceType[m_deviceType])
        return false;

    switch (interfaceFit (device))
    {
        case Fit::otherInterface:
            return false;
        case Fit::numberedReports:
            refuse (numberedReportsText (device.devnode));
            return false;
        case Fit::updateInterface:
            break;
    }

    const int fd = ::open (device.devnode.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        refuse (openFailureText (device.devnode, errno));
        return false;
    }

    auto opened = std::make_shared<OpenDevice>();
    opened->fd = fd;
    opened->info = device;
    m_lastError.clear();

    {
        std::lock_guard<std::mutex> l (m_deviceLock);
        m_device = opened;
    }

    std::memset (m_report, 0, 64);
    m_reportLength = 0;

    std::weak_ptr<OpenDevice> weak = opened;
    juce::LinuxEventLoop::registerFdCallback (fd, [this, weak] (int)
    {
        // A callback copied before its device was dropped may still run once.
        if (m_pinstance == this && ! weak.expired() && weak.lock() == m_device)
            onDeviceReadable();
    });
    m_deviceFdRegistered = true;
    return true;
}

void HidUtil::refuse (std::string reason)
{
    m_lastError = std::move (reason);
    if (m_unusableReporter)
        m_unusableReporter (m_lastError);
}

bool HidUtil::deviceRemoval()
{
    std::shared_ptr<OpenDevice> dropped;
    {
        std::lock_guard<std::mutex> l (m_deviceLock);
        dropped.swap (m_device);
    }

    if (dropped == nullptr)
        return false;

    dropped->gone = true;

    // Unregister before the descriptor can close: a hung-up descriptor would
    // otherwise be reported on every turn of the loop.
    if (m_deviceFdRegistered)
        juce::LinuxEventLoop::unregisterFdCallback (dropped->fd);
    m_deviceFdRegistered = false;

    std::memset (m_report, 0, 64);
    m_reportLength = 0;
    return true;
}

int HidUtil::deviceVersion()
{
    if (m_device == nullptr)
        return 0;

    return decimalVersion (m_device->info.versionNumber);
}

int HidUtil::decimalVersion (int v)
{
    return (v / 4096) * 1000 + ((v % 4096) / 256) * 100 + ((v % 256) / 16) * 10 + (v % 16);
}

unsigned int HidUtil::deviceInput (unsigned char* buffer, unsigned int size)
{
    if (buffer == nullptr || size == 0 || m_device == nullptr)
        return 0;

    const unsigned int n = std::min (m_reportLength, size);
    std::memcpy (buffer, m_report, n);
    return n;
}

bool HidUtil::deviceOutput (unsigned char* data, unsigned int length)
{
    if (data == nullptr || length == 0 || length > 4096)
        return false;

    std::shared_ptr<OpenDevice> device;
    {
        std::lock_guard<std::mutex> l (m_deviceLock);
        device = m_device;
    }

    if (device == nullptr || device->gone)
        return false;

    // hidraw takes the report ID first; the controller's reports are unnumbered.
    unsigned char frame[4097];
    frame[0] = 0;
    std::memcpy (frame + 1, data, length);

    ssize_t written;
    do
        written = ::write (device->fd, frame, length + 1);
    while (written < 0 && errno == EINTR);

    return written == (ssize_t) length + 1;
}

std::string HidUtil::getLastError() const
{
    return m_lastError;
}

std::string HidUtil::getDeviceNode() const
{
    std::lock_guard<std::mutex> l (m_deviceLock);
    return m_device != nullptr ? m_device->info.devnode : std::string();
}

//==============================================================================
void HidUtil::onDeviceReadable()
{
    // The event loop calls this only when its poll reported the descriptor
    // readable, hung up or in error, so this read does not block: it returns a
    // report, or 0 or an error once the device has gone.
    const ssize_t n = ::read (m_device->fd, m_report, 64);

    if (n > 0)
    {
        Handle_IOHIDDeviceIOHIDReportCallback (nullptr, 0, this, 1, 0, m_report, (long) n);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;

    // 0 (hung up), EIO or ENODEV: the device has gone.
    Handle_IOHIDDeviceRemovalCallback (this, 0, this);
}

void HidUtil::onMonitorReadable()
{
    while (m_monitor != nullptr)
    {
        udev_device* dev = udev_monitor_receive_device (m_monitor);
        if (dev == nullptr)
            break;

        const char* action = udev_device_get_action (dev);
        const char* node = udev_device_get_devnode (dev);

        // "change" comes when udev applies its rules again (a rule that was
        // just installed, say): a controller that could not be opened before
        // may be usable now, without a re-plug.
        if (action != nullptr && (std::strcmp (action, "add") == 0 || std::strcmp (action, "change") == 0))
        {
            HidDeviceInfo info;
            if (describe (dev, info))
                Handle_DeviceMatchingCallback (m_pinstance, 0, this, info);
        }
        else if (action != nullptr && std::strcmp (action, "remove") == 0 && node != nullptr
                  && m_device != nullptr && m_device->info.devnode == node)
        {
            Handle_IOHIDDeviceRemovalCallback (this, 0, this);
        }
        udev_device_unref (dev);
    }
}

void HidUtil::Handle_DeviceMatchingCallback (void* context, int, void*, const HidDeviceInfo& device)
{
    auto* self = static_cast<HidUtil*> (context);
    if (self != nullptr && self->checkID (device) && self->m_handler != nullptr)
        self->m_handler->matchingCallBack();
}

void HidUtil::Handle_IOHIDDeviceRemovalCallback (void* context, int, void* sender)
{
    auto* self = static_cast<HidUtil*> (context);
    if (self == nullptr || sender == nullptr || self->m_device == nullptr)
        return;

    self->deviceRemoval();
    if (self->m_handler != nullptr)
        self->m_handler->removalCallBack();
}

void HidUtil::Handle_IOHIDDeviceIOHIDReportCallback (void*, int, void*, int, unsigned int, unsigned char*, long reportLength)
{
    if (m_pinstance == nullptr)
        return;

    m_pinstance->m_reportLength = std::min ((unsigned int) reportLength, 64u);
    if (m_pinstance->m_handler != nullptr)
        m_pinstance->m_handler->inputCallBack();
}
