#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <deque>
#include <mutex>

class HidCtrl;

// The controller's answers in the order they came, taken by the worker one at
// a time.
//
// The controller may send several reports for one command back to back: progress
// answers, then the final one. With only a "latest report" slot and an event, the
// worker could read the final answer while that answer's own signal was still on
// its way; the signal then stayed set, and the next command took the old answer
// for its own. Here each take consumes exactly one queued answer, and a stray
// signal costs no more than a second look at an empty queue.
//
// While the HID layer lends a run the controller's reports (HidLayer), a take
// reads the next one from the controller itself; the layer keeps what the
// worker has not read yet, in order, as the queue does.
class AnswerQueue
{
public:
    // A wake-up comes as answer code 0, which no protocol step accepts, and
    // says so: the worker tells the user why it was woken, not that the
    // controller answered 0.
    struct Answer { unsigned char code = 0, param = 0; bool wake = false; };

    explicit AnswerQueue (juce::WaitableEvent& event) : event (event) {}

    // Message thread: one input report.
    void push (Answer answer);
    // A device came or went, or the program quits: the next take gives answer
    // code 0, which no protocol step accepts, ahead of anything queued.
    void wake();
    // Before a command: nothing that arrived earlier can be its answer. A
    // pending wake-up stays. False when the lent controller was found gone
    // meanwhile: the wake-up of its removal follows.
    bool discard();
    // Before a run: no answers and no wake-up.
    void reset();
    // Worker: the next answer, waiting at most timeoutMs for it.
    bool take (int timeoutMs, Answer& out);
    // Worker: a wake-up or an answer already queued, without waiting and
    // without reading the controller.
    bool takeQueued (Answer& out);
    // Worker: a wake-up already given, if any; queued answers stay.
    bool takeWake();

    // Takes read the reports that the controller lent them from now on
    // (nullptr: from the queue again). Message thread, while the worker takes
    // nothing: before it starts a run, and once it has taken its last answer.
    void readFrom (HidCtrl* lent)     { reader = lent; }

private:
    // A controller that floods reports nobody asked for must not grow memory.
    static constexpr size_t limit = 256;

    juce::WaitableEvent& event;
    std::mutex lock;
    std::deque<Answer> pending;
    bool woken = false;
    std::atomic<HidCtrl*> reader { nullptr };
};
