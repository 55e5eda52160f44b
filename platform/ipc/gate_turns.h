// The gate's turns: in which order the gate reads the connections whose bytes
// arrived (a step of a TLS handshake, or of the Hello after it), so that the
// gate thread's work is shared among origins as its places are, and not by
// who sent first.
//
// The rule: round robin over allocations, within each over its networks,
// within each over its sources, and a source's connections in the order they
// became ready. Each turn takes one connection of the origin whose turn it
// is, then moves that origin to the back of its rotation. So a source, a
// network or an allocation with ever so many connections ready gets one step
// in each round, as does one with a single connection: a user waits for at
// most one step of each other allocation ready, never for a flood's whole
// backlog. A handshake's costly step (the one that answers a ClientHello)
// is one step like any other.
//
// Before its Hello the account of a connection is unknown, so the rule knows
// origins only; the places' rule (gate_places.h) adds the accounts' sources.
//
// The caller adds a connection once each time it became ready (the gate
// watches each socket for one event at a time), so the turns hold at most as
// many connections as the gate has places, plus those let go meanwhile,
// which the caller skips when their turn comes.
//
// Threading: none of its own; the gate thread alone calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/ipc/check_queue.h"

namespace Ipc {

class GateTurns
{
public:
    using Id = uint64_t;

    // Connection `id`, from `origin`, has bytes to read.
    void Ready(Id id, const CheckOrigin& origin);
    // The connection whose turn it is, taken out; none when none is ready.
    std::optional<Id> Next();
    size_t Size() const { return m_size; }

private:
    // A rotation of keys, each with what its turn takes from.
    template <typename Inner>
    struct Rotation
    {
        std::deque<std::string> order;
        std::unordered_map<std::string, Inner> members;

        Inner& Member(const std::string& key)
        {
            const auto [at, added] = members.try_emplace(key);
            if (added)
                order.push_back(key);
            return at->second;
        }
    };
    using Source = std::deque<Id>;
    using Network = Rotation<Source>;
    using Allocation = Rotation<Network>;

    Rotation<Allocation> m_allocations;
    size_t m_size = 0;
};

} // namespace Ipc
