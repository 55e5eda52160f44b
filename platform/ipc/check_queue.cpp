/*
 * Queues incoming Hellos for checking and picks which one runs next, so that busy senders or a
 * name that keeps failing cannot starve the rest. Add counts each Hello in four capped tables of
 * Loads (allocation, network, source, name) and in a lane per name of its source; when a name, the
 * far-host share or the whole queue goes over its limit, it pushes one Hello out. TakeNext moves
 * one Hello to running, alternating an overdue pick with the least loaded ready lane. Finish
 * releases the Hello: on failure it raises a doubling penalty in two slots picked from the name's
 * hash, and on a pass it remembers where the name passed. Names and sources enter these tables
 * only as keyed crypto_shorthash values, under a key drawn in the constructor.
 */
#include "platform/ipc/check_queue.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <tuple>

namespace Ipc {

namespace {

// A name's count of failures stops growing here: its penalty is long at its most by then.
constexpr unsigned kMostFailures = 30;

} // namespace

// calloc gives Slots whose fields are all zero, which read as no failures. The options are raised
// to their minimums, so later division by failureHalfLife and the limits below always see at least
// 1.
CheckQueue::CheckQueue(const CheckQueueOptions& options)
    : m_options(options), m_slots(static_cast<Slot*>(std::calloc(kPenaltySlots, sizeof(Slot))))
{
    if (!m_slots)
        throw std::bad_alloc();
    m_options.maxQueued = std::max<size_t>(m_options.maxQueued, 1);
    m_options.maxQueuedPerName = std::max<size_t>(m_options.maxQueuedPerName, 1);
    m_options.failureHalfLife = std::max<Clock::duration>(m_options.failureHalfLife, std::chrono::milliseconds(1));
    // Far hosts may fill the queue up to maxQueued minus a quarter: with maxQueued 10 that is 10 -
    // 2 = 8 places.
    m_farPlaces = m_options.maxQueued - m_options.maxQueued / 4;
    // The system's random source (getrandom) unless a test fixes the seed.
    std::random_device system;
    // A fixed seed makes both the hash key and the draw repeatable. Without one, every word comes
    // from random_device.
    std::mt19937_64 seeded(m_options.seed.value_or(0));
    const auto word = [&]() -> uint32_t { return m_options.seed ? static_cast<uint32_t>(seeded()) : system(); };
    for (size_t i = 0; i < m_key.size(); i += 4) {
        const uint32_t bits = word();
        std::memcpy(m_key.data() + i, &bits, 4);
    }
    m_draw.seed((uint64_t{word()} << 32) | word());
}

CheckQueue::Id CheckQueue::Add(const CheckOrigin& origin, const std::string& name, Clock::time_point now,
                               std::optional<Id>& pushedOut)
{
    pushedOut.reset();
    // An origin with no allocation is counted under its network text in the allocation table.
    const Records::iterator allocation = Find(m_allocations, kMaxAllocationRecords,
                                              origin.allocation.empty() ? origin.network : origin.allocation, now);
    const Records::iterator network = Find(m_networks, kMaxNetworkRecords, origin.network, now);
    const SourceRecords::iterator source = FindSource(origin.source, now);
    const uint64_t key = KeyOf(name);
    const NameRecords::iterator record = Find(m_names, kMaxNameRecords, key, now);
    // The Hello is counted in all four loads before anything can push it out, so the decrements in
    // Take always balance these.
    ++allocation->second.waiting;
    ++network->second.waiting;
    ++source->second.load.waiting;
    ++record->second.waiting;
    const auto [found, added] = source->second.lanes.try_emplace(key);
    Lane& lane = found->second;
    // A source's first Hello of a name opens a lane at the back of the source's turns.
    if (added) {
        lane.name = record;
        lane.slots = SlotsOf(key);
        lane.turn = source->second.turns.insert(source->second.turns.end(), &lane);
    }
    const Id id = m_nextId++;
    // Known means the name passed from this same source within kHistoryLife.
    const bool known = Known(key, origin, now);
    const Hello& hello = m_waiting
                             .emplace(id,
                                      Hello{allocation, network, source, record, now, m_turn, origin.thisHost, known})
                             .first->second;
    if (!origin.thisHost)
        ++m_farWaiting;
    if (known)
        m_knownWaiting[key].insert(id);
    // When this source had the name pushed out or expired less than one half-life ago, the retry
    // is not marked a second time.
    if (!TakeRetry(source->second, key, now))
        Mark(hello, 1, now); // taken back unless its check fails
    lane.waiting.push_back(id);
    // The checks run in this order: the per-name limit, then the far share (counted only when this
    // Hello is far), then the total. Only one Hello is pushed out per Add.
    if (lane.waiting.size() > m_options.maxQueuedPerName)
        pushedOut = lane.waiting.front(); // a flood of one name pushes out only its own
    else if (!origin.thisHost && m_farWaiting > m_farPlaces)
        pushedOut = ChooseToPushOut(true, now);
    else if (m_waiting.size() > m_options.maxQueued)
        pushedOut = ChooseToPushOut(false, now);
    // The pushed-out Hello is recorded as busy for its source, so a quick retry of that name skips
    // the mark.
    if (pushedOut)
        Busy(Take(*pushedOut), now);
    return id;
}

// wakeAt only ever moves earlier, so the caller learns the soonest end of a penalty among all the
// lanes it looked at.
bool CheckQueue::Ready(const Lane& lane, Clock::time_point now, Clock::time_point& wakeAt) const
{
    // A name with recent failures has one check at a time, each after its penalty.
    if (FailuresIn(lane.slots, now) > 0 && lane.name->second.running > 0)
        return false; // the end of its check wakes the checkers
    // ReadyAt is the earlier of the two slots, so a name waits only while both of its slots are
    // held back.
    const Clock::time_point readyAt = ReadyAt(lane.slots);
    if (readyAt > now)
        wakeAt = std::min(wakeAt, readyAt);
    return readyAt <= now;
}

std::optional<CheckQueue::Id> CheckQueue::TakeNext(Clock::time_point now, Clock::time_point& wakeAt)
{
    wakeAt = kNoDeadline;
    // Overdue and regular picks alternate: after an overdue pick, the next call goes straight to
    // the regular order, so overdue Hellos take at most every other start.
    const bool overdueTurn = !m_overdueLast;
    m_overdueLast = false;
    if (overdueTurn) {
        if (const std::optional<Id> overdue = Overdue(now, wakeAt)) {
            m_overdueLast = true;
            Hello& hello = m_waiting.at(*overdue);
            SourceRecord& source = hello.source->second;
            Lane& lane = source.lanes.find(hello.name->first)->second;
            const Id started = Start(source, lane, *overdue, now);
            source.overdueTurn = m_turn; // its next Hellos wait their own while others' are overdue
            return started;
        }
    }
    const Candidate* chosen = Regular(now, wakeAt);
    if (!chosen)
        return std::nullopt;
    // After a far host's Hello, the next regular pick prefers a ready Hello of this host; after
    // one of this host's, it takes the first ready candidate of any kind.
    m_hostsTurn = !chosen->thisHost;
    return Start(*chosen->source, *chosen->lane, chosen->lane->waiting.front(), now);
}

std::optional<CheckQueue::Id> CheckQueue::Overdue(Clock::time_point now, Clock::time_point& wakeAt)
{
    // A Hello is overdue once due starts have passed since its arrival, or since its source's last
    // overdue pick, whichever is later. With maxQueued 10 that is after 2 starts; with maxQueued
    // below 4, every Hello is overdue. The ready Hello with the oldest such turn wins, and among
    // equal turns the first one met wins.
    const uint64_t due = m_options.maxQueued / 4;
    std::optional<Id> first;
    uint64_t firstSince = 0;
    for (const auto& [id, hello] : m_waiting) {
        const SourceRecord& source = hello.source->second;
        const uint64_t since = std::max(hello.turnAtArrival, source.overdueTurn);
        if (m_turn - since < due || (first && since >= firstSince))
            continue;
        if (Ready(source.lanes.find(hello.name->first)->second, now, wakeAt)) {
            first = id;
            firstSince = since;
        }
    }
    return first;
}

const CheckQueue::Candidate* CheckQueue::Regular(Clock::time_point now, Clock::time_point& wakeAt)
{
    // Each lane of the sources with Hellos waiting, with its network's place among those in the order of
    // their longest waiting Hello: the quietest flow of allocations and names first, within it the quietest
    // flow of networks and names, then the quietest network, then the quietest source, then the source's
    // turns; ties kept in that order.
    m_candidates.clear();
    // The visit stamps mark each source and network once per call without any clearing pass. A
    // source's lanes are listed once, and networks are numbered in the order their first Hello is
    // met.
    const uint64_t visit = ++m_visit;
    size_t places = 0;
    for (const auto& [id, hello] : m_waiting) {
        SourceRecord& source = hello.source->second;
        if (source.load.visit == visit)
            continue;
        source.load.visit = visit;
        Load& network = hello.network->second;
        if (network.visit != visit) {
            network.visit = visit;
            network.place = places++;
        }
        const double networkLoad = LoadOf(network, now);
        const double allocationLoad = LoadOf(hello.allocation->second, now);
        const double sourceLoad = LoadOf(source.load, now);
        for (Lane* lane : source.turns) {
            const double nameLoad = LoadOf(lane->name->second, now);
            m_candidates.push_back({std::max(allocationLoad, nameLoad), std::max(networkLoad, nameLoad), networkLoad,
                                    network.place, sourceLoad, hello.thisHost, &source, lane});
        }
    }
    std::stable_sort(m_candidates.begin(), m_candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.allocationFlowLoad, a.flowLoad, a.networkLoad, a.networkPlace, a.sourceLoad) <
            std::tie(b.allocationFlowLoad, b.flowLoad, b.networkLoad, b.networkPlace, b.sourceLoad);
    });
    const auto firstReady = [&](bool thisHostOnly) -> const Candidate* {
        for (const Candidate& candidate : m_candidates) {
            if ((!thisHostOnly || candidate.thisHost) && Ready(*candidate.lane, now, wakeAt))
                return &candidate;
        }
        return nullptr;
    };
    const Candidate* chosen = m_hostsTurn ? firstReady(true) : nullptr;
    return chosen ? chosen : firstReady(false);
}

