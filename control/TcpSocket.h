#pragma once
// Thin POSIX socket layer for the control server: the listener on 127.0.0.1 and the connected client sockets.
// Kept apart from juce::StreamingSocket because the server needs writes that never raise SIGPIPE,
// a fixed listen backlog and zero-time readiness checks over many sockets at once.

#include <cstddef>
#include <cstdint>

namespace orvantix
{

class TcpSocket
{
public:
    TcpSocket() = default;
    explicit TcpSocket (int fd) : handle (fd) {}
    ~TcpSocket() { close(); }

    TcpSocket (const TcpSocket&) = delete;
    TcpSocket& operator= (const TcpSocket&) = delete;

    // Binds to 127.0.0.1:port with address reuse and listens with the given backlog. Port 0 lets the system choose.
    bool listenOnLoopback (int port, int backlog);
    // The port the socket is bound to, or -1.
    int boundPort() const;
    // Accepts one pending connection without blocking; the new socket is non-blocking. Null when none is pending.
    TcpSocket* acceptConnection();

    // One non-blocking receive: the byte count, 0 when the peer closed, -1 when nothing is there or on error
    // (wouldBlock tells the two apart).
    long receive (void* buffer, size_t maxBytes, bool& wouldBlock);
    // One non-blocking send that never raises SIGPIPE: the byte count or -1 (wouldBlock as above).
    long send (const void* data, size_t numBytes, bool& wouldBlock);

    void close();
    bool isOpen() const { return handle >= 0; }
    // False once a send or receive reported that the peer is gone.
    bool isConnected() const { return handle >= 0 && ! broken; }
    int fd() const { return handle; }

private:
    int handle = -1;
    bool broken = false;
};

} // namespace orvantix
