// Control thread: the dispatcher. It parses a request, finds the command's record and runs it by the record's
// route; what a command reads and does lives in its record (control/commands/).

#include "control/CommandTable.h"
#include "platform/JsonSafety.h"

#include <mutex>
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
    // The var takes ownership of the new object at once, so it is freed with the last copy of the
    // values. A record without a reader hands its body an empty object, not a void var.
    auto* object = new juce::DynamicObject();
    values = juce::var (object);
    // An empty string means the values are ready. Callers test only for a non-empty text and send
    // that as the failure.
    return record.readArguments != nullptr ? record.readArguments (req, *object) : juce::String();
}
} // namespace

//==============================================================================
juce::String ControlServer::handleLine (const juce::String& line, Connection* connection)
{
    // Lines that come in here run to their end before the call returns, because deferring is
    // switched off further down. The exception is a heavy job, which gives back an empty string
    // and answers through its connection.
    juce::var parsed;
    const auto result = JsonSafety::parse (line, parsed);
    return handleParsedLine ((int) result, parsed, connection);
}

juce::String ControlServer::handleParsedLine (int parseResult, const juce::var& parsed, Connection* connection,
                                             const juce::var* requestId)
{
    // With mayDefer false no branch of dispatch fills `pending`, so taking the reply alone loses
    // nothing.
    return dispatch (parseResult, parsed, connection, requestId, false).reply;
}

// The result takes one of three forms: a reply to send now, a pending command that finishPending
// answers later, or neither when a heavy job has started. Only a caller that can store a pending
// command on its connection may pass mayDefer as true, since otherwise the answer would be lost.
ControlServer::Dispatched ControlServer::dispatch (int parseResult, const juce::var& parsed, Connection* connection,
                                                   const juce::var* requestId, bool mayDefer)
{
    Dispatched out;
    CommandRequest req;
    req.request = parsed;
    switch ((JsonSafety::ParseResult) parseResult)
    {
        // No request object exists for these failures, so they go out without a requestId.
        case JsonSafety::ParseResult::tooDeep: out.reply = makeFail ("json nesting too deep", {}, "max_json_depth"); return out;
        case JsonSafety::ParseResult::malformed: out.reply = makeFail ("expected json object", {}); return out;
        case JsonSafety::ParseResult::ok: break;
    }
    // Valid JSON need not be an object: a line such as [1,2] parses without error and is turned
    // down here.
    auto* obj = req.request.getDynamicObject();
    if (obj == nullptr)
    {
        out.reply = makeFail ("expected json object", {});
        return out;
    }

    req.cmd = obj->getProperty ("cmd").toString();
    // An id handed in by the caller wins over the one in the request. For long lines prepareLine
    // has already replaced it with its written text, and the replies must echo that form.
    req.requestId = requestId != nullptr ? *requestId : obj->getProperty ("requestId");

    const auto* record = commandTable->find (req.cmd);
    if (record == nullptr)
    {
        out.reply = req.fail ("unknown cmd: " + req.cmd);
        return out;
    }

    switch (record->route)
    {
        case CommandRoute::inlineCall:
            if (record->inlineBody == nullptr)
                out.reply = notAvailable (req);
            else if (mayDefer && record->lockOf != nullptr)
            {
                // Run here only when the lock is free now; a busy lock sends the body to the waiter thread.
                auto* lock = record->lockOf (controls);
                // A successful try_lock leaves the mutex held by this thread, so each path below
                // has to release it. A null lock means there is nothing to wait for and the body
                // runs here.
                if (lock != nullptr && ! lock->try_lock())
                {
                    if ((out.pending = deferInline (*record, req)) == nullptr)
                        out.reply = runInline (*record, connection, req); // the server is stopping: wait here
                    return out;
                }
                // adopt_lock takes over the lock already held instead of locking again, and
                // releases it when the body returns or throws.
                std::unique_lock<platform::RecursivePriorityMutex> held;
                if (lock != nullptr)
                    held = std::unique_lock<platform::RecursivePriorityMutex> (*lock, std::adopt_lock);
                out.reply = record->inlineBody (*this, connection, req);
            }
            else
                out.reply = record->inlineBody (*this, connection, req);
            return out;
        case CommandRoute::messageJob:
            // In the deferring case startMessageJob fills out.reply itself when nothing could be
            // started, so exactly one of pending and reply carries the answer.
            if (mayDefer)
                out.pending = startMessageJob (*record, req, out.reply);
            else
                out.reply = dispatchMessageJob (*record, req);
            return out;
        case CommandRoute::heavyJob:
        case CommandRoute::jobThread: out.reply = dispatchHeavy (*record, req, connection); return out;
        case CommandRoute::posted:
        {
            if (record->postedBody == nullptr)
            {
                out.reply = notAvailable (req);
                return out;
            }
            // The body and the controllers pointer are copied into the posted call, which runs
            // after this function has returned. The ok sent below confirms the posting; what the
            // body does later is not reported to the client.
            auto body = record->postedBody;
            auto* e = controls;
            postToMessageThread ([body, e] { body (e); });
            out.reply = req.ok();
            return out;
        }
    }
    out.reply = notAvailable (req);
    return out;
}