CheckQueue::Id CheckQueue::Start(SourceRecord& source, Lane& lane, Id id, Clock::time_point now)
{
    // While the name waits for its penalty, its Hellos from where it passed before go first, the oldest.
    const auto known = m_knownWaiting.find(lane.name->first);
    // With the name penalized, the oldest Hello of that name that was known from an earlier pass
    // starts instead of the requested one. It may belong to another source's lane, and then no
    // lane is rotated.
    if (known != m_knownWaiting.end() && !m_waiting.at(id).known && FailuresIn(lane.slots, now) > 0)
        id = *known->second.begin();
    else if (lane.waiting.size() > 1) // the source's other names come first
        source.turns.splice(source.turns.end(), source.turns, lane.turn);
    Hello hello = Take(id);
    // m_turn counts starts, and Overdue measures a Hello's age in these turns.
    ++m_turn;
    ++hello.allocation->second.running;
    ++hello.network->second.running;
    ++hello.source->second.load.running;
    ++hello.name->second.running;
    m_running.emplace(id, std::move(hello));
    return id;
}

void CheckQueue::Finish(Id id, Outcome outcome, Clock::time_point now)
{
    // An id that is not running (never started, already finished, or cleared) is ignored.
    const auto found = m_running.find(id);
    if (found == m_running.end())
        return;
    Hello hello = std::move(found->second);
    m_running.erase(found);
    --hello.allocation->second.running;
    --hello.network->second.running;
    --hello.source->second.load.running;
    --hello.name->second.running;
    const std::array<size_t, 2> slots = SlotsOf(hello.name->first);
    const uint64_t source = KeyOf(hello.source->first);
    if (outcome == Outcome::Passed) {
        // Her own typos are forgiven; a prober's failures elsewhere stay, so that her pass tells it nothing.
        for (size_t index : slots) {
            Slot& slot = m_slots[index];
            if (!slot.manySources && slot.source == source)
                slot = Slot{};
        }
        Remember(hello, now);
        // The subtracted mark has faded exactly as the one Add gave at queuedAt: after one
        // half-life, 0.5 is taken back.
        Mark(hello, -FadingMarks{1, hello.queuedAt}.At(now, m_options.failureHalfLife),
             now); // a user's login takes its own mark back
    } else if (outcome == Outcome::Failed) {
        // Each slot keeps the most of the names it holds: sharing one raises a penalty, never lowers it.
        const unsigned failures = std::min(FailuresIn(slots, now), kMostFailures) + 1;
        const Clock::time_point readyAt = now + Penalty(failures);
        for (size_t index : slots) {
            Slot& slot = m_slots[index];
            const unsigned recent = Recent(slot, now);
            // A slot counts as one that many sources failed in only while its failures are still
            // recent; once they fade, the next failing source owns it alone.
            slot.manySources = recent > 0 && (slot.manySources || slot.source != source);
            slot.source = source;
            slot.failures = std::max(recent, failures);
            slot.failedAt = now;
            slot.readyAt = std::max(slot.readyAt, readyAt);
        }
        Mark(hello, 1, now);
    }
    LetGo(hello, now);
}

