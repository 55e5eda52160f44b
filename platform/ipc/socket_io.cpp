/*
 * Wraps POSIX stream sockets for the IPC layer: it owns descriptors, reads through a buffer,
 * writes frames, connects with a time limit, sets keepalive and listens. Every wait on a deadline
 * goes through WaitUntil, which polls again after EINTR and turns a passed deadline into
 * ETIMEDOUT; callers then wrap that errno as kConnectionLost through LostWithCause.
 * SocketSource::Read serves small reads from its own buffer, refilled by Fill through Receive, and
 * lets reads of a buffer's size or more go straight into the caller's memory. A TLS source hands
 * every receive to its stream. Errors carry this source, the function and line, and the POSIX
 * cause where there is one.
 */
#include "platform/ipc/socket_io.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/common/safe_close.h"
#include "platform/ipc/ipc_errors.h"

namespace Ipc {

namespace {

constexpr Common::SourceFile kSource("platform/ipc/socket_io");

Common::Error LostWithCause(int errnoValue, const char* function, uint32_t line)
{
    Common::Error error = MakeIpcError(kConnectionLost, kConnectionLostText, kSource.At(function, line));
    error.AddPosixError(errnoValue);
    return error;
}

Common::Error ConnectFailed(const HostAddress& address, int errnoValue, const char* function, uint32_t line)
{
    Common::Error error = MakeIpcAddressError(kConnectFailed, kConnectFailedText, address.host, address.port,
                                              kSource.At(function, line));
    error.AddPosixError(errnoValue);
    return error;
}

Common::Error ListenFailed(const std::string& address, uint16_t port, int errnoValue, const char* function,
                           uint32_t line)
{
    Common::Error error = MakeIpcAddressError(kListenFailed, kListenFailedText, address, port,
                                              kSource.At(function, line));
    error.AddPosixError(errnoValue);
    return error;
}

// The milliseconds left until `deadline`, rounded up and held to what poll takes; 0 once it passed.
int MillisecondsUntil(Clock::time_point deadline)
{
    // Rounding up keeps WaitUntil from reporting ETIMEDOUT before the deadline has really passed:
    // 2.4 ms left gives 3, and 0.3 ms gives 1, not 0. A larger count than poll's int timeout can
    // hold is clamped to INT_MAX.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

unsigned TooLargeText(FrameKind kind)
{
    // Request and Reply frames get their own oversize texts; every other kind gets the general
    // frame-limit text.
    switch (kind) {
    case FrameKind::Request:
        return kRequestTooLargeText;
    case FrameKind::Reply:
        return kReplyTooLargeText;
    default:
        return kFrameOverLimitText;
    }
}

// Connects `fd` (non-blocking during the attempt) within the time limit; 0 or errno.
int ConnectWithin(int fd, const sockaddr* address, socklen_t size, int timeoutMilliseconds)
{
    // The original flags are kept so that blocking mode can be restored once the connect succeeds.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    // A non-blocking connect usually fails with EINPROGRESS. The socket turns writable once the
    // attempt settles, and SO_ERROR then tells success (0) from the reason it failed. An immediate
    // success skips the wait.
    if (connect(fd, address, size) < 0) {
        if (errno != EINPROGRESS)
            return errno;
        pollfd wait{fd, POLLOUT, 0};
        int ready;
        do {
            // An interrupted poll starts again with the whole timeout, not what was left of it.
            ready = poll(&wait, 1, timeoutMilliseconds);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0)
            return errno;
        if (ready == 0)
            return ETIMEDOUT;
        int failure = 0;
        socklen_t failureSize = sizeof failure;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &failureSize) < 0)
            return errno;
        if (failure != 0)
            return failure;
    }
    // Back to blocking mode, so later reads and writes without a deadline wait in the kernel.
    if (fcntl(fd, F_SETFL, flags) < 0)
        return errno;
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // latency only; the stream works without it
    return 0;
}

} // namespace

int WaitUntil(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // Computed on each pass, so a poll resumed after EINTR waits only for the time still left.
        const int left = MillisecondsUntil(deadline);
        if (left == 0)
            return ETIMEDOUT;
        pollfd wait{fd, events, 0};
        const int ready = poll(&wait, 1, left);
        // Any readiness counts, error or hangup included; the caller's next recv or sendmsg
        // reports such conditions.
        if (ready > 0)
            return 0;
        if (ready < 0 && errno != EINTR)
            return errno;
    }
}

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept
{
    if (this != &other)
        Reset(other.Release());
    return *this;
}

