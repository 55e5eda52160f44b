#include "platform/ipc/check_queue.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>

namespace Ipc {

namespace {

// A name's count of failures stops growing here: its penalty is long at its most by then.
constexpr unsigned kMostFailures = 30;
// A record whose marks faded below this, holding no Hello and no check, holds nothing.
constexpr double kFaded = 1.0 / 16;

} // namespace

CheckQueue::CheckQueue(const CheckQueueOptions& options) : m_options(options), m_slots(kPenaltySlots)
{
    m_options.maxQueued = std::max<size_t>(m_options.maxQueued, 1);
    m_options.maxQueuedPerName = std::max<size_t>(m_options.maxQueuedPerName, 1);
    m_options.failureHalfLife = std::max<Clock::duration>(m_options.failureHalfLife, std::chrono::milliseconds(1));
    // The system's random source (getrandom) unless a test fixes the seed.
    std::random_device system;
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
    const NetworkRecords::iterator network = FindNetwork(origin.network, now);
    const SourceRecords::iterator source = FindSource(origin.source, now);
    ++network->second.waiting;
    ++source->second.load.waiting;
    const auto [found, added] = source->second.lanes.try_emplace(name);
    Lane& lane = found->second;
    if (added) {
        lane.name = name;
        lane.slots = SlotsOf(name);
        lane.turn = source->second.turns.insert(source->second.turns.end(), &lane);
    }
    const Id id = m_nextId++;
    const int known = Known(name, origin, now);
    const Hello& hello = m_waiting.emplace(id, Hello{network, source, name, now, m_turn, known}).first->second;
    if (known > 0)
        m_knownWaiting[name].emplace(-known, id);
    if (!IsRetry(source->second, name, now))
        Mark(hello, 1, now); // taken back unless its check fails
    lane.waiting.push_back(id);
    if (lane.waiting.size() > m_options.maxQueuedPerName)
        pushedOut = lane.waiting.front(); // a flood of one name pushes out only its own
    else if (m_waiting.size() > m_options.maxQueued)
        pushedOut = ChooseToPushOut(now);
    if (pushedOut)
        Busy(Take(*pushedOut), now);
    return id;
}

std::optional<CheckQueue::Id> CheckQueue::TakeNext(Clock::time_point now, Clock::time_point& wakeAt)
{
    wakeAt = kNoDeadline;
    // A name with recent failures has one check at a time, each after its penalty.
    const auto ready = [this, now, &wakeAt](const Lane& lane) {
        if (FailuresIn(lane.slots, now) > 0 && m_runningNames.count(lane.name) > 0)
            return false; // the end of its check wakes the checkers
        const Clock::time_point readyAt = ReadyAt(lane.slots);
        wakeAt = std::min(wakeAt, readyAt > now ? readyAt : kNoDeadline);
        return readyAt <= now;
    };
    // Every other check, a Hello that saw maxQueued / 4 checks begin since it came goes first, the oldest
    // first: none waits for ever.
    const bool overdueTurn = !m_overdueLast;
    m_overdueLast = false;
    for (const auto& [id, hello] : m_waiting) {
        if (!overdueTurn || m_turn - hello.turnAtArrival < m_options.maxQueued / 4)
            break;
        SourceRecord& source = hello.source->second;
        Lane& lane = source.lanes.find(hello.name)->second;
        if (ready(lane)) {
            m_overdueLast = true;
            return Start(source, lane, id);
        }
    }
    // The sources with Hellos waiting, each once, with their network's place among those in the order of
    // their longest waiting Hello: the quietest network first, within it the quietest source, ties kept in
    // that order.
    struct Candidate
    {
        double networkLoad;
        size_t networkPlace;
        double sourceLoad;
        SourceRecord* source;
    };
    std::vector<Candidate> candidates;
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
        candidates.push_back({LoadOf(network, now), network.place, LoadOf(source.load, now), &source});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.networkLoad, a.networkPlace, a.sourceLoad) <
            std::tie(b.networkLoad, b.networkPlace, b.sourceLoad);
    });
    for (const Candidate& candidate : candidates) {
        for (Lane* lane : candidate.source->turns) {
            if (ready(*lane))
                return Start(*candidate.source, *lane, lane->waiting.front());
        }
    }
    return std::nullopt;
}

