// The harness's attacker: connections from the far side made by one event
// loop over non-blocking sockets, the TLS handshakes of many of them at once,
// each stepped as its bytes come (one client context for every connection,
// any key trusted), so that one attacker core makes as many handshakes a
// second as the TLS library allows on it. Each connection is paced (the n-th
// at n / rate seconds) or, with rate 0, opened as soon as one of `inFlight`
// in their connect or handshake ends. After its handshake a connection sends
// its Hello (inside TLS) and waits for the answer, or stays silent; it is
// closed once the service answers or ends it, or after `holdFor` when given.
//
// Threading: the loop is a thread of its own, moved to the far side of the
// network (FarNetwork::Enter) and, with `core` given, bound to that core;
// the counters may be read from any thread while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/ipc/frame.h"

namespace IpcTesting {
class FarNetwork;
}

namespace LoginTiming {

struct AttackPlan
{
    using From = std::function<std::string(uint64_t n)>;
    using MakeHello = std::function<Ipc::HelloRecord(uint64_t n)>;

    double rate = 0;                               // new connections a second; 0: as fast as their handshakes end
    size_t inFlight = 256;                         // with rate 0: connections in their connect or handshake at once
    uint64_t count = 0;                            // connections in all; 0: until Stop or the deadline
    From from;                                     // the far address of the n-th
    bool handshake = true;                         // false: a TCP connection that sends no byte at all
    MakeHello hello;                               // empty: none, the connection held silent
    std::chrono::steady_clock::duration holdFor{}; // zero: until the service answers or ends it
    size_t maxHeld = 16384;                        // the oldest closed past this many (the loop's descriptors)
};

// Binds the calling thread to `core`; nothing when `core` < 0.
void BindThisThreadToCore(int core);

class Attacker
{
public:
    using Clock = std::chrono::steady_clock;

    // Starts the loop at once; it ends by Stop, `deadline`, g_stop, or once
    // `plan.count` connections were made and each closed. `core` < 0: any.
    Attacker(const IpcTesting::FarNetwork& far, uint16_t port, AttackPlan plan, Clock::time_point deadline,
             int core = -1);
    ~Attacker();
    Attacker(const Attacker&) = delete;
    Attacker& operator=(const Attacker&) = delete;

    // Ends the loop (closing every connection it holds) and waits for it.
    void Stop();
    // Whether the loop ended by itself (its count done).
    bool Done() const { return m_done.load(); }

    uint64_t Tried() const { return m_tried.load(); }
    // Connections made: their handshake done, or their TCP connection when none.
    uint64_t Made() const { return m_made.load(); }
    uint64_t Answered(Ipc::FrameKind kind) const;
    // The connections held open now.
    size_t Open() const { return m_open.load(); }

    // Handshakes done a second since the start, of wall time and of the
    // loop thread's own processor time.
    double HandshakesPerSecond() const;
    double HandshakesPerCpuSecond() const;

    // "N made (M a second), H handshakes (R a second, P per second of its
    // core: ...); answers: ...; E ended unanswered, C closed by the attacker,
    // O still open, F not made"
    std::string Summary() const;

private:
    struct Connection;
    void Run(const IpcTesting::FarNetwork& far, uint16_t port, int core);

    const AttackPlan m_plan;
    const Clock::time_point m_deadline;
    const Clock::time_point m_started;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<uint64_t> m_tried{0};
    std::atomic<uint64_t> m_made{0};
    std::atomic<uint64_t> m_handshakes{0};
    std::atomic<uint64_t> m_failed{0};    // no connection, or no handshake
    std::atomic<uint64_t> m_ended{0};     // ended by the service without an answer
    std::atomic<uint64_t> m_closed{0};    // closed by the attacker: held their time, or the oldest past maxHeld
    std::atomic<uint64_t> m_answers[8]{}; // by FrameKind
    std::atomic<size_t> m_open{0};
    std::atomic<int64_t> m_cpuNanoseconds{0};
    std::atomic<int64_t> m_userNanoseconds{0};
    std::atomic<int64_t> m_libraryNanoseconds{0}; // in SSL_new and SSL_do_handshake
    std::atomic<int64_t> m_lastNanoseconds{0};    // since m_started, when the counters were last brought up to date
    std::thread m_thread;
};

} // namespace LoginTiming
