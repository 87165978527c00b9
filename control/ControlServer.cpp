/*
 * Runs the control thread, which accepts loopback clients, reads their JSON lines and sends the
 * replies. Received bytes go through the framer, prepareLine, merge and dispatchLines, and replies
 * through writeLine into the connection's outbox. Connections belong to this thread; workers and
 * jobs hand over results by setting a done flag and then signalling the waker. A connection has at
 * most one pending command, and until it is answered the socket is not read and later requests
 * wait in order. heavyInFlight counts heavy slots across all connections, so a path that ends a
 * heavy command has to return its slot.
 */
#include "control/ControlServer.h"
#include "control/CommandTable.h"

#include <algorithm>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orvantix
{

// Non-blocking, so neither signal nor drain can stall its thread. If the eventfd cannot be
// created, fd is negative, both do nothing, and poll skips the entry; the loop then notices
// finished jobs when its idle wait runs out.
ControlServer::Waker::Waker() : fd (::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ControlServer::Waker::~Waker()
{
    if (fd >= 0)
        ::close (fd);
}

void ControlServer::Waker::signal()
{
    // The eventfd adds up what is written, so several signals before a drain make a single
    // wake-up.
    const uint64_t one = 1;
    if (fd >= 0)
        [[maybe_unused]] const auto n = ::write (fd, &one, sizeof (one));
}

void ControlServer::Waker::drain()
{
    uint64_t value;
    if (fd >= 0)
        [[maybe_unused]] const auto n = ::read (fd, &value, sizeof (value));
}

ControlServer::ControlServer (EngineControllers* controlsToUse, int portToUse)
    : juce::Thread ("orvantix-host-control"),
      controls (controlsToUse),
      port (portToUse),
      waker (std::make_shared<Waker>()),
      runningJobThreads (std::make_shared<std::atomic<int>> (0)),
      commandTable (std::make_unique<CommandTable> (CommandTable::program())),
      lineWorker (std::make_unique<platform::WorkerPool> (1, "orvantix-host-lines")),
      waiter (std::make_unique<platform::WorkerPool> (1, "orvantix-host-waits"))
{
}

// The order matters: the control thread is stopped first because it uses the listener and both
// pools, and the pools are shut down before the members their jobs refer to are destroyed.
ControlServer::~ControlServer()
{
    signalThreadShouldExit();
    wake();
    stopThread (stopWaitMs);
    if (listener != nullptr)
        listener->close();
    listener.reset();
    lineWorker->shutdown();
    waiter->shutdown();

    // A render job thread must not outlive the engine it renders from: stop it and wait for it.
    if (runningJobThreads->load() > 0)
    {
        commandTable->cancelRender (controls);
        // Up to 3000 waits of 10 ms, so about 30 seconds at the longest.
        for (int i = 0; i < 3000 && runningJobThreads->load() > 0; ++i)
            juce::Thread::sleep (10);
    }
}

bool ControlServer::startListening()
{
    // The listener has to be in place before the thread starts, because run ends at once when it
    // finds none.
    listener = std::make_unique<TcpSocket>();
    if (! listener->listenOnLoopback (port, 128))
    {
        listener.reset();
        return false;
    }
    startThread (juce::Thread::Priority::normal);
    return true;
}

int ControlServer::getBoundPort() const { return listener != nullptr ? listener->boundPort() : -1; }

void ControlServer::wake() { waker->signal(); }

//==============================================================================
void ControlServer::run()
{
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> fds;

    while (! threadShouldExit() && listener != nullptr)
    {
        // Zero-time readiness of the listener and of every connection, taken once per pass.
        fds.clear();
        fds.push_back ({ listener->fd(), POLLIN, 0 });
        // Entry i + 1 belongs to connection i, as the listener takes entry 0. A connection with
        // nothing to poll for still gets an entry, with fd -1 that poll ignores, so that the
        // indexes keep matching.
        for (auto& c : connections)
            fds.push_back ({ pollEvents (*c) != 0 ? c->socket->fd() : -1, pollEvents (*c), 0 });
        ::poll (fds.data(), (nfds_t) fds.size(), 0);

        bool activity = false;
        // Connections accepted in this pass are served from the next pass on.
        size_t served = connections.size();

        if ((fds[0].revents & POLLIN) != 0)
            acceptOne (connections);

        for (size_t i = 0; i < served;)
        {
            auto& c = *connections[i];
            const bool readable = (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            const bool flushed = (fds[i + 1].revents & POLLOUT) != 0 && ! c.outbox.empty();
            if (flushed)
            {
                flushOutbox (c);
                c.idlePolls = 0; // the peer is taking its replies
            }
            const bool delivered = deliverHeavyJob (c);
            const bool answered = c.pending != nullptr && finishPending (c);
            const bool prepared = c.preparedRead != nullptr && c.preparedRead->done.load (std::memory_order_acquire);
            // Serving comes after the deliveries, so a close requested by one of their writes is
            // also seen here, in the same pass.
            const bool keep = serve (c, readable) && ! c.closeRequested;
            activity = activity || delivered || answered || readable || flushed || prepared;

            if (! keep)
            {
                closeConnection (c);
                // Both lists lose their entry together, which keeps i and i + 1 paired for the
                // connections that follow.
                connections.erase (connections.begin() + (long) i);
                fds.erase (fds.begin() + (long) i + 1);
                --served;
                continue;
            }
            ++i;
        }

        if (! activity && ! threadShouldExit())
        {
            // Idle: wait up to 2 ms, returning as soon as a client writes, connects or a job wakes us.
            fds.clear();
            fds.push_back ({ listener->fd(), POLLIN, 0 });
            fds.push_back ({ waker->fd, POLLIN, 0 });
            for (auto& c : connections)
                fds.push_back ({ pollEvents (*c) != 0 ? c->socket->fd() : -1, pollEvents (*c), 0 });
            ::poll (fds.data(), (nfds_t) fds.size(), idleWaitMs);
            // Drained only after the wait. A signal sent while the pass above was running is still
            // in the eventfd and ends the poll at once, and the done flags are looked at again in
            // the next pass, so no completion is missed.
            waker->drain();
        }
    }

    for (auto& c : connections)
        closeConnection (*c);
    connections.clear();
}

short ControlServer::pollEvents (const Connection& c)
{
    // A connection whose read is on the line worker, or whose command has not answered, is not read meanwhile; its
    // socket is left out of the polls (a hang-up would wake every one of them) unless replies wait to be sent.
    const short in = c.preparedRead != nullptr || c.pending != nullptr ? 0 : POLLIN;
    return (short) (in | (c.outbox.empty() ? 0 : POLLOUT));
}

void ControlServer::acceptOne (std::vector<std::unique_ptr<Connection>>& connections)
{
    // Takes at most one client per pass; others stay in the listen queue and make the next poll
    // ready again.
    std::unique_ptr<TcpSocket> socket (listener->acceptConnection());
    if (socket == nullptr)
        return;

    if ((int) connections.size() >= maxConnections)
    {
        static const char refusal[] = "{\"ok\":false,\"error\":\"overload\",\"code\":\"connection_limit\"}\n";
        bool wouldBlock = false;
        socket->send (refusal, sizeof (refusal) - 1, wouldBlock); // a fresh socket's buffer always takes it
        socket->close();
        return;
    }

    auto c = std::make_unique<Connection>();
    c->socket = std::move (socket);
    c->id = nextConnectionId.fetch_add (1);
    connections.push_back (std::move (c));
}

bool ControlServer::deliverHeavyJob (Connection& c)
{
    if (! c.socket->isConnected() || c.heavyJob == nullptr || ! c.heavyJob->done.load (std::memory_order_acquire))
        return false;

    writeLine (c, c.heavyJob->reply);
    heavyInFlight.fetch_sub (1);
    c.heavyJob.reset();
    // Without the job countIdlePoll applies another limit, so the count starts again from zero.
    c.idlePolls = 0;
    return true;
}

bool ControlServer::countIdlePoll (Connection& c)
{
    const double now = juce::Time::getMillisecondCounterHiRes();
    // Passes can follow each other much faster than idleWaitMs while other clients are busy.
    // Counting at most one poll per idleWaitMs makes the limits stand for a minimum of time and
    // not for a number of passes.
    if (now - c.lastIdlePollMs < (double) idleWaitMs)
        return true;
    c.lastIdlePollMs = now;

    const int limit = c.heavyJob != nullptr ? idleLimitHeavy
                      : (c.framer.hasPartial() || c.framer.isDiscarding()) ? idleLimitPartial
                                                                             : idleLimitEmpty;
    return c.idlePolls++ < limit;
}

// Returns false when the connection is to be closed. A pending command or a read still on the
// worker comes first and keeps it open without reading.
bool ControlServer::serve (Connection& c, bool readable)
{
    if (c.pending != nullptr)
    {
        // Waiting for its own command is not silence: no idle poll is counted, and the line begun meanwhile is
        // given its time once the command has answered.
        c.idlePolls = 0;
        if (c.partialSinceMs > 0.0)
            c.partialSinceMs = juce::Time::getMillisecondCounterHiRes();
        return true;
    }
    if (c.preparedRead != nullptr)
        return servePreparedRead (c);
    // This limit runs from the start of the unfinished line. A client that sends a byte now and
    // then resets idlePolls but not this clock, so it cannot hold a line open for longer.
    if (c.partialSinceMs > 0.0 && juce::Time::getMillisecondCounterHiRes() - c.partialSinceMs >= (double) partialLineLimit)
        return false;
    if (! readable)
        return countIdlePoll (c);

    char buffer[bytesPerRead];
    bool wouldBlock = false;
    const long n = c.socket->receive (buffer, sizeof (buffer), wouldBlock);
    if (n < 0 && wouldBlock)
        return countIdlePoll (c);
    if (n <= 0)
        return false;

    c.idlePolls = 0;
    c.lines.clear();
    c.framer.feed (buffer, (size_t) n, c.lines);
    // The clock stops when no line is left unfinished. It restarts when this read completed a line
    // and began another, and runs on when the bytes only continued the old one.
    if (! c.framer.hasPartial() && ! c.framer.isDiscarding())
        c.partialSinceMs = 0.0;
    else if (c.partialSinceMs == 0.0 || ! c.lines.empty())
        c.partialSinceMs = juce::Time::getMillisecondCounterHiRes(); // a new line began in this read

    const bool hasLongLine = std::any_of (c.lines.begin(), c.lines.end(),
                                          [] (const JsonLineFramer::Line& line) { return line.text.size() >= offThreadLineBytes; });
    // One long line sends the whole read to the worker, short lines included, so that the requests
    // keep their order.
    if (hasLongLine)
    {
        auto read = std::make_shared<PreparedRead>();
        read->lines = std::move (c.lines);
        c.lines.clear();
        auto w = waker;
        const bool queued = lineWorker->addJob ([read, w] {
            read->prepared.reserve (read->lines.size());
            for (const auto& line : read->lines)
                read->prepared.push_back (prepareLine (line));
            // Frees the raw text here on the worker. The control thread does not touch this read
            // until done is set, so no lock is needed.
            std::vector<JsonLineFramer::Line>().swap (read->lines);
            read->done.store (true, std::memory_order_release);
            w->signal();
        });
        if (queued)
        {
            c.preparedRead = std::move (read);
            return true;
        }
        c.lines = std::move (read->lines); // the worker has stopped (the server is going): done here
    }

    std::vector<PreparedLine> prepared;
    prepared.reserve (c.lines.size());
    for (const auto& line : c.lines)
        prepared.push_back (prepareLine (line));
    c.lines.clear();
    std::vector<ControlPlanePolicy::PendingLine> spent;
    serveLines (c, std::move (prepared), spent);
    return ! c.closeRequested;
}

bool ControlServer::servePreparedRead (Connection& c)
{
    if (! c.preparedRead->done.load (std::memory_order_acquire))
        return true; // waiting on the worker is not silence: no idle poll is counted

    // Moving the read out clears c.preparedRead, which lets pollEvents ask for input again.
    auto read = std::move (c.preparedRead);
    c.idlePolls = 0;
    // The time spent waiting for the worker does not count against the line now begun.
    if (c.framer.hasPartial() || c.framer.isDiscarding())
        c.partialSinceMs = juce::Time::getMillisecondCounterHiRes();

    auto spent = std::make_shared<std::vector<ControlPlanePolicy::PendingLine>>();
    serveLines (c, std::move (read->prepared), *spent);
    freeOnLineWorker (std::move (spent));
    return ! c.closeRequested;
}

// May run on the control thread or on the line worker, so it uses nothing but the line. The tests
// go from cheap to costly, and only text that passed the UTF-8 check becomes a juce::String and is
// parsed.
ControlServer::PreparedLine ControlServer::prepareLine (const JsonLineFramer::Line& line)
{
    PreparedLine p;
    using Outcome = PreparedLine::Outcome;
    if (line.tooLarge)
        p.outcome = Outcome::tooLarge;
    else if (line.empty)
        p.outcome = Outcome::blank;
    else if (line.invalidUtf8 || (line.utf8Unchecked && ! JsonLineFramer::isValidUtf8 (line.text)))
        p.outcome = Outcome::invalidUtf8;
    else if (ControlPlanePolicy::isHttpLine (line.text))
        p.outcome = Outcome::http;
    else
    {
        p.outcome = Outcome::request;
        p.request = ControlPlanePolicy::makePendingLine (juce::String::fromUTF8 (line.text.data(), (int) line.text.size()));
        // The id of a long line may itself be large. It is written out as JSON once, here, so that
        // the replies can reuse the text.
        if (line.text.size() >= offThreadLineBytes && ! p.request.requestId.isVoid())
            p.request.requestId = juce::var (new WrittenJson (toJsonLine (p.request.requestId)));
    }
    return p;
}

void ControlServer::serveLines (Connection& c, std::vector<PreparedLine> prepared,
                                std::vector<ControlPlanePolicy::PendingLine>& spent)
{
    using Outcome = PreparedLine::Outcome;
    std::vector<ControlPlanePolicy::PendingLine> pending;
    for (auto& line : prepared)
    {
        // Failures are written in this loop, before any request is dispatched. A bad line's answer
        // can therefore precede that of a good line sent before it. Blank lines get no answer.
        if (line.outcome == Outcome::tooLarge)
            writeLine (c, makeFail ("request too large", {}, "max_request_size"));
        else if (line.outcome == Outcome::invalidUtf8)
            writeLine (c, makeFail ("invalid utf-8", {}, "invalid_utf8"));
        else if (line.outcome == Outcome::http)
        {
            // Cross-protocol request (a web page posting to this port): nothing from here on runs.
            c.closeRequested = true;
            break;
        }
        else if (line.outcome == Outcome::request)
            pending.push_back (std::move (line.request));
    }

    // The limit applies before merging, so requests that merge would have dropped count as well.
    // The oldest maxLinesPerRead requests are kept, and each one beyond them is answered with an
    // overload failure.
    if ((int) pending.size() > maxLinesPerRead)
    {
        for (size_t i = (size_t) maxLinesPerRead; i < pending.size(); ++i)
        {
            countOverload();
            writeLine (c, makeFail ("overload", pending[i].requestId, "ingress_backpressure"));
        }
        pending.resize ((size_t) maxLinesPerRead);
    }

    auto merged = ControlPlanePolicy::merge (std::move (pending), &spent);
    dispatchLines (c, merged);
    // Parsed requests are handed back to the caller, which decides on which thread their memory is
    // freed.
    for (auto& line : merged)
        spent.push_back (std::move (line));
}

void ControlServer::freeOnLineWorker (std::shared_ptr<void> value)
{
    // The job's copy is the last owner once the caller's has gone; it is released on the worker when the job ends.
    lineWorker->addJob ([value] {});
}

// Runs the requests in order until one is deferred. It is called only while c.pending is empty and
// c.waiting has been emptied, so storing them below overwrites nothing.
void ControlServer::dispatchLines (Connection& c, std::vector<ControlPlanePolicy::PendingLine>& pending)
{
    for (size_t i = 0; i < pending.size(); ++i)
    {
        auto& p = pending[i];
        const bool heavy = isHeavy (p.cmd);
        if (heavy)
        {
            if (c.heavyJob != nullptr)
            {
                writeLine (c, makeFail ("bounce in progress", p.requestId, "heavy_busy"));
                continue;
            }
            int current = heavyInFlight.load();
            bool admitted = false;
            // A failed exchange reloads `current`, so the limit is tested again before each new
            // try. With a limit of 2 and both slots taken the loop is not entered and the request
            // is turned down.
            while (current < maxHeavyInFlight)
                if ((admitted = heavyInFlight.compare_exchange_weak (current, current + 1)))
                    break;
            if (! admitted)
            {
                countOverload();
                writeLine (c, makeFail ("overload", p.requestId, "heavy_backpressure"));
                continue;
            }
        }

        juce::String reply;
        try
        {
            auto dispatched = dispatch (p.parseResult, p.parsed, &c, &p.requestId, true);
            if (dispatched.pending != nullptr)
            {
                // It answers later; the requests after it wait their turn, and nothing more is read meanwhile.
                c.pending = std::move (dispatched.pending);
                // The slot stays taken while the command is pending; this flag makes finishPending
                // or cancelClientJobs return it.
                c.pending->heavy = heavy;
                c.pending->longLine = (size_t) p.line.getNumBytesAsUTF8() >= offThreadLineBytes;
                c.waiting.assign (std::make_move_iterator (pending.begin() + (long) i + 1), std::make_move_iterator (pending.end()));
                // Cuts off the entries just moved to c.waiting, so that the caller collects only
                // requests that have been dispatched. `p` must not be used after this.
                pending.resize (i + 1);
                return;
            }
            reply = std::move (dispatched.reply);
        }
        catch (const std::bad_alloc&)
        {
            // The control thread must survive a command that ran out of memory.
            reply = makeFail ("out of memory", p.requestId);
        }

        if (heavy && c.heavyJob != nullptr && reply.isEmpty())
            continue; // the job answers later and keeps its slot until then

        // A heavy command that ended at once, for example because its arguments were refused,
        // returns its slot here.
        if (heavy)
            heavyInFlight.fetch_sub (1);
        if (reply.isNotEmpty())
            writeLine (c, reply);
    }
}

void ControlServer::cancelClientJobs (Connection& c)
{
    for (auto id : c.analysisJobIds)
        commandTable->cancelAnalysis (controls, id);
    c.analysisJobIds.clear();

    if (c.heavyJob != nullptr)
    {
        // The job shares ownership of this object and may run on after the connection lets go of
        // it; the flag lets its body find out. A render is cancelled only if this job has started
        // one and not finished, so that another client's render is left alone.
        c.heavyJob->abandoned.store (true);
        if (c.heavyJob->renderStarted.load() && ! c.heavyJob->done.load())
            commandTable->cancelRender (controls);
        if (isHeavy (c.heavyJob->cmd))
            heavyInFlight.fetch_sub (1);
        c.heavyJob.reset();
    }

    if (c.pending != nullptr)
    {
        // The command still runs; its reply is dropped.
        if (c.pending->heavy)
            heavyInFlight.fetch_sub (1);
        freeOnLineWorker (std::shared_ptr<PendingCommand> (std::move (c.pending)));
    }
    if (! c.waiting.empty())
    {
        freeOnLineWorker (std::make_shared<std::vector<ControlPlanePolicy::PendingLine>> (std::move (c.waiting)));
        c.waiting.clear();
    }
    if (c.preparedRead != nullptr)
        freeOnLineWorker (std::move (c.preparedRead));
    c.framer.reset();
    c.lines.clear();
}

void ControlServer::closeConnection (Connection& c)
{
    cancelClientJobs (c);
    c.socket->close();
}

void ControlServer::writeLine (Connection& c, const juce::String& text)
{
    if (! c.socket->isConnected())
        return;
    c.outbox.append (text.toRawUTF8());
    c.outbox.push_back ('\n');
    flushOutbox (c);
    // Only unsent bytes count: with 100 bytes queued and 60 sent, 40 are compared with the limit.
    // A client that stops reading its replies is closed instead of letting the queue grow.
    if (c.outbox.size() - c.outboxSent > maxQueuedReplyBytes)
        c.closeRequested = true;
}

// Returns true while bytes remain. If the socket takes 60 of 100 bytes, outboxSent stays at 60 and
// the next POLLOUT resumes from there, so no byte is sent twice.
bool ControlServer::flushOutbox (Connection& c)
{
    while (c.outboxSent < c.outbox.size())
    {
        bool wouldBlock = false;
        const long n = c.socket->send (c.outbox.data() + c.outboxSent, c.outbox.size() - c.outboxSent, wouldBlock);
        if (n > 0)
        {
            c.outboxSent += (size_t) n;
            continue;
        }
        if (n < 0 && ! wouldBlock)
        {
            // The peer is gone; what it did not take is dropped and the next read closes the connection.
            c.outboxSent = c.outbox.size();
            break;
        }
        return true;
    }
    // The swap gives the buffer's memory back, which clear() would keep after one large reply.
    std::string().swap (c.outbox);
    c.outboxSent = 0;
    return false;
}

} // namespace orvantix
