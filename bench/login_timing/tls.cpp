// The front door with the TLS handshake in it: attackers that speak TLS, each
// from the far side, under which users log in as in late (never_seen.cpp): a
// far user whose Hello comes at once, one 300 ms after connecting, alice
// returning (a cache entry from a login before the flood) 300 ms after
// connecting, and the tool on this host.
//
// --scenario=tlssilent: connections that complete their handshake and then
// send nothing, 1,000 a second, from one far address (10.N.9.1), then each
// from the next of 65,536 far /48s.
// --scenario=tlsslow: connections that send their ClientHello a byte every
// 100 ms (a handshake of about 30 s against the service's 5 s), 300 a second,
// from one far /24 (10.N.9.x), then each from the next far /48.
// --scenario=tlsflood: whole handshakes as fast as one event loop of this
// program makes them (one attacker core: attacker.h), each connection held
// silent after it, from the next far /48 each, then four such loops.
//
// Each row prints the rate its attacker reached: handshakes done a second,
// and a second of its loop's own processor time.

#include "bench/login_timing/scenarios.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <list>
#include <optional>

#include "bench/login_timing/harness.h"
#include "platform/ipc/tls_test_support.h"

namespace LoginTiming {

namespace {

// The n-th of the far side's /48s.
PacedConnections::From EverNew48(const Bench& bench)
{
    return [&bench](uint64_t n) { return bench.far.FarWideV6(n % 65536); };
}

// Connections at `rate` a second from `from(n)`, each sending `flight` a byte
// every `pace`; held until the service ends them, or the flight is sent.
class Tricklers
{
public:
    Tricklers(const Bench& bench, uint16_t port, double rate, PacedConnections::From from, std::string flight,
              Clock::duration pace, Clock::time_point deadline)
        : m_pacer(deadline,
                  [this, &bench, port, rate, from = std::move(from), flight = std::move(flight),
                   pace](const std::function<bool()>& goOn) {
                      struct Held
                      {
                          Ipc::SocketHandle socket;
                          size_t sent = 0;
                          Clock::time_point next;
                      };
                      std::list<Held> held;
                      const Clock::time_point first = Clock::now();
                      while (goOn()) {
                          const double due = Seconds(Clock::now() - first) * rate + 1;
                          for (int i = 0; i < 100 && static_cast<double>(m_tried) < due && goOn(); ++i) {
                              const uint64_t n = m_tried++;
                              Ipc::SocketHandle socket = IpcTesting::ConnectTcpRaw(port, bench.FarDial(from(n)));
                              if (socket.Get() >= 0) {
                                  ++m_made;
                                  held.push_back(Held{std::move(socket), 0, Clock::now()});
                              }
                          }
                          const Clock::time_point now = Clock::now();
                          for (auto one = held.begin(); one != held.end();) {
                              pollfd wait{one->socket.Get(), POLLIN, 0};
                              if (poll(&wait, 1, 0) > 0) { // answered or ended: what it held ends
                                  char buffer[512];
                                  (void)recv(one->socket.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
                                  ++m_ended;
                                  one = held.erase(one);
                                  continue;
                              }
                              if (one->next <= now) {
                                  if (send(one->socket.Get(), flight.data() + one->sent, 1, MSG_NOSIGNAL) == 1)
                                      ++one->sent;
                                  one->next = now + pace;
                                  if (one->sent == flight.size()) {
                                      ++m_whole;
                                      one = held.erase(one);
                                      continue;
                                  }
                              }
                              ++one;
                          }
                          m_open = held.size();
                          Pause(2ms);
                      }
                  })
    {
    }

    void Stop() { m_pacer.Stop(); }
    uint64_t Made() const { return m_made.load(); }
    std::string Summary() const
    {
        return std::to_string(m_ended.load()) + " ended by the service, " + std::to_string(m_whole.load()) +
            " ClientHellos sent whole, " + std::to_string(m_open.load()) + " still open, " +
            std::to_string(m_tried.load() - m_made.load()) + " not made";
    }

private:
    std::atomic<uint64_t> m_tried{0};
    std::atomic<uint64_t> m_made{0};
    std::atomic<uint64_t> m_ended{0};
    std::atomic<uint64_t> m_whole{0};
    std::atomic<size_t> m_open{0};
    Background m_pacer; // last: it ends first
};

// The users of every row, each kind from a far /24 of its own, and the tool here.
std::vector<UserKind> Users(const Bench& bench, uint16_t port, size_t returning)
{
    std::vector<UserKind> kinds = {
        FarUsers(bench, port, "far, Hello at once (" + bench.Far(200, 9) + "...)", "now-", 200, 9),
        FarUsers(bench, port, "far, Hello 300 ms late (" + bench.Far(202, 9) + "...)", "late-", 202, 9, 300ms),
        FarUsers(bench, port, "alice returning, 300 ms late (" + bench.Far(203, 9) + "...)", "back-", 203, 9, 300ms),
        ToolHere(bench, bench.far.ServiceV4(), port),
    };
    kinds[2].most = returning;
    return kinds;
}

// Starts a service with the users of Users, on every address, in `service`; none when it did not start.
void StartUsersService(const Bench& bench, const char* scenario, size_t& returning,
                       std::optional<ServiceProcess>& service)
{
    const size_t users = bench.settings.users;
    returning = (users + 1) / 2;
    const std::string& hash = bench.strongHash;
    service.emplace(
        bench.folder,
        std::vector<UserGroup>{
            {"now-", users, hash}, {"late-", users, hash}, {"back-", returning, hash}, {"here-", users, hash}},
        "::");
    if (service->Port() == 0) {
        std::printf("[%s]: the service did not start\n", scenario);
        service.reset();
    }
}

// Runs the users under an attack made by `attack` (given the port; returns how
// many connections it made so far, and its summary at the end), the returning
// ones logged in once before it.
void RunRow(const Bench& bench, const char* scenario, const std::string& title,
            const std::function<std::function<uint64_t()>(uint16_t, std::function<std::string()>&,
                                                          std::function<void()>&)>& attack)
{
    if (g_stop.load())
        return;
    size_t returning = 0;
    std::optional<ServiceProcess> service;
    StartUsersService(bench, scenario, returning, service);
    if (!service)
        return;
    const uint16_t port = service->Port();
    const std::vector<UserKind> kinds = Users(bench, port, returning);
    size_t in = 0;
    for (size_t i = 0; i < returning; ++i)
        in += kinds[2].login(i).in ? 1 : 0;
    std::function<std::string()> summary;
    std::function<void()> stop;
    const std::function<uint64_t()> made = attack(port, summary, stop);
    const UnderFloods met = RunUsersUnder(bench, *service, made, 0, kinds);
    stop();
    std::printf("[%s] %s: %s (%s; %zu/%zu returning users logged in before); users every %zu s:\n", scenario,
                title.c_str(), Answered(met, "connections").c_str(), summary().c_str(), in, returning,
                bench.settings.userInterval);
    PrintKinds(kinds, met);
    std::fflush(stdout);
}

// A row of paced connections whose handshake is done and that then stay silent (PacedConnections).
void SilentRow(const Bench& bench, const char* scenario, const std::string& title, double rate,
               const std::vector<PacedConnections::From>& threads)
{
    RunRow(bench, scenario, title,
           [&](uint16_t port, std::function<std::string()>& summary, std::function<void()>& stop) {
               auto paced = std::make_shared<std::vector<std::unique_ptr<PacedConnections>>>();
               for (const PacedConnections::From& from : threads)
                   paced->push_back(
                       std::make_unique<PacedConnections>(bench, port, rate, from, nullptr, ScenarioDeadline(bench)));
               summary = [paced] {
                   std::string text;
                   for (const auto& one : *paced)
                       text += (text.empty() ? "" : "; ") + one->Summary();
                   return text;
               };
               stop = [paced] {
                   for (const auto& one : *paced)
                       one->Stop();
               };
               return [paced] {
                   uint64_t made = 0;
                   for (const auto& one : *paced)
                       made += one->Made();
                   return made;
               };
           });
}

} // namespace

void TlsSilentScenario(const Bench& bench)
{
    const double rate = static_cast<double>(bench.settings.idleRate);
    SilentRow(bench, "tlssilent",
              "handshakes done then silence, " + std::to_string(static_cast<int>(rate)) + " a second, from " +
                  bench.Far(9, 0),
              rate, {[&bench](uint64_t) { return bench.Far(9, 0); }});
    SilentRow(bench, "tlssilent",
              "handshakes done then silence, " + std::to_string(static_cast<int>(rate)) +
                  " a second, each from the next of 65,536 far /48s",
              rate, {EverNew48(bench)});
}

void TlsSlowScenario(const Bench& bench)
{
    const std::string flight = IpcTesting::FirstClientFlight();
    const std::vector<std::pair<std::string, PacedConnections::From>> rows = {
        {"from the hosts of " + bench.Far(9, 0) + "/24", [&bench](uint64_t n) { return bench.Far(9, n % 254); }},
        {"each from the next of 65,536 far /48s", EverNew48(bench)},
    };
    for (const auto& [where, from] : rows) {
        RunRow(bench, "tlsslow",
               "ClientHellos of " + std::to_string(flight.size()) + " bytes a byte every 100 ms, 300 a second, " +
                   where,
               [&, from = from](uint16_t port, std::function<std::string()>& summary, std::function<void()>& stop) {
                   auto tricklers = std::make_shared<Tricklers>(bench, port, 300.0, from, flight, 100ms,
                                                                ScenarioDeadline(bench));
                   summary = [tricklers] { return tricklers->Summary(); };
                   stop = [tricklers] { tricklers->Stop(); };
                   return [tricklers] { return tricklers->Made(); };
               });
    }
}

void TlsFloodScenario(const Bench& bench)
{
    // As fast as their handshakes end (256 at once in each loop): the rate is what one core of this
    // program (and the service's answers) allow.
    constexpr double kAsFastAsMade = 0;
    const auto slice = [&bench](uint64_t first) {
        return PacedConnections::From([&bench, first](uint64_t n) { return bench.far.FarWideV6((first + n) % 65536); });
    };
    SilentRow(bench, "tlsflood", "whole handshakes from one event loop, each from the next far /48", kAsFastAsMade,
              {slice(0)});
    SilentRow(bench, "tlsflood", "whole handshakes from four event loops, each from the next far /48", kAsFastAsMade,
              {slice(0), slice(16384), slice(32768), slice(49152)});
}

} // namespace LoginTiming
