#include "HidUtil.h"
#include "HidDeviceList.h"
#include "HidPermission.h"
#include "InterfaceChoice.h"

#include <juce_events/juce_events.h>

#include <libudev.h>

#include <algorithm>
#include <cstring>

HidUtil* HidUtil::m_pinstance = nullptr;

struct HidUtil::SettleTimer : juce::Timer
{
    explicit SettleTimer (HidUtil& o) : owner (o) {}
    void timerCallback() override
    {
        stopTimer();
        owner.settleWaitingDevices();
    }
    HidUtil& owner;
};

HidUtil::HidUtil()
    : m_report (new unsigned char[64] {}),
      m_inUse (m_report, { [this] (long length) { Handle_IOHIDDeviceIOHIDReportCallback (nullptr, 0, this, 1, 0, m_report, length); },
                           [this] (std::string why)
                           {
                               // Kept for whoever explains the loss.
                               m_lastDropReason = std::move (why);
                               Handle_IOHIDDeviceRemovalCallback (this, 0, this);
                           } })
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
    m_settleTimer = std::make_unique<SettleTimer> (*this);

    // The monitor comes first, so that nothing plugged in while the list is
    // being built goes unseen.
    m_udev = udev_new();
    m_monitor = UdevReadiness::openMonitor (m_udev, m_monitorFd);

    m_deviceList.HIDBuildDeviceList();
    return true;
}

void HidUtil::finalize()
{
    deviceRemoval();
    m_deviceList.HIDReleaseDeviceList();
    m_inUse.takeBack();
    m_settleTimer.reset();
    m_waiting.clear();
    m_reported.clear();
    m_udevReadiness = {};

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
    if (m_inUse.inUse())
        return true;

    // The devices present at start are taken as they are: one whose other
    // interfaces are still on their way (plugged in a moment ago) is rare, and
    // a caller that does not run the event loop would never hear of it. One
    // whose nodes udev is still setting up is left to their announcements,
    // and said to be so.
    bool adopted = false;
    m_checkingPresentDevices = true;
    for (auto* d = m_deviceList.HIDGetFirstDevice(); d != nullptr && ! adopted; d = m_deviceList.HIDGetNextDevice())
        adopted = checkID (*d);
    m_checkingPresentDevices = false;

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
    if (m_inUse.inUse())
        return false;
    if (! isController (device, m_deviceType))
        return false;

    return chooseAndAdopt (device, m_checkingPresentDevices);
}

bool HidUtil::chooseAndAdopt (const HidDeviceInfo& node, bool noMoreInterfaces)
{
    // The device's interfaces as they are now: an arrival is announced one
    // node at a time, and the choice is the device's, not the node's.
    auto all = listDevices();
    if (m_monitorFd >= 0)
        m_udevReadiness.apply (all);
    const auto interfaces = interfacesOf (node, all);
    if (interfaces.empty())
        return false;
    const size_t expected = (size_t) std::max (0, interfaces.front().hidInterfaces);
    const auto choice = chooseInterface (interfaces, noMoreInterfaces || interfaces.size() >= expected);

    const auto key = deviceKey (node);
    m_waiting.erase (std::remove_if (m_waiting.begin(), m_waiting.end(),
                                     [&] (const auto& d) { return deviceKey (d) == key; }),
                     m_waiting.end());

    // An interface udev has not finished with may be the update interface, and
    // its node may not be open to the user yet: udev announces each node once
    // it has finished, and that announcement decides. At start, whoever asks
    // why nothing was taken learns that, rather than a verdict; it is not a
    // reason to report, since the announcement will settle it.
    if (const auto settingUp = m_udevReadiness.settingUpText (interfaces); ! settingUp.empty())
    {
        if (m_checkingPresentDevices)
        {
            m_lastError = settingUp;
            m_udevPending = interfaces;
        }
        return false;
    }
    if (! choice.decided)
    {
        // Nothing is said about the device until the rest of its interfaces
        // have come, or have had their time.
        m_waiting.push_back (node);
        if (m_settleTimer != nullptr)
            m_settleTimer->startTimer (m_arrivalSettleMs);
        return false;
    }
    if (choice.chosen < 0)
    {
        refuse (node, choice.problem);
        return false;
    }

    const auto& device = interfaces[(size_t) choice.chosen];
    int error = 0;
    auto opened = HidrawNode::open (device, error);
    if (opened == nullptr)
    {
        // udev writes its database entry before it gives the node to the
        // seat's user, and announces the node only after that: a sibling of
        // the node just announced may not be openable yet, and its own
        // announcement decides. The devices present at start are as they are.
        if (device.devnode != node.devnode && ! m_checkingPresentDevices)
            return false;
        refuse (node, openFailureOf (device, error));
        return false;
    }
    adopt (std::move (opened));
    return true;
}

