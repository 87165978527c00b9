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
        return reply;
    }

    auto shared = std::make_shared<MessageThreadJob> (std::move (job));
    postToMessageThread ([shared, reply] {
        try
        {
            (*shared) (*reply);
        }
        catch (const std::bad_alloc&)
        {
            reply->error = "out of memory";
        }
        reply->event.signal();
    });

    if (reply->event.wait (waitMs))
        return reply;
    if (progress == nullptr)
        return nullptr;
    for (auto seen = progress();;)
    {
        if (reply->event.wait (stepMs))
            return reply;
        const auto now = progress();
        if (now == seen)
            return nullptr;
        seen = now;
    }
}

} // namespace orvantix
