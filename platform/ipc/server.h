// The service side of the socket road: listens, authenticates each connection
// with its Hello, then answers its requests through a PacketHandler.
//
// A connection passes three stages, each with a bound of its own, so that
// peers who never log in cannot take the places of those who do, a crowd of
// failing logins cannot keep out a user who logs in right, and no peer makes
// the server hold more than it was sent:
//
// 0. TLS. Every connection speaks TLS 1.3 (tls.h) from its first byte: the
//    gate makes each handshake, a step at a time without blocking, in the
//    same place and within the same deadline as the Hello that follows it
//    (stage 1), so a handshake sent a byte at a time, or one that stops
//    half way or after it ended, holds no more than a connection that sends
//    nothing. A handshake costs the gate's thread its work only when bytes
//    of it arrive, and the gate makes the steps of the handshakes whose bytes
//    arrived a few at a time, in turns shared among allocations, networks and
//    sources (gate_turns.h), not in the order they came: a flood of
//    handshakes from one origin, or from many networks of one allocation,
//    delays another origin's by one step of each origin ready, never by its
//    backlog. Once its handshake ended, a connection's Hello bytes are read
//    as they arrive, before any accept may push a connection out, as below.
//    Bytes that fail TLS's checks end the connection unanswered.
//    Every answer below travels inside the session; a connection whose
//    handshake did not end gets none (it is closed), save one let go while
//    only its client's Finished was awaited: the client's handshake ended
//    with ours and it waits for the answer to the Hello it sent at once, so
//    the gate waits for that Finished up to handshakeMilliseconds more, then
//    answers (its Hello is left unread). At most kMaxLettingGo connections
//    wait so; one more closes the oldest of them unanswered, and so does a
//    connection pushed out for want of a descriptor.
// 1. Hello. One gate thread accepts connections and reads their Hellos, all
//    at once without blocking, for up to maxPendingConnections connections;
//    a connection that sends nothing costs the gate no work (epoll), and
//    Start raises the process's limit of descriptors to hold them all, as
//    far as its hard limit allows.
//    The gate never takes the descriptors the later stages need: its places
//    are as many as the limit leaves once kReservedDescriptors, one for each
//    connection let go that waits (kMaxLettingGo), one for each Hello
//    waiting or checked and kDescriptorsPerSession for each session are set
//    aside (at least kLeastGatePlaces), when that is fewer than
//    maxPendingConnections (descriptorsShort tells of it).
//    A whole Hello of at most kMaxHelloPayload bytes must come within
//    handshakeMilliseconds of the accept (a peer trickling bytes gains no
//    time), else the connection gets Busy. Which connection gets Busy when a
//    new one finds every place taken is the gate's rule (gate_places.h,
//    given each connection's origin as peer_source.h tells it). A Hello that
//    is not one gets Refused.
// 2. Password check. A Hello read whole whose name and password match an
//    entry of the credential cache (credential_cache.h: the credentials that
//    passed a check within credentialLifeMilliseconds of their last use, kept
//    as keyed hashes in memory only, for at most kMaxCachedUsers users) is
//    let in at once, without a check (stage 3's limits still apply): a user
//    who logged in lately gets in however many wrong passwords others send
//    for that name. Any other Hello waits for one of maxParallelChecks checker
//    threads, which calls the authenticator; a check that passes makes or
//    renews the user's entry.
//    Which waiting Hello is checked next, which one a full queue pushes out,
//    how long a name that failed waits, and the records this needs are the
//    check queue's rules (check_queue.h), given each Hello's origin as
//    peer_source.h tells it.
//    - A Hello still waiting maxCheckWaitMilliseconds after it came whole is
//      answered Busy unchecked, before the client stops waiting for its answer
//      (kHandshakeTimeoutMilliseconds). The handshake deadline bounds only the
//      arrival of the Hello.
//    - A Hello whose peer hung up while it waited is dropped unchecked.
//    - A Hello that would find no place among the connections (stage 3)
//      gets Busy, before its check.
//    Nothing of this looks at whether a name is known: a Hello's answer and
//    its time depend on its origin, its name's failures, where its name
//    passed before and what else waits, alike for every name. A refused Hello gets Refused and is
//    reported to loginRefused; an unknown name and a wrong password are
//    answered and reported alike, each after a check of its own. A Hello
//    whose password passed but whose user has maxSessionsPerUser sessions
//    open gets a Failure frame of call id 0 carrying kSessionLimit (the error
//    blob, its text giving the limit) and is reported to
//    loginOverSessionLimit. Every Busy is reported to loginBusy.
//    The password's bytes are wiped from the Hello's buffer and record once
//    checked; the gate reads exactly the Hello, so no other buffer of the
//    server holds them, save the TLS library's buffer of the record that
//    carried them, given back once the record was read.
// 3. Session. An authenticated connection is served on its own thread, which
//    sends the Welcome, then serves one request after the other, in the order
//    they arrived, up to maxConnections at once (a check under way holds a
//    place too), of which far peers hold at most three quarters, and
//    maxSessionsPerUser of one user. When no place is left to a login whose
//    password passed (or its cache entry), it takes that of an idle session
//    (one waiting for its next request, or whose request has not come whole:
//    never one whose request is being served), which is closed: of the holder
//    of the most places, busy or idle, the one idle longest by the
//    loginClock, and never one of another holder who would then hold fewer
//    places than the newcomer's; a far login only a far session's. A
//    session's holder is its user; against a login of another local account
//    (this host's sessions, by the account the kernel reports), its local
//    account when that holds more. So accounts holding sessions idle, or
//    with a byte of a request, keep no one out, no user nor local account
//    keeps more than another who wants a place, and this host keeps its
//    quarter. A login is answered Busy only when every place it may take is
//    held by a request being served, a check under way, or a holder of no
//    more than the newcomer's will. A session thread that cannot
//    start (the system gives no more threads) ends nothing else: that
//    connection gets Busy instead of its Welcome, and is reported to
//    sessionNotStarted. A request's memory grows
//    with the bytes that arrived, never with the size its header announced,
//    and is handed over to the handler (PacketHandler::HandleOwned). Once a
//    frame's first byte came, the whole frame must come within
//    frameMilliseconds, and a reply must be taken by the peer within
//    frameMilliseconds; a connection that sends nothing for idleMilliseconds
//    is closed (by the loginClock when the options give one: at the move of
//    that clock that passes its limit, never while a request is coming or
//    under way). Replies share one budget of replyBudgetBytes (reply_budget.h):
//    the handler takes a reply's share through CallContext::replyLease before
//    it builds the reply, and the session gives it back once the reply was
//    sent (or could not be). A handler failure, and a reply too large for a
//    frame, goes back as a Failure frame (the error blob). A frame that breaks
//    the protocol, or a deadline that passed, ends that connection only (the
//    peer reads that it was lost).
//
// So the server holds at most maxPendingConnections + maxQueuedChecks +
// maxParallelChecks connections that have not logged in, each with at most
// one Hello's bytes, the check queue's bounded records and penalty table, and
// at most kMaxCachedUsers users of the credential cache with
// kMaxCachedServicesPerUser entries each, each with a name of at most one
// Hello's bytes.
//
// Stop (also by the destructor) closes the listener and every connection that
// has not logged in (those waiting for their check unanswered), and forgets
// the credential cache. A session reads no new request from then on: one
// waiting for its next request ends at once, and one whose request is under
// way lets its handler finish and sends the reply, then ends. Whatever is
// still being sent frameMilliseconds after the stop is cut off. Stop returns
// once every thread ended; a handler or authenticator still running delays it
// until it returns.
//
// Start fails with kTlsFailed when the options name no identity and none can
// be made, and with kThreadStartFailed (its cause: the system's reason) when
// the gate or a checker thread cannot start; the threads it did start are
// ended first.
//
// Threading: Start and Stop from one controlling thread, GetQueuedChecks from
// any thread, LoginClockMoved from one thread at a time. The loginClock is
// called from the gate, the checker and the session threads at once, at times with the
// server's lock held (so it must not call the server). The authenticator is
// called from up to maxParallelChecks checker threads at once; the reports
// from the gate thread and the checker threads at once; the handler from the
// session threads at once. None of these three is called with the server's
// lock held.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/mutex.h"
#include "platform/ipc/check_queue.h"
#include "platform/ipc/credential_cache.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/host_address.h"
#include "platform/ipc/packet_handler.h"
#include "platform/ipc/reply_budget.h"
#include "platform/ipc/socket_io.h"
#include "platform/ipc/tls.h"