int SocketHandle::Release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void SocketHandle::Reset(int fd)
{
    // A negative value means the handle is empty, so only a held descriptor is closed.
    if (m_fd >= 0)
        (void)Common::SafeClose(m_fd);
    m_fd = fd;
}

Common::Error SocketSource::Receive(void* into, size_t size, size_t& got)
{
    if (m_tls)
        return m_tls->Read(into, size, got, m_deadline);
    const bool limited = m_deadline != kNoDeadline;
    for (;;) {
        // With a deadline, try first without waiting: the usual request is there already.
        const ssize_t now = recv(m_fd, into, size, limited ? MSG_DONTWAIT : 0);
        if (now >= 0) {
            got = static_cast<size_t>(now);
            return Common::Success;
        }
        if (errno == EINTR)
            continue;
        // Without a deadline, any error ends as a lost connection, including EAGAIN from a timeout
        // set by SetReceiveTimeout.
        if (!limited || (errno != EAGAIN && errno != EWOULDBLOCK))
            return LostWithCause(errno, "Read", __LINE__);
        const int waited = WaitUntil(m_fd, POLLIN, m_deadline);
        if (waited != 0)
            return LostWithCause(waited, "Read", __LINE__);
    }
}

Common::Error SocketSource::Fill(size_t& available)
{
    // Receives only when the buffer is empty, so bytes read ahead are never overwritten. The
    // buffer is allocated at the first fill, so a source whose reads are all large never allocates
    // it. A receive of 0 bytes leaves available at 0.
    if (m_start == m_end) {
        if (!m_buffer)
            m_buffer.reset(new uint8_t[kSocketBufferSize]);
        m_start = m_end = 0;
        Common::Error error = Receive(m_buffer.get(), kSocketBufferSize, m_end);
        if (!error.IsSuccess())
            return error;
    }
    available = m_end - m_start;
    return Common::Success;
}

Common::Error SocketSource::Read(void* into, size_t size, size_t& got)
{
    // A small read on an empty buffer fills it first. If a whole small frame has arrived, one recv
    // takes it: the header read is copied from the buffer, and the payload read that follows is
    // served from memory.
    if (m_start == m_end && size < kSocketBufferSize) {
        size_t available = 0;
        Common::Error error = Fill(available);
        if (!error.IsSuccess())
            return error;
    }
    if (m_start < m_end) {
        got = std::min(size, m_end - m_start);
        std::memcpy(into, m_buffer.get() + m_start, got);
        m_start += got;
        return Common::Success;
    }
    // A small read that still finds the buffer empty after Fill means Receive got 0 bytes, so the
    // end of the stream is reported as success with got 0.
    if (size < kSocketBufferSize) { // the stream ended
        got = 0;
        return Common::Success;
    }
    // A large read on an empty buffer is one receive straight into the caller's memory, and it may
    // return fewer bytes than asked.
    return Receive(into, size, got);
}

int SetReceiveTimeout(int fd, int milliseconds)
{
    // Splits the time into seconds and microseconds: 2500 ms gives {2, 500000}.
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 ? 0 : errno;
}

Common::Error WriteFrame(TlsStream& tls, FrameKind kind, uint64_t callId, ByteView payload, Clock::time_point deadline)
{
    if (payload.size() > kMaxFramePayload)
        return MakeFrameTooLargeError(TooLargeText(kind), payload.size(), kMaxFramePayload,
                                      kSource.At("WriteFrame", __LINE__));
    uint8_t header[kFrameHeaderSize];
    EncodeFrameHeader(FrameHeader{kind, callId, static_cast<uint32_t>(payload.size())}, header);
    return tls.Write(ByteView(header, sizeof header), payload, deadline);
}

