#include "platform/ipc/gate_places.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace Ipc {

namespace {

// Of how many drawn at random one leaves; draws at most before the rest are looked at all at once.
constexpr size_t kDrawn = 4;
constexpr int kDraws = 64;

} // namespace

GatePlaces::GatePlaces(size_t places, Clock::duration halfLife, uint64_t seed)
    : m_places(std::max<size_t>(places, 1)), m_farPlaces(std::max<size_t>(m_places - m_places / 4, 1)),
      m_halfLife(std::max<Clock::duration>(halfLife, std::chrono::milliseconds(1))), m_random(seed)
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
    std::vector<Id>& slots = m_slots[origin.thisHost ? 1 : 0];
    m_open.emplace(id, Connection{network, source, origin.thisHost, slots.size()});
    slots.push_back(id);
    if (!origin.thisHost && m_slots[0].size() > m_farPlaces)
        pushedOut = Choose(true, id, now);
    else if (m_open.size() > m_places)
        pushedOut = Choose(false, id, now);
    if (pushedOut)
        Leave(*pushedOut, true, now);
    return id;
}

std::optional<GatePlaces::Id> GatePlaces::PushOut(Clock::time_point now)
{
    if (m_open.empty())
        return std::nullopt;
    const Id id = Choose(false, std::nullopt, now);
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

void GatePlaces::Passed(const std::string& source, Clock::time_point now)
{
    const auto found = m_passed.find(source);
    if (found != m_passed.end()) {
        found->second = std::max(found->second, now);
        return;
    }
    if (m_passed.size() >= kMaxGateRecords) {
        // Those past their life go, and the longest ago eighth, so that the next ones find room at once.
        std::vector<std::pair<Clock::time_point, std::string>> ages;
        for (auto it = m_passed.begin(); it != m_passed.end();) {
            if (now - it->second >= kHistoryLife) {
                it = m_passed.erase(it);
                continue;
            }
            ages.emplace_back(it->second, it->first);
            ++it;
        }
        if (m_passed.size() >= kMaxGateRecords) {
            const size_t letGo = kMaxGateRecords / 8;
            std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(letGo), ages.end());
            for (size_t i = 0; i < letGo; ++i)
                m_passed.erase(ages[i].second);
        }
    }
    m_passed.emplace(source, now);
}

bool GatePlaces::Spared(const Connection& connection, Clock::time_point now) const
{
    if (connection.source->second.held > kSparedPlaces)
        return false;
    const auto passed = m_passed.find(connection.source->first);
    return passed != m_passed.end() && now - passed->second < kHistoryLife;
}

GatePlaces::Id GatePlaces::Choose(bool farOnly, std::optional<Id> newcomer, Clock::time_point now)
{
    // Of the far connections, or of all: the far ones first, then this host's.
    const size_t pool = m_slots[0].size() + (farOnly ? 0 : m_slots[1].size());
    const auto slotId = [this](size_t slot) {
        return slot < m_slots[0].size() ? m_slots[0][slot] : m_slots[1][slot - m_slots[0].size()];
    };
    const auto mayLeave = [&](Id id, bool spareThem) {
        return id != newcomer && !(spareThem && Spared(m_open.at(id), now));
    };
    // Fewer than all that may leave, so that none is certain to.
    const size_t others = pool - (newcomer ? 1 : 0);
    const size_t wanted = std::clamp<size_t>(others - 1, 1, kDrawn);
    std::vector<Id> drawn;
    for (int draw = 0; draw < kDraws && drawn.size() < wanted; ++draw) {
        const Id id = slotId(std::uniform_int_distribution<size_t>(0, pool - 1)(m_random));
        if (mayLeave(id, true) && std::find(drawn.begin(), drawn.end(), id) == drawn.end())
            drawn.push_back(id);
    }
    // When draws find too few (most are spared): of all those that may leave, the spared last.
    for (const bool spareThem : {true, false}) {
        if (drawn.size() == wanted)
            break;
        std::vector<Id> all;
        for (size_t slot = 0; slot < pool; ++slot) {
            if (mayLeave(slotId(slot), spareThem))
                all.push_back(slotId(slot));
        }
        if (all.empty())
            continue;
        std::shuffle(all.begin(), all.end(), m_random);
        drawn.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), wanted)));
        break;
    }
    // The heaviest source (its places and marks), then network (its places), then far, then the oldest.
    const auto key = [&](Id id) {
        const Connection& connection = m_open.at(id);
        const Record& source = connection.source->second;
        return std::tuple{std::floor(static_cast<double>(source.held) + source.marks.At(now, m_halfLife) + 0.5),
                          connection.network->second.held, !connection.thisHost, ~id};
    };
    return *std::max_element(drawn.begin(), drawn.end(), [&](Id a, Id b) { return key(a) < key(b); });
}

void GatePlaces::Leave(Id id, bool marked, Clock::time_point now)
{
    const auto found = m_open.find(id);
    if (found == m_open.end())
        return;
    const Connection connection = found->second;
    m_open.erase(found);
    // Its slot takes the last one of its pool.
    std::vector<Id>& slots = m_slots[connection.thisHost ? 1 : 0];
    if (connection.slot + 1 < slots.size()) {
        slots[connection.slot] = slots.back();
        m_open.at(slots[connection.slot]).slot = connection.slot;
    }
    slots.pop_back();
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
