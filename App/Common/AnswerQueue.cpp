#include "AnswerQueue.h"

#include "HidCtrl.h"
#include "HidProtocol.h"

#include <utility>

void AnswerQueue::push (Answer answer)
{
    {
        std::lock_guard<std::mutex> l (lock);
        if (pending.size() >= limit)
            pending.pop_front();
        pending.push_back (answer);
    }
    event.signal();
    // A reader waits on the controller, not on the event.
    if (auto* r = reader.load())
        r->wakeReportReader();
}

void AnswerQueue::wake()
{
    {
        std::lock_guard<std::mutex> l (lock);
        woken = true;
    }
    event.signal();
    // After the flag: a reader woken now finds it.
    if (auto* r = reader.load())
        r->wakeReportReader();
}

bool AnswerQueue::discard()
{
    {
        std::lock_guard<std::mutex> l (lock);
        pending.clear();
    }
    auto* r = reader.load();
    return r == nullptr || r->dropUntakenReports();
}

void AnswerQueue::reset()
{
    std::lock_guard<std::mutex> l (lock);
    pending.clear();
    woken = false;
    event.reset();
}

bool AnswerQueue::takeQueued (Answer& out)
{
    std::lock_guard<std::mutex> l (lock);
    if (woken)
    {
        woken = false;
        out = {};
        out.wake = true;
        return true;
    }
    if (! pending.empty())
    {
        out = pending.front();
        pending.pop_front();
        return true;
    }
    return false;
}

bool AnswerQueue::takeWake()
{
    std::lock_guard<std::mutex> l (lock);
    return std::exchange (woken, false);
}

bool AnswerQueue::take (int timeoutMs, Answer& out)
{
    const auto start = juce::Time::getMillisecondCounter();

    for (;;)
    {
        if (takeQueued (out))
            return true;

        const auto elapsed = (int) (juce::Time::getMillisecondCounter() - start);
        if (elapsed >= timeoutMs)
            return false;

        if (auto* r = reader.load())
        {
            unsigned char report[hidproto::reportSize];
            unsigned int length = 0;
            switch (r->awaitReport (report, sizeof (report), length, timeoutMs - elapsed))
            {
                case HidLayer::ReportWait::report:
                {
                    const auto a = hidproto::readAnswer (report, length);
                    out = { a.code, a.param, false };
                    return true;
                }
                // The look at the top finds the wake-up, or the cause was none.
                case HidLayer::ReportWait::woken:
                    continue;
                // The reader's wait was the rest of this one; a wake-up that
                // came as it ran out still counts.
                case HidLayer::ReportWait::timedOut:
                    return takeQueued (out);
            }
        }

        // A signal given after the look above is still set here, so nothing is missed.
        if (event.wait (timeoutMs - elapsed))
            event.reset();
    }
}
