#pragma once
// The control commands: one record per command holds every fact the server needs about it, and the table holds
// the 81 records of the protocol.
//
// Adding a command (one file):
// 1. Open the family file under control/commands/ it belongs to (CommandFamilies.h lists them) and add one
//    `table.add (...)` to its register function, made with the maker of the command's route:
//    `inlineCommand` (runs on the control thread and answers at once), `messageJob` (runs on the message thread,
//    the control thread waits up to `waitMs`), `heavyJob` / `jobThread` (answered later, from the message thread or
//    a thread of its own) or `postedCommand` (posted to the message thread, answered at once).
// 2. Give it what its route needs: the argument reader (control thread: reads the request's keys into the values
//    the body gets, or answers a failure text before anything is posted), the reply form of a message-thread job,
//    and the body. A body reads its values and calls one engine method; the engine owns its state.
// 3. Chain `.heavy()` when the command counts against the heavy-work admission (at most one pending per
//    connection, two in flight), `.coalesce (kind)` when a newer request of one read may replace an older one,
//    `.waitWhileProgressing (measure)` when a message-thread job's length follows its input, and `.takesLock (lock)`
//    when an inline body takes a lock that another thread may hold for long (the body then never needs the
//    connection: it may run on the server's waiter thread).
// 4. A record left without a body answers "<cmd>: not available yet" (after its argument reader), which is how
//    the commands of subsystems still to come stand in the table. Describe the command in docs/protocol.md: a test
//    checks that every name of the table is there, with its route.

