/*
 * Decides which pending connection gives up its place when a new one finds every place of its kind
 * taken, and keeps the per-network and per-source weights and the account-known sources that bias
 * that choice. Open, PushOut, Arrived and Dropped all end in Leave, the only step that erases from
 * m_open, which also lowers the records' held counts and marks a connection that ended without a
 * Hello. Passed, Forget, Unknow and ForgetAccount change m_accounts, m_knownByAge,
 * m_accountsByLatest and m_known together, so each change to an account's sources shows in all
 * four. A connection's slot index and spared iterator must match the slot vector it sits in, which
 * AddSlot and RemoveSlot keep.
 */
#include "platform/ipc/gate_places.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace Ipc {

namespace {

// Of how many drawn at random one leaves.
constexpr size_t kDrawn = 4;

} // namespace

// Clamps so nothing is zero: 8 places give 8 - 2 = 6 far places, 1 place gives 1. A half-life
// under 1 ms is raised to 1 ms.
GatePlaces::GatePlaces(size_t places, Clock::duration halfLife, uint64_t seed)
    : m_places(std::max<size_t>(places, 1)), m_farPlaces(std::max<size_t>(m_places - m_places / 4, 1)),
      m_halfLife(std::max<Clock::duration>(halfLife, std::chrono::milliseconds(1))), m_random(seed)
{
}

GatePlaces::Id GatePlaces::Open(const CheckOrigin& origin, Clock::time_point now, std::optional<Id>& pushedOut)
{
    pushedOut.reset();
    // Expiring known sources first means a source past kHistoryLife gets no kept place here.
    Forget(now);
    const Records::iterator network = Find(m_networks, origin.network, now);
    const Records::iterator source = Find(m_sources, origin.source, now);
    ++network->second.held;
    ++source->second.held;
    const Id id = m_nextId++;
    Connection& connection =
        m_open.emplace(id, Connection{network, source, origin.thisHost, std::nullopt, 0}).first->second;
    // A known source's first places are kept.
    const KnownSources::iterator known = m_known.find(origin.source);
    // Only the first kSparedPlaces open connections of a known source are kept; a third one joins
    // the may-leave slots.
    if (known != m_known.end() && known->second.spared.size() < kSparedPlaces) {
        known->second.spared.push_back(id);
        connection.spared = known;
    }
    AddSlot(id, connection);
    // The newcomer is already slotted, so with 6 far places a seventh far one makes the count 7
    // and forces a far-only choice; a this-host newcomer faces only the overall limit.
    if (!origin.thisHost && m_slots[0][0].size() + m_slots[0][1].size() > m_farPlaces)
        pushedOut = Choose(true, id, now);
    else if (m_open.size() > m_places)
        pushedOut = Choose(false, id, now);
    if (pushedOut)
        Leave(*pushedOut, true, now);
    return id;
}

