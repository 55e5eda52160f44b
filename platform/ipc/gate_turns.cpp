/*
 * Hands out ready connections by round robin over three nested rotations of allocation, network
 * and source, each a key order paired with a map of members. Ready files an id under its origin.
 * Next takes the front id, then ends each level's turn from the inside out, so an emptied member
 * leaves its rotation.
 */
#include "platform/ipc/gate_turns.h"

namespace Ipc {

namespace {

// Ends the turn of the front member of `rotation`: to the back while it holds more, out once empty.
template <typename Rotation>
void EndTurn(Rotation& rotation, bool empty)
{
    // Move the key out before pop_front, which ends the life of the front element.
    std::string key = std::move(rotation.order.front());
    rotation.order.pop_front();
    if (empty)
        rotation.members.erase(key);
    else
        rotation.order.push_back(std::move(key));
}

} // namespace

void GateTurns::Ready(Id id, const CheckOrigin& origin)
{
    // An origin without an allocation is filed under its network as its allocation.
    const std::string& allocation = origin.allocation.empty() ? origin.network : origin.allocation;
    m_allocations.Member(allocation).Member(origin.network).Member(origin.source).push_back(id);
    ++m_size;
}

std::optional<GateTurns::Id> GateTurns::Next()
{
    if (m_allocations.order.empty())
        return std::nullopt;
    // at() finds each front key, since a key leaves order only when EndTurn also erases its
    // member.
    Allocation& allocation = m_allocations.members.at(m_allocations.order.front());
    Network& network = allocation.members.at(allocation.order.front());
    Source& source = network.members.at(network.order.front());
    const Id id = source.front();
    source.pop_front();
    --m_size;
    // Innermost first: a network's emptiness is known only once its emptied source is gone.
    EndTurn(network, source.empty());
    EndTurn(allocation, network.members.empty());
    EndTurn(m_allocations, allocation.members.empty());
    return id;
}

} // namespace Ipc