Common::Error WriteFrame(int fd, FrameKind kind, uint64_t callId, ByteView payload, Clock::time_point deadline)
{
    if (payload.size() > kMaxFramePayload)
        return MakeFrameTooLargeError(TooLargeText(kind), payload.size(), kMaxFramePayload,
                                      kSource.At("WriteFrame", __LINE__));
    const bool limited = deadline != kNoDeadline;
    uint8_t header[kFrameHeaderSize];
    EncodeFrameHeader(FrameHeader{kind, callId, static_cast<uint32_t>(payload.size())}, header);
    iovec parts[2] = {{header, sizeof header}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
    msghdr message{};
    message.msg_iov = parts;
    // An empty payload sends the header alone.
    message.msg_iovlen = payload.empty() ? 1 : 2;
    while (message.msg_iovlen > 0) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. With a deadline, non-blocking
        // sends let WaitUntil bound each wait.
        const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | (limited ? MSG_DONTWAIT : 0));
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (!limited || (errno != EAGAIN && errno != EWOULDBLOCK))
                return LostWithCause(errno, "WriteFrame", __LINE__);
            const int waited = WaitUntil(fd, POLLOUT, deadline);
            if (waited != 0)
                return LostWithCause(waited, "WriteFrame", __LINE__);
            continue;
        }
        // Drops the parts that were sent whole and trims the part that was sent partly. If sendmsg
        // took the header plus 100 payload bytes, the header entry goes, and the payload entry
        // starts 100 bytes later.
        size_t left = static_cast<size_t>(sent);
        while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
            left -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + left;
            message.msg_iov->iov_len -= left;
        }
    }
    return Common::Success;
}

Common::Error ConnectTcp(const HostAddress& address, int timeoutMilliseconds, SocketHandle& socket)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    const int lookup = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
    // Saved at once, because for EAI_SYSTEM the cause is in errno, and building the error below
    // may change errno.
    const int lookupErrno = errno;
    if (lookup != 0) {
        Common::Error error = MakeIpcAddressError(kConnectFailed, kConnectFailedText, address.host, address.port,
                                                  kSource.At("ConnectTcp", __LINE__));
        const char* text = lookup == EAI_SYSTEM ? std::strerror(lookupErrno) : gai_strerror(lookup);
        error.AddCause(Common::Error(kHostLookupFailed, text, kSource.At("ConnectTcp", __LINE__)));
        return error;
    }
    // This default is reported only when the resolver returned no candidates.
    int lastFailure = EHOSTUNREACH;
    for (addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
        // Each candidate has its own handle, so the socket of a failed attempt is closed when the
        // loop moves on. SOCK_CLOEXEC keeps the socket out of programs started by exec.
        SocketHandle attempt(::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, 0));
        if (attempt.Get() < 0) {
            lastFailure = errno;
            continue;
        }
        lastFailure = ConnectWithin(attempt.Get(), candidate->ai_addr, candidate->ai_addrlen, timeoutMilliseconds);
        if (lastFailure == 0) {
            freeaddrinfo(found);
            socket = std::move(attempt);
            return Common::Success;
        }
    }
    freeaddrinfo(found);
    return ConnectFailed(address, lastFailure, "ConnectTcp", __LINE__);
}

int EnableKeepalive(int fd, const KeepaliveSettings& settings)
{
    const int on = 1;
    const unsigned unacknowledged = settings.unacknowledgedMilliseconds;
    // The first option that fails stops the chain and its errno is returned; options set before it
    // stay set.
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &settings.idleSeconds, sizeof settings.idleSeconds) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &settings.intervalSeconds, sizeof settings.intervalSeconds) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &settings.count, sizeof settings.count) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged) < 0)
        return errno;
    return 0;
}

Common::Error ListenTcp(const std::string& address, uint16_t port, SocketHandle& socket, uint16_t& boundPort)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With AI_NUMERICHOST no name lookup happens, and only the first result is used.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string portText = std::to_string(port);
    if (getaddrinfo(address.c_str(), portText.c_str(), &hints, &found) != 0)
        return ListenFailed(address, port, EINVAL, "ListenTcp", __LINE__);
    SocketHandle listener(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0));
    int failure = 0;
    const int on = 1;
    // SO_REUSEADDR lets a restarted listener bind while earlier connections on the port linger in
    // TIME_WAIT. The errno of the first failing step is kept, and the handle closes the socket on
    // the failure return.
    if (listener.Get() < 0 || setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        bind(listener.Get(), found->ai_addr, found->ai_addrlen) < 0 || listen(listener.Get(), SOMAXCONN) < 0)
        failure = errno;
    freeaddrinfo(found);
    if (failure != 0)
        return ListenFailed(address, port, failure, "ListenTcp", __LINE__);
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    // Reads back the port in use, which the kernel picked when `port` was 0.
    if (getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &boundSize) < 0)
        return ListenFailed(address, port, errno, "ListenTcp", __LINE__);
    // The family decides which structure holds the port; both are in network order.
    boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    socket = std::move(listener);
    return Common::Success;
}

bool IsLoopbackAddress(const std::string& address)
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    // An IPv4-mapped address keeps its IPv4 part in the last four bytes, so byte 12 is its first
    // octet.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

} // namespace Ipc
