#pragma once

#include "HidLayer.h"
#include "HidrawNode.h"
#include "ReportLoan.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The controller in use: its open node, whose reports the message thread
// reads as the event loop finds them (a run's worker, while they are lent to
// it), and to which the worker writes. The backend decides which node that is
// and when it goes; a read that finds it gone says so.
class DeviceInUse
{
public:
    struct Events
    {
        // Message thread: a report of `length` bytes has been read into the buffer.
        std::function<void (long length)> report;
        // Message thread: a read found the node gone; why says what it said
        // ("/dev/hidraw0: the node hung up").
        std::function<void (std::string why)> gone;
    };

    // Reports are read into buffer, 64 bytes at most.
    DeviceInUse (unsigned char* buffer, Events events);
    ~DeviceInUse();

    // Message thread.
    void take (std::shared_ptr<HidrawNode> node);
    // False when no node was in use.
    bool drop();
    bool inUse() const                     { return m_node != nullptr; }
    // The node in use's device; only while one is.
    const HidDeviceInfo& info() const      { return m_node->info(); }
    // The reports lent to a run's worker (HidLayer::lendReports), and back.
    bool lend();
    void takeBack();

    // Any thread.
    std::string devnode() const;
    // One output report to the node in use; why says what stood in the way.
    bool write (const unsigned char* data, unsigned int length, std::string& why) const;
    void wakeReader()                      { m_loan.wake(); }

    // Worker, while lent.
    HidLayer::ReportWait await (unsigned char* buffer, unsigned int size, unsigned int& length, int timeoutMs);
    // False when the node in use has been found gone and is not dropped yet.
    bool dropUntaken();

private:
    void watch();
    void unwatch();
    void onReadable();
    // The node in use, from any thread.
    std::shared_ptr<HidrawNode> current() const;
    // The node the worker may read: the one in use, unless it has gone or
    // been handed back.
    std::shared_ptr<HidrawNode> lentNode() const;
    // Worker: a node it found gone is dropped on the message thread, with
    // what its read said.
    void handBackIfGone (const std::shared_ptr<HidrawNode>& node);

    unsigned char* const m_buffer;
    const Events m_events;
    mutable std::mutex m_lock;          // guards m_node against the worker
    std::shared_ptr<HidrawNode> m_node;
    bool m_watched = false;
    ReportLoan m_loan;
    struct HandBack;
    std::unique_ptr<HandBack> m_handBack;
    // Lets a read callback the event loop copied before this object went tell so.
    std::shared_ptr<bool> m_alive = std::make_shared<bool> (true);

    DeviceInUse (const DeviceInUse&) = delete;
    DeviceInUse& operator= (const DeviceInUse&) = delete;
};
