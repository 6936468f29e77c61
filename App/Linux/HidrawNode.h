#pragma once

#include "HidDeviceInfo.h"

#include <atomic>
#include <memory>
#include <string>

// An open hidraw node: the message thread reads its reports (the worker,
// while they are lent to it), the worker writes to it. The descriptor is
// closed when the last holder lets go, so a send or a read in progress on the
// worker thread keeps it open (and its number unused by anything else) even
// while the device is being dropped.
class HidrawNode
{
public:
    // The longest report write() takes.
    static constexpr unsigned int maxReportLength = 4096;

    // The device's node opened for reading and writing; none when it cannot
    // be, with error set to the system's reason.
    static std::shared_ptr<HidrawNode> open (const HidDeviceInfo& device, int& error);
    HidrawNode (int fd, HidDeviceInfo info);
    ~HidrawNode();

    int fd() const                       { return m_fd; }
    const HidDeviceInfo& info() const    { return m_info; }

    // One unnumbered output report of 1 to maxReportLength bytes. False when
    // it did not go out whole; why then names the node and the system's reason.
    bool write (const unsigned char* data, unsigned int length, std::string& why) const;

    // One read of a node its poll found readable, hung up or in error, which
    // therefore does not block: the report's length, 0 when there was nothing
    // after all, or -1 when the node has gone, whether or not udev ever says
    // so (it hung up: error 0; EIO, ENODEV: error is that).
    int read (unsigned char* buffer, unsigned int size, int& error) const;
    // What the read that found it gone said, for the line that explains its
    // loss ("/dev/hidraw0: the node hung up").
    std::string goneText (int error) const;

    // Set when the device is dropped: a send that still holds the node must
    // not go out.
    std::atomic<bool> gone { false };
    // Set by a worker reading the node (ReportLoan) when a read said it has
    // gone, after what it said (0 for a hang-up, else errno): the message
    // thread drops it with that reason, and nothing more is written to it.
    std::atomic<int> handBackError { 0 };
    std::atomic<bool> handedBack { false };

private:
    const int m_fd;
    const HidDeviceInfo m_info;

    HidrawNode (const HidrawNode&) = delete;
    HidrawNode& operator= (const HidrawNode&) = delete;
};