std::vector<CheckQueue::Id> CheckQueue::Expire(Clock::time_point now, Clock::time_point& next)
{
    std::vector<Id> expired;
    // next is the expiry of the first Hello still in time, or kNoDeadline when none is waiting.
    // Expired Hellos are recorded as busy, the same as pushed-out ones.
    next = kNoDeadline;
    while (!m_waiting.empty()) {
        const auto& [id, hello] = *m_waiting.begin();
        const Clock::time_point expiry = hello.queuedAt + m_options.maxWait;
        if (expiry > now) {
            next = expiry;
            break;
        }
        const Id taken = id;
        Busy(Take(taken), now);
        expired.push_back(taken);
    }
    return expired;
}

// The hash key, the id counter, the turns and the draw are kept, so ids handed out before Clear
// are never handed out again.
void CheckQueue::Clear()
{
    m_waiting.clear();
    m_farWaiting = 0;
    m_running.clear();
    m_sources.clear();
    m_allocations.clear();
    m_networks.clear();
    m_names.clear();
    m_knownWaiting.clear();
    m_history.clear();
    std::fill(m_slots.get(), m_slots.get() + kPenaltySlots, Slot{});
}

unsigned CheckQueue::FailuresOf(const std::string& name, Clock::time_point now) const
{
    return FailuresIn(SlotsOf(KeyOf(name)), now);
}

