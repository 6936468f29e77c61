#pragma once

#include "HidLayer.h"
#include "HidrawNode.h"

#include <atomic>

// The controller's reports lent to a run's worker, which reads them from the
// node itself (HidLayer::lendReports): the waits for a report or a wake-up, and
// the dropping of reports nobody took. Which node is lent, and the node's
// watch on the message thread, stay with the backend.
class ReportLoan
{
public:
    ReportLoan();
    ~ReportLoan();

    // Message thread. Nothing can be lent without a way to wake the worker.
    bool begin();
    void end()                      { lent = false; }
    bool isLent() const             { return lent; }

    // Worker: waits at most timeoutMs for a report of node (without one,
    // for a wake-up only). A node whose read says it has gone is handed
    // back (HidrawNode::handedBack) instead, for the message thread to drop
    // it with what the read said.
    HidLayer::ReportWait await (HidrawNode* node, unsigned char* buffer, unsigned int size, unsigned int& length,
                                int timeoutMs);
    // Worker: what the node holds now is read and dropped, at most as many
    // reports as a hidraw node keeps for a reader; one that has gone is
    // handed back.
    void drain (HidrawNode& node);
    // Any thread.
    void wake();

private:
    // One read of a readable node: its length, or 0 once the node has been
    // handed back (or nothing was there after all).
    static unsigned int readOnce (HidrawNode& node, unsigned char* buffer, unsigned int size);

    int wakeFd = -1;
    std::atomic<bool> lent { false };

    ReportLoan (const ReportLoan&) = delete;
    ReportLoan& operator= (const ReportLoan&) = delete;
};
