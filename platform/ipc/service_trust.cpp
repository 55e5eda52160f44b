/*
 * Decides whether a TLS service's key is trusted before anything is sent, using three tiers that
 * never fall through to one another: a pinned fingerprint, the handshake's authority verdict, or a
 * per-user known services file. FromEnvironment fills TrustSettings once. JudgeServiceKey then
 * reads them in that order. For the file tier it makes the folders, opens and checks the file,
 * takes an exclusive flock, reads it through ReadWhole and parses it with ReadKnownServices. It
 * then either compares the remembered key or appends a new line before closing, which releases the
 * lock. Every refusal is built by Formatted, so all of them carry host and port parameters.
 */
#include "platform/ipc/service_trust.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/common/message_format.h"
#include "core/common/safe_close.h"
#include "core/common/text_conversion.h"
#include "platform/ipc/ipc_errors.h"
#include "core/common/message_catalogue.h"

namespace Ipc {

namespace {

// Source name passed to At(function, line) to mark where each error was raised.
constexpr Common::SourceFile kSource("platform/ipc/service_trust");

// FormatMessage takes UTF-16 arguments, so every piece of UTF-8 text passes through here first.
std::u16string Wide(const std::string& text)
{
    return Common::FromUtf8(text.c_str());
}

// Paths, variable values and similar outside text are escaped and capped at kMaxShownArgumentBytes
// before they appear in a message.
std::string Shown(const std::string& text)
{
    return EscapeOutsideText(text, kMaxShownArgumentBytes);
}

std::string ShownHost(const std::string& host)
{
    const std::string escaped = EscapeOutsideText(host, kMaxShownHostBytes);
    // A host holding ':' is an IPv6 address and gets brackets so that "host:port" stays readable;
    // "::1" is shown as "[::1]", while "db.example" is shown unchanged.
    return host.find(':') == std::string::npos ? escaped : "[" + escaped + "]";
}

// Widens each argument, fills the catalogue text for `key` and attaches host and port. The
// location is always labelled JudgeServiceKey, with the caller passing its own __LINE__.
Common::Error Formatted(unsigned key, const std::vector<std::string>& arguments, const std::string& host, uint16_t port,
                        uint32_t line)
{
    std::vector<std::u16string> wide;
    for (const std::string& argument : arguments)
        wide.push_back(Wide(argument));
    const std::u16string text = Common::FormatMessage(Common::GetMessageText(key), wide);
    return MakeIpcAddressTextError(kConnectFailed, text.c_str(), host, port, kSource.At("JudgeServiceKey", line));
}

// The path is escaped, but `reason` is shown exactly as given.
Common::Error FileProblem(const std::string& path, const std::string& reason, const std::string& host, uint16_t port,
                          uint32_t line)
{
    return Formatted(kKnownServicesFileText, {Shown(path), reason}, host, port, line);
}

// Refuses space and all lower control bytes (0x20 and below), DEL, and '#'. Bytes above 0x7F pass,
// so UTF-8 names are kept. Excluding space also keeps the three fields of a line separable.
bool IsHostByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7F && c != '#';
}

// The whole file, or `missing`; at most kMaxKnownServicesBytes.
std::string ReadWhole(int fd, bool& tooLarge, int& failure)
{
    std::string text;
    char buffer[8192];
    tooLarge = false;
    failure = 0;
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            failure = errno;
            return text;
        }
        if (got == 0)
            return text;
        // The size is checked before appending, so `text` never exceeds the limit. A file of
        // exactly kMaxKnownServicesBytes is read whole; one more byte sets tooLarge and returns
        // the partial text.
        if (text.size() + static_cast<size_t>(got) > kMaxKnownServicesBytes) {
            tooLarge = true;
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

// Makes the folders of `path` that are missing, for this user only.
int MakeFoldersOf(const std::string& path)
{
    // The search starts at index 1 so that the leading '/' of an absolute path never yields an
    // empty folder name. The last part of the path is never made: "/a/b/f" makes "/a" and then
    // "/a/b". Folders that already exist are accepted as they are.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

} // namespace

Common::Error TrustSettings::FromEnvironment(TrustSettings& settings)
{
    // Resets first, so a refused pin returns settings with every field empty.
    settings = TrustSettings{};
    // An empty variable counts as unset, here and for the two variables that follow.
    if (const char* pinned = std::getenv(kPinnedKeyVariable); pinned && *pinned) {
        if (!IsFingerprint(pinned)) {
            const std::u16string text = Common::FormatMessage(Common::GetMessageText(kBadPinnedKeyText),
                                                              {Wide(kPinnedKeyVariable), Wide(Shown(pinned))});
            return Common::Error(kConnectFailed, text.c_str(), kSource.At("FromEnvironment", __LINE__));
        }
        settings.pinned = pinned;
    }
    if (const char* authority = std::getenv(kAuthorityFileVariable); authority && *authority)
        settings.authorityFile = authority;
    if (const char* known = std::getenv(kKnownServicesVariable); known && *known) {
        settings.knownServicesFile = known;
    } else if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        settings.knownServicesFile = std::string(config) + "/objpatcher/known_services";
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        settings.knownServicesFile = std::string(home) + "/.config/objpatcher/known_services";
    }
    return Common::Success;
}

Common::Error ReadKnownServices(const std::string& text, const std::string& path, std::vector<KnownService>& services)
{
    // On a refusal, `services` still holds the lines accepted before the bad one.
    services.clear();
    const auto refused = [&path](size_t line, const std::string& what) {
        const std::u16string message = Common::FormatMessage(
            Common::GetMessageText(kKnownServicesLineText), {Wide(Shown(path)), Wide(std::to_string(line)), Wide(what)});
        return Common::Error(kConnectFailed, message.c_str(), kSource.At("ReadKnownServices", __LINE__));
    };
    if (text.size() > kMaxKnownServicesBytes)
        return refused(1, "the file is larger than " + std::to_string(kMaxKnownServicesBytes) + " bytes");
    size_t number = 0;
    // Every line is counted, including blank and comment lines, so `number` matches the file. A
    // trailing newline ends the loop without producing an extra empty line.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        ++number;
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.size() > kMaxKnownServiceLine)
            return refused(number, "the line is longer than " + std::to_string(kMaxKnownServiceLine) + " bytes");
        if (line.empty() || line.front() == '#')
            continue;
        // Three fields, one space between them.
        const size_t first = line.find(' ');
        const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        // Requires exactly two spaces. "h  1 K" finds a third space and is refused, and "h 1" has
        // no second space.
        if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
            return refused(number, "it does not have three fields separated by single spaces");
        KnownService service;
        service.host.assign(line.substr(0, first));
        const std::string_view port = line.substr(first + 1, second - first - 1);
        service.fingerprint.assign(line.substr(second + 1));
        service.line = number;
        // The host cap equals the display cap, so a stored host is never shortened when shown.
        if (service.host.empty() || service.host.size() > kMaxShownHostBytes ||
            !std::all_of(service.host.begin(), service.host.end(), IsHostByte))
            return refused(number, "the host is empty, too long, or holds a control byte");
        unsigned long value = 0;
        // Digits only, at most five, so stoul cannot throw or overflow. "+1" fails the digit test,
        // and "65536" passes the length test but fails the range.
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (value = std::stoul(std::string(port))) == 0 || value > 65535)
            return refused(number, "the port is not a number from 1 to 65535");
        service.port = static_cast<uint16_t>(value);
        if (!IsFingerprint(service.fingerprint))
            return refused(number, "the key is not \"SHA256:\" and 43 Base64 characters");
        services.push_back(std::move(service));
    }
    return Common::Success;
}

