#include "UdevReadiness.h"
#include "HidDeviceList.h"

#include <libudev.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

std::string UdevReadiness::runtimeDirectory = "/run/udev";

bool UdevReadiness::running()
{
    return ::access ((runtimeDirectory + "/control").c_str(), F_OK) == 0;
}

void UdevReadiness::setRuntimeDirectory (std::string directory)
{
    runtimeDirectory = std::move (directory);
}

bool UdevReadiness::hasDatabaseEntry (dev_t number)
{
    // As libudev tells a set-up device (udev_device_get_is_initialized): the
    // entry of a device node is named after its number.
    if (number == 0)
        return true;
    const std::string entry = runtimeDirectory + "/data/c" + std::to_string (major (number)) + ":"
                            + std::to_string (minor (number));
    return ::access (entry.c_str(), F_OK) == 0;
}

udev_monitor* UdevReadiness::openMonitor (udev* u, int& fd)
{
    fd = -1;
    udev_monitor* monitor = u != nullptr ? udev_monitor_new_from_netlink (u, "udev") : nullptr;
    if (monitor != nullptr)
    {
        udev_monitor_filter_add_match_subsystem_devtype (monitor, "hidraw", nullptr);
        if (udev_monitor_enable_receiving (monitor) == 0)
            fd = udev_monitor_get_fd (monitor);
    }
    return monitor;
}

void UdevReadiness::heard (const char* action, const char* devnode)
{
    if (action == nullptr || devnode == nullptr)
        return;
    if (std::strcmp (action, "add") == 0 || std::strcmp (action, "change") == 0)
    {
        m_unannounced.erase (devnode);
        m_announced.insert (devnode);
    }
    else if (std::strcmp (action, "remove") == 0)
    {
        // The name may soon belong to another device.
        m_unannounced.erase (devnode);
        m_announced.erase (devnode);
    }
}

void UdevReadiness::apply (std::vector<HidDeviceInfo>& devices)
{
    for (auto& d : devices)
    {
        if (m_announced.count (d.devnode) != 0)
            d.udevFinished = true;
        else if (! d.udevFinished)
            m_unannounced.insert (d.devnode);
        else if (m_unannounced.count (d.devnode) != 0)
            d.udevFinished = false;
    }
}

bool UdevReadiness::await (int deviceType, int timeoutMs)
{
    // The monitor comes first, so that a node finished while the list is read
    // still wakes the wait.
    udev* u = udev_new();
    int fd = -1;
    udev_monitor* monitor = openMonitor (u, fd);

    // What was announced while nobody listened is lost: a node taken for
    // unannounced then may have been announced since. Each wait hears afresh.
    m_unannounced.clear();
    m_announced.clear();
    std::set<std::string> failed;
    auto unfinished = [&]
    {
        auto devices = listDevices();
        failed.clear();
        for (const auto& d : devices)
            if (isController (d, deviceType) && ! d.udevFinished && m_announced.count (d.devnode) != 0)
                failed.insert (d.devnode);
        if (fd >= 0)
            apply (devices);
        for (const auto& d : devices)
            if (isController (d, deviceType) && ! d.udevFinished)
                return true;
        return false;
    };

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    bool finished = false;
    while (! (finished = ! unfinished()))
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        // Without a monitor the database is looked at now and then: a udev
        // whose announcements cannot be heard here still writes it.
        pollfd p { fd, POLLIN, 0 };
        ::poll (&p, fd >= 0 ? 1 : 0, (int) (fd >= 0 ? left : std::min<long long> (left, 100)));
        while (fd >= 0)
        {
            udev_device* dev = udev_monitor_receive_device (monitor);
            if (dev == nullptr)
                break;
            heard (udev_device_get_action (dev), udev_device_get_devnode (dev));
            udev_device_unref (dev);
        }
    }

    m_failedNodes = std::move (failed);

    if (monitor != nullptr)
        udev_monitor_unref (monitor);
    if (u != nullptr)
        udev_unref (u);
    return finished;
}

std::string UdevReadiness::settingUpText (const std::vector<HidDeviceInfo>& interfaces) const
{
    std::string nodes;
    bool failed = true;
    for (const auto& d : interfaces)
    {
        if (d.udevFinished)
            continue;
        nodes += (nodes.empty() ? "" : ", ") + d.devnode;
        failed = failed && m_failedNodes.count (d.devnode) != 0;
    }
    if (nodes.empty())
        return nodes;
    if (failed)
        return "udev has not finished setting up " + nodes + ": udevadm info " + nodes.substr (0, nodes.find (','))
               + " and udev's log may tell why";
    return "udev is still setting up " + nodes + "; try again in a moment";
}
