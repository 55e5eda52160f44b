// The users of the service process: a text file of "user:hash" lines, the
// hash made by libsodium's crypto_pwhash_str (Argon2id, interactive limits).
//
// The file must be a regular file of the running user with mode 0600;
// anything else (a FIFO, a device, a link) is refused at once, naming the
// path, as is a file over kMaxUserFileSize bytes. Empty lines are skipped.
// Every other line must be "user:hash" where
// - the line holds no carriage return and no byte-order mark;
// - the user name is one that can log in (WhyUserNameIsUnusable);
// - the hash is one libsodium reads, and costs at most what AddUser writes
//   (memory kHashMemoryLimit, operations kHashOperationsLimit, one lane), so
//   that one check never takes more than that.
// A refused line is named by the file and its number. A hash weaker than
// those AddUser writes (another algorithm than Argon2id, or less memory or
// fewer operations) is accepted, as users files of earlier versions may hold
// one, with a warning naming the file and the line. A user on more than one
// line gets its hash from the last of them, as files edited by hand may rely
// on, with a warning for each repeat naming the file, the repeat's line, the
// line before it and the user (quoted as QuoteForLog does, cut short).
//
// A user name or password reaches the service the way the tool sends it:
// converted from UTF-8 to UTF-16 and back. Only text that survives that
// unchanged can ever match, so that is what AddUser accepts.
//
// Threading: a loaded UserTable is read-only and may be checked from many
// threads at once; CheckPassword takes no lock, so callers bound how many
// checks run at once (each takes up to kHashMemoryLimit bytes while it runs).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace Service {

inline constexpr size_t kMaxPasswordSize = 1024;
inline constexpr size_t kMaxUserFileSize = 1 << 20;
// What one password check may take: the interactive limits of libsodium,
// which AddUser writes.
inline constexpr size_t kHashMemoryLimit = 64u << 20;
inline constexpr unsigned kHashOperationsLimit = 2;

// The users of a users file: the hash of each, and those whose hash is
// weaker than AddUser writes, found once as the table is made.
class UserTable
{
public:
    using Hashes = std::map<std::string, std::string>; // user -> hash

    UserTable() = default;
    explicit UserTable(Hashes hashes);
    UserTable(std::initializer_list<Hashes::value_type> hashes) : UserTable(Hashes(hashes)) {}

    const Hashes& GetHashes() const { return m_hashes; }
    // The users whose hash is weaker than AddUser writes, in the order of their names.
    const std::vector<std::string>& GetWeakUsers() const { return m_weakUsers; }
    bool IsWeak(const std::string& user) const;

private:
    Hashes m_hashes;
    std::vector<std::string> m_weakUsers;
};

// What a hash string says of its cost: "$argon2id$v=19$m=65536,t=2,p=1$..."
// is argon2id over 65536 KiB, 2 passes, 1 lane.
struct HashParameters
{
    std::string algorithm; // "argon2id", "argon2i"
    unsigned long long memory = 0, operations = 0, lanes = 0;
    bool operator==(const HashParameters&) const = default;
};

// Loads the users file at `path` into `users` (ParseUsers).
Common::Error LoadUsers(const std::string& path, UserTable& users, std::vector<std::string>* warnings = nullptr);

// The lines of a users file's `text` (named `path` in errors) into `users`;
// a refused line gives FileErrors::kCorrupted naming the path and the line,
// and leaves `users` as it was. On success, warnings of one line each are
// appended to `warnings` (when given), in the order of the lines they name:
// per weak hash "users file PATH: line N: its hash is weaker than those
// adduser makes (...): ...", and per repeated user "users file PATH: line N:
// the user "NAME" is on line M too; this later line is the one used".
Common::Error ParseUsers(const std::string& text, const std::string& path, UserTable& users,
                         std::vector<std::string>* warnings = nullptr);

// Empty when `user` can log in; else why not: it is empty, holds ':', a line
// break, a NUL or a byte-order mark, starts or ends with a blank, is not
// UTF-8 that survives the tool's conversion, or is too long for a Hello even
// with a one-byte password.
std::string WhyUserNameIsUnusable(const std::string& user);

// True when `user` is in the table and `password` matches its hash. Every
// refusal runs the same checks, whatever the name and whatever ran before:
// first one at AddUser's cost (against the user's own hash when it is such,
// else against a hash of a random password, made once per process by the
// first check that needs it, whatever its name); then,
// when the table holds hashes weaker than AddUser writes, one against such a
// hash (the user's own when it is one of them, else the one of a weak user
// chosen by a keyed hash of the name, under a key made at random once per
// process: a name always meets the same one, and which one cannot be
// foreseen). So a made-up name, a known user with a wrong password and a
// user with a weak hash and a wrong password each cost one check at full
// cost and one at a weak cost. A check that passes may cost less (a user
// whose hash is AddUser's is not checked again), as its answer tells the
// name anyway.
bool CheckPassword(const UserTable& users, const std::string& user, const std::string& password);

// For tests: while `log` is set, the parameters of each hash that
// CheckPassword checks a password against on the calling thread are appended
// to it, in order; nullptr stops that.
void LogChecksForTesting(std::vector<HashParameters>* log);

// Adds `user` with `password` to the file (replacing the user's hash when
// present), creating the file with mode 0600 when missing. Refuses
// (FileErrors::kCorrupted) a user name that cannot log in, a password that is
// empty, longer than kMaxPasswordSize bytes or not UTF-8 that survives the
// tool's conversion, and a pair whose Hello would pass its limit. The file is
// replaced as a whole, so a failure leaves the old one. `replaced`, when given,
// tells whether the user was in the file already (its password replaced); it
// is false after a failure.
Common::Error AddUser(const std::string& path, const std::string& user, const std::string& password,
                      bool* replaced = nullptr);

// Success when AddUser can make the users file at `path`: its folder exists
// and takes a new file (one is made beside `path`, as AddUser makes it, and
// removed at once). Else FileErrors::kCreateFailed, "users file PATH: no file
// can be made in its folder", with the cause. For a look before the password
// is asked for.
Common::Error CheckUsersFileCanBeMade(const std::string& path);

} // namespace Service
