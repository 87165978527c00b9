/*
 * Wraps non-blocking IPv4 stream sockets for a server reachable only over loopback. A listening
 * socket hands out a new object for each accepted connection, and bytes then pass through receive
 * and send, which return at once. Both report -1 on failure and use wouldBlock to separate "try
 * again later" from an error that marks the socket broken. A negative handle means closed.
 */
#include "control/TcpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvantix
{

namespace
{
bool setNonBlocking (int fd)
{
    const int flags = ::fcntl (fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl (fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool isTransient (int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }
} // namespace

bool TcpSocket::listenOnLoopback (int port, int backlog)
{
    // An earlier handle is given up first, even when the port is then refused.
    close();
    // Port 0 passes: the system picks a free port, which boundPort() reads back.
    if (port < 0 || port > 65535)
        return false;

    handle = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        return false;

    int one = 1;
    ::setsockopt (handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));

    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons ((uint16_t) port);
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (::bind (handle, (const sockaddr*) &addr, sizeof (addr)) != 0 || ::listen (handle, backlog) != 0
        || ! setNonBlocking (handle))
    {
        close();
        return false;
    }
    return true;
}

int TcpSocket::boundPort() const
{
    if (handle < 0)
        return -1;
    sockaddr_in addr {};
    socklen_t len = sizeof (addr);
    if (::getsockname (handle, (sockaddr*) &addr, &len) != 0)
        return -1;
    return ntohs (addr.sin_port);
}

TcpSocket* TcpSocket::acceptConnection()
{
    if (handle < 0)
        return nullptr;
    // Linux does not pass the listener's non-blocking flag on to accepted sockets, so it is asked
    // for here.
    const int fd = ::accept4 (handle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return nullptr;
    int one = 1;
    ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));
    return new TcpSocket (fd);
}

long TcpSocket::receive (void* buffer, size_t maxBytes, bool& wouldBlock)
{
    wouldBlock = false;
    if (handle < 0)
        return -1;
    const auto n = ::recv (handle, buffer, maxBytes, MSG_DONTWAIT);
    if (n < 0)
    {
        wouldBlock = isTransient (errno);
        if (! wouldBlock)
            broken = true;
        return -1;
    }
    // Zero for a nonzero maxBytes means the peer has finished sending; broken stays unset.
    return (long) n;
}

long TcpSocket::send (const void* data, size_t numBytes, bool& wouldBlock)
{
    wouldBlock = false;
    if (handle < 0)
        return -1;
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
    // ends the process.
    const auto n = ::send (handle, data, numBytes, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0)
    {
        wouldBlock = isTransient (errno);
        if (! wouldBlock)
            broken = true;
        return -1;
    }
    // May be less than numBytes: the caller sends the rest.
    return (long) n;
}

void TcpSocket::close()
{
    if (handle >= 0)
        ::close (handle);
    handle = -1;
}

} // namespace orvantix
