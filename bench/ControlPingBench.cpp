// Round-trip latency (p50, p99) and request rate of ping on loopback, from 1 and 8 clients at once, against the
// control server's real loop (in process; ping never leaves the control thread).

#include "control/ControlServer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Returns a connected loopback socket for the caller to close, or -1 if the connection is refused;
// pingOnce then fails on that -1, so the run ends as "a ping failed".
int connectTo (int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons ((uint16_t) port);
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::connect (fd, (sockaddr*) &addr, sizeof (addr)) != 0)
    {
        ::close (fd);
        return -1;
    }
    // Without Nagle's algorithm each small request leaves at once instead of waiting to be joined
    // with later data, which would distort the latency.
    int one = 1;
    ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));
    return fd;
}

// Sends one ping and reads its whole reply line; false on any failure.
bool pingOnce (int fd)
{
    static const char request[] = "{\"cmd\":\"ping\",\"requestId\":1}\n";
    // The length leaves out the string's closing zero byte, and MSG_NOSIGNAL turns a closed
    // connection into an error return instead of a SIGPIPE that would end the process.
    if (::send (fd, request, sizeof (request) - 1, MSG_NOSIGNAL) != (ssize_t) (sizeof (request) - 1))
        return false;
    char buffer[256];
    for (;;)
    {
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);
        if (n <= 0)
            return false;
        // Only one request is in flight per socket, so a newline as the last byte received ends
        // the reply; earlier pieces of a split reply may be overwritten.
        if (buffer[n - 1] == '\n')
            return true;
    }
}

void pingRoundTrips (benchmark::State& state)
{
    const int clients = (int) state.range (0);
    const int pingsPerClient = 20000;

    orvantix::ControlServer server (nullptr, 0);
    if (! server.startListening())
    {
        state.SkipWithError ("listener failed");
        return;
    }

    // Connecting before the timed loop keeps the handshakes out of the figures.
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i)
        fds.push_back (connectTo (server.getBoundPort()));

    for (auto _ : state)
    {
        std::vector<std::vector<double>> latencies ((size_t) clients);
        std::atomic<bool> failed { false };
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back ([&, c] {
                // Each thread fills only its own vector and the outer one is never resized while
                // they run, so no lock is needed; the joins come before any reading.
                auto& mine = latencies[(size_t) c];
                mine.reserve ((size_t) pingsPerClient);
                for (int i = 0; i < pingsPerClient && ! failed; ++i)
                {
                    const auto t0 = std::chrono::steady_clock::now();
                    if (! pingOnce (fds[(size_t) c]))
                        failed = true;
                    mine.push_back (std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - t0).count());
                }
            });
        for (auto& t : threads)
            t.join();
        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime (seconds);
        if (failed)
        {
            state.SkipWithError ("a ping failed");
            break;
        }

        std::vector<double> all;
        for (auto& l : latencies)
            all.insert (all.end(), l.begin(), l.end());
        std::sort (all.begin(), all.end());
        // With 8 clients there are 160,000 sorted samples, so p50 is the one at index 80,000 and
        // p99 the one at 158,400.
        state.counters["p50_us"] = all[all.size() / 2];
        state.counters["p99_us"] = all[(all.size() * 99) / 100];
        // Uses the wall time of all clients together: 160,000 replies in 2 s would give 80,000 per
        // second.
        state.counters["requests_per_s"] = (double) all.size() / seconds;
    }

    for (int fd : fds)
        ::close (fd);
}
} // namespace

// One iteration is enough because it already holds 20,000 pings per client.
BENCHMARK (pingRoundTrips)->Arg (1)->Arg (8)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