void HidUtil::adopt (std::shared_ptr<HidrawNode> opened)
{
    m_lastError.clear();
    m_udevPending.clear();
    m_waiting.clear();

    std::memset (m_report, 0, 64);
    m_reportLength = 0;
    m_inUse.take (std::move (opened));
}

//==============================================================================
bool HidUtil::lendReports()                { return m_lendingAllowed && m_inUse.lend(); }
void HidUtil::takeBackReports()            { m_inUse.takeBack(); }
bool HidUtil::dropUntakenReports()         { return m_inUse.dropUntaken(); }

HidLayer::ReportWait HidUtil::awaitReport (unsigned char* buffer, unsigned int size, unsigned int& length, int timeoutMs)
{
    return m_inUse.await (buffer, size, length, timeoutMs);
}

void HidUtil::settleWaitingDevices()
{
    const auto waiting = std::move (m_waiting);
    m_waiting.clear();
    for (const auto& node : waiting)
    {
        if (m_inUse.inUse())
            break;
        if (chooseAndAdopt (node, true) && m_handler != nullptr)
            m_handler->matchingCallBack();
    }
}

void HidUtil::refuse (const HidDeviceInfo& device, std::string reason)
{
    m_lastError = std::move (reason);
    m_udevPending.clear();
    auto& told = m_reported[deviceKey (device)];
    if (told == m_lastError)
        return;
    told = m_lastError;
    if (m_unusableReporter)
        m_unusableReporter (m_lastError);
}

bool HidUtil::deviceRemoval()
{
    if (! m_inUse.drop())
        return false;

    std::memset (m_report, 0, 64);
    m_reportLength = 0;
    return true;
}

int HidUtil::deviceVersion()
{
    if (! m_inUse.inUse())
        return 0;

    return decimalVersion (m_inUse.info().versionNumber);
}

int HidUtil::decimalVersion (int v)
{
    return (v / 4096) * 1000 + ((v % 4096) / 256) * 100 + ((v % 256) / 16) * 10 + (v % 16);
}

unsigned int HidUtil::deviceInput (unsigned char* buffer, unsigned int size)
{
    if (buffer == nullptr || size == 0 || ! m_inUse.inUse())
        return 0;

    const unsigned int n = std::min (m_reportLength, size);
    std::memcpy (buffer, m_report, n);
    return n;
}

bool HidUtil::deviceOutput (unsigned char* data, unsigned int length, std::string* why)
{
    const auto fail = [why] (std::string text)
    {
        if (why != nullptr)
            *why = std::move (text);
        return false;
    };

    if (data == nullptr || length == 0 || length > HidrawNode::maxReportLength)
        return fail ("a report of " + std::to_string (length) + " bytes cannot be sent");

    std::string failure;
    return m_inUse.write (data, length, failure) || fail (std::move (failure));
}

std::string HidUtil::getLastError() const
{
    return m_lastError;
}

std::string HidUtil::getLastError (const UdevReadiness& earlierWait) const
{
    return isWaitingForUdev() ? earlierWait.settingUpText (m_udevPending) : m_lastError;
}

std::string HidUtil::getDeviceNode() const
{
    return m_inUse.devnode();
}

//==============================================================================
void HidUtil::onMonitorReadable()
{
    while (m_monitor != nullptr)
    {
        udev_device* dev = udev_monitor_receive_device (m_monitor);
        if (dev == nullptr)
            break;

        const char* action = udev_device_get_action (dev);
        const char* node = udev_device_get_devnode (dev);
        m_udevReadiness.heard (action, node);

        // "change" comes when udev applies its rules again (a rule that was
        // just installed, say): a controller that could not be opened before
        // may be usable now, without a re-plug.
        if (action != nullptr && (std::strcmp (action, "add") == 0 || std::strcmp (action, "change") == 0))
        {
            HidDeviceInfo info;
            if (describe (dev, info))
                Handle_DeviceMatchingCallback (m_pinstance, 0, this, info);
        }
        else if (action != nullptr && std::strcmp (action, "remove") == 0 && node != nullptr)
        {
            // A device waiting for the rest of its interfaces is gone with its
            // node; the name may soon belong to another device.
            m_waiting.erase (std::remove_if (m_waiting.begin(), m_waiting.end(),
                                             [node] (const auto& d) { return d.devnode == node; }),
                             m_waiting.end());
            if (m_inUse.inUse() && m_inUse.info().devnode == node)
            {
                m_lastDropReason.clear();
                Handle_IOHIDDeviceRemovalCallback (this, 0, this);
            }
        }
        ++m_eventsHandled;
        m_lastEvent = std::string (action != nullptr ? action : "?") + " " + (node != nullptr ? node : "?");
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
    if (self == nullptr || sender == nullptr || ! self->m_inUse.inUse())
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

std::unique_ptr<HidLayer> createHidLayer()
{
    return std::make_unique<HidUtil>();
}