unsigned CheckQueue::FailuresIn(const std::array<size_t, 2>& slots, Clock::time_point now) const
{
    // The lesser of the two slots counts, so a name fails only when both its slots do, and a name
    // sharing just one slot cannot penalize it.
    return std::min(Recent(m_slots[slots[0]], now), Recent(m_slots[slots[1]], now));
}

double CheckQueue::LoadOf(const Load& load, Clock::time_point now) const
{
    return static_cast<double>(load.waiting + load.running) + load.marks.At(now, m_options.failureHalfLife);
}

double CheckQueue::Weight(const Load& load, Clock::time_point now) const
{
    // A mark fades below kFaded in four half-lives.
    return LoadOf(load, now) + (now - load.since < 4 * m_options.failureHalfLife ? kFaded : 0);
}

unsigned CheckQueue::Recent(const Slot& slot, Clock::time_point now) const
{
    // The count halves once per whole half-life: 6 failures after 2.5 half-lives give 6 >> 2 = 1.
    // The guard keeps the shift below the width of unsigned.
    if (slot.failures == 0 || now <= slot.failedAt)
        return slot.failures;
    const auto halvings = (now - slot.failedAt) / m_options.failureHalfLife;
    return halvings >= 32 ? 0 : slot.failures >> halvings;
}

std::array<size_t, 2> CheckQueue::SlotsOf(uint64_t name)
{
    static_assert((kPenaltySlots & (kPenaltySlots - 1)) == 0 && kPenaltySlots <= 65536);
    const uint64_t bits = name;
    // The low 16 bits of the hash and the next 16, each masked to the table. When the two are
    // equal, the second flips its lowest bit so that they differ.
    const size_t first = bits & (kPenaltySlots - 1);
    size_t second = (bits >> 16) & (kPenaltySlots - 1);
    if (second == first)
        second ^= 1;
    return {first, second};
}

Clock::time_point CheckQueue::ReadyAt(const std::array<size_t, 2>& slots) const
{
    return std::min(m_slots[slots[0]].readyAt, m_slots[slots[1]].readyAt);
}

Clock::duration CheckQueue::Penalty(unsigned failures) const
{
    // Negative options clamp to zero. With 1 s and a most of 8 s, failures 1 to 5 give 1, 2, 4, 8
    // and 8 s.
    const Clock::duration most = std::max<Clock::duration>(m_options.maxFailurePenalty, Clock::duration::zero());
    Clock::duration penalty = std::clamp<Clock::duration>(m_options.failurePenalty, Clock::duration::zero(), most);
    for (unsigned i = 1; i < failures && penalty < most; ++i)
        penalty = std::min(penalty * 2, most);
    return penalty;
}

template <typename Key>
typename std::map<Key, CheckQueue::Load>::iterator CheckQueue::Find(std::map<Key, Load>& records, size_t most,
                                                                    const Key& key, Clock::time_point now)
{
    const auto found = records.find(key);
    if (found != records.end())
        return found;
    // Before a new key goes in, MakeRoom gets each record's pair of whether Hellos of it wait or
    // run, and its weight. The new record's since of now adds kFaded to its weight.
    MakeRoom(records, most, now, [this](const Load& load, Clock::time_point at) {
        return std::pair{load.waiting + load.running > 0, Weight(load, at)};
    });
    Load made;
    made.since = now;
    return records.emplace(key, made).first;
}