#include "control/ControlPlanePolicy.h"
#include "control/ControlServer.h"
#include "engine/EngineControllers.h"
#include "platform/RecursivePriorityMutex.h"

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace orvantix
{

enum class CommandRoute
{
    inlineCall,  // run on the control thread, reply at once
    messageJob,  // run on the message thread, the control thread waits up to waitMs
    heavyJob,    // run on the message thread, reply written when it has finished
    jobThread,   // run on a detached thread of its own, reply written when it has finished
    posted       // posted to the message thread, reply at once
};

struct CommandRecord
{
    using InlineBody = ControlServer::InlineBody;
    using MessageJobBody = ControlServer::MessageJobBody;
    using HeavyBody = ControlServer::HeavyBody;
    using PostedBody = ControlServer::PostedBody;
    // Control thread: fills the values handed to a message-thread job or a heavy body (an object, keys named as in
    // the request); a non-empty result is the failure answered at once, and nothing is posted.
    using ArgumentReader = std::function<juce::String (const CommandRequest&, juce::DynamicObject& values)>;
    // Turns a finished message-thread job into the reply line. Only called when the job set no error: an error
    // text always becomes the failure reply.
    using ReplyForm = std::function<juce::String (const CommandRequest&, const AsyncReply&)>;
    // A message-thread job's measure of progress (control thread): while it keeps changing, the control thread
    // waits on past waitMs, so that long work that is succeeding is not answered with a time-out.
    using JobProgress = std::function<uint64_t (EngineControllers*)>;
    // The lock an inline body takes that other threads may hold for long (the session's mutex, which a session apply
    // holds while it loads samples): the server runs the body at once only when it can take the lock without
    // waiting, and otherwise on its waiter thread, so that no other connection waits for the lock.
    using LockOf = std::function<platform::RecursivePriorityMutex* (EngineControllers*)>;

    juce::String name;
    CommandRoute route = CommandRoute::inlineCall;
    int waitMs = 0; // message-thread jobs only
    bool isHeavy = false;
    // Heavy routes: the failure text while the connection's previous heavy job is pending; null: the route's text.
    const char* busyText = nullptr;
    ControlPlanePolicy::Kind coalescing = ControlPlanePolicy::kindOther;
    ArgumentReader readArguments; // message-thread jobs and heavy routes; none: no values
    ReplyForm reply;              // message-thread jobs
    JobProgress progress;         // message-thread jobs; none: waitMs is the whole wait
    LockOf lockOf;                // inline bodies that take a lock other threads hold; run without a connection when deferred

    // The body of the record's route; the others stay empty.
    InlineBody inlineBody;
    MessageJobBody jobBody;
    HeavyBody heavyBody;
    PostedBody postedBody;

    CommandRecord& heavy()
    {
        isHeavy = true;
        return *this;
    }
    CommandRecord& busyWhilePending (const char* text)
    {
        busyText = text;
        return *this;
    }
    CommandRecord& coalesce (ControlPlanePolicy::Kind kind)
    {
        coalescing = kind;
        return *this;
    }
    CommandRecord& waitWhileProgressing (JobProgress measure)
    {
        progress = std::move (measure);
        return *this;
    }
    CommandRecord& takesLock (LockOf lock)
    {
        lockOf = std::move (lock);
        return *this;
    }
    bool hasBody() const;
};

// Makers, one per route.
CommandRecord inlineCommand (const char* name, CommandRecord::InlineBody body = {});
CommandRecord messageJob (const char* name, int waitMs, CommandRecord::ArgumentReader reader,
                          CommandRecord::ReplyForm reply, CommandRecord::MessageJobBody body = {});
CommandRecord heavyJob (const char* name, CommandRecord::ArgumentReader reader, CommandRecord::HeavyBody body = {});
CommandRecord jobThread (const char* name, CommandRecord::ArgumentReader reader, CommandRecord::HeavyBody body = {});
CommandRecord postedCommand (const char* name, CommandRecord::PostedBody body);

// Bodies written against the engine's controllers (engine/EngineControllers.h). Without them an inline or heavy
// command answers "<cmd>: not available yet" and a message-thread job fails with "engine not available".
using ControlsInlineBody = std::function<juce::String (EngineControllers&, const CommandRequest&)>;
using ControlsJobBody = std::function<void (EngineControllers&, const juce::var& values, AsyncReply&)>;
using ControlsHeavyBody = std::function<juce::String (EngineControllers&, const juce::var& values, ControlServer::HeavyJob&)>;
CommandRecord::InlineBody onControls (ControlsInlineBody body);
CommandRecord::MessageJobBody onControls (ControlsJobBody body);
CommandRecord::HeavyBody onControls (ControlsHeavyBody body);

// Reply forms of message-thread jobs.
namespace JobReply
{
CommandRecord::ReplyForm ok();                        // ok {}
CommandRecord::ReplyForm payload();                   // ok with the payload's keys
CommandRecord::ReplyForm built (const char* key);     // "ok", the payload under the key and the requestId
CommandRecord::ReplyForm builtText (const char* key); // the same with the payload as text
CommandRecord::ReplyForm okWhenFlag (const char* failure); // ok {} when the job raised its flag, else the failure
} // namespace JobReply

// Argument readers shared by several commands.
namespace ReadArguments
{
// The instance id as text, or the fallback when the key is absent.
CommandRecord::ArgumentReader instanceId (const char* fallback);
// A copy of the whole request object.
juce::String wholeRequest (const CommandRequest& req, juce::DynamicObject& values);
} // namespace ReadArguments

// A file named by a request: an absolute path as given ("~" the home folder), else from the working directory.
juce::File fileOfRequestPath (const juce::String& path);

class CommandTable
{
public:
    // The table of the program: every family's records (control/commands/), built once.
    static const CommandTable& program();

    // Adds a record. A name may be added once.
    void add (CommandRecord record);
    // The record of this exact (case-sensitive) name, or null.
    const CommandRecord* find (const juce::String& name) const;
    CommandRecord* find (const juce::String& name);
    const std::vector<CommandRecord>& records() const { return table; }

    // For in-process tests: replace the body of an existing record (its route must match).
    void setInlineBody (const juce::String& name, CommandRecord::InlineBody body);
    void setJobBody (const juce::String& name, CommandRecord::MessageJobBody body);
    void setHeavyBody (const juce::String& name, CommandRecord::HeavyBody body);

    // What closing a connection stops: the render it started itself, and its sample-analysis jobs. The families set
    // them (in-process tests replace them); unset, they do nothing.
    using RenderCancel = std::function<void (EngineControllers*)>;
    using AnalysisCancel = std::function<void (EngineControllers*, juce::uint64)>;
    void setRenderCancel (RenderCancel cancel) { renderCancel = std::move (cancel); }
    void setAnalysisCancel (AnalysisCancel cancel) { analysisCancel = std::move (cancel); }
    void cancelRender (EngineControllers* controls) const
    {
        if (renderCancel)
            renderCancel (controls);
    }
    void cancelAnalysis (EngineControllers* controls, juce::uint64 jobId) const
    {
        if (analysisCancel)
            analysisCancel (controls, jobId);
    }

private:
    std::vector<CommandRecord> table;
    RenderCancel renderCancel;
    AnalysisCancel analysisCancel;
    std::unordered_map<juce::String, size_t> index;
};

} // namespace orvantix
