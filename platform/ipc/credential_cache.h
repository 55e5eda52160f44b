// The credentials that passed a password check lately, so that a user who
// logs in again is let in at once, without waiting behind the checks of
// others (a flood of wrong passwords for the same name included).
//
// Kept in memory only, never the password: per user name and service code,
// a keyed hash (BLAKE2b-256 under a random key made with the cache) of the
// service code, the name and the password (the code, then each of the others
// after its length, as 32-bit little-endian words), compared in constant time. An
// entry ends `life` after its last use (Remember, or a Matches that matched).
// The entries are kept by user: at most `users` users, and of each at most
// `servicesPerUser` service codes. A user's new service code beyond those
// lets go of that user's own entry used longest ago; a new user beyond
// `users` lets go of the user whose last use is longest ago, with all its
// entries. So one user's logins, whatever their service codes, never push
// out another user's entry: only logins of as many other users as the cache
// holds do. A Hello that does not match leaves the entry as it is, so that
// wrong passwords for a name cannot end its entry. Clear and the destructor
// forget every entry. A zero `life` keeps nothing.
//
// No copy of a digest is left anywhere but in its entry: Matches and
// Remember compute it themselves (Matches in a buffer of its own frame,
// compared in constant time; Remember straight into the entry) and, before
// they return, wipe the buffer, the stack their callees used and the vector
// registers, so no caller's frame or register ever holds one. A user's
// entries have room for `servicesPerUser` made with the user and never made
// anew, so an entry is never copied to another block; one that goes is wiped
// where it stood (the entries after it moved up, the place they left wiped),
// and the room is wiped before it is freed.
//
// Threading: one thread at a time (the server calls it under its lock); the
// key is fixed once made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/ipc/frame.h"
#include "platform/ipc/socket_io.h"

namespace Ipc {

class CredentialCache
{
public:
    using Key = std::array<uint8_t, 32>;

    CredentialCache(Clock::duration life, size_t users, size_t servicesPerUser);
    ~CredentialCache();
    CredentialCache(const CredentialCache&) = delete;
    CredentialCache& operator=(const CredentialCache&) = delete;

    // True when `hello`'s user and service code have an entry alive at `now`
    // whose digest is the keyed hash of `hello`; its life then starts again.
    bool Matches(const HelloRecord& hello, Clock::time_point now);
    // Makes the keyed hash of `hello` the entry of its user and service code, alive from `now`.
    void Remember(const HelloRecord& hello, Clock::time_point now);
    void Clear();
    // The entries kept, all users.
    size_t Size() const { return m_size; }

    // For tests: while `key` is set, caches made from then on hash under
    // `*key` instead of a random key of their own; nullptr ends that. Called
    // while no cache is being made.
    static void SetKeyForTesting(const Key* key);

private:
    using Digest = std::array<uint8_t, 32>;
    struct Entry
    {
        int32_t serviceCode = 0;
        Digest digest{};
        Clock::time_point lastUse{};
    };
    // The entries of one user, oldest first, in room for `capacity` made
    // once; wiped as a whole before it is freed.
    class UserEntries
    {
    public:
        explicit UserEntries(size_t capacity);
        ~UserEntries();
        UserEntries(const UserEntries&) = delete;
        UserEntries& operator=(const UserEntries&) = delete;

        Entry* begin() { return m_room.get(); }
        Entry* end() { return m_room.get() + m_size; }
        size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        bool full() const { return m_size == m_capacity; }
        // A new last entry, of `serviceCode`; only when not full.
        Entry& Add(int32_t serviceCode);
        // Forgets `entry`: the entries after it move up, and the place the
        // last one left is wiped.
        void Forget(Entry* entry);

    private:
        std::unique_ptr<Entry[]> m_room;
        size_t m_capacity;
        size_t m_size = 0;
    };
    struct User
    {
        explicit User(size_t servicesPerUser) : entries(servicesPerUser) {}
        UserEntries entries;         // at most m_servicesPerUser
        Clock::time_point lastUse{}; // the latest of its entries'
    };
    using Users = std::map<std::string, User>;

    // Whether the cache keeps anything at all.
    bool Keeps() const;
    // Writes the keyed hash of `hello`'s service code, user and password to
    // `digest`; the stack below its caller and the vector registers still
    // hold what it read and wrote.
    void Hash(const HelloRecord& hello, uint8_t* digest) const;
    // Matches but for the wipe of the stack below and the registers.
    bool MatchesInFrame(const HelloRecord& hello, Clock::time_point now);
    // The entry of `hello`'s user and service code, made when missing, alive from `now`; its digest unset.
    Entry& EntryOf(const HelloRecord& hello, Clock::time_point now);
    // Forgets `entry` of `user`'s entries.
    void Forget(User& user, Entry* entry);
    void ForgetUser(Users::iterator user);

    const Clock::duration m_life;
    const size_t m_users;
    const size_t m_servicesPerUser;
    bool m_ready = false;
    Key m_key{};
    Users m_entries;
    size_t m_size = 0;
};

} // namespace Ipc
