#include "platform/ipc/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <tuple>

#include "core/common/error_blob.h"
#include "core/common/message_catalogue.h"
#include "platform/ipc/gate_places.h"
#include "platform/ipc/gate_turns.h"
#include "platform/ipc/ipc_errors.h"
#include "platform/ipc/peer_source.h"

namespace Ipc {

namespace {

constexpr Common::SourceFile kSource("platform/ipc/server");

// How long the gate stops accepting when descriptors ran out and no waiting
// connection can make room: the backlog keeps the new ones meanwhile.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Connections accepted at most per turn of the gate, so that Hellos already
// there are read between them.
constexpr int kAcceptsPerTurn = 16;
// Handshake steps at most per turn: fewer than the accepts, so that a user
// waits in the backlog behind a flood's connections for less than their
// handshakes take.
constexpr int kHandshakeStepsPerTurn = 4;
// The gate's poll: what woke it, besides a waiting connection's place.
constexpr uint64_t kWakeKey = 0; // places count from 1
constexpr uint64_t kListenerKey = UINT64_MAX;
// Accounts and the sources where they were let in, kept for the gate until it takes them.
constexpr size_t kMaxPassedSources = 4096;

// Lets this process open at least `wanted` descriptors, as far as its hard limit allows.
void RaiseDescriptorLimit(size_t wanted)
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted)
        return;
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(files.rlim_max, wanted);
    (void)setrlimit(RLIMIT_NOFILE, &files);
}

// The gate's places within this process's limit of descriptors, once `reserve` are set aside: at most `wanted`.
size_t GatePlacesWithin(size_t wanted, size_t reserve, uint64_t& limit)
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        limit = UINT64_MAX;
        return wanted;
    }
    limit = files.rlim_cur;
    const size_t left = files.rlim_cur > reserve ? static_cast<size_t>(files.rlim_cur - reserve) : 0;
    return std::min(wanted, std::max(left, kLeastGatePlaces));
}

// Tells `poll` to wake for `fd` readable (once, with `once`: until watched again), naming it `key`.
bool Watch(int poll, int operation, int fd, uint64_t key, bool once)
{
    epoll_event event{};
    event.events = EPOLLIN | (once ? EPOLLONESHOT : 0u);
    event.data.u64 = key;
    return epoll_ctl(poll, operation, fd, &event) == 0;
}

Common::Error SendFailure(TlsStream& tls, uint64_t callId, const Common::Error& failure, Clock::time_point deadline)
{
    uint32_t size = 0;
    std::unique_ptr<unsigned char[]> blob(Common::SerializeError(failure, size));
    return WriteFrame(tls, FrameKind::Failure, callId, ByteView(blob.get(), size), deadline);
}

// True when the peer of `fd` closed its end or the connection broke: its
// Hello needs no check, since no answer can reach it.
bool PeerHungUp(int fd)
{
    pollfd wait{fd, POLLRDHUP, 0};
    return poll(&wait, 1, 0) > 0 && (wait.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int MillisecondsUntil(Clock::time_point when, Clock::time_point now)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

} // namespace

void DrainUnread(int fd)
{
    uint8_t sink[4096];
    for (size_t drained = 0; drained < 2 * (kMaxHelloPayload + kFrameHeaderSize) + 1024;) {
        const ssize_t got = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got <= 0)
            return;
        drained += static_cast<size_t>(got);
    }
}

void SendAnswer(TlsStream* tls, FrameKind kind)
{
    // A client's handshake ends with our Finished: it sends its own and its Hello at once and waits for
    // the answer. Let go before we read its Finished, it is answered still when that came.
    if (!tls || tls->FinishAccept() != TlsStream::Step::Done)
        return;
    uint8_t header[kFrameHeaderSize];
    EncodeFrameHeader(FrameHeader{kind, 0, 0}, header);
    (void)tls->WriteSome(header, sizeof header);
    DrainUnread(tls->Socket());
}

// A connection that has not logged in yet.
struct Server::Pending
{
    SocketHandle socket;            // non-blocking
    std::unique_ptr<TlsStream> tls; // over `socket`
    std::string peer;               // PeerSource::text
    CheckOrigin origin;             // PeerSource::network and key
    Clock::time_point deadline;     // for the whole Hello
    Clock::time_point queuedAt{};
    uint8_t header[kFrameHeaderSize] = {};
    size_t headerGot = 0;
    Bytes payload; // sized by the header, at most kMaxHelloPayload
    size_t payloadGot = 0;
    HelloRecord hello;
    GatePlaces::Id place = 0; // at the gate, until its Hello came whole
    CheckQueue::Id id = 0;    // in the check queue, while waiting or checked
    bool holdsPlace = false;  // its check holds a place among the connections

    ~Pending()
    {
        WipeBytes(payload.data(), payload.size());
        WipeBytes(hello.password.data(), hello.password.size());
    }
};

struct Server::Session
{
    explicit Session(ReplyBudget& replyBudget) : replyLease(replyBudget) {}

    // Session::idleSince while a request is read or served, and once its place went to a newer login (or
    // its time ran out by the loginClock).
    static constexpr int64_t kBusy = INT64_MIN;
    static constexpr int64_t kReclaimed = INT64_MIN + 1;

