#include "HidCtrl.h"
#include "HidLayer.h"

#include <cstring>

HidCtrl::HidCtrl() = default;

HidCtrl::~HidCtrl()
{
    finalize();
}

bool HidCtrl::initialize (HidHandler* handler, int deviceType)
{
    m_handler = handler;
    m_hidUtil = createHidLayer().release();
    m_state = 0;
    m_version = 0;
    std::memset (m_data, 0, sizeof (m_data));
    m_length = 0;

    if (! m_hidUtil->initialize (this, deviceType))
    {
        finalize();
        return false;
    }

    m_state = m_hidUtil->deviceMatching() ? 1 : 0;

    if (m_state == 1)
    {
        m_version = deviceVersion();
        m_length = deviceInput (m_data, sizeof (m_data));
    }
    return true;
}

void HidCtrl::finalize()
{
    m_handler = nullptr;

    if (m_hidUtil != nullptr)
    {
        m_hidUtil->finalize();
        delete m_hidUtil;
        m_hidUtil = nullptr;
    }
}

std::string HidCtrl::getDeviceNode() const   { return m_hidUtil != nullptr ? m_hidUtil->getDeviceNode() : std::string(); }
std::string HidCtrl::getDropReason() const   { return m_hidUtil != nullptr ? m_hidUtil->getLastDropReason() : std::string(); }
std::string HidCtrl::getLastError() const    { return m_hidUtil != nullptr ? m_hidUtil->getLastError() : std::string(); }
bool HidCtrl::isSettingUp() const            { return m_hidUtil != nullptr && m_hidUtil->isSettingUp(); }

void HidCtrl::setUnusableDeviceReporter (std::function<void (const std::string&)> reporter)
{
    if (m_hidUtil != nullptr)
        m_hidUtil->setUnusableDeviceReporter (std::move (reporter));
}

bool HidCtrl::lendReports()      { return m_hidUtil != nullptr && m_hidUtil->lendReports(); }
void HidCtrl::takeBackReports()  { if (m_hidUtil != nullptr) m_hidUtil->takeBackReports(); }
void HidCtrl::wakeReportReader() { if (m_hidUtil != nullptr) m_hidUtil->wakeReportReader(); }
bool HidCtrl::dropUntakenReports() { return m_hidUtil == nullptr || m_hidUtil->dropUntakenReports(); }

HidLayer::ReportWait HidCtrl::awaitReport (unsigned char* buffer, unsigned int size, unsigned int& length, int timeoutMs)
{
    length = 0;
    return m_hidUtil != nullptr ? m_hidUtil->awaitReport (buffer, size, length, timeoutMs) : HidLayer::ReportWait::timedOut;
}

bool HidCtrl::deviceMatching()   { return m_hidUtil != nullptr && m_hidUtil->deviceMatching(); }
int HidCtrl::deviceVersion()     { return m_hidUtil != nullptr ? m_hidUtil->deviceVersion() : 0; }

unsigned int HidCtrl::deviceInput (unsigned char* buffer, unsigned int size)
{
    if (buffer == nullptr || size == 0)
        return 0;

    std::memset (buffer, 0, size);
    return m_hidUtil != nullptr ? m_hidUtil->deviceInput (buffer, size) : 0;
}

bool HidCtrl::setData (unsigned char* data, unsigned int length, std::string* why)
{
    if (m_state == 0)
    {
        if (why != nullptr)
            *why = "the controller is not connected";
        return false;
    }

    m_state = 2;
    return deviceOutput (data, length, why);
}

bool HidCtrl::deviceOutput (unsigned char* data, unsigned int length, std::string* why)
{
    if (m_hidUtil == nullptr)
    {
        if (why != nullptr)
            *why = "the controller is not connected";
        return false;
    }
    return m_hidUtil->deviceOutput (data, length, why);
}

void HidCtrl::removalCallBack()
{
    m_state = 0;
    m_version = 0;
    std::memset (m_data, 0, sizeof (m_data));
    m_length = 0;

    if (m_handler != nullptr)
        m_handler->removalCallBack();
}

void HidCtrl::matchingCallBack()
{
    m_state = 1;
    m_version = deviceVersion();
    m_length = deviceInput (m_data, sizeof (m_data));

    if (m_handler != nullptr)
        m_handler->matchingCallBack();
}

void HidCtrl::inputCallBack()
{
    unsigned char report[256];
    const unsigned int n = deviceInput (report, sizeof (report));
    std::memcpy (m_data, report, n);
    m_length = n;

    if (m_handler != nullptr)
        m_handler->inputCallBack();
}
