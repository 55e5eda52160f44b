/*
 * Finds and loads the key and certificate the service identifies itself with, and generates both
 * at the first start when neither lies beside the store. LocateIdentity picks the two paths,
 * either from both variables or from the store's folder. LoadOrMakeIdentity then either generates
 * the pair and writes it with WriteNew (certificate first, then key, removing the certificate if
 * the key write fails), or reads an existing pair through ReadJudged, which checks owner and mode
 * before reading and caps the size. Every refusal goes through Refusal, which fills the path and
 * reason into a catalogue message and tags it with this source and the line.
 */
#include "service/service_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/common/file_errors.h"
#include "core/common/message_format.h"
#include "core/common/safe_close.h"
#include "core/common/text_conversion.h"
#include "core/common/message_catalogue.h"
#include "service/file_trust.h"

namespace Service {

namespace {

// Source tag attached by Refusal to every error this file returns.
constexpr Common::SourceFile kSource("service/service_identity");

// Keys passed to GetMessageText; each message gets the arguments Refusal is given, such as a path
// and a reason.
constexpr unsigned kKeyUntrustedText = 569;
constexpr unsigned kCertificateUntrustedText = 570;
constexpr unsigned kHalfPairText = 571;
constexpr unsigned kHalfVariablesText = 572;
constexpr unsigned kIdentityFileText = 573;

// Converts each UTF-8 argument to UTF-16, fills them into the catalogue text of `key` and returns
// an Error carrying `code` and the calling function and line.
Common::Error Refusal(unsigned code, unsigned key, const std::vector<std::string>& arguments, const char* function,
                      uint32_t line)
{
    std::vector<std::u16string> wide;
    for (const std::string& argument : arguments)
        wide.push_back(Common::FromUtf8(argument.c_str()));
    const std::u16string text = Common::FormatMessage(Common::GetMessageText(key), wide);
    return Common::Error(code, text.c_str(), kSource.At(function, line));
}

// lstat does not follow links, so a symbolic link at the path, even a dangling one, counts as
// present and stops a new pair from being generated.
bool Exists(const std::string& path)
{
    struct stat status
    {
    };
    return lstat(path.c_str(), &status) == 0;
}

// Reads `path` whole after judging it: a key as the users file is, a certificate less strictly.
Common::Error ReadJudged(const std::string& path, bool isKey, std::string& text)
{
    // With O_NOFOLLOW a link at `path` fails with ELOOP, which is reported as a symbolic link;
    // O_NONBLOCK keeps a FIFO from stalling the open.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int cause = errno;
        return Refusal(FileErrors::kOpenFailed, kIdentityFileText,
                       {path, cause == ELOOP ? "it is a symbolic link" : std::strerror(cause)}, "ReadJudged", __LINE__);
    }
    struct stat status
    {
    };
    std::string why;
    // The checks run on the descriptor, so the file judged is the one then read.
    if (fstat(fd, &status) != 0) {
        why = std::strerror(errno);
    } else if (const char* untrusted = isKey ? WhyStoreFileIsUntrusted(status) : WhyFileIsUntrusted(status)) {
        why = untrusted;
    } else if (isKey && (status.st_mode & 07777) != 0600) {
        why = "of mode " + ModeText(status.st_mode) + ", not 0600";
    } else if (!isKey && (status.st_mode & 022) != 0) {
        why = "of mode " + ModeText(status.st_mode) + ", which lets group or others write it";
    }
    if (!why.empty()) {
        (void)Common::SafeClose(fd);
        return Refusal(FileErrors::kAccessDenied, isKey ? kKeyUntrustedText : kCertificateUntrustedText, {path, why},
                       "ReadJudged", __LINE__);
    }
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (got < 0 && errno == EINTR)
            continue;
        // The loop ends at end of file, on an error, or when the next chunk would push the text
        // past the limit; a file of exactly the limit still ends with a 0 read and succeeds.
        if (got <= 0 || text.size() + static_cast<size_t>(got) > Ipc::kMaxIdentityFileBytes) {
            // errno is saved before SafeClose can change it.
            const int cause = errno;
            (void)Common::SafeClose(fd);
            if (got == 0)
                return Common::Success;
            return Refusal(FileErrors::kReadFailed, kIdentityFileText,
                           {path,
                            got < 0 ? std::strerror(cause)
                                    : "it is larger than " + std::to_string(Ipc::kMaxIdentityFileBytes) + " bytes"},
                           "ReadJudged", __LINE__);
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

// Writes `text` to the new file `path` (mode 0600, never over a file or through a link).
Common::Error WriteNew(const std::string& path, const std::string& text)
{
    // O_EXCL fails when anything exists at the path, a link included, so an existing file is never
    // overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Refusal(FileErrors::kCreateFailed, kIdentityFileText, {path, std::strerror(errno)}, "WriteNew",
                       __LINE__);
    // A short write counts as failure; fsync puts the contents on disk before success is reported.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    const int cause = errno;
    // A failed write or close removes the new file. When the write succeeded, the reason comes
    // from errno after the close.
    if (Common::SafeClose(fd) != 0 || !written) {
        (void)unlink(path.c_str());
        return Refusal(FileErrors::kWriteFailed, kIdentityFileText, {path, std::strerror(written ? errno : cause)},
                       "WriteNew", __LINE__);
    }
    return Common::Success;
}

} // namespace

Common::Error LocateIdentity(const std::string& storePath, const char* keyVariable, const char* certificateVariable,
                             IdentityFiles& files)
{
    // Null and empty both count as unset.
    const bool key = keyVariable && *keyVariable;
    const bool certificate = certificateVariable && *certificateVariable;
    // Exactly one variable set is refused, naming the set one first and the missing one second.
    if (key != certificate)
        return Refusal(FileErrors::kNotSupported, kHalfVariablesText,
                       {key ? kServiceKeyVariable : kServiceCertificateVariable,
                        key ? kServiceCertificateVariable : kServiceKeyVariable},
                       "LocateIdentity", __LINE__);
    if (key) {
        files = IdentityFiles{keyVariable, certificateVariable, true};
        return Common::Success;
    }
    const size_t slash = storePath.rfind('/');
    // "/srv/objects.db" gives "/srv", "/objects.db" gives "/" (the max keeps slash 0 from yielding
    // an empty folder), and "objects.db" gives ".".
    const std::string folder = slash == std::string::npos ? "." : storePath.substr(0, std::max<size_t>(slash, 1));
    files = IdentityFiles{folder + "/" + kKeyFileName, folder + "/" + kCertificateFileName, false};
    return Common::Success;
}

Common::Error LoadOrMakeIdentity(const IdentityFiles& files, std::shared_ptr<const Ipc::ServiceIdentity>& identity,
                                 bool& made)
{
    // `made` stays false on every path except a successful generation.
    made = false;
    const bool keyThere = Exists(files.key);
    const bool certificateThere = Exists(files.certificate);
    // Only a pair beside the store is generated. A site pair with missing files falls through to
    // ReadJudged, which reports that the file cannot be opened.
    if (!files.site && !keyThere && !certificateThere) {
        Common::Error error = Ipc::ServiceIdentity::Generate("objpatcher-service", identity);
        if (!error.IsSuccess())
            return error;
        // The certificate first: a key file is never left without its certificate.
        error = WriteNew(files.certificate, identity->CertificatePem());
        // If the key write fails, the certificate is removed too, so neither file exists and the
        // next start generates again.
        if (error.IsSuccess()) {
            error = WriteNew(files.key, identity->KeyPem());
            if (!error.IsSuccess())
                (void)unlink(files.certificate.c_str());
        }
        made = error.IsSuccess();
        // The caller never keeps an identity whose two files were not both written.
        if (!made)
            identity.reset();
        return error;
    }
    // A non-site pair with only one file present is refused, naming the present file first.
    if (!files.site && keyThere != certificateThere)
        return Refusal(FileErrors::kNotFound, kHalfPairText,
                       {keyThere ? files.key : files.certificate, keyThere ? files.certificate : files.key},
                       "LoadOrMakeIdentity", __LINE__);
    std::string key;
    std::string certificate;
    Common::Error error = ReadJudged(files.key, true, key);
    if (error.IsSuccess())
        error = ReadJudged(files.certificate, false, certificate);
    if (error.IsSuccess())
        error = Ipc::ServiceIdentity::FromPem(key, certificate, files.key, files.certificate, identity);
    // The key text is zeroed before its buffer is released, on success and failure alike.
    std::fill(key.begin(), key.end(), '\0');
    return error;
}

} // namespace Service