    SocketHandle socket;            // closed only after the thread was joined, so its number cannot be reused meanwhile
    std::unique_ptr<TlsStream> tls; // over `socket`, non-blocking
    CallContext context;
    ReplyLease replyLease; // the share of the reply being built or sent
    std::thread thread;
    bool thisHost = false;
    std::string localAccount; // of this host's: the source key of the local account it came from
    // Under the server's lock: its place was given back (to a newer login, or its time ran out by the loginClock).
    bool reclaimed = false;
    // The login clock's time (since its epoch) when it began waiting for its next request; kBusy, kReclaimed.
    std::atomic<int64_t> idleSince{kBusy};
    // A request's first bytes came, not yet all of them: idle still for the reclaim, not for the idle limit.
    std::atomic<bool> reading{false};
    std::atomic<bool> ended{false}; // set under the server's lock
};

Server::Server(SocketHandle listener, uint16_t port, const ServerOptions& options, Authenticator authenticator,
               PacketHandler& handler)
    : m_listener(std::move(listener)), m_port(port), m_options(options), m_authenticator(std::move(authenticator)),
      m_handler(handler), m_replyBudget(options.replyBudgetBytes),
      m_credentials(std::chrono::milliseconds(std::max(options.credentialLifeMilliseconds, 0)), kMaxCachedUsers,
                    kMaxCachedServicesPerUser),
      m_checks(CheckQueueOptions{
          options.maxQueuedChecks,
          options.maxQueuedChecksPerName,
          std::chrono::milliseconds(std::max(options.maxCheckWaitMilliseconds, 0)),
          std::chrono::milliseconds(std::max(options.failurePenaltyMilliseconds, 0)),
          std::chrono::milliseconds(std::max(options.maxFailurePenaltyMilliseconds, 0)),
          std::chrono::milliseconds(std::max(options.failureHalfLifeMilliseconds, 1)),
          std::nullopt,
      })
{
    m_options.maxParallelChecks = std::max<size_t>(m_options.maxParallelChecks, 1);
    m_options.maxQueuedChecks = std::max<size_t>(m_options.maxQueuedChecks, 1);
    m_options.maxQueuedChecksPerName = std::max<size_t>(m_options.maxQueuedChecksPerName, 1);
    m_options.maxSessionsPerUser = std::max<size_t>(m_options.maxSessionsPerUser, 1);
}

Common::Error Server::Start(const ServerOptions& options, Authenticator authenticator, PacketHandler& handler,
                            std::unique_ptr<Server>& server)
{
    ServerOptions resolved = options;
    if (!resolved.identity)
        resolved.identity = ServiceIdentity::ProcessDefault();
    if (!resolved.identity)
        return Common::Error(kTlsFailed, Common::GetMessageText(kIdentityUnusableText), kSource.At("Start", __LINE__));
    SocketHandle listener;
    uint16_t port = 0;
    Common::Error error = ListenTcp(options.address, options.port, listener, port);
    if (!error.IsSuccess())
        return error;
    int wake[2] = {-1, -1};
    const int flags = fcntl(listener.Get(), F_GETFL);
    SocketHandle gatePoll(epoll_create1(EPOLL_CLOEXEC));
    if (flags < 0 || fcntl(listener.Get(), F_SETFL, flags | O_NONBLOCK) < 0 || gatePoll.Get() < 0 ||
        pipe2(wake, O_CLOEXEC) < 0 || !Watch(gatePoll.Get(), EPOLL_CTL_ADD, wake[0], kWakeKey, false) ||
        !Watch(gatePoll.Get(), EPOLL_CTL_ADD, listener.Get(), kListenerKey, false)) {
        error = MakeIpcAddressError(kListenFailed, kListenFailedText, options.address, options.port,
                                    kSource.At("Start", __LINE__));
        error.AddPosixError(errno);
        for (const int end : wake) {
            if (end >= 0)
                close(end);
        }
        return error;
    }
    // A descriptor for each place of the gate, each Hello waiting and checked, and what the sessions and
    // the rest of the process need; the gate holds only what the limit leaves after the others.
    const size_t reserve = kReservedDescriptors + kMaxLettingGo + options.maxQueuedChecks + options.maxParallelChecks +
        options.maxConnections * kDescriptorsPerSession;
    RaiseDescriptorLimit(options.maxPendingConnections + reserve);
    uint64_t limit = 0;
    const size_t gatePlaces = GatePlacesWithin(std::max<size_t>(options.maxPendingConnections, 1), reserve, limit);
    if (gatePlaces < options.maxPendingConnections && options.descriptorsShort)
        options.descriptorsShort(gatePlaces, options.maxPendingConnections, limit);
    std::unique_ptr<Server> started(new Server(std::move(listener), port, resolved, std::move(authenticator), handler));
    started->m_gatePlaces = gatePlaces;
    started->m_wakeRead.Reset(wake[0]);
    started->m_wakeWrite.Reset(wake[1]);
    started->m_gatePoll = std::move(gatePoll);
    try {
        Server* raw = started.get();
        started->m_gate = started->StartThread([raw] { raw->RunGate(); });
        started->m_checkers.reserve(started->m_options.maxParallelChecks);
        for (size_t i = 0; i < started->m_options.maxParallelChecks; ++i)
            started->m_checkers.push_back(started->StartThread([raw] { raw->RunChecks(); }));
    } catch (const std::system_error& failure) {
        started->Stop(); // ends the threads that did start
        error = MakeIpcError(kThreadStartFailed, kThreadStartFailedText, kSource.At("Start", __LINE__));
        error.AddPosixError(failure.code().value());
        return error;
    }
    server = std::move(started);
    return Common::Success;
}

