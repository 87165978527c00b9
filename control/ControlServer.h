#pragma once
// The control server: one thread that accepts clients on 127.0.0.1, frames their newline-delimited JSON requests,
// admits and coalesces them, dispatches every command and writes the replies back.

#include <JuceHeader.h>
#include "control/ControlPlanePolicy.h"
#include "control/JsonLineFramer.h"
#include "control/MessageThreadBridge.h"
#include "control/TcpSocket.h"
#include "platform/LenientJson.h"
#include "platform/WorkerPool.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

struct EngineControllers;

namespace orvantix
{

using ::EngineControllers;

struct CommandRecord;
class CommandTable;

// One request as a command body sees it, read by the program's lenient JSON rules (platform/LenientJson.h): a key is
// present when the object has it (a null value counts); a missing key read without a presence test gives "", 0 or
// false; integers are truncated toward zero and saturate at the ends of their range.
struct CommandRequest
{
    juce::String cmd;
    juce::var request;   // the JSON object of the line
    juce::var requestId; // void when absent or null

    bool has (const juce::Identifier& key) const;
    juce::var value (const juce::Identifier& key) const;
    juce::String text (const juce::Identifier& key) const { return value (key).toString(); }
    double number (const juce::Identifier& key) const { return (double) value (key); }
    int integer (const juce::Identifier& key) const { return LenientJson::int32Of (value (key)); }
    juce::int64 integer64 (const juce::Identifier& key) const { return LenientJson::int64Of (value (key)); }
    bool flag (const juce::Identifier& key) const { return (bool) value (key); }

    // The same readings with a default that applies only when the key is absent.
    juce::String textOr (const juce::Identifier& key, const juce::String& fallback) const { return has (key) ? text (key) : fallback; }
    double numberOr (const juce::Identifier& key, double fallback) const { return has (key) ? number (key) : fallback; }
    int integerOr (const juce::Identifier& key, int fallback) const { return has (key) ? integer (key) : fallback; }
    juce::int64 integer64Or (const juce::Identifier& key, juce::int64 fallback) const { return has (key) ? integer64 (key) : fallback; }
    bool flagOr (const juce::Identifier& key, bool fallback) const { return has (key) ? flag (key) : fallback; }
    // A copy of the array the key holds; anything else gives an empty array.
    juce::var arrayCopy (const juce::Identifier& key) const;

    juce::String ok (const juce::var& payload = {}) const;
    juce::String fail (const juce::String& error, const juce::String& code = {}) const;
};

class ControlServer : public juce::Thread
{
public:
    // A line this long is checked and parsed on the line worker, never on the thread that serves every client: a
    // deeply nested line of a few megabytes takes most of a second to parse, and as long again to free.
    static constexpr size_t offThreadLineBytes = 16384;

    // One framed line made ready for dispatch: refused, skipped, or a request waiting for its turn.
    struct PreparedLine
    {
        enum class Outcome
        {
            request,     // `request` holds it
            blank,       // nothing but spaces and tabs: no reply
            tooLarge,
            invalidUtf8,
            http         // nothing from here on runs
        };
        Outcome outcome = Outcome::blank;
        ControlPlanePolicy::PendingLine request;
    };

    // The lines of one read that held a long line, prepared on the line worker while the connection reads nothing
    // more, so that its replies keep the order of its requests.
    struct PreparedRead
    {
        std::vector<JsonLineFramer::Line> lines;
        std::vector<PreparedLine> prepared; // one per line, in order; written by the worker before done
        std::atomic<bool> done { false };
    };

    // The pending result of a heavy command, shared by the connection that started it and the body that finishes it.
    struct HeavyJob
    {
        std::atomic<bool> done { false }; // set once, after reply
        juce::String cmd;
        juce::String reply;
        juce::var requestId;
        // Raised by a render body while the render it started itself is running. Closing the connection stops the
        // engine's render only then, so a closing client never cancels another client's bounce.
        std::atomic<bool> renderStarted { false };
        // Raised when the connection went away: nobody will read the reply.
        std::atomic<bool> abandoned { false };
    };

    // An inline command run on the waiter thread because the lock it takes was busy: the reply, and `done` raised
    // once it is written.
    struct WaitedCall
    {
        std::atomic<bool> done { false };
        juce::String reply;
    };

    // A command of one connection that has not answered yet: a message-thread job, or an inline command waiting for
    // its lock on the waiter thread. The connection reads nothing more until it answers, so its replies keep the
    // order of its requests; every other connection is served meanwhile.
    struct PendingCommand
    {
        CommandRequest req;
        const CommandRecord* record = nullptr;
        bool heavy = false;                 // holds a heavy slot until it answers
        bool longLine = false;              // its request came from a long line: freed on the line worker
        std::shared_ptr<AsyncReply> job;    // a message-thread job, or
        std::shared_ptr<WaitedCall> call;   // an inline command on the waiter thread
        double deadlineMs = 0.0;            // when the job's wait ends (then each progress step's)
        bool stepping = false;              // past its wait, waiting on while its progress measure moves
        uint64_t progressSeen = 0;
    };