CheckQueue::SourceRecords::iterator CheckQueue::FindSource(const std::string& source, Clock::time_point now)
{
    const auto found = m_sources.find(source);
    if (found != m_sources.end())
        return found;
    MakeRoom(m_sources, kMaxSourceRecords, now, [this](const SourceRecord& record, Clock::time_point at) {
        return std::pair{record.load.waiting + record.load.running > 0, Weight(record.load, at)};
    });
    SourceRecord made;
    made.load.since = now;
    return m_sources.emplace(source, std::move(made)).first;
}

CheckQueue::Hello CheckQueue::Take(Id id)
{
    // Callers pass only ids that are waiting.
    const auto found = m_waiting.find(id);
    Hello hello = std::move(found->second);
    // Out of its lane first, then out of the queue.
    SourceRecord& source = hello.source->second;
    const uint64_t name = hello.name->first;
    const auto lane = source.lanes.find(name);
    auto& waiting = lane->second.waiting;
    waiting.erase(std::find(waiting.begin(), waiting.end(), id));
    // An emptied lane leaves both turns and lanes, so the lane pointers in turns always point to
    // live lanes.
    if (waiting.empty()) {
        source.turns.erase(lane->second.turn);
        source.lanes.erase(lane);
    }
    if (hello.known) {
        const auto known = m_knownWaiting.find(name);
        known->second.erase(id);
        if (known->second.empty())
            m_knownWaiting.erase(known);
    }
    m_waiting.erase(found);
    if (!hello.thisHost)
        --m_farWaiting;
    --source.load.waiting;
    --hello.allocation->second.waiting;
    --hello.network->second.waiting;
    --hello.name->second.waiting;
    return hello;
}

CheckQueue::Id CheckQueue::ChooseToPushOut(bool farOnly, Clock::time_point now)
{
    // The sources with the most waiting of the flows with the most waiting (the loads of each and of its
    // loudest flow beside it), a source's flow being its allocation's, then its network's or, when it has
    // more, the name of its with the most waiting anywhere.
    struct Loaded
    {
        double sourceLoad;
        double flowLoad;
        const SourceRecord* source;
    };
    const uint64_t visit = ++m_visit;
    std::vector<Loaded> busiest;
    std::tuple<size_t, size_t, size_t> most{};
    for (const auto& [id, hello] : m_waiting) {
        SourceRecord& source = hello.source->second;
        if (source.load.visit == visit || (farOnly && hello.thisHost))
            continue;
        source.load.visit = visit;
        const Load& network = hello.network->second;
        size_t nameWaiting = 0;
        double flowLoad = LoadOf(network, now);
        for (const Lane* lane : source.turns) {
            nameWaiting = std::max(nameWaiting, lane->name->second.waiting);
            flowLoad = std::max(flowLoad, LoadOf(lane->name->second, now));
        }
        // The tuples compare field by field. Every source tying the largest tuple is kept, and a
        // larger one clears the list.
        const std::tuple waiting(std::max(hello.allocation->second.waiting, nameWaiting),
                                 std::max(network.waiting, nameWaiting), source.load.waiting);
        if (waiting < most)
            continue;
        if (most < waiting)
            busiest.clear();
        most = waiting;
        busiest.push_back({LoadOf(source.load, now), flowLoad, &source});
    }
    // Of those, the most loaded sources and those less loaded by less than one Hello's mark; of those, the
    // same by their flows' loads; one of them drawn.
    for (double Loaded::*load : {&Loaded::sourceLoad, &Loaded::flowLoad}) {
        double loadiest = 0;
        for (const Loaded& loaded : busiest)
            loadiest = std::max(loadiest, loaded.*load);
        std::erase_if(busiest, [&](const Loaded& loaded) { return loaded.*load <= loadiest - 1; });
    }
    const SourceRecord& chosen = *busiest[std::uniform_int_distribution<size_t>(0, busiest.size() - 1)(m_draw)].source;
    // Of its names, the one with the most waiting (anywhere, then from it), then the most recent failures,
    // then the one whose longest waiting Hello is youngest.
    const Lane* lane = nullptr;
    // The larger rank wins; its last field is the front Hello's id, and a larger id is the one
    // added later.
    std::tuple<size_t, size_t, unsigned, Id> laneRank{};
    for (const Lane* candidate : chosen.turns) {
        const std::tuple rank(candidate->name->second.waiting, candidate->waiting.size(),
                              FailuresIn(candidate->slots, now), candidate->waiting.front());
        if (!lane || rank > laneRank) {
            lane = candidate;
            laneRank = rank;
        }
    }
    return lane->waiting.front();
}

