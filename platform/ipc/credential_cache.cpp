#include "platform/ipc/credential_cache.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <type_traits>

namespace Ipc {

namespace {

void AppendWord(crypto_generichash_state& state, uint32_t word)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                              static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    crypto_generichash_update(&state, bytes, sizeof bytes);
}

// The hash leaves words of what it read (the password among them) in the
// vector registers (the library's copies use the upper ones of AVX-512 too)
// and in the stack below its caller. Left there, a later save of the
// registers (the first call through a lazily bound symbol, a signal, the
// start of a thread, which begins with its parent's registers) would put them
// in memory again. Both are cleared once it is done.
#if defined(__x86_64__)
[[gnu::target("avx512f")]] void WipeUpperVectorRegisters()
{
    asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                 "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                 "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                 "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                 "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                 "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                 "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                 "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
                     : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
                       "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}
#endif

void WipeVectorRegisters()
{
#if defined(__x86_64__)
#define OBJPATCHER_VECTOR_REGISTERS                                                                            \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", \
        "xmm13", "xmm14", "xmm15"
    if (__builtin_cpu_supports("avx"))
        asm volatile("vzeroall" ::: OBJPATCHER_VECTOR_REGISTERS); // the whole of registers 0 to 15
    else
        asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
                     "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
                     "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
                     "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
                     "pxor %%xmm15, %%xmm15" ::
                         : OBJPATCHER_VECTOR_REGISTERS);
#undef OBJPATCHER_VECTOR_REGISTERS
    if (__builtin_cpu_supports("avx512f"))
        WipeUpperVectorRegisters();
#endif
}

// The frames of a hash are far smaller than this room. Not instrumented, so
// that the room is the thread's real stack in every build.
[[gnu::noinline, gnu::no_sanitize_address]] void WipeStackBelow()
{
    unsigned char room[8192];
    sodium_memzero(room, sizeof room);
}

std::atomic<const CredentialCache::Key*> g_keyForTesting{nullptr};

} // namespace

void CredentialCache::SetKeyForTesting(const Key* key)
{
    g_keyForTesting.store(key);
}

CredentialCache::CredentialCache(Clock::duration life, size_t users, size_t servicesPerUser)
    : m_life(life), m_users(users), m_servicesPerUser(servicesPerUser)
{
    // Without a source of random bytes (which the system always has) the cache keeps nothing.
    m_ready = sodium_init() >= 0;
    if (const Key* key = g_keyForTesting.load())
        m_key = *key;
    else if (m_ready)
        randombytes_buf(m_key.data(), m_key.size());
}

CredentialCache::~CredentialCache()
{
    Clear();
    sodium_memzero(m_key.data(), m_key.size());
}

bool CredentialCache::Keeps() const
{
    return m_ready && m_life > Clock::duration::zero() && m_users > 0 && m_servicesPerUser > 0;
}

// Out of line, so that what it leaves lies in frames below its caller's.
[[gnu::noinline]] void CredentialCache::Hash(const HelloRecord& hello, uint8_t* digest) const
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, m_key.data(), m_key.size(), sizeof(Digest));
    // Each part with its length first, so that no two Hellos read the same.
    AppendWord(state, static_cast<uint32_t>(hello.serviceCode));
    AppendWord(state, static_cast<uint32_t>(hello.user.size()));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(hello.user.data()), hello.user.size());
    AppendWord(state, static_cast<uint32_t>(hello.password.size()));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(hello.password.data()),
                              hello.password.size());
    crypto_generichash_final(&state, digest, sizeof(Digest));
    sodium_memzero(&state, sizeof state);
}

CredentialCache::UserEntries::UserEntries(size_t capacity) : m_room(new Entry[capacity]), m_capacity(capacity)
{
}

CredentialCache::UserEntries::~UserEntries()
{
    static_assert(std::is_trivially_copyable_v<Entry> && std::is_trivially_destructible_v<Entry>);
    sodium_memzero(m_room.get(), m_capacity * sizeof(Entry));
}

CredentialCache::Entry& CredentialCache::UserEntries::Add(int32_t serviceCode)
{
    Entry& added = m_room[m_size++];
    added = Entry{serviceCode, {}, {}};
    return added;
}

void CredentialCache::UserEntries::Forget(Entry* entry)
{
    std::copy(entry + 1, end(), entry); // through the vector registers, which the callers wipe
    --m_size;
    sodium_memzero(end(), sizeof(Entry));
}

bool CredentialCache::Matches(const HelloRecord& hello, Clock::time_point now)
{
    const bool matched = MatchesInFrame(hello, now);
    WipeVectorRegisters();
    WipeStackBelow();
    return matched;
}

// Out of line, so that its frame, which holds the digest, lies below Matches'.
[[gnu::noinline]] bool CredentialCache::MatchesInFrame(const HelloRecord& hello, Clock::time_point now)
{
    if (!Keeps())
        return false;
    // Computed whether or not there is an entry, so that the time of a
    // Hello tells nothing of one.
    Digest digest;
    Hash(hello, digest.data());
    bool matched = false;
    const auto user = m_entries.find(hello.user);
    if (user != m_entries.end()) {
        UserEntries& entries = user->second.entries;
        Entry* const entry = std::find_if(entries.begin(), entries.end(), [&hello](const Entry& kept) {
            return kept.serviceCode == hello.serviceCode;
        });
        if (entry != entries.end() && now - entry->lastUse >= m_life) {
            Forget(user->second, entry);
            if (entries.empty())
                m_entries.erase(user);
        } else if (entry != entries.end() && sodium_memcmp(entry->digest.data(), digest.data(), digest.size()) == 0) {
            entry->lastUse = now;
            user->second.lastUse = std::max(user->second.lastUse, now);
            matched = true;
        }
    }
    sodium_memzero(digest.data(), digest.size());
    return matched;
}

void CredentialCache::Remember(const HelloRecord& hello, Clock::time_point now)
{
    if (!Keeps())
        return;
    // Straight into the entry: its only copy.
    Hash(hello, EntryOf(hello, now).digest.data());
    WipeVectorRegisters();
    WipeStackBelow();
}

CredentialCache::Entry& CredentialCache::EntryOf(const HelloRecord& hello, Clock::time_point now)
{
    auto user = m_entries.find(hello.user);
    if (user == m_entries.end()) {
        if (m_entries.size() >= m_users) {
            auto oldest = m_entries.begin();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if (it->second.lastUse < oldest->second.lastUse)
                    oldest = it;
            }
            ForgetUser(oldest);
        }
        user = m_entries.try_emplace(hello.user, m_servicesPerUser).first;
    }
    UserEntries& entries = user->second.entries;
    Entry* entry = std::find_if(entries.begin(), entries.end(),
                                [&hello](const Entry& kept) { return kept.serviceCode == hello.serviceCode; });
    if (entry == entries.end()) {
        if (entries.full()) {
            // The user's own entry used longest ago makes room; the user stays.
            Entry* const oldest = std::min_element(
                entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
            Forget(user->second, oldest);
        }
        entry = &entries.Add(hello.serviceCode);
        ++m_size;
    }
    entry->lastUse = now;
    user->second.lastUse = std::max(user->second.lastUse, now);
    return *entry;
}

void CredentialCache::Clear()
{
    while (!m_entries.empty())
        ForgetUser(m_entries.begin());
}

void CredentialCache::Forget(User& user, Entry* entry)
{
    user.entries.Forget(entry);
    --m_size;
}

void CredentialCache::ForgetUser(Users::iterator user)
{
    m_size -= user->second.entries.size();
    m_entries.erase(user); // its entries wiped as they go
}

} // namespace Ipc