    struct Connection
    {
        std::unique_ptr<TcpSocket> socket;
        JsonLineFramer framer { JsonLineFramer::defaultMaxLineBytes, offThreadLineBytes };
        std::vector<JsonLineFramer::Line> lines;
        std::shared_ptr<PreparedRead> preparedRead; // the read on the line worker; nothing is read until it is served
        std::vector<juce::uint64> analysisJobIds;
        std::shared_ptr<HeavyJob> heavyJob;
        std::unique_ptr<PendingCommand> pending;
        std::vector<ControlPlanePolicy::PendingLine> waiting; // the requests of its read after the pending command
        // Empty polls in a row. At most one is counted per idle wait (2 ms), so that a client waiting for its reply
        // is not closed merely because other clients keep the loop's passes short.
        int idlePolls = 0;
        double lastIdlePollMs = 0.0;
        // When the unfinished line now buffered (or being discarded) got its first byte; 0 with none.
        double partialSinceMs = 0.0;
        juce::uint64 id = 0;
        bool closeRequested = false; // close once what came before is served (an HTTP request, too much unread output)
        // Reply bytes the peer has not taken yet, sent as the socket accepts them; the control thread never waits on a
        // client that does not read.
        std::string outbox;
        size_t outboxSent = 0;
    };

    // The body types of the command records (control/CommandTable.h).
    using InlineBody = std::function<juce::String (ControlServer&, Connection*, const CommandRequest&)>;
    // Runs on the message thread with the values the record's argument reader read (an object); fills the AsyncReply.
    using MessageJobBody = std::function<void (EngineControllers*, const juce::var& args, AsyncReply&)>;
    // Runs on the message thread (set_session, patch_session) or a job thread of its own (the render commands)
    // and returns the complete reply line, built with the job's requestId.
    using HeavyBody = std::function<juce::String (EngineControllers*, const juce::var& args, HeavyJob&)>;
    using PostedBody = std::function<void (EngineControllers*)>;

    static constexpr int maxConnections = 8;
    static constexpr int bytesPerRead = 4096;
    static constexpr int maxLinesPerRead = 64;
    static constexpr int maxHeavyInFlight = 2;
    static constexpr int idleLimitEmpty = 250;
    static constexpr int idleLimitPartial = 15000;
    static constexpr int idleLimitHeavy = 60000;
    static constexpr int idleWaitMs = 2;
    // Unread reply bytes a connection may hold before it is closed as a peer that stopped reading.
    static constexpr size_t maxQueuedReplyBytes = 32u * 1024u * 1024u;
    static constexpr int stopWaitMs = 2000;
    // A line must be complete this long after its first byte: a peer trickling bytes without a newline would
    // otherwise hold its connection slot for ever, since each byte restarts the idle count.
    static constexpr int partialLineLimitMs = 30000;

    // Serves the program's command table (CommandTable::program) over the engine's controllers
    // (engine/EngineControllers.h). They are not owned and may be null (bodies that need them then answer that they
    // are not available).
    ControlServer (EngineControllers* controls, int port);
    ~ControlServer() override;

    // Binds 127.0.0.1:port (address reuse, backlog 128) and, only when that worked, starts the thread.
    bool startListening();
    // The port actually bound (the system's choice for port 0), or -1.
    int getBoundPort() const;

    EngineControllers* controllers() const { return controls; }
    // In-process tests shorten the partial-line limit before startListening.
    void setPartialLineLimitForTests (int ms) { partialLineLimit = ms; }
    // This server's copy of the command table; in-process tests replace bodies in it before startListening.
    CommandTable& commands() { return *commandTable; }

    // The reply format: one line of JSON, a space after each colon and comma, numbers with at most 15 decimal
    // places (a float the engine holds as its own shortest digits), non-finite numbers as null, a requestId beyond
    // the 64-bit range with its digits.
    static juce::String toJsonLine (const juce::var& value);
    // Reply envelope: one line of JSON, no newline.
    static juce::String makeOk (const juce::var& payload, const juce::var& requestId);
    static juce::String makeFail (const juce::String& error, const juce::var& requestId, const juce::String& code = {});
    // The replies the dispatcher assembles itself: "ok" true, one key, and the requestId when the request had one.
    static juce::String makeBuilt (const char* key, const juce::var& value, const juce::var& requestId);

    // The checks and the parse of one framed line, as the loop applies them before dispatch. The requestId of a
    // long line is written out here too, so that echoing it costs the loop no more than copying text. Any thread.
    static PreparedLine prepareLine (const JsonLineFramer::Line& line);