namespace Ipc {

// True when the Hello's user, password and service code may connect.
using Authenticator = std::function<bool(const HelloRecord& hello)>;

// Told of a login's answer: the user as the peer sent it (any bytes; empty
// for a Busy whose Hello was not read whole) and the peer's address, with
// the account that owns its socket when it is on this host and known
// ("192.0.2.1:50000", "[2001:db8::1]:50000", "127.0.0.1:50000 (uid 1000)").
using LoginReport = std::function<void(const std::string& user, const std::string& peer)>;
using LoginRefusedReport = LoginReport;

// Told of a login whose session thread could not start: the user and peer as
// above, and the system's reason (an errno value).
using SessionNotStartedReport = std::function<void(const std::string& user, const std::string& peer, int error)>;

// Starts a thread running `body`; throws std::system_error when the system
// gives no more threads. Tests put one in that fails on demand.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// Told once, at the start, when the process's limit of open descriptors
// (`limit`, after Start raised it as far as it could) leaves the gate fewer
// places than maxPendingConnections (`wanted`): `places`, what it holds.
using DescriptorsShortReport = std::function<void(size_t places, size_t wanted, uint64_t limit)>;

// The clock of the login stages: the time at which a Hello was queued and a
// check ended, and so when a penalty, a Hello's wait for its check, an
// entry of the credential cache and an idle session end, and how much the
// gate's and the queue's marks have faded. Tests put in one that moves only
// when they move it, and call Server::LoginClockMoved after each move.
using LoginClock = std::function<Clock::time_point()>;

// The most users of the credential cache; of each user, the cache keeps at
// most kMaxCachedServicesPerUser service codes.
inline constexpr size_t kMaxCachedUsers = 1024;

// The gate thread's name, as the system shows it (at most 15 characters).
inline constexpr const char* kGateThreadName = "objpatcher-gate";

// Descriptors the gate leaves to the rest of the process: to all but the
// server (the store's files, the logs) and the server's own (its listener
// and poll); to each session, its connection and what its requests open.
inline constexpr size_t kReservedDescriptors = 128;
inline constexpr size_t kDescriptorsPerSession = 4;
inline constexpr size_t kLeastGatePlaces = 16;
inline constexpr size_t kMaxLettingGo = 64; // connections let go that wait for their client's Finished
inline constexpr size_t kMaxCachedServicesPerUser = 8;

// The answers to a connection the server lets go (its own tests use them).
// SendAnswer sends the empty handshake answer `kind` (Busy, Refused) without
// waiting: its record always fits a fresh connection's buffer, and a peer
// that is gone needs no answer. A connection whose TLS handshake did not end
// gets none, unless TlsStream::FinishAccept ends it (only the client's
// Finished was awaited, and it came). Then DrainUnread takes what the peer
// sent unread (a Hello still in the socket), at most a Hello's largest record
// or two, so that the close that follows sends no reset: a reset makes the
// peer's system drop the answer before it is read.
void SendAnswer(TlsStream* tls, FrameKind kind);
void DrainUnread(int fd);

struct ServerOptions
{
    std::string address = "127.0.0.1";   // numeric IPv4 or IPv6 address
    uint16_t port = kDefaultServicePort; // 0: an ephemeral port
    size_t maxConnections = 64;          // authenticated connections served at once
    size_t maxSessionsPerUser = 16;      // of them, those of one user
    int handshakeMilliseconds = 5000;    // from the accept to the whole Hello read
    size_t maxPendingConnections = 8192; // connections still sending their Hello
    size_t maxParallelChecks = 4;        // authenticator calls at once
    size_t maxQueuedChecks = 64;         // Hellos read whole, waiting for their check
    size_t maxQueuedChecksPerName = 8;   // of them, those of one name from one source
    // A Hello read whole waits this at most for its check, then gets Busy; below
    // the client's kHandshakeTimeoutMilliseconds.
    int maxCheckWaitMilliseconds = 25000;
    // After a failed check, the name's next check waits this, doubled for each
    // further recent failure up to maxFailurePenaltyMilliseconds; a name's
    // recent failures, and the marks of the check queue and of the gate,
    // halve every failureHalfLifeMilliseconds.
    int failurePenaltyMilliseconds = 100;
    int maxFailurePenaltyMilliseconds = 3000;
    int failureHalfLifeMilliseconds = 60000;
    // An entry of the credential cache ends this long after its last use; 0 keeps none.
    int credentialLifeMilliseconds = 15 * 60 * 1000;
    int frameMilliseconds = 60000;               // a frame's bytes once it started; a reply's bytes
    int idleMilliseconds = 300000;               // an authenticated connection waiting for its next request
    size_t replyBudgetBytes = size_t{256} << 20; // replies being built or sent, all sessions
    LoginReport loginRefused = {};               // each report may be empty
    LoginReport loginBusy = {};
    LoginReport loginOverSessionLimit = {};
    SessionNotStartedReport sessionNotStarted = {};
    DescriptorsShortReport descriptorsShort = {};
    // Told on the gate thread of each read it makes of a connection whose Hello has not come whole (a step
    // of its handshake, or of the Hello), with the connection's source (PeerSource::key): the order of the
    // gate's work, for tests.
    std::function<void(const std::string& source)> gateRead = {};
    ThreadStarter startThread = {}; // empty: std::thread
    LoginClock loginClock = {};     // empty: Clock::now
    // What the server proves itself with in each TLS handshake; empty:
    // ServiceIdentity::ProcessDefault().
    std::shared_ptr<const ServiceIdentity> identity = {};
};

class Server
{
public:
    // `handler` must outlive the server. A port in use, or an address that is
    // not numeric, gives kListenFailed naming them; a thread that cannot
    // start, kThreadStartFailed.
    static Common::Error Start(const ServerOptions& options, Authenticator authenticator, PacketHandler& handler,
                               std::unique_ptr<Server>& server);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t GetPort() const { return m_port; }
    // The Hellos read whole and waiting for their check now: how many, and
    // their peers as the reports name them ("127.0.0.1:50000 (uid 0)").
    size_t GetQueuedChecks() COMMON_EXCLUDES(m_lock);
    // The sessions waiting for their next request now (none of its bytes came yet).
    size_t GetIdleSessions() COMMON_EXCLUDES(m_lock);
    std::vector<std::string> GetQueuedPeers() COMMON_EXCLUDES(m_lock);
    // For a server whose options give a loginClock: that clock moved. Returns
    // once every checker thread that was waiting looked at the queue again at
    // the clock's time, so that a Hello still waiting then waits for its
    // penalty (or for a checker). Such a checker waits for no time of its
    // own, and the gate answers the Hellos that waited too long by that clock
    // at its next turn. The sessions idle for idleMilliseconds by that clock
    // were ended (their peers see the end) when it returns.
    void LoginClockMoved() COMMON_EXCLUDES(m_lock);
    void Stop() COMMON_EXCLUDES(m_lock);

private:
    struct Pending;
    struct Session;
    Server(SocketHandle listener, uint16_t port, const ServerOptions& options, Authenticator authenticator,
           PacketHandler& handler);
    std::thread StartThread(std::function<void()> body);
    // The time of the login stages (ServerOptions::loginClock).
    Clock::time_point LoginNow() const;
    // The gate thread: accepts connections and reads their Hellos, in the
    // places of gate_places.h.
    void RunGate();
    // The gate thread's own state, and RunGate's steps, each on that thread only.
    struct Gate;
    // Lets go the connections whose Hello did not come whole by their deadline, each answered Busy.
    void LetGoLateHellos(Gate& gate, Clock::time_point now);
    // Watches the listener again once an accept pause (no descriptor left) ended.
    void ResumeAccepting(Gate& gate, Clock::time_point now);
    // How long the gate may wait for its next event: until the first deadline of a connection, of a waiting
    // check (`nextExpiry` by `loginNow`) or of an accept pause; -1: no limit.
    int GateWaitMilliseconds(const Gate& gate, Clock::time_point now, Clock::time_point loginNow,
                             Clock::time_point nextExpiry) const;
    // Bytes arrived on the connection in place `place`: read at once once its handshake ended (a Hello's),
    // else its handshake step waits its turn (gate_turns.h).
    void BytesArrived(Gate& gate, uint64_t place);
    // Makes up to kHandshakeStepsPerTurn handshake steps, in the turns' order.
    void TakeHandshakeTurns(Gate& gate);
    // Reads what the connection in place `place` sent; once its Hello came whole or it ended, it leaves.
    void ReadArrivedHello(Gate& gate, uint64_t place);
    // Accepts up to kAcceptsPerTurn connections, each taking a place.
    void AcceptConnections(Gate& gate);
    // The system gave no descriptor: one connection leaves for a newer one; false when none holds a place,
    // and the accepts pause.
    bool MakeRoomToAccept(Gate& gate);
    // A connection accepted from `peer`: its TLS session, its deadline and its place (one leaves when full).
    void TakePlace(Gate& gate, SocketHandle accepted, const sockaddr_storage& peer);
    // Answers Busy to the connection in place `place`, which was taken from it; `keepDescriptor` as LetGo's.
    void PushOutOfGate(Gate& gate, uint64_t place, bool keepDescriptor);
    // Answers Busy to `pending`, which left the gate, and reports it. One whose client's Finished has not come
    // yet (its handshake ended with our flight) waits for it among the gate's lettingGo, when `keepDescriptor`.
    void LetGo(Gate& gate, std::unique_ptr<Pending> pending, bool keepDescriptor, Clock::time_point now);
    // Bytes arrived on the connection let go from place `place`: once its client's Finished came, answered.
    void FinishLettingGo(Gate& gate, uint64_t place);
    // The accounts let in, and the sources they came from, since the gate last took them.
    std::vector<std::pair<std::string, std::string>> TakePassedSources() COMMON_EXCLUDES(m_lock);
    void LetInFrom(const Pending& pending) COMMON_REQUIRES(m_lock);
    enum class HelloRead
    {
        Partly, // more to come
        Whole,  // handed on
        Ended,  // answered, or gone, without a Hello
    };
    // Reads what `pending` has sent.
    HelloRead ReadHello(std::unique_ptr<Pending>& pending);
    void QueueCheck(std::unique_ptr<Pending> pending) COMMON_EXCLUDES(m_lock);
    // Answers Busy to the Hellos that waited too long for their check; returns
    // when the next one will have.
    Clock::time_point ExpireChecks(Clock::time_point now) COMMON_EXCLUDES(m_lock);
    // Answers Busy and reports it.
    void AnswerBusy(const Pending& pending);
    // A checker thread: checks queued Hellos and starts the sessions of those welcomed.
    void RunChecks() COMMON_EXCLUDES(m_lock);
    void Check(std::unique_ptr<Pending> pending) COMMON_EXCLUDES(m_lock);
    // Opens the session of a Hello whose password is right, within the
    // limits of sessions; `checked` when a check's place held it so far.
    void Admit(std::unique_ptr<Pending> pending, bool checked) COMMON_EXCLUDES(m_lock);
    // The next Hello whose check may start at `now`, taken from the queue;
    // when none, `wakeAt` receives when the first penalty ends (kNoDeadline
    // when none runs).
    std::unique_ptr<Pending> TakeNextCheck(Clock::time_point now, Clock::time_point& wakeAt) COMMON_REQUIRES(m_lock);
    // The Hello `id` out of m_waiting.
    std::unique_ptr<Pending> Withdraw(CheckQueue::Id id) COMMON_REQUIRES(m_lock);
    void Serve(Session& session);
    // Joins the threads of sessions that ended.
    void ReapEndedSessions() COMMON_REQUIRES(m_lock);
    // Whether a login of this host's (or a far one) has a place among the connections now.
    bool HasPlace(bool thisHost) const COMMON_REQUIRES(m_lock);
    // Makes the check of `pending` hold a place among the connections, or lets it go.
    void HoldPlace(Pending& pending, bool hold) COMMON_REQUIRES(m_lock);
    // The idle session whose place a login of `user` from `localAccount` (a source key of this host's; empty:
    // far) would take: of `user`, or of a holder of more places than the login's would then hold (with
    // `any`: of anyone); the holder of the most first. A session's holder is its account, and for one from
    // another local account than the login's, that local account when it holds more.
    Session* FindIdleSession(const std::string& user, const std::string& localAccount, bool any)
        COMMON_REQUIRES(m_lock);
    // Ends idle sessions until a login of `user` from `localAccount` (empty: far) has a place, taking none
    // of another holder who would then hold fewer places than this login's; false when none is left.
    bool Reclaim(const std::string& user, const std::string& localAccount) COMMON_REQUIRES(m_lock);
    // Ends `session`, idle since `idleSince` as last seen, and gives its place back; false when a request came
    // meanwhile (or it ended already), which keeps it.
    bool EndIdleSession(Session& session, int64_t idleSince) COMMON_REQUIRES(m_lock);
    // Ends the sessions that waited idleMilliseconds or more for their next request by `now` of the loginClock.
    void EndSessionsIdleTooLong(Clock::time_point now) COMMON_REQUIRES(m_lock);
    // Gives back the place of `session` among its user's and the far ones.
    void ReleaseSessionPlace(const Session& session) COMMON_REQUIRES(m_lock);