Server::~Server()
{
    Stop();
}

std::thread Server::StartThread(std::function<void()> body)
{
    return m_options.startThread ? m_options.startThread(std::move(body)) : std::thread(std::move(body));
}

Clock::time_point Server::LoginNow() const
{
    return m_options.loginClock ? m_options.loginClock() : Clock::now();
}

void Server::LoginClockMoved()
{
    Common::UniqueLock guard(m_lock);
    ++m_loginClockMoves;
    if (m_options.loginClock) // the real clock's limit is the sessions' own deadline
        EndSessionsIdleTooLong(LoginNow());
    m_checkersBehind = m_idleCheckers;
    m_checkQueued.notify_all();
    m_checkersLooked.wait(guard.Waitable(),
                          [this]() COMMON_REQUIRES(m_lock) { return m_checkersBehind == 0 || m_stopping; });
}

void Server::Stop()
{
    {
        Common::LockGuard guard(m_lock);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    const char byte = 0;
    while (write(m_wakeWrite.Get(), &byte, 1) < 0 && errno == EINTR) {}
    if (m_gate.joinable())
        m_gate.join();  // the connections still sending their Hello are closed with it
    m_listener.Reset(); // new connections are refused, not left in the backlog
    m_checkQueued.notify_all();
    m_checkersLooked.notify_all();
    for (std::thread& checker : m_checkers)
        checker.join();
    // No new sessions from here on.
    std::list<std::unique_ptr<Session>> sessions;
    {
        Common::LockGuard guard(m_lock);
        m_waiting.clear(); // closes the connections still waiting for their check
        m_checks.Clear();
        m_credentials.Clear();
        sessions.swap(m_sessions);
        m_sessionsOfUser.clear();
        m_sessionsOfLocalAccount.clear();
        m_farSessions = 0;
        m_reclaimedSessions = 0;
    }
    // No session reads another request: one waiting for its next request ends
    // now, one whose request is under way sends the reply first.
    m_draining.store(true);
    for (auto& session : sessions)
        (void)shutdown(session->socket.Get(), SHUT_RD); // an ended session may be shut already
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_options.frameMilliseconds);
    {
        Common::UniqueLock guard(m_lock);
        m_sessionEnded.wait_until(guard.Waitable(), deadline, [&sessions] {
            return std::all_of(sessions.begin(), sessions.end(),
                               [](const std::unique_ptr<Session>& session) { return session->ended.load(); });
        });
    }
    // Replies still being sent (to a peer that does not take them) are cut off.
    for (auto& session : sessions)
        (void)shutdown(session->socket.Get(), SHUT_RDWR);
    for (auto& session : sessions)
        session->thread.join();
}

size_t Server::GetQueuedChecks()
{
    Common::LockGuard guard(m_lock);
    return m_checks.Size();
}

size_t Server::GetIdleSessions()
{
    Common::LockGuard guard(m_lock);
    return static_cast<size_t>(std::count_if(m_sessions.begin(), m_sessions.end(), [](const auto& session) {
        const int64_t idleSince = session->idleSince.load();
        return !session->ended.load() && idleSince != Session::kBusy && idleSince != Session::kReclaimed &&
            !session->reading.load();
    }));
}

std::vector<std::string> Server::GetQueuedPeers()
{
    Common::LockGuard guard(m_lock);
    std::vector<std::string> peers;
    for (const auto& [id, pending] : m_waiting)
        peers.push_back(pending->peer);
    return peers;
}

