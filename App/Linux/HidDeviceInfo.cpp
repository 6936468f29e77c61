#include "HidDeviceInfo.h"

const int HidDeviceType[2] = { 0x0000, 0x0020 };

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

std::string HidDeviceInfo::interfaceName() const
{
    return interfaceNumber >= 0 ? "interface " + std::to_string (interfaceNumber) : std::string ("its HID interface");
}

std::string HidDeviceInfo::location() const
{
    std::string s = std::to_string (busNumber) + "-";
    for (size_t i = 0; i < portPath.size(); ++i)
        s += (i ? "." : "") + std::to_string (portPath[i]);
    return s;
}

bool isController (const HidDeviceInfo& d, int deviceType)
{
    return d.vendorId == HidVendorID && d.productId == HidDeviceType[deviceType];
}

bool sameDevice (const HidDeviceInfo& a, const HidDeviceInfo& b)
{
    if (a.vendorId != b.vendorId || a.productId != b.productId)
        return false;
    if (a.portPath.empty() && b.portPath.empty())
        return a.devnode == b.devnode;
    return a.sameUsbDevice (b);
}

std::string deviceKey (const HidDeviceInfo& d)
{
    return d.portPath.empty() ? d.devnode : d.location();
}

std::vector<HidDeviceInfo> interfacesOf (const HidDeviceInfo& node, const std::vector<HidDeviceInfo>& all)
{
    std::vector<HidDeviceInfo> found;
    bool nodeListed = false;
    for (const auto& d : all)
    {
        if (! sameDevice (d, node))
            continue;
        nodeListed |= d.devnode == node.devnode;
        found.push_back (d);
    }
    if (! nodeListed)
        found.clear();
    return found;
}
