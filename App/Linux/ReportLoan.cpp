#include "ReportLoan.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

ReportLoan::ReportLoan()
    : wakeFd (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ReportLoan::~ReportLoan()
{
    if (wakeFd >= 0)
        ::close (wakeFd);
}

bool ReportLoan::begin()
{
    lent = wakeFd >= 0;
    return lent;
}

void ReportLoan::wake()
{
    const uint64_t one = 1;
    // Only a counter at its limit refuses, and that one wakes the reader anyway.
    [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
}

unsigned int ReportLoan::readOnce (HidrawNode& node, unsigned char* buffer, unsigned int size)
{
    int error = 0;
    const int n = node.read (buffer, size, error);
    if (n >= 0)
        return (unsigned int) n;
    node.handBackError = error;
    node.handedBack = true;
    return 0;
}

HidLayer::ReportWait ReportLoan::await (HidrawNode* node, unsigned char* buffer, unsigned int size,
                                        unsigned int& length, int timeoutMs)
{
    length = 0;
    pollfd fds[2] = { { wakeFd, POLLIN, 0 }, { node != nullptr ? node->fd() : -1, POLLIN, 0 } };
    const int ready = ::poll (fds, node != nullptr ? 2 : 1, timeoutMs);
    if (ready < 0 && errno == EINTR)
        return HidLayer::ReportWait::woken;     // the caller waits again for what is left
    // A poll that fails otherwise cannot wait at all: that is no answer in time.
    if (ready <= 0)
        return HidLayer::ReportWait::timedOut;

    // A wake-up comes ahead of a report that came with it, as the queue's
    // does: the report stays for the next command's clearing.
    if (fds[0].revents != 0)
    {
        uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read (wakeFd, &count, sizeof (count));
        return HidLayer::ReportWait::woken;
    }
    length = readOnce (*node, buffer, size);
    return length > 0 ? HidLayer::ReportWait::report : HidLayer::ReportWait::woken;
}

void ReportLoan::drain (HidrawNode& node)
{
    // hidraw keeps 64 reports for each reader; a controller that keeps sending
    // cannot hold the worker here beyond that.
    unsigned char report[64];
    for (int i = 0; i < 64 && ! node.handedBack; ++i)
    {
        pollfd fd { node.fd(), POLLIN, 0 };
        if (::poll (&fd, 1, 0) <= 0 || readOnce (node, report, sizeof (report)) == 0)
            return;
    }
}