void Server::ReapEndedSessions()
{
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if ((*it)->ended.load()) {
            (*it)->thread.join(); // it set `ended` under the lock, and takes it no more
            if ((*it)->reclaimed)
                --m_reclaimedSessions; // its place went to a newer login already
            else
                ReleaseSessionPlace(**it);
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::ReleaseSessionPlace(const Session& session)
{
    for (const auto& [holders, holder] : {std::pair{&m_sessionsOfUser, &session.context.user},
                                          std::pair{&m_sessionsOfLocalAccount, &session.localAccount}}) {
        const auto open = holders->find(*holder);
        if (open != holders->end() && --open->second == 0)
            holders->erase(open);
    }
    if (!session.thisHost)
        --m_farSessions;
}

bool Server::HasPlace(bool thisHost) const
{
    const size_t sessions = m_sessions.size() - m_reclaimedSessions;
    if (sessions + m_checksRunning >= m_options.maxConnections)
        return false;
    // A quarter of the places are kept for this host's accounts.
    return thisHost || m_farSessions + m_farChecksRunning < m_options.maxConnections - m_options.maxConnections / 4;
}

void Server::HoldPlace(Pending& pending, bool hold)
{
    if (pending.holdsPlace == hold)
        return;
    pending.holdsPlace = hold;
    const size_t step = hold ? 1 : static_cast<size_t>(-1);
    m_checksRunning += step;
    if (!pending.origin.thisHost)
        m_farChecksRunning += step;
}

Server::Session* Server::FindIdleSession(const std::string& user, const std::string& localAccount, bool any)
{
    // A far login takes only a far session's place: the quarter kept for this host stays its own.
    const bool thisHost = !localAccount.empty();
    const auto placesOf = [](const std::map<std::string, size_t>& holders, const std::string& holder) {
        const auto found = holders.find(holder);
        return found == holders.end() ? size_t{0} : found->second;
    };
    const size_t own = placesOf(m_sessionsOfUser, user);
    const size_t ownLocal = std::max(own, placesOf(m_sessionsOfLocalAccount, localAccount));
    Session* found = nullptr;
    std::pair<size_t, int64_t> foundRank{};
    for (const std::unique_ptr<Session>& session : m_sessions) {
        const int64_t idleSince = session->idleSince.load();
        if (session->reclaimed || session->ended.load() || idleSince == Session::kBusy ||
            idleSince == Session::kReclaimed || (!thisHost && session->thisHost))
            continue;
        // Another local account's sessions are its own too: it holds no more than its share against this one.
        const bool ofAnotherLocal = !session->localAccount.empty() && session->localAccount != localAccount;
        size_t holds = placesOf(m_sessionsOfUser, session->context.user);
        if (ofAnotherLocal)
            holds = std::max(holds, placesOf(m_sessionsOfLocalAccount, session->localAccount));
        const size_t wouldHold = (ofAnotherLocal ? ownLocal : own) + 1;
        // The holder of the most places first, busy or idle, then the session idle longest.
        const std::pair rank(holds, -idleSince);
        if ((any || holds >= wouldHold || session->context.user == user) && (!found || rank > foundRank)) {
            found = session.get();
            foundRank = rank;
        }
    }
    return found;
}

bool Server::Reclaim(const std::string& user, const std::string& localAccount)
{
    // Never from another holder who would then hold fewer places than this login's.
    const bool thisHost = !localAccount.empty();
    for (;;) {
        Session* session = FindIdleSession(user, localAccount, false);
        if (!session)
            return false;
        if (!EndIdleSession(*session, session->idleSince.load()))
            continue; // a request came meanwhile: it keeps its place
        if (HasPlace(thisHost))
            return true;
    }
}

bool Server::EndIdleSession(Session& session, int64_t idleSince)
{
    if (idleSince == Session::kBusy || idleSince == Session::kReclaimed ||
        !session.idleSince.compare_exchange_strong(idleSince, Session::kReclaimed))
        return false;
    session.reclaimed = true;
    ++m_reclaimedSessions;
    ReleaseSessionPlace(session);
    (void)shutdown(session.socket.Get(), SHUT_RDWR); // its thread ends, and the peer sees the end
    return true;
}

void Server::EndSessionsIdleTooLong(Clock::time_point now)
{
    const int64_t limit = std::chrono::duration_cast<Clock::duration>(
                              std::chrono::milliseconds(std::max(m_options.idleMilliseconds, 0)))
                              .count();
    const int64_t at = now.time_since_epoch().count();
    for (const std::unique_ptr<Session>& session : m_sessions) {
        const int64_t idleSince = session->idleSince.load();
        if (session->reclaimed || session->ended.load() || idleSince == Session::kBusy ||
            idleSince == Session::kReclaimed || session->reading.load() || at - idleSince < limit)
            continue;
        (void)EndIdleSession(*session, idleSince); // false: a request came meanwhile, and it stays
    }
}

struct Server::Gate
{
    Gate(size_t placeCount, Clock::duration halfLife, int gatePoller)
        : places(placeCount, halfLife, std::random_device{}()), poller(gatePoller)
    {
    }

    GatePlaces places;
    // By place, which is the order of their accepts, and so of their deadlines.
    std::map<GatePlaces::Id, std::unique_ptr<Pending>> pending;
    // Of `pending`, those in their handshake whose bytes arrived, in turns.
    GateTurns turns;
    // Connections let go while only their client's Finished was awaited, in the order they were let go, and
    // so of their deadlines (Pending::deadline): each is answered once that Finished came whole, and closed
    // unanswered at its deadline or when kMaxLettingGo newer ones wait.
    std::deque<std::unique_ptr<Pending>> lettingGo;
    int poller;
    bool listening = true;
    Clock::time_point acceptPausedUntil{};
};

void Server::RunGate()
{
    // Named, so that its own processor time can be told apart (/proc/PID/task/TID/comm).
    (void)pthread_setname_np(pthread_self(), kGateThreadName);
    Gate gate(m_gatePlaces, std::chrono::milliseconds(std::max(m_options.failureHalfLifeMilliseconds, 1)),
              m_gatePoll.Get());
    epoll_event events[256];
    for (;;) {
        const Clock::time_point now = Clock::now();
        LetGoLateHellos(gate, now);
        while (!gate.lettingGo.empty() && gate.lettingGo.front()->deadline <= now)
            gate.lettingGo.pop_front(); // its client never sent its Finished: closed unanswered
        const Clock::time_point loginNow = LoginNow();
        const Clock::time_point nextExpiry = ExpireChecks(loginNow);
        ResumeAccepting(gate, now);
        const int ready = epoll_wait(gate.poller, events, static_cast<int>(std::size(events)),
                                     GateWaitMilliseconds(gate, now, loginNow, nextExpiry));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        bool accepting = false;
        // Hellos that arrived are read before new connections may push anyone out; handshake steps wait
        // their turn (at most kHandshakeStepsPerTurn before the accepts).
        for (int i = 0; i < ready; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == kWakeKey)
                return;
            if (key == kListenerKey)
                accepting = true;
            else
                BytesArrived(gate, key);
        }
        TakeHandshakeTurns(gate);
        if (accepting)
            AcceptConnections(gate);
    }
}

void Server::LetGoLateHellos(Gate& gate, Clock::time_point now)
{
    // A trickler gains nothing, and a client too slow for a loaded server may try again.
    while (!gate.pending.empty() && gate.pending.begin()->second->deadline <= now) {
        gate.places.Dropped(gate.pending.begin()->first, LoginNow());
        std::unique_ptr<Pending> late = std::move(gate.pending.begin()->second);
        gate.pending.erase(gate.pending.begin());
        LetGo(gate, std::move(late), true, now);
    }
}

void Server::LetGo(Gate& gate, std::unique_ptr<Pending> pending, bool keepDescriptor, Clock::time_point now)
{
    if (m_options.loginBusy)
        m_options.loginBusy(pending->hello.user, pending->peer);
    const TlsStream::Step step = pending->tls->FinishAccept();
    if (step == TlsStream::Step::Done) {
        SendAnswer(pending->tls.get(), FrameKind::Busy);
        return;
    }
    // The client's handshake ended with our flight, and it sends its Finished and its Hello at once: closed
    // before they came, it would read a reset where Busy tells it to try again.
    if (step != TlsStream::Step::WantRead || !keepDescriptor ||
        !Watch(gate.poller, EPOLL_CTL_MOD, pending->socket.Get(), pending->place, true))
        return;
    if (gate.lettingGo.size() == kMaxLettingGo)
        gate.lettingGo.pop_front();
    pending->deadline = now + std::chrono::milliseconds(m_options.handshakeMilliseconds);
    gate.lettingGo.push_back(std::move(pending));
}

void Server::FinishLettingGo(Gate& gate, uint64_t place)
{
    const auto waiting = std::find_if(gate.lettingGo.begin(), gate.lettingGo.end(),
                                      [place](const std::unique_ptr<Pending>& let) { return let->place == place; });
    if (waiting == gate.lettingGo.end())
        return;
    TlsStream& tls = *(*waiting)->tls;
    const TlsStream::Step step = tls.FinishAccept();
    if (step == TlsStream::Step::WantRead && Watch(gate.poller, EPOLL_CTL_MOD, (*waiting)->socket.Get(), place, true))
        return; // a part of its Finished
    if (step == TlsStream::Step::Done)
        SendAnswer(&tls, FrameKind::Busy);
    gate.lettingGo.erase(waiting);
}

void Server::ResumeAccepting(Gate& gate, Clock::time_point now)
{
    if (gate.listening || gate.acceptPausedUntil > now)
        return;
    gate.listening = Watch(gate.poller, EPOLL_CTL_ADD, m_listener.Get(), kListenerKey, false);
    if (!gate.listening)
        gate.acceptPausedUntil = now + kAcceptPause;
}

int Server::GateWaitMilliseconds(const Gate& gate, Clock::time_point now, Clock::time_point loginNow,
                                 Clock::time_point nextExpiry) const
{
    // Handshake steps still waiting their turn: a look for more events, without waiting.
    int timeout = gate.turns.Size() > 0 ? 0 : gate.listening ? -1 : MillisecondsUntil(gate.acceptPausedUntil, now);
    const auto wakeAt = [&timeout](int left) { timeout = timeout < 0 ? left : std::min(timeout, left); };
    if (nextExpiry != kNoDeadline && !m_options.loginClock)
        wakeAt(MillisecondsUntil(nextExpiry, loginNow));
    if (!gate.pending.empty())
        wakeAt(MillisecondsUntil(gate.pending.begin()->second->deadline, now));
    if (!gate.lettingGo.empty())
        wakeAt(MillisecondsUntil(gate.lettingGo.front()->deadline, now));
    return timeout;
}

void Server::BytesArrived(Gate& gate, uint64_t place)
{
    const auto waiting = gate.pending.find(place);
    if (waiting == gate.pending.end()) {
        FinishLettingGo(gate, place);
        return;
    }
    if (waiting->second->tls->Established())
        ReadArrivedHello(gate, place);
    else
        gate.turns.Ready(place, waiting->second->origin);
}

void Server::TakeHandshakeTurns(Gate& gate)
{
    for (int step = 0; step < kHandshakeStepsPerTurn;) {
        const std::optional<GateTurns::Id> next = gate.turns.Next();
        if (!next)
            return;
        if (gate.pending.count(*next) == 0)
            continue; // let go since its bytes arrived
        ++step;
        ReadArrivedHello(gate, *next);
    }
}

void Server::ReadArrivedHello(Gate& gate, uint64_t place)
{
    const auto waiting = gate.pending.find(place);
    if (waiting == gate.pending.end())
        return;
    if (m_options.gateRead)
        m_options.gateRead(waiting->second->origin.source);
    const int fd = waiting->second->socket.Get();
    const HelloRead read = ReadHello(waiting->second);
    if (read == HelloRead::Partly) {
        (void)Watch(gate.poller, EPOLL_CTL_MOD, fd, place, true);
        return;
    }
    if (read == HelloRead::Whole)
        gate.places.Arrived(place, LoginNow());
    else
        gate.places.Dropped(place, LoginNow());
    gate.pending.erase(waiting);
}

void Server::AcceptConnections(Gate& gate)
{
    for (const auto& [account, source] : TakePassedSources())
        gate.places.Passed(account, source, LoginNow());
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof peer;
        SocketHandle accepted(
            accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (accepted.Get() >= 0) {
            TakePlace(gate, std::move(accepted), peer);
            continue;
        }
        const bool noDescriptor = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        if (!noDescriptor || !MakeRoomToAccept(gate))
            break; // none left (EAGAIN), the peer gave up already, or the accepts pause
    }
}

bool Server::MakeRoomToAccept(Gate& gate)
{
    const std::optional<GatePlaces::Id> out = gate.places.PushOut(LoginNow());
    if (!out) {
        gate.acceptPausedUntil = Clock::now() + kAcceptPause;
        gate.listening = !(epoll_ctl(gate.poller, EPOLL_CTL_DEL, m_listener.Get(), nullptr) == 0);
        return false;
    }
    PushOutOfGate(gate, *out, false); // its descriptor is the one wanted
    return true;
}

void Server::TakePlace(Gate& gate, SocketHandle accepted, const sockaddr_storage& peer)
{
    auto waiting = std::make_unique<Pending>();
    PeerSource source = DescribePeer(accepted.Get(), peer);
    waiting->tls = TlsStream::ForServer(*m_options.identity, accepted.Get());
    waiting->socket = std::move(accepted);
    if (!waiting->tls)
        return; // no memory for its session: closed, as if the backlog had dropped it
    waiting->peer = std::move(source.text);
    waiting->origin = CheckOrigin{std::move(source.network), std::move(source.key), source.thisHost,
                                  std::move(source.allocation)};
    waiting->deadline = Clock::now() + std::chrono::milliseconds(m_options.handshakeMilliseconds);
    std::optional<GatePlaces::Id> out;
    waiting->place = gate.places.Open(waiting->origin, LoginNow(), out);
    const GatePlaces::Id place = waiting->place;
    // Once for each read: a Hello handed on keeps its socket, watched no more.
    if (!Watch(gate.poller, EPOLL_CTL_ADD, waiting->socket.Get(), place, true)) {
        gate.places.Dropped(place, LoginNow());
        AnswerBusy(*waiting);
    } else {
        gate.pending.emplace(place, std::move(waiting));
    }
    if (out)
        PushOutOfGate(gate, *out, true);
}

void Server::PushOutOfGate(Gate& gate, uint64_t place, bool keepDescriptor)
{
    const auto out = gate.pending.find(place);
    std::unique_ptr<Pending> pushedOut = std::move(out->second);
    gate.pending.erase(out);
    LetGo(gate, std::move(pushedOut), keepDescriptor, Clock::now());
}

std::vector<std::pair<std::string, std::string>> Server::TakePassedSources()
{
    Common::LockGuard guard(m_lock);
    std::vector<std::pair<std::string, std::string>> taken;
    taken.swap(m_passedSources);
    return taken;
}

void Server::LetInFrom(const Pending& pending)
{
    if (m_passedSources.size() < kMaxPassedSources)
        m_passedSources.emplace_back(pending.hello.user, pending.origin.source);
}

Server::HelloRead Server::ReadHello(std::unique_ptr<Pending>& pending)
{
    Pending& hello = *pending;
    TlsStream& tls = *hello.tls;
    if (!tls.Established()) {
        // Its TLS handshake first, a step for what arrived; the deadline of the accept bounds both.
        const TlsStream::Step step = tls.Accept();
        if (step == TlsStream::Step::Failed)
            return HelloRead::Ended;
        if (step != TlsStream::Step::Done)
            return HelloRead::Partly;
    }
    for (;;) {
        // Exactly the Hello's bytes: what follows stays in the socket for the session.
        const bool inHeader = hello.headerGot < kFrameHeaderSize;
        uint8_t* into = inHeader ? hello.header + hello.headerGot : hello.payload.data() + hello.payloadGot;
        const size_t wanted = inHeader ? kFrameHeaderSize - hello.headerGot : hello.payload.size() - hello.payloadGot;
        size_t got = 0;
        if (wanted > 0) {
            const TlsStream::Step step = tls.ReadSome(into, wanted, got);
            if (step == TlsStream::Step::Failed) // a broken connection needs no answer
                return HelloRead::Ended;
            if (step != TlsStream::Step::Done)
                return HelloRead::Partly;
            if (got == 0)
                return HelloRead::Ended; // the peer gave up
        }
        if (inHeader) {
            hello.headerGot += got;
            if (hello.headerGot < kFrameHeaderSize)
                continue;
            FrameHeader header{};
            if (!DecodeFrameHeader(hello.header, kMaxHelloPayload, header).IsSuccess() ||
                header.kind != FrameKind::Hello || header.callId != 0) {
                SendAnswer(&tls, FrameKind::Refused);
                return HelloRead::Ended;
            }
            hello.payload.resize(header.payloadSize);
            continue;
        }
        hello.payloadGot += got;
        if (hello.payloadGot < hello.payload.size())
            continue;
        const bool decoded = DecodeHello(hello.payload, hello.hello).IsSuccess();
        WipeBytes(hello.payload.data(), hello.payload.size());
        if (!decoded) {
            SendAnswer(&tls, FrameKind::Refused);
            return HelloRead::Ended;
        }
        // A user who logged in lately with these very credentials waits for no check.
        bool remembered = false;
        if (m_options.credentialLifeMilliseconds > 0) {
            Common::LockGuard guard(m_lock);
            remembered = m_credentials.Matches(hello.hello, LoginNow());
        }
        if (remembered) {
            WipeBytes(hello.hello.password.data(), hello.hello.password.size());
            Admit(std::move(pending), false);
        } else {
            QueueCheck(std::move(pending));
        }
        return HelloRead::Whole;
    }
}

void Server::AnswerBusy(const Pending& pending)
{
    if (m_options.loginBusy)
        m_options.loginBusy(pending.hello.user, pending.peer);
    SendAnswer(pending.tls.get(), FrameKind::Busy);
}

void Server::QueueCheck(std::unique_ptr<Pending> pending)
{
    std::unique_ptr<Pending> pushedOut;
    {
        Common::LockGuard guard(m_lock);
        std::optional<CheckQueue::Id> pushed;
        pending->id = m_checks.Add(pending->origin, pending->hello.user, LoginNow(), pushed);
        m_waiting.emplace(pending->id, std::move(pending));
        if (pushed)
            pushedOut = Withdraw(*pushed);
        m_checkQueued.notify_one();
    }
    if (pushedOut)
        AnswerBusy(*pushedOut);
}

std::unique_ptr<Server::Pending> Server::Withdraw(CheckQueue::Id id)
{
    auto found = m_waiting.find(id);
    std::unique_ptr<Pending> taken = std::move(found->second);
    m_waiting.erase(found);
    return taken;
}

Clock::time_point Server::ExpireChecks(Clock::time_point now)
{
    std::vector<std::unique_ptr<Pending>> expired;
    Clock::time_point next = kNoDeadline;
    {
        Common::LockGuard guard(m_lock);
        for (CheckQueue::Id id : m_checks.Expire(now, next))
            expired.push_back(Withdraw(id));
    }
    for (const std::unique_ptr<Pending>& hello : expired)
        AnswerBusy(*hello);
    return next;
}

std::unique_ptr<Server::Pending> Server::TakeNextCheck(Clock::time_point now, Clock::time_point& wakeAt)
{
    const std::optional<CheckQueue::Id> next = m_checks.TakeNext(now, wakeAt);
    return next ? Withdraw(*next) : nullptr;
}

void Server::RunChecks()
{
    for (;;) {
        std::unique_ptr<Pending> next;
        bool full = false;
        {
            Common::UniqueLock guard(m_lock);
            bool behind = false; // waited through a move of the loginClock, and not looked since
            for (;;) {
                if (m_stopping)
                    return;
                Clock::time_point wakeAt;
                next = TakeNextCheck(LoginNow(), wakeAt);
                if (behind && --m_checkersBehind == 0)
                    m_checkersLooked.notify_all();
                if (next)
                    break;
                const uint64_t moves = m_loginClockMoves;
                ++m_idleCheckers;
                if (wakeAt == kNoDeadline || m_options.loginClock) // a loginClock's time moves only by LoginClockMoved
                    m_checkQueued.wait(guard.Waitable());
                else
                    m_checkQueued.wait_until(guard.Waitable(), wakeAt);
                --m_idleCheckers;
                behind = m_loginClockMoves != moves;
            }
            ReapEndedSessions();
            // No place for it once logged in, nor an idle session's to take if it passes: the client may
            // try again.
            const bool thisHost = next->origin.thisHost;
            full = !HasPlace(thisHost) && !FindIdleSession({}, thisHost ? next->origin.source : std::string(), true);
            if (full)
                m_checks.Finish(next->id, CheckQueue::Outcome::Unchecked, LoginNow());
            else if (HasPlace(thisHost))
                HoldPlace(*next, true); // holds its place among the connections
        }
        if (full)
            AnswerBusy(*next);
        else
            Check(std::move(next));
    }
}

void Server::Check(std::unique_ptr<Pending> pending)
{
    const int fd = pending->socket.Get();
    // A peer that hung up while its Hello waited gets no answer, so it costs no check.
    const bool gone = PeerHungUp(fd);
    const bool passed = !gone && m_authenticator(pending->hello);
    const std::string& user = pending->hello.user;
    {
        Common::LockGuard guard(m_lock);
        const Clock::time_point now = LoginNow();
        m_checks.Finish(pending->id,
                        passed ? CheckQueue::Outcome::Passed
                               : (gone ? CheckQueue::Outcome::Unchecked : CheckQueue::Outcome::Failed),
                        now);
        if (passed) {
            m_credentials.Remember(pending->hello, now); // the digest never leaves the cache
        } else {
            HoldPlace(*pending, false);
        }
        m_checkQueued.notify_all(); // its name's next Hello may be checked
    }
    WipeBytes(pending->hello.password.data(), pending->hello.password.size());
    if (passed) {
        Admit(std::move(pending), true);
    } else if (!gone) {
        if (m_options.loginRefused)
            m_options.loginRefused(user, pending->peer);
        SendAnswer(pending->tls.get(), FrameKind::Refused);
    }
}

void Server::Admit(std::unique_ptr<Pending> pending, bool checked)
{
    enum class Outcome
    {
        Dropped,
        Busy,
        OverLimit,
        NoThread,
        Started,
    } outcome = Outcome::Dropped;
    int threadError = 0;
    const std::string& user = pending->hello.user;
    {
        Common::LockGuard guard(m_lock);
        if (checked)
            HoldPlace(*pending, false); // its place, if it held one, passes to the session
        ReapEndedSessions();
        const auto open = m_sessionsOfUser.find(user);
        const bool thisHost = pending->origin.thisHost;
        // Sessions from this host are held by the local account too, so that one holds no more than its share.
        const std::string localAccount = thisHost ? pending->origin.source : std::string();
        if (m_stopping) {
            outcome = Outcome::Dropped;
        } else if (open != m_sessionsOfUser.end() && open->second >= m_options.maxSessionsPerUser) {
            outcome = Outcome::OverLimit;
        } else if (!HasPlace(thisHost) && !Reclaim(user, localAccount)) {
            outcome = Outcome::Busy; // every place it may take is held by a request under way, or a check
        } else {
            auto session = std::make_unique<Session>(m_replyBudget);
            session->thisHost = thisHost;
            session->localAccount = localAccount;
            session->socket = std::move(pending->socket);
            session->tls = std::move(pending->tls);
            session->context = CallContext{user, pending->hello.serviceCode, &session->replyLease};
            Session& started = *session;
            m_sessions.push_back(std::move(session));
            try {
                started.thread = StartThread([this, &started] { Serve(started); });
                ++m_sessionsOfUser[user];
                if (thisHost)
                    ++m_sessionsOfLocalAccount[localAccount];
                if (!thisHost)
                    ++m_farSessions;
                LetInFrom(*pending); // only a login let in makes its source known to its account
                outcome = Outcome::Started;
            } catch (const std::system_error& failure) {
                pending->socket = std::move(started.socket);
                pending->tls = std::move(started.tls);
                m_sessions.pop_back();
                threadError = failure.code().value();
                outcome = Outcome::NoThread;
            }
        }
    }
    switch (outcome) {
    case Outcome::Dropped:
    case Outcome::Started:
        break;
    case Outcome::Busy:
        AnswerBusy(*pending);
        break;
    case Outcome::OverLimit:
        if (m_options.loginOverSessionLimit)
            m_options.loginOverSessionLimit(user, pending->peer);
        // The password was right, so the peer may learn why it cannot log in.
        (void)SendFailure(*pending->tls, 0,
                          MakeSessionLimitError(m_options.maxSessionsPerUser, kSource.At("Admit", __LINE__)),
                          Clock::now() + std::chrono::milliseconds(m_options.handshakeMilliseconds));
        DrainUnread(pending->socket.Get());
        break;
    case Outcome::NoThread:
        // The system gives no more threads for now: the client may try again.
        if (m_options.sessionNotStarted)
            m_options.sessionNotStarted(user, pending->peer, threadError);
        SendAnswer(pending->tls.get(), FrameKind::Busy);
        break;
    }
}

void Server::Serve(Session& session)
{
    const int fd = session.socket.Get();
    TlsStream& tls = *session.tls;
    tls.KeepBuffers();
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // latency only: each record goes out at once
    // The session reads and writes with deadlines of its own, waiting on its non-blocking socket.
    const bool welcomed = WriteFrame(tls, FrameKind::Welcome, 0, {},
                                     Clock::now() + std::chrono::milliseconds(m_options.frameMilliseconds))
                              .IsSuccess();
    SocketSource source(tls);
    FrameHeader header{};
    Bytes payload;
    // Once the server stops, no new request is read; the one under way is answered first.
    while (welcomed && !m_draining.load()) {
        // By a loginClock, LoginClockMoved ends the session once that clock passed its limit.
        source.SetDeadline(m_options.loginClock ? kNoDeadline
                                                : Clock::now() + std::chrono::milliseconds(m_options.idleMilliseconds));
        session.idleSince.store(LoginNow().time_since_epoch().count());
        size_t available = 0;
        if (!source.Fill(available).IsSuccess() || available == 0)
            break; // idle too long, gone, the server stops, or its place went to a newer login
        // A request still coming is no longer idle by the idle limit, but its place may still go to a newer
        // login: it is the session's own only once the request came whole.
        session.reading.store(true);
        source.SetDeadline(Clock::now() + std::chrono::milliseconds(m_options.frameMilliseconds));
        const bool whole = ReadFrame(source, kMaxFramePayload, header, payload).IsSuccess() &&
            header.kind == FrameKind::Request;
        session.reading.store(false);
        if (session.idleSince.exchange(Session::kBusy) == Session::kReclaimed || !whole)
            break;
        Bytes reply;
        // Handed over: a large request need not stay alive through the handler's work, nor its buffer
        // through the session; the next frame fills the buffer again, whatever the handler left in it.
        Common::Error result = InvokeHandlerOwned(m_handler, session.context, payload, reply);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_options.frameMilliseconds);
        Common::Error sent = result.IsSuccess() ? WriteFrame(tls, FrameKind::Reply, header.callId, reply, deadline)
                                                : SendFailure(tls, header.callId, result, deadline);
        if (sent.GetCode() == kFrameTooLarge) // refused before anything was sent: the call fails, not the link
            sent = SendFailure(tls, header.callId, sent, deadline);
        Bytes().swap(reply); // its memory first, then its share of the budget
        session.replyLease.Release();
        if (!sent.IsSuccess())
            break;
    }
    {
        // Before the peer can see the end, so that its place is free once it does.
        Common::LockGuard guard(m_lock);
        session.ended.store(true);
    }
    m_sessionEnded.notify_all();
    (void)shutdown(fd, SHUT_RDWR); // tells the peer this connection is over
}

} // namespace Ipc