Common::Error JudgeServiceKey(const TrustSettings& settings, const std::string& host, uint16_t port,
                              const PeerCertificate& peer)
{
    // "(none)" appears only in messages; comparisons use the raw, possibly empty fingerprint.
    const std::string offered = peer.fingerprint.empty() ? std::string("(none)") : peer.fingerprint;
    const std::string portText = std::to_string(port);
    // A pin decides alone. An empty offered key never equals a non-empty pin, and the file is
    // never touched.
    if (!settings.pinned.empty()) {
        if (peer.fingerprint == settings.pinned)
            return Common::Success;
        return Formatted(kPinnedKeyDiffersText,
                         {ShownHost(host), portText, offered, kPinnedKeyVariable, settings.pinned}, host, port,
                         __LINE__);
    }
    // `verified` and `verifyProblem` come from the handshake; this tier only reports them.
    if (!settings.authorityFile.empty()) {
        if (peer.verified)
            return Common::Success;
        return Formatted(kAuthorityRefusedText,
                         {ShownHost(host), portText, Shown(settings.authorityFile), peer.verifyProblem}, host, port,
                         __LINE__);
    }
    const std::string& path = settings.knownServicesFile;
    if (path.empty())
        return FileProblem("(none)",
                           "neither XDG_CONFIG_HOME nor HOME names a folder; set " +
                               std::string(kKnownServicesVariable) + " or " + kPinnedKeyVariable,
                           host, port, __LINE__);
    // Checked before any folder or file is made, so a keyless peer leaves nothing on disk.
    if (peer.fingerprint.empty())
        return FileProblem(path, "the service offered no key", host, port, __LINE__);
    if (const int failure = MakeFoldersOf(path); failure != 0)
        return FileProblem(path, std::string("its folder cannot be made: ") + std::strerror(failure), host, port,
                           __LINE__);
    // Read, and added to, under a lock of its own: tools started together each see the others' lines.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    // The open itself uses O_NOFOLLOW and mode 0600, so a symlink at the final name fails and a
    // first contact creates a file readable only by its owner.
    if (fd < 0)
        return FileProblem(path, std::strerror(errno), host, port, __LINE__);
    struct stat status
    {
    };
    std::string problem;
    // The first failing check wins, and the lock is taken only after type, owner and mode pass.
    // The mask 022 covers the group and other write bits: 0662 is refused, 0644 passes.
    if (fstat(fd, &status) != 0)
        problem = std::strerror(errno);
    else if (!S_ISREG(status.st_mode))
        problem = "it is not a regular file";
    else if (status.st_uid != geteuid())
        problem = "it is owned by another user";
    else if ((status.st_mode & 022) != 0)
        problem = "others may change it (mode must not let group or others write)";
    else if (flock(fd, LOCK_EX) != 0)
        problem = std::string("it cannot be locked: ") + std::strerror(errno);
    // Closing the descriptor also drops the lock if it was taken.
    if (!problem.empty()) {
        (void)Common::SafeClose(fd);
        return FileProblem(path, problem, host, port, __LINE__);
    }
    bool tooLarge = false;
    int failure = 0;
    std::string text = ReadWhole(fd, tooLarge, failure);
    std::vector<KnownService> services;
    // A read failure is reported before size, and size before content, so parsing only ever sees a
    // complete file.
    Common::Error error = failure != 0 ? FileProblem(path, std::strerror(failure), host, port, __LINE__)
        : tooLarge ? FileProblem(path, "it is larger than " + std::to_string(kMaxKnownServicesBytes) + " bytes", host,
                                 port, __LINE__)
                   : ReadKnownServices(text, path, services);
    if (error.IsSuccess()) {
        // Host and port are compared byte for byte, and the first matching line decides; later
        // lines with the same host and port are never consulted.
        for (const KnownService& known : services) {
            if (known.host != host || known.port != port)
                continue;
            // On a mismatch the file is left unchanged and the error names the remembered line.
            if (known.fingerprint != peer.fingerprint)
                error = Formatted(
                    kKnownKeyDiffersText,
                    {ShownHost(host), portText, offered, Shown(path), std::to_string(known.line), known.fingerprint},
                    host, port, __LINE__);
            (void)Common::SafeClose(fd); // the lock goes with it
            return error;
        }
        // First contact: remembered at the end, in one write.
        std::string line = (text.empty() || text.back() == '\n' ? "" : "\n") + host + " " + portText + " " +
            peer.fingerprint + "\n";
        // A hand-edited file without a final newline gets one first, so "h 2 K" becomes "h 2
        // K\nnew 9 K\n". The fsync happens before close, so the line is stored before the lock is
        // released.
        if (lseek(fd, 0, SEEK_END) < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            fsync(fd) != 0)
            error = FileProblem(path, std::string("it cannot be written: ") + std::strerror(errno), host, port,
                                __LINE__);
    }
    (void)Common::SafeClose(fd);
    // Reached with success only after a new line was written, because a remembered match returns
    // earlier, so the notice appears once per first contact.
    if (error.IsSuccess()) {
        const std::u16string told = Common::FormatMessage(
            Common::GetMessageText(kFirstContactText),
            {Wide(ShownHost(host)), Wide(portText), Wide(peer.fingerprint), Wide(Shown(path))});
        std::cerr << "objpatcher: " << Common::ToUtf8(told.c_str()) << std::endl;
    }
    return error;
}

} // namespace Ipc
