#pragma once
// Runs work on the message thread for the control thread: either with a bounded wait for the result
// (runOnMessageThread) or posted without waiting. Nothing is posted once a quit has been posted.

#include <JuceHeader.h>
#include <atomic>
#include <functional>
#include <memory>

namespace orvantix
{

// The shared result of one message-thread job. The job fills error, payload and flag before `done` is raised and
// the event is signalled; the waiter reads them only after a successful wait, or once it has seen `done`.
struct AsyncReply
{
    juce::WaitableEvent event;   // automatic reset
    std::atomic<bool> done { false };
    juce::String error;
    juce::var payload;
    bool flag = false;
};

using MessageThreadJob = std::function<void (AsyncReply&)>;

// Runs the job on the message thread and waits up to waitMs for it. Called on the message thread itself the job
// runs in place. Returns null on time-out; the job still runs later and its result is then dropped. Returns null
// at once when nothing could be posted, and as soon as a quit has been posted: a job behind the quit never runs.
std::shared_ptr<AsyncReply> runOnMessageThread (MessageThreadJob job, int waitMs);

// As above, but a job still working when waitMs has passed is waited for further, in steps of stepMs, for as
// long as progress() gives a new value at each step; a job whose progress stands still for a whole step
// times out. For work whose length follows its input (finishing a long recording), so that the reply says
// what became of the work rather than that the wait ran out while it was succeeding.
std::shared_ptr<AsyncReply> runOnMessageThread (MessageThreadJob job, int waitMs, std::function<uint64_t()> progress, int stepMs);

// Posts the job to the message thread and returns at once, without waiting for it: the caller looks at the reply's
// `done` when it likes, and `finished` (when given) runs on the message thread once the job has filled the reply, to
// tell the caller so. Null when nothing could be posted (no message loop, or a quit has been posted).
std::shared_ptr<AsyncReply> postMessageJob (MessageThreadJob job, std::function<void()> finished);

// Whether jobs posted now can still run: a message loop exists and no quit has been posted to it.
bool messageThreadTakesJobs();

// Posts a callable to the message thread without waiting. False when no message manager exists or a quit has
// been posted: the callable is then destroyed without running.
bool postToMessageThread (std::function<void()> fn);

} // namespace orvantix
