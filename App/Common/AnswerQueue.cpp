#include "AnswerQueue.h"

void AnswerQueue::push (Answer answer)
{
    {
        std::lock_guard<std::mutex> l (lock);
        if (pending.size() >= limit)
            pending.pop_front();
        pending.push_back (answer);
    }
    event.signal();
}

void AnswerQueue::wake()
{
    {
        std::lock_guard<std::mutex> l (lock);
        woken = true;
    }
    event.signal();
}

void AnswerQueue::discard()
{
    std::lock_guard<std::mutex> l (lock);
    pending.clear();
}

void AnswerQueue::reset()
{
    std::lock_guard<std::mutex> l (lock);
    pending.clear();
    woken = false;
    event.reset();
}

bool AnswerQueue::take (int timeoutMs, Answer& out)
{
    const auto start = juce::Time::getMillisecondCounter();

    for (;;)
    {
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
        }

        const auto elapsed = (int) (juce::Time::getMillisecondCounter() - start);
        if (elapsed >= timeoutMs)
            return false;

        // A signal given after the look above is still set here, so nothing is missed.
        if (event.wait (timeoutMs - elapsed))
            event.reset();
    }
}
