#include "control/ControlServer.h"
#include "control/CommandTable.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orvantix
{

ControlServer::Waker::Waker() : fd (::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ControlServer::Waker::~Waker()
{
    if (fd >= 0)
        ::close (fd);
}

void ControlServer::Waker::signal()
{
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

ControlServer::ControlServer (HostEngine* engineToUse, int portToUse)
    : juce::Thread ("orvantix-host-control"),
      engine (engineToUse),
      port (portToUse),
      waker (std::make_shared<Waker>()),
      runningJobThreads (std::make_shared<std::atomic<int>> (0)),
      commandTable (std::make_unique<CommandTable> (CommandTable::program()))
{
}

ControlServer::~ControlServer()
{
    signalThreadShouldExit();
    wake();
    stopThread (stopWaitMs);
    if (listener != nullptr)
        listener->close();
    listener.reset();

    // A render job thread must not outlive the engine it renders from: stop it and wait for it.
    if (runningJobThreads->load() > 0)
    {
        if (commandTable->cancelRender)
            commandTable->cancelRender (engine);
        for (int i = 0; i < 3000 && runningJobThreads->load() > 0; ++i)
            juce::Thread::sleep (10);
    }
}

bool ControlServer::startListening()
{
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
        for (auto& c : connections)
            fds.push_back ({ c->socket->fd(), (short) (POLLIN | (c->outbox.empty() ? 0 : POLLOUT)), 0 });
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
            const bool keep = serve (c, readable) && ! c.closeRequested;
            activity = activity || delivered || readable || flushed;

            if (! keep)
            {
                closeConnection (c);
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
                fds.push_back ({ c->socket->fd(), (short) (POLLIN | (c->outbox.empty() ? 0 : POLLOUT)), 0 });
            ::poll (fds.data(), (nfds_t) fds.size(), idleWaitMs);
            waker->drain();
        }
    }

    for (auto& c : connections)
        closeConnection (*c);
    connections.clear();
}

void ControlServer::acceptOne (std::vector<std::unique_ptr<Connection>>& connections)
{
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
    c.idlePolls = 0;
    return true;
}

bool ControlServer::countIdlePoll (Connection& c)
{
    const double now = juce::Time::getMillisecondCounterHiRes();
    if (now - c.lastIdlePollMs < (double) idleWaitMs)
        return true;
    c.lastIdlePollMs = now;

    const int limit = c.heavyJob != nullptr ? idleLimitHeavy
                      : (c.framer.hasPartial() || c.framer.isDiscarding()) ? idleLimitPartial
                                                                             : idleLimitEmpty;
    return c.idlePolls++ < limit;
}

bool ControlServer::serve (Connection& c, bool readable)
{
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
    if (! c.framer.hasPartial() && ! c.framer.isDiscarding())
        c.partialSinceMs = 0.0;
    else if (c.partialSinceMs == 0.0 || ! c.lines.empty())
        c.partialSinceMs = juce::Time::getMillisecondCounterHiRes(); // a new line began in this read

    std::vector<ControlPlanePolicy::PendingLine> pending;
    for (auto& line : c.lines)
    {
        if (line.tooLarge)
        {
            writeLine (c, makeFail ("request too large", {}, "max_request_size"));
            continue;
        }
        if (line.empty)
            continue;
        if (line.invalidUtf8)
        {
            writeLine (c, makeFail ("invalid utf-8", {}, "invalid_utf8"));
            continue;
        }
        if (ControlPlanePolicy::isHttpLine (line.text))
        {
            // Cross-protocol request (a web page posting to this port): nothing from here on runs.
            c.closeRequested = true;
            break;
        }
        pending.push_back (ControlPlanePolicy::makePendingLine (juce::String::fromUTF8 (line.text.data(), (int) line.text.size())));
    }
    c.lines.clear();

    if ((int) pending.size() > maxLinesPerRead)
    {
        for (size_t i = (size_t) maxLinesPerRead; i < pending.size(); ++i)
        {
            juce::var requestId;
            if (auto* obj = pending[i].parsed.getDynamicObject())
                requestId = obj->getProperty ("requestId");
            overloadCount.fetch_add (1);
            writeLine (c, makeFail ("overload", requestId, "ingress_backpressure"));
        }
        pending.resize ((size_t) maxLinesPerRead);
    }

    dispatchLines (c, ControlPlanePolicy::merge (std::move (pending)));
    return ! c.closeRequested;
}

void ControlServer::dispatchLines (Connection& c, std::vector<ControlPlanePolicy::PendingLine> pending)
{
    for (auto& p : pending)
    {
        const bool heavy = isHeavy (p.cmd);
        juce::var requestId;
        if (heavy)
        {
            if (auto* obj = p.parsed.getDynamicObject())
                requestId = obj->getProperty ("requestId");

            if (c.heavyJob != nullptr)
            {
                writeLine (c, makeFail ("bounce in progress", requestId, "heavy_busy"));
                continue;
            }
            int current = heavyInFlight.load();
            bool admitted = false;
            while (current < maxHeavyInFlight)
                if ((admitted = heavyInFlight.compare_exchange_weak (current, current + 1)))
                    break;
            if (! admitted)
            {
                overloadCount.fetch_add (1);
                writeLine (c, makeFail ("overload", requestId, "heavy_backpressure"));
                continue;
            }
        }

        juce::String reply;
        try
        {
            reply = handleParsedLine (p.parseResult, p.parsed, &c);
        }
        catch (const std::bad_alloc&)
        {
            // The control thread must survive a command that ran out of memory.
            reply = makeFail ("out of memory", p.parsed.getProperty ("requestId", {}));
        }

        if (heavy && c.heavyJob != nullptr && reply.isEmpty())
            continue; // the job answers later and keeps its slot until then

        if (heavy)
            heavyInFlight.fetch_sub (1);
        if (reply.isNotEmpty())
            writeLine (c, reply);
    }
}

void ControlServer::cancelClientJobs (Connection& c)
{
    if (commandTable->cancelAnalyze)
        for (auto id : c.analysisJobIds)
            commandTable->cancelAnalyze (engine, id);
    c.analysisJobIds.clear();

    if (c.heavyJob != nullptr)
    {
        c.heavyJob->abandoned.store (true);
        if (c.heavyJob->renderStarted.load() && ! c.heavyJob->done.load() && commandTable->cancelRender)
            commandTable->cancelRender (engine);
        if (isHeavy (c.heavyJob->cmd))
            heavyInFlight.fetch_sub (1);
        c.heavyJob.reset();
    }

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
    if (c.outbox.size() - c.outboxSent > maxQueuedReplyBytes)
        c.closeRequested = true;
}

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
    std::string().swap (c.outbox);
    c.outboxSent = 0;
    return false;
}

} // namespace orvantix