// The waiting form of an inline call: it blocks until the lock is free. It is meant for the waiter
// thread, and for the control thread only when the waiter no longer accepts jobs.
juce::String ControlServer::runInline (const CommandRecord& record, Connection* connection, const CommandRequest& req)
{
    auto* lock = record.lockOf != nullptr ? record.lockOf (controls) : nullptr;
    std::unique_lock<platform::RecursivePriorityMutex> held;
    if (lock != nullptr)
        held = std::unique_lock<platform::RecursivePriorityMutex> (*lock);
    return record.inlineBody (*this, connection, req);
}

std::unique_ptr<ControlServer::PendingCommand> ControlServer::deferInline (const CommandRecord& record, const CommandRequest& req)
{
    auto pending = std::make_unique<PendingCommand>();
    pending->req = req;
    // Only a pointer to the record is kept, here and in the job below. The table must therefore
    // not gain records or be replaced while commands are pending, as its vector could move them.
    pending->record = &record;
    pending->call = std::make_shared<WaitedCall>();
    // The body gets no connection: the connections belong to the control thread.
    auto call = pending->call;
    auto w = waker;
    const bool queued = waiter->addJob ([this, &record, req, call, w] {
        juce::String reply;
        try
        {
            reply = runInline (record, nullptr, req);
        }
        catch (const std::bad_alloc&)
        {
            reply = makeFail ("out of memory", req.requestId);
        }
        // The reply has to be stored before the flag: the release store pairs with the acquire
        // load in finishPending, which reads the reply as soon as it sees done. The signal comes
        // last so that the woken loop finds the flag set.
        call->reply = reply;
        call->done.store (true, std::memory_order_release);
        w->signal();
    });
    return queued ? std::move (pending) : nullptr;
}

std::unique_ptr<ControlServer::PendingCommand> ControlServer::startMessageJob (const CommandRecord& record, const CommandRequest& req,
                                                                               juce::String& reply)
{
    juce::var values;
    // The reader runs before the check for a body, so a record without one still reports bad
    // arguments first.
    if (auto failure = readValues (record, req, values); failure.isNotEmpty())
    {
        reply = req.fail (failure);
        return nullptr;
    }
    if (record.jobBody == nullptr)
    {
        reply = notAvailable (req);
        return nullptr;
    }

    auto body = record.jobBody;
    auto* e = controls;
    auto w = waker;
    // The job captures the waker by shared pointer and not the server itself, so its completion
    // signal needs no live server object.
    auto job = postMessageJob ([body, e, values] (AsyncReply& r) { body (e, values, r); }, [w] { w->signal(); });
    // Nothing was posted (no message loop, or it is quitting): nothing will answer.
    if (job == nullptr)
    {
        // A null reply is read as no answer in time, so the client gets "<cmd> timed out" at once
        // instead of after waitMs.
        reply = messageJobReply (record, req, nullptr);
        return nullptr;
    }
    auto pending = std::make_unique<PendingCommand>();
    pending->req = req;
    pending->record = &record;
    pending->job = std::move (job);
    // The deadline is a point in time on the millisecond counter. finishPending compares against
    // it on each pass of the loop, so nobody sleeps for this job.
    pending->deadlineMs = juce::Time::getMillisecondCounterHiRes() + record.waitMs;
    return pending;
}

juce::String ControlServer::messageJobReply (const CommandRecord& record, const CommandRequest& req, const AsyncReply* reply)
{
    if (reply == nullptr)
        return req.fail (req.cmd + " timed out");
    // A job fails through its error text (also a job that ran out of memory); the reply form builds the rest.
    if (reply->error.isNotEmpty())
        return req.fail (reply->error);
    return record.reply != nullptr ? record.reply (req, *reply) : req.ok();
}

