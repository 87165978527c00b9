#include "control/MessageThreadBridge.h"

namespace orvantix
{

namespace
{
class FunctionMessage final : public juce::CallbackMessage
{
public:
    explicit FunctionMessage (std::function<void()> f) : fn (std::move (f)) {}
    void messageCallback() override
    {
        if (fn)
            fn();
    }

private:
    std::function<void()> fn;
};
} // namespace

bool postToMessageThread (std::function<void()> fn)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || mm->hasStopMessageBeenSent())
        return false;
    // post() deletes the message itself when the queue refuses it.
    return (new FunctionMessage (std::move (fn)))->post();
}

namespace
{
// Waits up to ms for the job's reply. A quit ends the message loop before any job queued after it runs, and the
// program's shutdown stops the control thread then: the wait gives up as soon as a quit has been posted, so that
// the control thread is never still waiting (and ended by force) when its server goes.
bool waitForReply (AsyncReply& reply, int ms)
{
    constexpr int sliceMs = 20;
    for (int waited = 0;; waited += sliceMs)
    {
        if (reply.event.wait (juce::jmin (sliceMs, juce::jmax (0, ms - waited))))
            return true;
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        if (waited + sliceMs >= ms || mm == nullptr || mm->hasStopMessageBeenSent())
            return false;
    }
}
} // namespace

bool messageThreadTakesJobs()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && ! mm->hasStopMessageBeenSent();
}

namespace
{
// Posts the job; the message runs it, raises `done` and signals the event, then calls `finished`.
bool postFilling (std::shared_ptr<MessageThreadJob> job, std::shared_ptr<AsyncReply> reply, std::function<void()> finished)
{
    return postToMessageThread ([job, reply, finished] {
        try
        {
            (*job) (*reply);
        }
        catch (const std::bad_alloc&)
        {
            reply->error = "out of memory";
        }
        reply->done.store (true, std::memory_order_release);
        reply->event.signal();
        if (finished)
            finished();
    });
}
} // namespace

std::shared_ptr<AsyncReply> postMessageJob (MessageThreadJob job, std::function<void()> finished)
{
    auto reply = std::make_shared<AsyncReply>();
    if (! postFilling (std::make_shared<MessageThreadJob> (std::move (job)), reply, std::move (finished)))
        return nullptr;
    return reply;
}

std::shared_ptr<AsyncReply> runOnMessageThread (MessageThreadJob job, int waitMs)
{
    return runOnMessageThread (std::move (job), waitMs, nullptr, 0);
}

std::shared_ptr<AsyncReply> runOnMessageThread (MessageThreadJob job, int waitMs, std::function<uint64_t()> progress, int stepMs)
{
    auto reply = std::make_shared<AsyncReply>();

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm != nullptr && mm->isThisTheMessageThread())
    {
        job (*reply);
        reply->done.store (true, std::memory_order_release);
        return reply;
    }

    // Nothing was posted (no message loop, or it is quitting): nothing will answer.
    if (! postFilling (std::make_shared<MessageThreadJob> (std::move (job)), reply, nullptr))
        return nullptr;

    if (waitForReply (*reply, waitMs))
        return reply;
    if (progress == nullptr)
        return nullptr;
    for (auto seen = progress();;)
    {
        if (waitForReply (*reply, stepMs))
            return reply;
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm == nullptr || mm->hasStopMessageBeenSent())
            return nullptr;
        const auto now = progress();
        if (now == seen)
            return nullptr;
        seen = now;
    }
}

} // namespace orvantix
