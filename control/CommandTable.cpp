/*
 * Ties each command name to a route and to the function that runs it, and keeps these records in
 * one table searched by name. The factory functions make a record and fill the one body its route
 * uses; program() has the families registered into a shared table on its first call. The set
 * functions can put a body into a record already added, if the routes match. The onControls
 * adapters answer with an error while there are no controllers, and the JobReply and ReadArguments
 * helpers supply common reply and argument steps.
 */
#include "control/CommandTable.h"
#include "control/commands/CommandFamilies.h"

namespace orvantix
{

// Looks only at the body that the record's own route uses, so one stored for another route does
// not count. heavyJob and jobThread share heavyBody.
bool CommandRecord::hasBody() const
{
    switch (route)
    {
        case CommandRoute::inlineCall: return inlineBody != nullptr;
        case CommandRoute::messageJob: return jobBody != nullptr;
        case CommandRoute::heavyJob:
        case CommandRoute::jobThread: return heavyBody != nullptr;
        case CommandRoute::posted: return postedBody != nullptr;
    }
    return false;
}

//==============================================================================
namespace
{
// Inline and posted commands give no reader, so their readArguments stays empty.
CommandRecord recordOf (const char* name, CommandRoute route, CommandRecord::ArgumentReader reader = {})
{
    CommandRecord r;
    r.name = name;
    r.route = route;
    r.readArguments = std::move (reader);
    return r;
}
} // namespace

CommandRecord inlineCommand (const char* name, CommandRecord::InlineBody body)
{
    auto r = recordOf (name, CommandRoute::inlineCall);
    r.inlineBody = std::move (body);
    return r;
}

CommandRecord messageJob (const char* name, int waitMs, CommandRecord::ArgumentReader reader,
                          CommandRecord::ReplyForm reply, CommandRecord::MessageJobBody body)
{
    auto r = recordOf (name, CommandRoute::messageJob, std::move (reader));
    r.waitMs = waitMs;
    r.reply = std::move (reply);
    r.jobBody = std::move (body);
    return r;
}

CommandRecord heavyJob (const char* name, CommandRecord::ArgumentReader reader, CommandRecord::HeavyBody body)
{
    auto r = recordOf (name, CommandRoute::heavyJob, std::move (reader));
    r.heavyBody = std::move (body);
    return r;
}

CommandRecord jobThread (const char* name, CommandRecord::ArgumentReader reader, CommandRecord::HeavyBody body)
{
    auto r = recordOf (name, CommandRoute::jobThread, std::move (reader));
    r.heavyBody = std::move (body);
    return r;
}

CommandRecord postedCommand (const char* name, CommandRecord::PostedBody body)
{
    auto r = recordOf (name, CommandRoute::posted);
    r.postedBody = std::move (body);
    return r;
}

//==============================================================================
CommandRecord::InlineBody onControls (ControlsInlineBody body)
{
    // The body is captured by copy because the returned function outlives this call.
    return [body] (ControlServer& server, ControlServer::Connection*, const CommandRequest& req) {
        auto* controls = server.controllers();
        return controls != nullptr ? body (*controls, req) : req.fail (req.cmd + ": not available yet");
    };
}

CommandRecord::MessageJobBody onControls (ControlsJobBody body)
{
    // A message job returns nothing, so the failure travels in reply.error instead of a finished
    // answer.
    return [body] (EngineControllers* controls, const juce::var& values, AsyncReply& reply) {
        if (controls != nullptr)
            body (*controls, values, reply);
        else
            reply.error = "engine not available";
    };
}

CommandRecord::HeavyBody onControls (ControlsHeavyBody body)
{
    return [body] (EngineControllers* controls, const juce::var& values, ControlServer::HeavyJob& job) {
        // No request is passed in here, so the failure is built from the command name and request
        // id that the job carries.
        if (controls == nullptr)
            return ControlServer::makeFail (job.cmd + ": not available yet", job.requestId);
        return body (*controls, values, job);
    };
}

//==============================================================================
namespace JobReply
{
CommandRecord::ReplyForm ok()
{
    return [] (const CommandRequest& req, const AsyncReply&) { return req.ok(); };
}

CommandRecord::ReplyForm payload()
{
    return [] (const CommandRequest& req, const AsyncReply& r) { return req.ok (r.payload); };
}

CommandRecord::ReplyForm built (const char* key)
{
    // Only the pointer is captured, not the text, so the key must live as long as the record, as a
    // string literal does. The same holds for the other helpers here that take a const char*.
    return [key] (const CommandRequest& req, const AsyncReply& r) { return ControlServer::makeBuilt (key, r.payload, req.requestId); };
}

CommandRecord::ReplyForm builtText (const char* key)
{
    return [key] (const CommandRequest& req, const AsyncReply& r) {
        // Differs from built in turning the payload into text first.
        return ControlServer::makeBuilt (key, r.payload.toString(), req.requestId);
    };
}

CommandRecord::ReplyForm okWhenFlag (const char* failure)
{
    // The job's flag decides the outcome; its payload is not sent.
    return [failure] (const CommandRequest& req, const AsyncReply& r) { return r.flag ? req.ok() : req.fail (failure); };
}
} // namespace JobReply

namespace ReadArguments
{
CommandRecord::ArgumentReader instanceId (const char* fallback)
{
    return [fallback] (const CommandRequest& req, juce::DynamicObject& values) {
        values.setProperty ("instanceId", req.textOr ("instanceId", fallback));
        return juce::String();
    };
}

juce::String wholeRequest (const CommandRequest& req, juce::DynamicObject& values)
{
    // Each value is cloned, because copying a juce::var that holds an object would share that
    // object with the request. A request that is not an object adds nothing.
    if (auto* obj = req.request.getDynamicObject())
        for (auto& prop : obj->getProperties())
            values.setProperty (prop.name, prop.value.clone());
    return {};
}
} // namespace ReadArguments

juce::File fileOfRequestPath (const juce::String& path)
{
    // A relative path starts from the working directory; getChildFile takes an absolute path as it
    // is.
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

//==============================================================================
const CommandTable& CommandTable::program()
{
    // Initialised once, even if several threads arrive together. The registration must not call
    // program() itself, as that would re-enter the initialisation.
    static const CommandTable table = [] {
        CommandTable t;
        registerAllCommandFamilies (t);
        return t;
    }();
    return table;
}

void CommandTable::add (CommandRecord record)
{
    // A second record of one name would never be reached.
    jassert (index.count (record.name) == 0);
    // The size before the push_back is the position the record is about to take, 0 for the first.
    // The name has to be read here, before the record is moved from. Positions also hold good if
    // the table moves its records as it grows.
    index[record.name] = table.size();
    table.push_back (std::move (record));
}

const CommandRecord* CommandTable::find (const juce::String& name) const
{
    auto it = index.find (name);
    return it != index.end() ? &table[it->second] : nullptr;
}

CommandRecord* CommandTable::find (const juce::String& name)
{
    // The cast to const picks the other overload; without it this one would call itself without
    // end. Removing const from the result is allowed because this table is not const.
    return const_cast<CommandRecord*> (static_cast<const CommandTable&> (*this).find (name));
}

namespace
{
// The name must already have been added, since the record is dereferenced on return. heavyJob also
// accepts a jobThread record, so setHeavyBody serves both routes.
CommandRecord& existing (CommandTable& table, const juce::String& name, CommandRoute route)
{
    auto* record = table.find (name);
    // A body under a name the table does not know, or on another route, would never run.
    jassert (record != nullptr
             && (record->route == route || (route == CommandRoute::heavyJob && record->route == CommandRoute::jobThread)));
    return *record;
}
} // namespace

void CommandTable::setInlineBody (const juce::String& name, CommandRecord::InlineBody body)
{
    // Replaces the body the record had, if any; its name, route and reader stay as they were
    // added.
    existing (*this, name, CommandRoute::inlineCall).inlineBody = std::move (body);
}

void CommandTable::setJobBody (const juce::String& name, CommandRecord::MessageJobBody body)
{
    existing (*this, name, CommandRoute::messageJob).jobBody = std::move (body);
}

void CommandTable::setHeavyBody (const juce::String& name, CommandRecord::HeavyBody body)
{
    existing (*this, name, CommandRoute::heavyJob).heavyBody = std::move (body);
}

} // namespace orvantix