// Returns false while the command is still running, and true once it has been answered and the
// requests queued behind it have been taken up. The caller must make sure that c.pending is set.
bool ControlServer::finishPending (Connection& c)
{
    auto& p = *c.pending;
    juce::String reply;
    try
    {
        if (p.call != nullptr)
        {
            if (! p.call->done.load (std::memory_order_acquire))
                return false;
            reply = p.call->reply;
        }
        else
        {
            const bool done = p.job->done.load (std::memory_order_acquire);
            if (! done)
            {
                // A quit ends the message loop before the job runs: nothing will answer.
                const bool quitting = ! messageThreadTakesJobs();
                const double now = juce::Time::getMillisecondCounterHiRes();
                if (! quitting && now < p.deadlineMs)
                    return false;
                // Past its wait, a job whose measure of progress moves within each step is waited for on.
                if (! quitting && p.record->progress != nullptr)
                {
                    const auto measure = p.record->progress (controls);
                    // The first check past the deadline only records the measure and grants one
                    // more step. With a waitMs of 2000 the wait is extended at about 2000 ms to
                    // 7000 ms; if the measure is then the same as at 2000 the command times out,
                    // and if it has changed another 5000 ms are granted.
                    if (! p.stepping || measure != p.progressSeen)
                    {
                        p.stepping = true;
                        p.progressSeen = measure;
                        p.deadlineMs = now + jobProgressStepMs;
                        return false;
                    }
                }
            }
            reply = messageJobReply (*p.record, p.req, done ? p.job.get() : nullptr);
        }
    }
    catch (const std::bad_alloc&)
    {
        reply = makeFail ("out of memory", p.req.requestId);
    }

    // The command is taken out of the connection before anything else is dispatched, because
    // dispatchLines below may store a new pending command there. `finished` keeps the object alive
    // that `p` refers to.
    std::shared_ptr<PendingCommand> finished (std::move (c.pending));
    if (finished->heavy)
        heavyInFlight.fetch_sub (1);
    if (reply.isNotEmpty())
        writeLine (c, reply);
    if (finished->longLine)
        freeOnLineWorker (std::move (finished));

    // The requests that came with it, in their order; one of them may be left pending in turn.
    if (! c.waiting.empty())
    {
        // The queue is moved out first, as dispatchLines fills c.waiting again if one of these
        // requests is deferred too.
        auto next = std::make_shared<std::vector<ControlPlanePolicy::PendingLine>> (std::move (c.waiting));
        c.waiting.clear();
        dispatchLines (c, *next);
        freeOnLineWorker (std::move (next));
    }
    return true;
}

// An unknown command counts as not heavy, so it takes no slot and gets its failure from dispatch.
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
    auto* e = controls;
    MessageThreadJob job = [body, e, values] (AsyncReply& r) { body (e, values, r); };
    // The blocking twin of startMessageJob: it holds the calling thread for up to waitMs, or for
    // longer in steps of jobProgressStepMs while the measure keeps changing.
    auto reply = record.progress == nullptr
                   ? runOnMessageThread (std::move (job), record.waitMs)
                   : runOnMessageThread (std::move (job), record.waitMs, [measure = record.progress, e] { return measure (e); },
                                         jobProgressStepMs);
    return messageJobReply (record, req, reply.get());
}

juce::String ControlServer::dispatchHeavy (const CommandRecord& record, const CommandRequest& req, Connection* connection)
{
    const bool render = record.route == CommandRoute::jobThread;
    // The reply is delivered later through the connection's heavyJob, so a heavy command cannot
    // run without a connection.
    if (connection == nullptr)
        return req.fail ("no connection");
    if (connection->heavyJob != nullptr)
        return req.fail (record.busyText != nullptr ? record.busyText : render ? "bounce in progress" : "session apply in progress",
                         "heavy_busy");
    if (record.heavyBody == nullptr)
        return notAvailable (req);

    juce::var values;
    // Arguments are read before heavyJob is set, so that a failure here leaves the connection free
    // for the next heavy command.
    if (auto failure = readValues (record, req, values); failure.isNotEmpty())
        return req.fail (failure);

    auto job = std::make_shared<HeavyJob>();
    job->cmd = req.cmd;
    job->requestId = req.requestId;
    // From here on the connection counts as busy, until deliverHeavyJob has sent the reply or the
    // connection closes. The job is stored before it is started, so it can be found however
    // quickly it ends.
    connection->heavyJob = job;

    auto body = record.heavyBody;
    auto* e = controls;
    auto w = waker;
    // The closure shares ownership of the job, so reply and flag remain valid to write even when
    // the connection has closed meanwhile. The reply is stored before done, since the control
    // thread reads it once done is seen.
    auto finish = [body, e, values, job, w] {
        job->reply = body (e, values, *job);
        job->done.store (true, std::memory_order_seq_cst);
        w->signal();
    };

    if (render)
    {
        auto counter = runningJobThreads;
        // Counted before the thread exists, so that the destructor cannot read zero while one is
        // about to start. The thread holds the counter by shared pointer and lowers it after its
        // last use of the controllers.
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
    // An empty reply tells dispatchLines that the job answers later and keeps its heavy slot.
    return {};
}

} // namespace orvantix