void CheckQueue::Mark(const Hello& hello, double marks, Clock::time_point now)
{
    for (Load* load :
         {&hello.allocation->second, &hello.network->second, &hello.source->second.load, &hello.name->second})
        load->marks.Add(marks, now, m_options.failureHalfLife);
}

uint64_t CheckQueue::KeyOf(const std::string& text) const
{
    static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
    unsigned char hash[crypto_shorthash_BYTES];
    crypto_shorthash(hash, reinterpret_cast<const unsigned char*>(text.data()), text.size(), m_key.data());
    uint64_t bits = 0;
    // The eight hash bytes are read as one word in the machine's byte order.
    std::memcpy(&bits, hash, sizeof bits);
    return bits;
}

bool CheckQueue::Known(uint64_t name, const CheckOrigin& origin, Clock::time_point now) const
{
    const auto found = m_history.find(name);
    if (found == m_history.end())
        return false;
    const uint64_t source = KeyOf(origin.source);
    return std::any_of(found->second.origins.begin(), found->second.origins.end(), [&](const Passed& passed) {
        // An unused entry, whose time is zero, never matches.
        return passed.at != Clock::time_point{} && now - passed.at <= kHistoryLife && passed.source == source;
    });
}

void CheckQueue::Remember(const Hello& hello, Clock::time_point now)
{
    const uint64_t name = hello.name->first;
    auto found = m_history.find(name);
    if (found == m_history.end()) {
        // This is a linear scan over the remembered names, made only when a new name arrives while
        // the table is full.
        if (m_history.size() >= kMaxHistoryNames) // the name whose last pass is the oldest makes room
            m_history.erase(std::min_element(m_history.begin(), m_history.end(), [](const auto& a, const auto& b) {
                return a.second.lastAt < b.second.lastAt;
            }));
        found = m_history.emplace(name, History{}).first;
    }
    History& history = found->second;
    history.lastAt = now;
    const uint64_t source = KeyOf(hello.source->first);
    // The same source again, else the place of the source passed longest ago.
    Passed* into = &history.origins.front();
    for (Passed& passed : history.origins) {
        if (passed.source == source && passed.at != Clock::time_point{}) {
            into = &passed;
            break;
        }
        if (passed.at < into->at)
            into = &passed;
    }
    *into = Passed{source, now};
}

bool CheckQueue::TakeRetry(SourceRecord& source, uint64_t name, Clock::time_point now)
{
    for (BusyName& busy : source.busy) {
        if (busy.name == name && busy.at != Clock::time_point{} && now - busy.at < m_options.failureHalfLife) {
            // Clearing the time uses up the entry, so only one retry per push-out skips the mark.
            busy.at = Clock::time_point{};
            return true;
        }
    }
    return false;
}

void CheckQueue::Busy(const Hello& hello, Clock::time_point now)
{
    // The name's own place, else the place answered longest ago.
    const uint64_t key = hello.name->first;
    auto& busy = hello.source->second.busy;
    // The same rule as Remember: the name's own entry if it has one, else the entry set longest
    // ago.
    BusyName* into = &busy.front();
    for (BusyName& entry : busy) {
        if (entry.name == key) {
            into = &entry;
            break;
        }
        if (entry.at < into->at)
            into = &entry;
    }
    *into = BusyName{key, now};
    LetGo(hello, now);
}

void CheckQueue::LetGo(const Hello& hello, Clock::time_point now)
{
    // Records with nothing waiting or running and a weight below kFaded are erased. The Hello's
    // iterators may no longer be valid after this, which is why Finish and Busy call it last.
    const auto spent = [&](const Load& load) { return load.waiting + load.running == 0 && Weight(load, now) < kFaded; };
    if (spent(hello.allocation->second))
        m_allocations.erase(hello.allocation);
    if (spent(hello.network->second))
        m_networks.erase(hello.network);
    if (spent(hello.source->second.load))
        m_sources.erase(hello.source);
    if (spent(hello.name->second))
        m_names.erase(hello.name);
}

} // namespace Ipc
