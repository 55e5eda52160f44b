// The scenarios of login_timing_bench, each family in a file of its own
// beside this header (its first lines tell what it runs and prints). Each
// starts services of its own, prints its rows, and returns when they are done
// or g_stop is set.

#pragma once

#include <string>

namespace LoginTiming {

struct Bench;

// `kind`: "prober" (adduser's hashes) or "weak" (far cheaper ones).
void ProberScenario(const Bench& bench, const std::string& kind);
void NetworkScenario(const Bench& bench);
void OneHostScenario(const Bench& bench);
void GuesserScenario(const Bench& bench);
void GateScenario(const Bench& bench);
void FloodScenario(const Bench& bench);
void TieScenario(const Bench& bench);
void AccountScenario(const Bench& bench);
void WideScenario(const Bench& bench);
void OracleScenario(const Bench& bench);
// never_seen.cpp: the gate's rows against idle connections of never-seen /48s.
void MarkScenario(const Bench& bench);
void FirstTryScenario(const Bench& bench);
void LateScenario(const Bench& bench);
void NatScenario(const Bench& bench);
// shares.cpp: the shares past the gate (a pass, the logged-in places, the records).
void PassTellsScenario(const Bench& bench);
void SessionsScenario(const Bench& bench);
void LongNamesScenario(const Bench& bench);
// tls.cpp: attackers that speak TLS (handshakes then silence, a byte at a time, as fast as one core makes them).
void TlsSilentScenario(const Bench& bench);
void TlsSlowScenario(const Bench& bench);
void TlsFloodScenario(const Bench& bench);
// known.cpp: sources made known by one account's logins, then holding the gate.
void KnownScenario(const Bench& bench);

} // namespace LoginTiming