std::optional<GatePlaces::Id> GatePlaces::PushOut(Clock::time_point now)
{
    // Checked first, since Choose with no newcomer and no connection would dereference an empty
    // optional.
    if (m_open.empty())
        return std::nullopt;
    Forget(now);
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

namespace {

// The time of an account's latest login let in.
template <typename AccountSources>
Clock::time_point Latest(const AccountSources& sources)
{
    Clock::time_point latest{};
    for (const auto& [source, at] : sources)
        latest = std::max(latest, at);
    return latest;
}

} // namespace

void GatePlaces::Passed(const std::string& account, const std::string& source, Clock::time_point now)
{
    Forget(now);
    const auto [entry, added] = m_accounts.try_emplace(account);
    AccountSources& sources = entry->second;
    // The account's m_accountsByLatest key is its current latest time, so it comes out before the
    // sources change and goes back at the end. A new account over kMaxKnownAccounts drops the
    // oldest-latest one instead; being empty, it is not in that set and cannot pick itself.
    if (!sources.empty())
        m_accountsByLatest.erase({Latest(sources), account});
    else if (added && m_accounts.size() > kMaxKnownAccounts)
        ForgetAccount(m_accountsByLatest.begin()->second); // the account whose latest login is the oldest
    Clock::time_point at = now;
    const auto same = std::find_if(sources.begin(), sources.end(),
                                   [&](const auto& known) { return known.first == source; });
    if (same != sources.end()) {
        // A repeat from a known source keeps the later time and does not raise the source's
        // accounts count again.
        at = std::max(same->second, now);
        m_knownByAge.erase({same->second, account, source});
        sources.erase(same);
    } else {
        if (sources.size() >= kKnownSourcesPerAccount) { // its own oldest goes, never another account's
            const auto oldest = std::min_element(sources.begin(), sources.end(),
                                                 [](const auto& a, const auto& b) { return a.second < b.second; });
            // Copied out so Unknow still has the name and time after the vector erase.
            const auto [let, letAt] = *oldest;
            sources.erase(oldest);
            Unknow(account, let, letAt);
        }
        ++m_known[source].accounts;
    }
    sources.emplace_back(source, at);
    m_knownByAge.emplace(at, account, source);
    m_accountsByLatest.emplace(Latest(sources), account);
}

void GatePlaces::Forget(Clock::time_point now)
{
    while (!m_knownByAge.empty() && now - std::get<0>(*m_knownByAge.begin()) >= kHistoryLife) {
        // A copy, not a reference: Unknow erases this very set entry, and the strings must outlive
        // it.
        const auto [at, account, source] = *m_knownByAge.begin();
        AccountSources& sources = m_accounts.at(account);
        // Removed while the list is unchanged, since the key is its latest time; an account left
        // with no sources is dropped rather than re-entered.
        m_accountsByLatest.erase({Latest(sources), account});
        sources.erase(
            std::find_if(sources.begin(), sources.end(), [&](const auto& known) { return known.first == source; }));
        Unknow(account, source, at);
        if (sources.empty())
            m_accounts.erase(account);
        else
            m_accountsByLatest.emplace(Latest(sources), account);
    }
}

void GatePlaces::Unknow(const std::string& account, const std::string& source, Clock::time_point at)
{
    m_knownByAge.erase({at, account, source});
    const KnownSources::iterator known = m_known.find(source);
    if (--known->second.accounts > 0)
        return;
    // No account knows it any more: its places are kept no longer.
    for (const Id id : known->second.spared) {
        Connection& connection = m_open.at(id);
        // RemoveSlot reads spared to find the kept vector, so it runs before the reset and AddSlot
        // after, moving the connection among those that may leave.
        RemoveSlot(connection);
        connection.spared.reset();
        AddSlot(id, connection);
    }
    m_known.erase(known);
}

void GatePlaces::ForgetAccount(std::string account)
{
    const auto found = m_accounts.find(account);
    // Moved out before the erase; the name came by value because the caller's string may live in
    // m_accountsByLatest, erased below.
    const AccountSources sources = std::move(found->second);
    m_accounts.erase(found);
    m_accountsByLatest.erase({Latest(sources), account});
    for (const auto& [source, at] : sources)
        Unknow(account, source, at);
}

void GatePlaces::AddSlot(Id id, Connection& connection)
{
    std::vector<Id>& slots = m_slots[connection.thisHost ? 1 : 0][connection.spared ? 1 : 0];
    connection.slot = slots.size();
    slots.push_back(id);
}

void GatePlaces::RemoveSlot(const Connection& connection)
{
    // Its slot takes the last one of its kind.
    std::vector<Id>& slots = m_slots[connection.thisHost ? 1 : 0][connection.spared ? 1 : 0];
    // Swap-with-last keeps each vector dense for Choose's index draws; the moved entry is another
    // connection still in m_open, whose slot is updated.
    if (connection.slot + 1 < slots.size()) {
        slots[connection.slot] = slots.back();
        m_open.at(slots[connection.slot]).slot = connection.slot;
    }
    slots.pop_back();
}

GatePlaces::Id GatePlaces::Choose(bool farOnly, std::optional<Id> newcomer, Clock::time_point now)
{
    // Those that may leave first; the kept ones only when none of them is left. Of the far ones, or of all.
    for (const size_t kept : {0, 1}) {
        const std::vector<Id>& far = m_slots[0][kept];
        const std::vector<Id>* here = farOnly ? nullptr : &m_slots[1][kept];
        const size_t pool = far.size() + (here ? here->size() : 0);
        // Far and this-host connections of the same kind are one range: indexes below far.size()
        // map into far, the rest into here.
        const auto slotId = [&](size_t slot) { return slot < far.size() ? far[slot] : (*here)[slot - far.size()]; };
        bool newcomerHere = false;
        if (newcomer) {
            const Connection& connection = m_open.at(*newcomer);
            // The newcomer is in this pool only when its kept-ness matches and, for a far-only
            // pool, it is far.
            newcomerHere = (connection.spared ? 1u : 0u) == kept && (!farOnly || !connection.thisHost);
        }
        const size_t others = pool - (newcomerHere ? 1 : 0);
        if (others == 0)
            continue;
        // Fewer than all that may leave, so that none is certain to.
        const size_t wanted = std::clamp<size_t>(others - 1, 1, kDrawn);
        std::vector<Id> drawn;
        // A single other gives wanted 1 and surely leaves; 2 give 1, 5 give 4, and from 6 on it
        // stays 4. Up to 5 others, all are listed, shuffled and cut, drawing without repeats.
        if (others <= kDrawn + 1) {
            for (size_t slot = 0; slot < pool; ++slot) {
                if (slotId(slot) != newcomer)
                    drawn.push_back(slotId(slot));
            }
            std::shuffle(drawn.begin(), drawn.end(), m_random);
            drawn.resize(wanted);
        } else {
            // From 6 others, indexes are redrawn until wanted distinct ids other than the newcomer
            // are found.
            while (drawn.size() < wanted) {
                const Id id = slotId(std::uniform_int_distribution<size_t>(0, pool - 1)(m_random));
                if (id != newcomer && std::find(drawn.begin(), drawn.end(), id) == drawn.end())
                    drawn.push_back(id);
            }
        }
        // The heaviest source (its places and marks), then network (its places), then far, then the oldest.
        const auto key = [&](Id id) {
            const Connection& connection = m_open.at(id);
            const Record& source = connection.source->second;
            // Adding 0.5 before floor rounds: held 1 with marks 0.4 scores 1, with 0.5 scores 2.
            // ~id makes the older, smaller id the larger key, so the oldest wins ties.
            return std::tuple{std::floor(static_cast<double>(source.held) + source.marks.At(now, m_halfLife) + 0.5),
                              connection.network->second.held, !connection.thisHost, ~id};
        };
        return *std::max_element(drawn.begin(), drawn.end(), [&](Id a, Id b) { return key(a) < key(b); });
    }
    return *newcomer; // none other holds a place: never, as its callers call it
}

void GatePlaces::Leave(Id id, bool marked, Clock::time_point now)
{
    const auto found = m_open.find(id);
    // An id already gone, pushed out or ended before, is ignored.
    if (found == m_open.end())
        return;
    // Copied because the map entry is erased next.
    const Connection connection = found->second;
    m_open.erase(found);
    RemoveSlot(connection);
    if (connection.spared) {
        std::vector<Id>& spared = (*connection.spared)->second.spared;
        // Frees its kept place so a later connection of that source can take it.
        spared.erase(std::find(spared.begin(), spared.end(), id));
    }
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
    // Only a new key may evict: each record is ranked by whether it holds a place, then by its
    // current mark weight.
    MakeRoom(records, kMaxGateRecords, now, [this](const Record& record, Clock::time_point at) {
        return std::pair{record.held > 0, record.marks.At(at, m_halfLife)};
    });
    return records.emplace(key, Record{}).first;
}

} // namespace Ipc