CheckQueue::Id CheckQueue::Start(SourceRecord& source, Lane& lane, Id id)
{
    // The name's Hellos from where it passed before go first, the best known origin, then the oldest.
    const auto known = m_knownWaiting.find(lane.name);
    if (known != m_knownWaiting.end() && known->second.begin()->first < -m_waiting.at(id).known)
        id = known->second.begin()->second;
    else if (lane.waiting.size() > 1) // the source's other names come first
        source.turns.splice(source.turns.end(), source.turns, lane.turn);
    Hello hello = Take(id);
    ++m_turn;
    ++hello.network->second.running;
    ++hello.source->second.load.running;
    ++m_runningNames[hello.name];
    m_running.emplace(id, std::move(hello));
    return id;
}

void CheckQueue::Finish(Id id, Outcome outcome, Clock::time_point now)
{
    const auto found = m_running.find(id);
    if (found == m_running.end())
        return;
    Hello hello = std::move(found->second);
    m_running.erase(found);
    --hello.network->second.running;
    --hello.source->second.load.running;
    const auto running = m_runningNames.find(hello.name);
    if (--running->second == 0)
        m_runningNames.erase(running);
    const std::array<size_t, 2> slots = SlotsOf(hello.name);
    if (outcome == Outcome::Passed) {
        for (size_t slot : slots)
            m_slots[slot] = Slot{};
        Remember(hello, now);
        Mark(hello, -Faded(1, hello.queuedAt, now), now); // a user's login takes its own mark back
    } else if (outcome == Outcome::Failed) {
        // Each slot keeps the most of the names it holds: sharing one raises a penalty, never lowers it.
        const unsigned failures = std::min(FailuresIn(slots, now), kMostFailures) + 1;
        const Clock::time_point readyAt = now + Penalty(failures);
        for (size_t index : slots) {
            Slot& slot = m_slots[index];
            slot.failures = std::max(Recent(slot, now), failures);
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

void CheckQueue::Clear()
{
    m_waiting.clear();
    m_running.clear();
    m_runningNames.clear();
    m_sources.clear();
    m_networks.clear();
    m_knownWaiting.clear();
    m_history.clear();
    std::fill(m_slots.begin(), m_slots.end(), Slot{});
}

unsigned CheckQueue::FailuresOf(const std::string& name, Clock::time_point now) const
{
    return FailuresIn(SlotsOf(name), now);
}

unsigned CheckQueue::FailuresIn(const std::array<size_t, 2>& slots, Clock::time_point now) const
{
    return std::min(Recent(m_slots[slots[0]], now), Recent(m_slots[slots[1]], now));
}

double CheckQueue::Faded(double marks, Clock::time_point markedAt, Clock::time_point now) const
{
    if (marks > 0 && now > markedAt)
        marks *= std::exp2(-std::chrono::duration<double>(now - markedAt).count() /
                           std::chrono::duration<double>(m_options.failureHalfLife).count());
    return marks;
}

double CheckQueue::LoadOf(const Load& load, Clock::time_point now) const
{
    return static_cast<double>(load.waiting + load.running) + Faded(load.marks, load.markedAt, now);
}

double CheckQueue::Weight(const Load& load, Clock::time_point now) const
{
    // A mark fades below kFaded in four half-lives.
    return LoadOf(load, now) + (now - load.since < 4 * m_options.failureHalfLife ? kFaded : 0);
}

unsigned CheckQueue::Recent(const Slot& slot, Clock::time_point now) const
{
    if (slot.failures == 0 || now <= slot.failedAt)
        return slot.failures;
    const auto halvings = (now - slot.failedAt) / m_options.failureHalfLife;
    return halvings >= 32 ? 0 : slot.failures >> halvings;
}

std::array<size_t, 2> CheckQueue::SlotsOf(const std::string& name) const
{
    static_assert((kPenaltySlots & (kPenaltySlots - 1)) == 0 && kPenaltySlots <= 65536);
    const uint64_t bits = KeyOf(name);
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
    const Clock::duration most = std::max<Clock::duration>(m_options.maxFailurePenalty, Clock::duration::zero());
    Clock::duration penalty = std::clamp<Clock::duration>(m_options.failurePenalty, Clock::duration::zero(), most);
    for (unsigned i = 1; i < failures && penalty < most; ++i)
        penalty = std::min(penalty * 2, most);
    return penalty;
}

template <typename Records, typename LoadOfRecord>
static void MakeRoom(Records& records, size_t most, Clock::time_point now, const LoadOfRecord& loadOf)
{
    if (records.size() < most)
        return;
    // Records that hold nothing go first; else the least loaded eighth of those that hold no Hello and no
    // check, so that the next new ones find room without another look at them all.
    std::vector<std::pair<double, typename Records::iterator>> spare;
    for (auto it = records.begin(); it != records.end();) {
        const auto [held, load] = loadOf(it->second, now);
        if (!held && load < kFaded) {
            it = records.erase(it);
            continue;
        }
        if (!held)
            spare.emplace_back(load, it);
        ++it;
    }
    if (records.size() < most)
        return;
    const size_t letGo = std::min(spare.size(), std::max<size_t>(most / 8, 1));
    std::nth_element(spare.begin(), spare.begin() + static_cast<std::ptrdiff_t>(letGo), spare.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < letGo; ++i)
        records.erase(spare[i].second);
}

CheckQueue::NetworkRecords::iterator CheckQueue::FindNetwork(const std::string& network, Clock::time_point now)
{
    const auto found = m_networks.find(network);
    if (found != m_networks.end())
        return found;
    MakeRoom(m_networks, kMaxNetworkRecords, now, [this](const Load& load, Clock::time_point at) {
        return std::pair{load.waiting + load.running > 0, Weight(load, at)};
    });
    Load made;
    made.since = now;
    return m_networks.emplace(network, made).first;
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
    const auto found = m_waiting.find(id);
    Hello hello = std::move(found->second);
    // Out of its lane first, then out of the queue.
    SourceRecord& source = hello.source->second;
    const auto lane = source.lanes.find(hello.name);
    auto& waiting = lane->second.waiting;
    waiting.erase(std::find(waiting.begin(), waiting.end(), id));
    if (waiting.empty()) {
        source.turns.erase(lane->second.turn);
        source.lanes.erase(lane);
    }
    if (hello.known > 0) {
        const auto known = m_knownWaiting.find(hello.name);
        known->second.erase({-hello.known, id});
        if (known->second.empty())
            m_knownWaiting.erase(known);
    }
    m_waiting.erase(found);
    --source.load.waiting;
    --hello.network->second.waiting;
    return hello;
}

CheckQueue::Id CheckQueue::ChooseToPushOut(Clock::time_point now)
{
    // The sources with the most waiting of the networks with the most waiting (the loads of each and of
    // its network beside it).
    struct Busy
    {
        double sourceLoad;
        double networkLoad;
        const SourceRecord* source;
    };
    const uint64_t visit = ++m_visit;
    std::vector<Busy> busiest;
    std::pair<size_t, size_t> most{};
    for (const auto& [id, hello] : m_waiting) {
        SourceRecord& source = hello.source->second;
        if (source.load.visit == visit)
            continue;
        source.load.visit = visit;
        const Load& network = hello.network->second;
        const std::pair waiting(network.waiting, source.load.waiting);
        if (waiting < most)
            continue;
        if (most < waiting)
            busiest.clear();
        most = waiting;
        busiest.push_back({LoadOf(source.load, now), LoadOf(network, now), &source});
    }
    // Of those, the most loaded sources and those less loaded by less than one Hello's mark; of those, the
    // same by their networks' loads; one of them drawn.
    for (double Busy::*load : {&Busy::sourceLoad, &Busy::networkLoad}) {
        double loadiest = 0;
        for (const Busy& busy : busiest)
            loadiest = std::max(loadiest, busy.*load);
        std::erase_if(busiest, [&](const Busy& busy) { return busy.*load <= loadiest - 1; });
    }
    const SourceRecord& chosen = *busiest[std::uniform_int_distribution<size_t>(0, busiest.size() - 1)(m_draw)].source;
    // Of its names, the one with the most waiting, then the most recent failures, then the one whose
    // longest waiting Hello is youngest.
    const Lane* lane = nullptr;
    std::tuple<size_t, unsigned, Id> laneRank{};
    for (const Lane* candidate : chosen.turns) {
        const std::tuple rank(candidate->waiting.size(), FailuresIn(candidate->slots, now), candidate->waiting.front());
        if (!lane || rank > laneRank) {
            lane = candidate;
            laneRank = rank;
        }
    }
    return lane->waiting.front();
}

void CheckQueue::Mark(const Hello& hello, double marks, Clock::time_point now)
{
    for (Load* load : {&hello.network->second, &hello.source->second.load}) {
        load->marks = std::max(0.0, Faded(load->marks, load->markedAt, now) + marks);
        load->markedAt = now;
    }
}

uint64_t CheckQueue::KeyOf(const std::string& text) const
{
    static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
    unsigned char hash[crypto_shorthash_BYTES];
    crypto_shorthash(hash, reinterpret_cast<const unsigned char*>(text.data()), text.size(), m_key.data());
    uint64_t bits = 0;
    std::memcpy(&bits, hash, sizeof bits);
    return bits;
}

int CheckQueue::Known(const std::string& name, const CheckOrigin& origin, Clock::time_point now) const
{
    const auto found = m_history.find(KeyOf(name));
    if (found == m_history.end())
        return 0;
    const uint64_t network = KeyOf(origin.network);
    const uint64_t source = KeyOf(origin.source);
    int known = 0;
    for (const Passed& passed : found->second.origins) {
        if (passed.at == Clock::time_point{} || now - passed.at > kHistoryLife)
            continue;
        if (passed.source == source)
            return 2;
        if (passed.network == network)
            known = 1;
    }
    return known;
}

void CheckQueue::Remember(const Hello& hello, Clock::time_point now)
{
    const uint64_t name = KeyOf(hello.name);
    auto found = m_history.find(name);
    if (found == m_history.end()) {
        if (m_history.size() >= kMaxHistoryNames) // the name whose last pass is the oldest makes room
            m_history.erase(std::min_element(m_history.begin(), m_history.end(), [](const auto& a, const auto& b) {
                return a.second.lastAt < b.second.lastAt;
            }));
        found = m_history.emplace(name, History{}).first;
    }
    History& history = found->second;
    history.lastAt = now;
    const uint64_t network = KeyOf(hello.network->first);
    const uint64_t source = KeyOf(hello.source->first);
    // The same source again, else the place of the origin passed longest ago.
    Passed* into = &history.origins.front();
    for (Passed& passed : history.origins) {
        if (passed.source == source && passed.network == network && passed.at != Clock::time_point{}) {
            into = &passed;
            break;
        }
        if (passed.at < into->at)
            into = &passed;
    }
    *into = Passed{network, source, now};
}

bool CheckQueue::IsRetry(const SourceRecord& source, const std::string& name, Clock::time_point now) const
{
    const uint64_t key = KeyOf(name);
    return std::any_of(source.busy.begin(), source.busy.end(), [&](const BusyName& busy) {
        return busy.name == key && now - busy.at >= kRetryAfter && now - busy.at < m_options.failureHalfLife;
    });
}

void CheckQueue::Busy(const Hello& hello, Clock::time_point now)
{
    // The name's own place, else the place answered longest ago.
    const uint64_t key = KeyOf(hello.name);
    auto& busy = hello.source->second.busy;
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
    const Load& network = hello.network->second;
    if (network.waiting + network.running == 0 && Weight(network, now) < kFaded)
        m_networks.erase(hello.network);
    const Load& source = hello.source->second.load;
    if (source.waiting + source.running == 0 && Weight(source, now) < kFaded)
        m_sources.erase(hello.source);
}

} // namespace Ipc
