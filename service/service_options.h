// The command line of the service process objpatcher-service:
//
//   objpatcher-service [--listen ADDRESS] [--port PORT] [--port-file FILE] [--store STORE] USERS_FILE
//   objpatcher-service adduser USERS_FILE USER
//   objpatcher-service --help | -h
//
// The first form serves on ADDRESS (default 127.0.0.1) and PORT (default
// Ipc::kDefaultServicePort; 0 picks a free port), writing the port in use and
// a line feed to FILE once it listens, and serves the object store STORE
// (default: the local road's store, store_location.h). The second adds USER to USERS_FILE with
// the password read from the first line of standard input; from a terminal,
// after the prompt "Password for USER: " on standard error, with the
// terminal's echo off (objpatcher_service.cpp). The third prints the usage
// (kServiceUsage, which names these defaults and the environment variables
// the service reads) on standard output; --help or -h anywhere asks for it.
//
// The numbers the service takes from the environment (the reply budget here,
// the store's lock wait in store_location.h) are read by ReadNumberVariable:
// a value it refuses is an error, never a silent default.
//
// Threading: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Service {

inline constexpr const char* kServiceUsage =
    "Usage: objpatcher-service [--listen ADDRESS] [--port PORT] [--port-file FILE] [--store STORE] USERS_FILE\n"
    "       objpatcher-service adduser USERS_FILE USER   (password on standard input)\n"
    "       objpatcher-service fingerprint [--store STORE]\n"
    "       objpatcher-service --help\n"
    "\n"
    "Serves the object store to the users of USERS_FILE until SIGTERM or SIGINT, which\n"
    "stop it cleanly: it stops listening, lets the requests under way finish, closes\n"
    "every connection and exits with status 0.\n"
    "  --listen ADDRESS  the address to listen on (default 127.0.0.1)\n"
    "  --port PORT       the TCP port (default 47806; 0 picks a free one)\n"
    "  --port-file FILE  where to write the port in use once listening\n"
    "  --store STORE     the store file (default: the local road's store, objects.db in\n"
    "                    $OBJPATCHER_STORE_DIR if set, else in $XDG_STATE_HOME/objpatcher,\n"
    "                    else in ~/.local/state/objpatcher; missing folders are made 0700)\n"
    "adduser adds USER to USERS_FILE (made with mode 0600 when missing), or replaces the\n"
    "password of a USER already there, and says so; the password is the first line of\n"
    "standard input.\n"
    "From a terminal, adduser asks for the password and does not echo it.\n"
    "\n"
    "Every connection is TLS 1.3. The service proves itself with a key and a certificate:\n"
    "service-key.pem and service-certificate.pem beside the store, made (mode 0600) at\n"
    "the first start, or a site's own named by the two variables below. The start line,\n"
    "and the fingerprint command (which makes them when missing and serves nothing), print\n"
    "the key's fingerprint, which the tools may pin (see objpatcher --help).\n"
    "\n"
    "Environment:\n"
    "  OBJPATCHER_STORE_DIR           the folder of the default store (see --store)\n"
    "  XDG_STATE_HOME, HOME           the default store's folder without OBJPATCHER_STORE_DIR\n"
    "  OBJPATCHER_STORE_LOCK_WAIT_MS  store lock wait: whole ms from 0 to 3600000 (default 30000)\n"
    "  OBJPATCHER_REPLY_BUDGET_MB     replies' memory: whole MiB from 1 to 65536 (default 256)\n"
    "  OBJPATCHER_SERVICE_KEY         a site's own key file (PEM, mode 0600), with:\n"
    "  OBJPATCHER_SERVICE_CERTIFICATE its certificate chain (PEM, leaf first)\n"
    "  QUORVAN_SAFE_ASSERT            what a failed internal check does\n"
    "  QUORVAN_SAFE_ASSERT_LOGFILE    where QUORVAN_SAFE_ASSERT's \"log\" writes (default stderr)\n"
    "  QUORVAN_SAFE_CLOSE             what closing a descriptor that is not open does\n"
    "  RESOURCEAPI_ROOT               the folder of translated message catalogues\n"
    "  LC_ALL, LC_MESSAGES, LANG      the language of those catalogues (the first one set)\n"
    "The two numbers take their default when unset or empty; any other value stops the\n"
    "start with an error.\n";

struct ServiceOptions
{
    enum class Command
    {
        Serve,
        AddUser,
        Fingerprint,
        Help,
    } command = Command::Serve;
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    std::string portFile;
    std::string storePath; // empty: the local road's store
    std::string usersFile;
    std::string user;
};

// False (with `problem` set) for an unknown option, a missing value, a port
// that is not 0..65535, more operands than the serve form takes after a
// users file (a path first: a name with a dot or a slash; the problem names
// it and the first argument too many), an unknown command word (any other
// first argument that is no option, followed by more operands), or a wrong
// number of operands.
bool ParseServiceOptions(const std::vector<std::string>& arguments, ServiceOptions& options, std::string& problem);

// A whole number read from an environment variable: unset or empty (as
// `NAME= command` leaves it), it is `fallback`; else it must be decimal
// digits alone (no sign, blank, point or unit) of a value from `min` to
// `max`, which `takes` tells in words ("whole MiB from 1 to 65536").
struct NumberVariable
{
    const char* name;
    uint64_t min;
    uint64_t max;
    uint64_t fallback;
    const char* takes;
};
// The bytes of a refused value that its error shows (QuoteForLog).
inline constexpr size_t kShownVariableBytes = 64;

// True with `number` set for a `value` of `variable` (null: unset) by the
// rule above; else false with `problem` set to "environment variable NAME is
// "VALUE": it takes TAKES (unset: FALLBACK)", the value quoted by QuoteForLog
// and cut after kShownVariableBytes bytes.
bool ReadNumberVariable(const NumberVariable& variable, const char* value, uint64_t& number, std::string& problem);

// The memory the replies of all sessions may hold at once
// (Ipc::ServerOptions::replyBudgetBytes) is kDefaultReplyBudgetMegabytes MiB,
// or what the environment variable kReplyBudgetVariable gives: whole MiB from
// 1 to kMaxReplyBudgetMegabytes.
inline constexpr const char* kReplyBudgetVariable = "OBJPATCHER_REPLY_BUDGET_MB";
inline constexpr size_t kDefaultReplyBudgetMegabytes = 256;
inline constexpr size_t kMaxReplyBudgetMegabytes = 65536;

// The budget in bytes for a value of the variable (null: unset), by
// ReadNumberVariable: false with `problem` set for a value it refuses.
bool ResolveReplyBudget(const char* value, size_t& bytes, std::string& problem);

} // namespace Service
