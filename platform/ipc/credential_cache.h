// The credentials that passed a password check lately, so that a user who
// logs in again is let in at once, without waiting behind the checks of
// others (a flood of wrong passwords for the same name included).
//
// Kept in memory only, never the password: per user name and service code,
// a keyed hash (BLAKE2b-256 under a random key made with the cache) of the
// service code, the name and the password, compared in constant time. An entry ends
// `life` after its last use (Remember, or a Matches that matched), and at
// most `capacity` entries are kept: the one used longest ago is let go first.
// A Hello that does not match leaves the entry as it is, so that wrong
// passwords for a name cannot end its entry. Clear and the destructor forget
// every entry. A zero `life` keeps nothing.
//
// Threading: Of from any thread at once (the key is fixed once made); the
// rest from one thread at a time (the server calls them under its lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/ipc/frame.h"
#include "platform/ipc/socket_io.h"

namespace Ipc {

class CredentialCache
{
public:
    using Digest = std::array<uint8_t, 32>;

    CredentialCache(Clock::duration life, size_t capacity);
    ~CredentialCache();
    CredentialCache(const CredentialCache&) = delete;
    CredentialCache& operator=(const CredentialCache&) = delete;

    // The keyed hash of `hello`'s service code, user and password.
    Digest Of(const HelloRecord& hello) const;
    // True when `hello`'s user and service code have an entry alive at `now`
    // whose digest is `digest` (Of(hello)); its life then starts again.
    bool Matches(const HelloRecord& hello, const Digest& digest, Clock::time_point now);
    // Makes `digest` (Of(hello)) the entry of `hello`'s user and service code, alive from `now`.
    void Remember(const HelloRecord& hello, const Digest& digest, Clock::time_point now);
    void Clear();
    size_t Size() const { return m_entries.size(); }

private:
    struct Entry
    {
        Digest digest{};
        Clock::time_point lastUse{};
    };

    using Entries = std::map<std::pair<std::string, int32_t>, Entry>; // by user and service code

    void Forget(Entries::iterator entry);

    const Clock::duration m_life;
    const size_t m_capacity;
    bool m_ready = false;
    std::array<uint8_t, 32> m_key{};
    Entries m_entries;
};

} // namespace Ipc