    // A value written out as reply JSON ahead of the reply; the reply copies its text as it stands.
    struct WrittenJson final : juce::ReferenceCountedObject
    {
        explicit WrittenJson (juce::String textIn) : text (std::move (textIn)) {}
        const juce::String text;
    };

    // Dispatches one request line; returns the reply line, or "" when a heavy job will answer later.
    // Control thread only.
    juce::String handleLine (const juce::String& line, Connection* connection);
    // The same for a line already parsed (with the outcome of JsonSafety::parse), its replies echoing `requestId`
    // when one is given, else the parsed request's own.
    juce::String handleParsedLine (int parseResult, const juce::var& parsed, Connection* connection,
                                   const juce::var* requestId = nullptr);

    // Wakes the loop from its idle wait (a heavy job finished elsewhere). Safe from any thread.
    void wake();

    // Requests refused for overload (a full queue or parameter ring) since the server started. Any thread.
    void countOverload() noexcept { overloads.fetch_add (1, std::memory_order_relaxed); }
    juce::uint64 overloadCount() const noexcept { return overloads.load (std::memory_order_relaxed); }
    // Render job threads that have not finished, a render whose connection has closed included. Any thread.
    int renderJobsRunning() const noexcept { return runningJobThreads->load(); }

    void run() override;

private:
    // Lets other threads end the loop's idle wait early (an eventfd).
    struct Waker
    {
        Waker();
        ~Waker();
        void signal();
        void drain();
        int fd;
    };

    void acceptOne (std::vector<std::unique_ptr<Connection>>& connections);
    bool serve (Connection& c, bool readable); // false when the connection must close
    bool servePreparedRead (Connection& c);
    // Writes the refusals of one read's lines in order, caps and merges its requests and dispatches them. The
    // requests end in `spent`, for the caller to free where it holds up no one.
    void serveLines (Connection& c, std::vector<PreparedLine> prepared, std::vector<ControlPlanePolicy::PendingLine>& spent);
    void freeOnLineWorker (std::shared_ptr<void> value);
    static short pollEvents (const Connection& c);
    static bool countIdlePoll (Connection& c);  // false when the idle limit is passed
    bool deliverHeavyJob (Connection& c);
    void dispatchLines (Connection& c, std::vector<ControlPlanePolicy::PendingLine>& pending);
    void cancelClientJobs (Connection& c);
    void closeConnection (Connection& c);
    void writeLine (Connection& c, const juce::String& text);
    static bool flushOutbox (Connection& c); // true when bytes left

    bool isHeavy (const juce::String& cmd) const;
    // What dispatching one request gave: its reply (empty when a heavy job answers later), or the command now
    // pending, which answers later.
    struct Dispatched
    {
        juce::String reply;
        std::unique_ptr<PendingCommand> pending;
    };
    // Dispatches a parsed request. With `mayDefer` (the loop, for a connection), a message-thread job is posted and
    // left pending, and an inline command whose lock is busy goes to the waiter thread; without it both are waited for.
    Dispatched dispatch (int parseResult, const juce::var& parsed, Connection* connection, const juce::var* requestId, bool mayDefer);
    juce::String runInline (const CommandRecord& record, Connection* connection, const CommandRequest& req);
    std::unique_ptr<PendingCommand> deferInline (const CommandRecord& record, const CommandRequest& req);
    std::unique_ptr<PendingCommand> startMessageJob (const CommandRecord& record, const CommandRequest& req, juce::String& reply);
    // The reply of a message-thread job that answered (null: its wait ran out).
    static juce::String messageJobReply (const CommandRecord& record, const CommandRequest& req, const AsyncReply* reply);
    // Answers the connection's pending command once it has finished or its wait has run out, then dispatches the
    // requests that waited behind it; true when it answered.
    bool finishPending (Connection& c);
    juce::String dispatchMessageJob (const CommandRecord& record, const CommandRequest& req);
    juce::String dispatchHeavy (const CommandRecord& record, const CommandRequest& req, Connection* connection);

    EngineControllers* controls;
    int port;
    std::atomic<juce::uint64> overloads { 0 };
    int partialLineLimit = partialLineLimitMs;
    std::unique_ptr<TcpSocket> listener;
    std::atomic<juce::uint64> nextConnectionId { 1 };
    std::atomic<int> heavyInFlight { 0 };
    std::shared_ptr<Waker> waker;
    // Render job threads still running; the destructor waits for them before the engine can go.
    std::shared_ptr<std::atomic<int>> runningJobThreads;
    std::unique_ptr<CommandTable> commandTable;
    // One thread, so that the long lines it is given are done in the order they came.
    std::unique_ptr<platform::WorkerPool> lineWorker;
    // Runs the inline commands whose lock was busy, one at a time, so the control thread never waits for a lock
    // another thread holds.
    std::unique_ptr<platform::WorkerPool> waiter;

    friend struct ControlServerTestAccess;
};

} // namespace orvantix