    size_t m_gatePlaces = 0; // maxPendingConnections, or what the descriptors' limit leaves
    SocketHandle m_listener;
    SocketHandle m_wakeRead; // a byte here ends the gate
    SocketHandle m_wakeWrite;
    SocketHandle m_gatePoll; // the gate's epoll: the wake, the listener and the places
    uint16_t m_port;
    ServerOptions m_options;
    Authenticator m_authenticator;
    PacketHandler& m_handler;
    ReplyBudget m_replyBudget;
    std::thread m_gate;
    std::vector<std::thread> m_checkers;

    Common::NonRecursiveMutex m_lock;
    std::condition_variable m_checkQueued;  // a Hello queued, a check ended, or stopping
    std::condition_variable m_sessionEnded; // for Stop, while sessions finish their requests
    CredentialCache m_credentials;          // under m_lock
    CheckQueue m_checks COMMON_GUARDED_BY(m_lock);
    std::map<CheckQueue::Id, std::unique_ptr<Pending>> m_waiting COMMON_GUARDED_BY(m_lock); // for their check
    size_t m_checksRunning COMMON_GUARDED_BY(m_lock) = 0;
    // LoginClockMoved: the moves so far, the checkers waiting, and those of them that have not looked since.
    uint64_t m_loginClockMoves COMMON_GUARDED_BY(m_lock) = 0;
    size_t m_idleCheckers COMMON_GUARDED_BY(m_lock) = 0;
    size_t m_checkersBehind COMMON_GUARDED_BY(m_lock) = 0;
    std::condition_variable m_checkersLooked;
    std::list<std::unique_ptr<Session>> m_sessions COMMON_GUARDED_BY(m_lock);
    std::map<std::string, size_t> m_sessionsOfUser COMMON_GUARDED_BY(m_lock);         // sessions open or being opened
    std::map<std::string, size_t> m_sessionsOfLocalAccount COMMON_GUARDED_BY(m_lock); // the same, of this host's
    std::vector<std::pair<std::string, std::string>> m_passedSources COMMON_GUARDED_BY(m_lock); // for the gate
    size_t m_farSessions COMMON_GUARDED_BY(m_lock) = 0;       // of m_sessions, the far ones holding a place
    size_t m_reclaimedSessions COMMON_GUARDED_BY(m_lock) = 0; // of m_sessions, those whose place was given back
    size_t m_farChecksRunning COMMON_GUARDED_BY(m_lock) = 0;  // of m_checksRunning, the far ones
    bool m_stopping COMMON_GUARDED_BY(m_lock) = false;
    std::atomic<bool> m_draining{false}; // sessions read no new request
};

} // namespace Ipc
