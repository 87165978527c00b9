// Control thread: the dispatcher. It parses a request, finds the command's record and runs it by the record's
// route; what a command reads and does lives in its record (control/commands/).

#include "control/CommandTable.h"
#include "platform/JsonSafety.h"

#include <thread>

namespace orvantix
{

namespace
{
juce::String notAvailable (const CommandRequest& req) { return req.fail (req.cmd + ": not available yet"); }

// How long a job that reports its progress may stand still before its wait ends.
constexpr int jobProgressStepMs = 5000;

// The values the record's reader hands to its body, or the failure it answered.
juce::String readValues (const CommandRecord& record, const CommandRequest& req, juce::var& values)
{
    auto* object = new juce::DynamicObject();
    values = juce::var (object);
    return record.readArguments != nullptr ? record.readArguments (req, *object) : juce::String();
}
} // namespace

//==============================================================================
juce::String ControlServer::handleLine (const juce::String& line, Connection* connection)
{
    juce::var parsed;
    const auto result = JsonSafety::parse (line, parsed);
    return handleParsedLine ((int) result, parsed, connection);
}

juce::String ControlServer::handleParsedLine (int parseResult, const juce::var& parsed, Connection* connection,
                                             const juce::var* requestId)
{
    CommandRequest req;
    req.request = parsed;
    switch ((JsonSafety::ParseResult) parseResult)
    {
        case JsonSafety::ParseResult::tooDeep: return makeFail ("json nesting too deep", {}, "max_json_depth");
        case JsonSafety::ParseResult::malformed: return makeFail ("expected json object", {});
        case JsonSafety::ParseResult::ok: break;
    }
    auto* obj = req.request.getDynamicObject();
    if (obj == nullptr)
        return makeFail ("expected json object", {});

    req.cmd = obj->getProperty ("cmd").toString();
    req.requestId = requestId != nullptr ? *requestId : obj->getProperty ("requestId");

    const auto* record = commandTable->find (req.cmd);
    if (record == nullptr)
        return req.fail ("unknown cmd: " + req.cmd);

    switch (record->route)
    {
        case CommandRoute::inlineCall:
            return record->inlineBody != nullptr ? record->inlineBody (*this, connection, req) : notAvailable (req);
        case CommandRoute::messageJob: return dispatchMessageJob (*record, req);
        case CommandRoute::heavyJob:
        case CommandRoute::jobThread: return dispatchHeavy (*record, req, connection);
        case CommandRoute::posted:
        {
            if (record->postedBody == nullptr)
                return notAvailable (req);
            auto body = record->postedBody;
            auto* e = engine;
            postToMessageThread ([body, e] { body (e); });
            return req.ok();
        }
    }
    return notAvailable (req);
}

bool ControlServer::isHeavy (const juce::String& cmd) const
{
    const auto* record = commandTable->find (cmd);
    return record != nullptr && record->isHeavy;
}

juce::String ControlServer::dispatchMessageJob (const CommandRecord& record, const CommandRequest& req)
{
    juce::var values;
    if (auto failure = readValues (record, req, values); failure.isNotEmpty())
        return req.fail (failure);
    if (record.jobBody == nullptr)
        return notAvailable (req);

    auto body = record.jobBody;
    auto* e = engine;
    MessageThreadJob job = [body, e, values] (AsyncReply& r) { body (e, values, r); };
    auto reply = record.progress == nullptr
                   ? runOnMessageThread (std::move (job), record.waitMs)
                   : runOnMessageThread (std::move (job), record.waitMs, [measure = record.progress, e] { return measure (e); },
                                         jobProgressStepMs);
    if (reply == nullptr)
        return req.fail (req.cmd + " timed out");
    // A job fails through its error text (also a job that ran out of memory); the reply form builds the rest.
    if (reply->error.isNotEmpty())
        return req.fail (reply->error);
    return record.reply != nullptr ? record.reply (req, *reply) : req.ok();
}

juce::String ControlServer::dispatchHeavy (const CommandRecord& record, const CommandRequest& req, Connection* connection)
{
    const bool render = record.route == CommandRoute::jobThread;
    if (connection == nullptr)
        return req.fail ("no connection");
    if (connection->heavyJob != nullptr)
        return req.fail (record.busyText != nullptr ? record.busyText : render ? "bounce in progress" : "session apply in progress",
                         "heavy_busy");
    if (record.heavyBody == nullptr)
        return notAvailable (req);

    juce::var values;
    if (auto failure = readValues (record, req, values); failure.isNotEmpty())
        return req.fail (failure);

    auto job = std::make_shared<HeavyJob>();
    job->cmd = req.cmd;
    job->requestId = req.requestId;
    connection->heavyJob = job;

    auto body = record.heavyBody;
    auto* e = engine;
    auto w = waker;
    auto finish = [body, e, values, job, w] {
        job->reply = body (e, values, *job);
        job->done.store (true, std::memory_order_seq_cst);
        w->signal();
    };

    if (render)
    {
        auto counter = runningJobThreads;
        counter->fetch_add (1);
        std::thread ([finish, counter] {
            finish();
            counter->fetch_sub (1);
        }).detach();
    }
    else
    {
        postToMessageThread (finish);
    }
    return {};
}

} // namespace orvantix
