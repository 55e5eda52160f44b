#include "platform/ipc/gate_places.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace Ipc {

namespace {

// A source weighing this pays: it holds two places, or one and ended another without a Hello lately.
constexpr double kPays = 1.5;

} // namespace

GatePlaces::GatePlaces(size_t places, Clock::duration halfLife)
    : m_places(std::max<size_t>(places, 1)), m_farPlaces(m_places - m_places / 4),
      m_halfLife(std::max<Clock::duration>(halfLife, std::chrono::milliseconds(1)))
{
}

GatePlaces::Id GatePlaces::Open(const CheckOrigin& origin, Clock::time_point now, std::optional<Id>& pushedOut)
{
    pushedOut.reset();
    const Records::iterator network = Find(m_networks, origin.network, now);
    const Records::iterator source = Find(m_sources, origin.source, now);
    ++network->second.held;
    ++source->second.held;
    const Id id = m_nextId++;
    m_open.emplace(id, Connection{network, source, origin.thisHost});
    if (!origin.thisHost)
        ++m_far;
    if (!origin.thisHost && m_far > m_farPlaces)
        pushedOut = Choose(true, now);
    else if (m_open.size() > m_places)
        pushedOut = Choose(false, now);
    if (pushedOut)
        Leave(*pushedOut, true, now);
    return id;
}

std::optional<GatePlaces::Id> GatePlaces::PushOut(Clock::time_point now)
{
    if (m_open.empty())
        return std::nullopt;
    const Id id = Choose(false, now);
    Leave(id, true, now);
    return id;
}

void GatePlaces::Arrived(Id id, Clock::time_point now)
{
    Leave(id, false, now);
}

void GatePlaces::Dropped(Id id, Clock::time_point now)
{
    Leave(id, true, now);
}

GatePlaces::Id GatePlaces::Choose(bool farOnly, Clock::time_point now)
{
    const auto weight = [this, now](const Record& record) {
        return static_cast<double>(record.held) + record.marks.At(now, m_halfLife);
    };
    // The connections that may leave: of the sources that pay, when any does.
    bool anyPays = false;
    for (const auto& [id, connection] : m_open)
        anyPays = anyPays || (!(farOnly && connection.thisHost) && weight(connection.source->second) >= kPays);
    const auto mayLeave = [&](const Connection& connection) {
        return !(farOnly && connection.thisHost) && (!anyPays || weight(connection.source->second) >= kPays);
    };
    // Of those, the networks, then the sources of the one chosen: each with its weight and its oldest
    // connection, in the order of those.
    struct Weighed
    {
        double weight;
        bool thisHost;
        Id oldest;
        Record* record;
    };
    const auto choose = [&](auto recordOf, const Record* within) {
        const uint64_t visit = ++m_visit;
        std::vector<Weighed> weighed;
        for (const auto& [id, connection] : m_open) {
            if (!mayLeave(connection) || (within && &connection.network->second != within))
                continue;
            Record& record = recordOf(connection)->second;
            if (record.visit == visit)
                continue;
            record.visit = visit;
            weighed.push_back({weight(record), connection.thisHost, id, &record});
        }
        double most = 0;
        for (const Weighed& one : weighed)
            most = std::max(most, one.weight);
        // Within half a mark of the most: far before this host's, then the oldest.
        const Weighed* chosen = nullptr;
        for (const Weighed& one : weighed) {
            if (one.weight > most - 0.5 &&
                (!chosen || std::tie(one.thisHost, one.oldest) < std::tie(chosen->thisHost, chosen->oldest)))
                chosen = &one;
        }
        return chosen->record;
    };
    const Record* network = choose([](const Connection& connection) { return connection.network; }, nullptr);
    const Record* source = choose([](const Connection& connection) { return connection.source; }, network);
    const auto oldest = std::find_if(m_open.begin(), m_open.end(), [&](const auto& open) {
        return &open.second.source->second == source && mayLeave(open.second);
    });
    return oldest->first;
}

void GatePlaces::Leave(Id id, bool marked, Clock::time_point now)
{
    const auto found = m_open.find(id);
    if (found == m_open.end())
        return;
    const Connection connection = found->second;
    m_open.erase(found);
    if (!connection.thisHost)
        --m_far;
    for (const Records::iterator record : {connection.network, connection.source}) {
        --record->second.held;
        if (marked)
            record->second.marks.Add(1, now, m_halfLife);
    }
    // A record that holds nothing and weighs nothing any more goes at once.
    if (connection.network->second.held == 0 && connection.network->second.marks.At(now, m_halfLife) < kFaded)
        m_networks.erase(connection.network);
    if (connection.source->second.held == 0 && connection.source->second.marks.At(now, m_halfLife) < kFaded)
        m_sources.erase(connection.source);
}

GatePlaces::Records::iterator GatePlaces::Find(Records& records, const std::string& key, Clock::time_point now)
{
    const auto found = records.find(key);
    if (found != records.end())
        return found;
    MakeRoom(records, kMaxGateRecords, now, [this](const Record& record, Clock::time_point at) {
        return std::pair{record.held > 0, record.marks.At(at, m_halfLife)};
    });
    return records.emplace(key, Record{}).first;
}

} // namespace Ipc
