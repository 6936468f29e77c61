#include "HidrawNode.h"

#include "HidProtocol.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

std::shared_ptr<HidrawNode> HidrawNode::open (const HidDeviceInfo& device, int& error)
{
    const int fd = ::open (device.devnode.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        error = errno;
        return nullptr;
    }
    return std::make_shared<HidrawNode> (fd, device);
}

HidrawNode::HidrawNode (int fd, HidDeviceInfo info)
    : m_fd (fd), m_info (std::move (info))
{
}

HidrawNode::~HidrawNode()
{
    if (m_fd >= 0)
        ::close (m_fd);
}

bool HidrawNode::write (const unsigned char* data, unsigned int length, std::string& why) const
{
    // hidraw takes the report ID first; the controller's reports are unnumbered.
    unsigned char frame[maxReportLength + 1];
    frame[0] = hidproto::outputReportId;
    std::memcpy (frame + 1, data, length);

    ssize_t written;
    do
        written = ::write (m_fd, frame, length + 1);
    while (written < 0 && errno == EINTR);

    if (written < 0)
    {
        const int error = errno;
        why = m_info.devnode + ": writing failed: " + std::strerror (error);
        return false;
    }
    if (written != (ssize_t) length + 1)
    {
        why = m_info.devnode + ": only " + std::to_string (written) + " of " + std::to_string (length + 1)
            + " bytes were written";
        return false;
    }
    return true;
}

int HidrawNode::read (unsigned char* buffer, unsigned int size, int& error) const
{
    const ssize_t n = ::read (m_fd, buffer, size);
    if (n > 0)
        return (int) n;
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    error = n < 0 ? errno : 0;
    return -1;
}

std::string HidrawNode::goneText (int error) const
{
    return m_info.devnode + (error != 0 ? std::string (": reading failed: ") + std::strerror (error)
                                        : std::string (": the node hung up"));
}
