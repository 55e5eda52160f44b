#include "platform/ipc/credential_cache.h"

#include <sodium.h>

namespace Ipc {

namespace {

void AppendWord(crypto_generichash_state& state, uint32_t word)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                              static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    crypto_generichash_update(&state, bytes, sizeof bytes);
}

} // namespace

CredentialCache::CredentialCache(Clock::duration life, size_t capacity) : m_life(life), m_capacity(capacity)
{
    // Without a source of random bytes (which the system always has) the cache keeps nothing.
    m_ready = sodium_init() >= 0;
    if (m_ready)
        randombytes_buf(m_key.data(), m_key.size());
}

CredentialCache::~CredentialCache()
{
    Clear();
    sodium_memzero(m_key.data(), m_key.size());
}

CredentialCache::Digest CredentialCache::Of(const HelloRecord& hello) const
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
    Digest digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    sodium_memzero(&state, sizeof state);
    return digest;
}

bool CredentialCache::Matches(const HelloRecord& hello, const Digest& digest, Clock::time_point now)
{
    const auto found = m_entries.find({hello.user, hello.serviceCode});
    if (found == m_entries.end())
        return false;
    if (now - found->second.lastUse >= m_life) {
        Forget(found);
        return false;
    }
    if (sodium_memcmp(found->second.digest.data(), digest.data(), digest.size()) != 0)
        return false;
    found->second.lastUse = now;
    return true;
}

void CredentialCache::Remember(const HelloRecord& hello, const Digest& digest, Clock::time_point now)
{
    if (!m_ready || m_life <= Clock::duration::zero() || m_capacity == 0)
        return;
    auto found = m_entries.find({hello.user, hello.serviceCode});
    if (found == m_entries.end()) {
        if (m_entries.size() >= m_capacity) {
            auto oldest = m_entries.begin();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if (it->second.lastUse < oldest->second.lastUse)
                    oldest = it;
            }
            Forget(oldest);
        }
        found = m_entries.emplace(std::make_pair(hello.user, hello.serviceCode), Entry{}).first;
    }
    found->second.digest = digest;
    found->second.lastUse = now;
}

void CredentialCache::Clear()
{
    while (!m_entries.empty())
        Forget(m_entries.begin());
}

void CredentialCache::Forget(Entries::iterator entry)
{
    sodium_memzero(entry->second.digest.data(), entry->second.digest.size());
    m_entries.erase(entry);
}

} // namespace Ipc
