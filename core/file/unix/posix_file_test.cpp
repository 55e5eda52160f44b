/*
 * Tests a file object built on a POSIX descriptor and opened through OpenPosixFile: reading,
 * writing, positioning, truncation, record locks, open failures and control requests, each checked
 * against the errors it stores. Each test writes files into a temporary folder and opens them with
 * the fixture's Open helper. An open failure lands in the owner object m_owner, and any later
 * failure lands in the file's own error slot. That slot keeps the first failure of a read, write,
 * truncation, flush or control request until TakeError clears it, while positioning replaces
 * whatever it holds. Helpers fork a process that holds a lock, probe the lowest free descriptor to
 * spot a descriptor left open, and scan /proc/locks for this process's locks.
 */
#include "core/file/unix/posix_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/common/file_errors.h"
#include "core/file/unix/posix_open.h"
#include "testing/error_matchers.h"
#include "testing/temporary_folder.h"

namespace {

using ::testing::AllOf;
using Testing::CausedBy;
using Testing::ErrorIs;
using Testing::HasLineTag;
using Testing::HasPosixCause;
using Testing::IsPosixError;
using Testing::RaisedAt;
using Testing::RaisedIn;

// Source path that location matchers expect on errors raised by the file implementation;
// RaisedInPosixSp also adds a line to its hash to get the expected LineTag.
const char* const kSourcePath = "core/file/unix/posixsp";

// Fixture giving each test a fresh folder and an owner object. Open ties success to the owner's
// slot, so every failed open must leave an error there and every successful one must clear it.
class PosixFile : public ::testing::Test
{
protected:
    std::string PathOf(const char* name) const { return m_folder.PathOf(name); }
    // Returns the full path of the written file, which the tests then pass to Open or to system
    // calls.
    std::string MakeFile(const char* name, const std::string& content) { return m_folder.Write(name, content); }

    // Copies the whole file through its stream buffer, so zero bytes and binary data compare
    // exactly.
    static std::string Contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    // The mode 0644 matters only when the flags include O_CREAT. Returning a unique_ptr closes the
    // file at scope end, and the lock tests rely on that to drop a whole-file lock.
    std::unique_ptr<posix_file> Open(const std::string& path, int flags, bool rangeLocks)
    {
        std::unique_ptr<posix_file> file(OpenPosixFile(m_owner, path, flags, rangeLocks, 0644));
        // Holds in both directions: a null file with a clear owner fails here, and so does a file
        // returned while the owner still holds an error.
        EXPECT_EQ(file != nullptr, m_owner.IsClear());
        return file;
    }

    Testing::TemporaryFolder m_folder{"posix_file_test"};
    file_object m_owner; // stands for the directory whose slot receives open failures
};

// Raised at `line` of `function` in posixsp, with that line's LineTag.
auto RaisedInPosixSp(const char* function, uint32_t line)
{
    // Expects both the raised location and a LineTag equal to the path hash plus the line, e.g.
    // HashSourcePath(kSourcePath) + 330 for RaisedInPosixSp("Read", 330).
    return AllOf(RaisedAt(kSourcePath, function, line), HasLineTag(Common::HashSourcePath(kSourcePath) + line));
}

// The descriptor the next open would get: unchanged by an open that failed
// without leaking one.
int LowestFreeDescriptor()
{
    // dup returns the lowest unused number and needs descriptor 0 to be open. The copy is closed
    // at once, so the probe itself leaves nothing open. For example, 5 before a failed open and 6
    // after means that open kept a descriptor.
    const int probe = dup(0);
    close(probe);
    return probe;
}

// Another process holding a record lock on a whole file until destroyed.
class LockHolder
{
public:
    // Two pipes: toParent carries one byte saying whether the child got the lock, and toChild
    // stays open only to keep the child, and so its lock, alive.
    LockHolder(const std::string& path, short type)
    {
        int toParent[2], toChild[2];
        if (pipe(toParent) != 0 || pipe(toChild) != 0)
            std::abort();
        m_pid = fork();
        if (m_pid == 0) {
            close(toParent[0]);
            close(toChild[1]);
            // F_SETLK needs a descriptor open for writing to set a write lock and one open for
            // reading to set a read lock, hence the mode chosen by type.
            const int fd = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
            // Zero-filling leaves l_start and l_len at 0, which locks from the start of the file
            // to its end however far the file grows.
            struct flock lock = {};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            // F_SETLK does not wait. The byte is 1 only when both the open and the lock succeeded.
            const char locked = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
            // If the parent cannot be told, the child exits with 2, and the parent's read then
            // sees end-of-file and reports no lock.
            if (write(toParent[1], &locked, 1) != 1)
                _exit(2);
            char ignored;
            while (read(toChild[0], &ignored, 1) > 0) {} // the parent closing its end ends the wait
            // _exit skips the forked copy's atexit handlers and stdio flushing. Ending the process
            // drops its record lock.
            _exit(0);
        }
        // Closing the unused write end of toParent means that a child dying before it reports
        // gives end-of-file below instead of a read that blocks forever.
        close(toParent[1]);
        close(toChild[0]);
        m_release = toChild[1];
        char locked = 0;
        // True only for a received byte of 1. Tests ASSERT on this before they rely on the
        // conflict.
        m_locked = read(toParent[0], &locked, 1) == 1 && locked == 1;
        close(toParent[0]);
    }
    // Closing first matters: it gives the child end-of-file so that it exits. Calling waitpid
    // before the close would block forever, since the child waits on that pipe.
    ~LockHolder()
    {
        close(m_release);
        int status = 0;
        // Reaping here means the other process's lock is gone before the next test starts.
        waitpid(m_pid, &status, 0);
    }
    bool IsLocked() const { return m_locked; }

private:
    pid_t m_pid = -1;
    // Write end of toChild; while it is open, the child keeps waiting and keeps its lock.
    int m_release = -1;
    bool m_locked = false;
};

// ---- reading and the main road ----------------------------------------------

TEST_F(PosixFile, ReadAllOfMoreThanTheFileStoresEndOfFile)
{
    const std::string path = MakeFile("ten", "0123456789");
    auto file = Open(path, O_RDONLY, true);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetSize(), 10u);
    char buffer[16] = {};
    // Asking for 16 bytes of a 10-byte file returns the 10 that exist and records end-of-file
    // rather than an I/O failure.
    EXPECT_EQ(file->Read(buffer, 16), 10u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    // Taking the error clears the slot, so the next read's result and slot state are its own.
    const Common::Error error = file->TakeError();
    EXPECT_EQ(error.GetCode(), 0x40002u);
    EXPECT_EQ(error.GetText(), u"The end of the file has been reached.");
    EXPECT_EQ(error.GetLocation().LineTag, 0xd18a9c757ef132f0ull);
    EXPECT_STREQ(error.GetLocation().file, "core/include/file/file");

    // At the end: a zero count and a clear slot.
    uint64_t count = 99;
    // Already at the end, a read reports 0 through count and stores no new end-of-file error.
    file->Read(buffer, 4, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(file->IsClear());
}

TEST_F(PosixFile, OpenSizeReadAllIsTheWholeFile)
{
    // 70000 bytes, more than 65536, of i * 7 truncated to a byte, e.g. byte 37 holds 259 mod 256 =
    // 3, so a misplaced chunk shows up in the comparison.
    std::string content(70000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    const std::string path = MakeFile("whole", content);
    auto file = Open(path, O_RDONLY, false); // whole-file shared lock
    ASSERT_TRUE(file);
    const uint64_t size = file->GetSize();
    ASSERT_EQ(size, content.size());
    std::string read(size, '\0');
    EXPECT_EQ(file->Read(read.data(), size), size);
    EXPECT_TRUE(file->TakeError().IsSuccess());
    EXPECT_EQ(read, content);
    // The descriptor must be opened close-on-exec.
    EXPECT_EQ(fcntl(file->GetDescriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(PosixFile, FailedReadAndWriteKeepTheFirstFailure)
{
    const std::string path = MakeFile("rw", "abc");
    auto writer = Open(path, O_WRONLY, true);
    ASSERT_TRUE(writer);
    char buffer[4];
    uint64_t count = 99;
    // Opened write-only, so the read system call fails with EBADF and count is set to 0.
    writer->Read(buffer, 3, &count); // EBADF
    EXPECT_EQ(count, 0u);
    const Common::Error readError = writer->GetError();
    EXPECT_EQ(readError.GetCode(), 0x40001u);
    EXPECT_EQ(readError.GetText(), u"Error occurred while reading the file.");
    EXPECT_THAT(readError, RaisedInPosixSp("Read", 330));
    EXPECT_THAT(readError, CausedBy(IsPosixError(EBADF)));

    // Keep-first: nothing happens until the error is taken.
    writer->Write("xyz", 3, &count);
    EXPECT_EQ(count, 0u);
    writer->Truncate(0);
    writer->Flush();
    control_request unknown{MakeControlCode("ZZZZ")};
    writer->IOCTL(&unknown);
    // Each call after the read hit the held error and did nothing: the record is unchanged, and
    // the content check below shows that neither Write nor Truncate(0) ran.
    EXPECT_EQ(writer->GetError().GetRecord(), readError.GetRecord());
    EXPECT_EQ(Contents(path), "abc");
    (void)writer->TakeError(); // only clears the held error
    // With the slot clear, the same write now goes through.
    EXPECT_EQ(writer->Write("xyz", 3), 3u);
    EXPECT_TRUE(writer->IsClear());
    EXPECT_EQ(Contents(path), "xyz");

    auto reader = Open(path, O_RDONLY, true);
    ASSERT_TRUE(reader);
    // Opened read-only, so writing fails with EBADF under the write-failure code.
    reader->Write("q", 1, &count);
    const Common::Error writeError = reader->TakeError();
    EXPECT_EQ(writeError.GetCode(), 0x40003u);
    EXPECT_EQ(writeError.GetText(), u"Error occurred while writing to the file.");
    EXPECT_THAT(writeError, RaisedInPosixSp("Write", 361));
    EXPECT_THAT(writeError, CausedBy(IsPosixError(EBADF)));
}

// ---- positioning, truncation, flushing --------------------------------------

TEST_F(PosixFile, PositioningReplacesTheSlot)
{
    const std::string path = MakeFile("hundred", std::string(100, 'h'));
    auto file = Open(path, O_RDWR, true);
    ASSERT_TRUE(file);
    // On 100 bytes, 10 before the end is 90, and moving back 30 from there gives 60.
    EXPECT_EQ(file->SeekEnd(-10), 90u);
    EXPECT_EQ(file->Move(-30), 60u);
    EXPECT_EQ(file->GetSize(), 100u);
    EXPECT_EQ(file->Move(0), 60u); // GetSize kept the position
    file->Rewind();
    EXPECT_EQ(file->Move(0), 0u);

    // Moving back one from 0 would give -1, so the seek fails with EINVAL and reports 0.
    EXPECT_EQ(file->Move(-1), 0u); // before the start
    const Common::Error error = file->GetError();
    EXPECT_EQ(error.GetCode(), 0x40005u);
    EXPECT_EQ(error.GetText(), u"Error occurred while searching in the file.");
    EXPECT_THAT(error, RaisedInPosixSp("Seek", 388));
    EXPECT_THAT(error, CausedBy(IsPosixError(EINVAL)));
    // The earlier error was not taken; a second failure still lands, showing that seeking replaces
    // the slot instead of keeping the first failure.
    EXPECT_EQ(file->Seek(UINT64_MAX), 0u); // beyond any file offset
    EXPECT_THAT(file->GetError(), AllOf(ErrorIs(0x40005), RaisedAt(kSourcePath, "Seek", 388), HasPosixCause(EINVAL)));
    // A successful seek clears the slot it replaced.
    EXPECT_EQ(file->Seek(5), 5u);
    EXPECT_TRUE(file->IsClear());
}

TEST_F(PosixFile, TruncateAndFlush)
{
    const std::string path = MakeFile("cut", "0123456789");
    auto file = Open(path, O_RDWR, true);
    ASSERT_TRUE(file);
    // Cuts "0123456789" to "0123", and the flush after it must also succeed.
    file->Truncate(4);
    file->Flush();
    EXPECT_TRUE(file->IsClear());
    EXPECT_EQ(Contents(path), "0123");

    auto reader = Open(path, O_RDONLY, true);
    ASSERT_TRUE(reader);
    // A read-only descriptor cannot be truncated; the failure uses the write-failure code and
    // leaves the contents as they were.
    reader->Truncate(0);
    const Common::Error error = reader->TakeError();
    EXPECT_EQ(error.GetCode(), 0x40003u);
    EXPECT_THAT(error, RaisedInPosixSp("Truncate", 429));
    EXPECT_EQ(Contents(path), "0123");

    // This object's slot is still clear, since only reader's error was stored and then taken, so
    // this failure is reported with its own EFBIG cause.
    file->Truncate(UINT64_MAX); // beyond any file offset
    EXPECT_THAT(file->TakeError(),
                AllOf(ErrorIs(0x40003), RaisedAt(kSourcePath, "Truncate", 429), HasPosixCause(EFBIG)));
    EXPECT_EQ(Contents(path), "0123");
}

// ---- opening ------------------------------------------------------------------

TEST_F(PosixFile, OpeningAMissingFileFailsWithItsPath)
{
    const std::string path = PathOf("missing");
    auto file = Open(path, O_RDONLY, false);
    EXPECT_FALSE(file);
    const Common::Error error = m_owner.TakeError();
    EXPECT_EQ(error.GetCode(), 0x40011u);
    EXPECT_EQ(error.GetText(), u"The specified file does not exist.");
    // The failing path is carried as the "path" text parameter of the owner's error.
    EXPECT_STREQ(error.GetTextParameter("path"), path.c_str());
    EXPECT_THAT(error, RaisedInPosixSp("Open", 671));
    EXPECT_THAT(error, CausedBy(IsPosixError(ENOENT)));
}

TEST_F(PosixFile, SuccessfulOpenClearsTheOwnersSlot)
{
    const std::string path = MakeFile("ok", "x");
    // Preloads the owner with a failure so the test can show that a successful open clears it.
    m_owner.SetError(Common::Error(0x40011, Common::NoLocation));
    auto file = Open(path, O_RDONLY, false);
    EXPECT_TRUE(file);
    EXPECT_TRUE(m_owner.IsClear());
}

TEST_F(PosixFile, TruncatingOpenTruncatesUnderTheLock)
{
    const std::string path = MakeFile("trunc", "old contents");
    // A whole-file lock together with O_TRUNC still gives an empty file once the open returns.
    auto file = Open(path, O_RDWR | O_TRUNC, false);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetSize(), 0u);
    EXPECT_EQ(Contents(path), "");
}

TEST_F(PosixFile, FailedTruncationAfterTheLockClosesTheFile)
{
    // A read-only descriptor takes the lock, then cannot be truncated.
    const std::string path = MakeFile("ro", "keep me");
    const int lowestFree = LowestFreeDescriptor();
    // The open itself does not empty the file. The truncation is a later step, and its failure
    // becomes the cause of an open failure.
    auto file = Open(path, O_RDONLY | O_TRUNC, false);
    EXPECT_FALSE(file);
    // Same lowest free number before and after: the locked descriptor was closed on the failure
    // path.
    EXPECT_EQ(LowestFreeDescriptor(), lowestFree); // the descriptor was closed
    const Common::Error error = m_owner.TakeError();
    EXPECT_EQ(error.GetCode(), 0x40007u);
    EXPECT_EQ(error.GetText(), u"Error occurred while opening the file.");
    EXPECT_STREQ(error.GetTextParameter("path"), path.c_str());
    EXPECT_THAT(error, RaisedInPosixSp("Open", 722));
    // Nested causes: open failure, then the truncate failure, then the POSIX error.
    const Common::Error cause = error.GetCause();
    EXPECT_EQ(cause.GetCode(), 0x40003u);
    EXPECT_THAT(cause, RaisedInPosixSp("Truncate", 429));
    EXPECT_EQ(cause.GetCause().GetCode(), Common::kPosixErrorCode);
    EXPECT_EQ(Contents(path), "keep me");
}

// A folder opens read-only like a file, and its reads would then fail with no
// reason: every opening refuses it with the reason, closing the descriptor,
// unless the flags ask for a folder, which then opens only a folder.
TEST_F(PosixFile, AFolderOpensOnlyWhenAskedForAsOne)
{
    const std::string folder = PathOf("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Every lock mode and access mode that must refuse a folder opened without O_DIRECTORY.
    const struct
    {
        const char* what;
        int flags;
        bool rangeLocks;
    } refused[] = {
        {"read", O_RDONLY, true},
        {"read, whole-file lock", O_RDONLY, false},
        {"write", O_WRONLY, false},
        {"read and write", O_RDWR, true},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const int lowestFree = LowestFreeDescriptor();
        EXPECT_FALSE(Open(folder, c.flags, c.rangeLocks));
        // Refusal happens after a descriptor was obtained, so this checks that the descriptor was
        // closed.
        EXPECT_EQ(LowestFreeDescriptor(), lowestFree) << "the descriptor is closed";
        const Common::Error error = m_owner.TakeError();
        EXPECT_EQ(error.GetCode(), 0x40007u);
        EXPECT_EQ(error.GetText(), u"Error occurred while opening the file.");
        EXPECT_STREQ(error.GetTextParameter("path"), folder.c_str());
        EXPECT_THAT(error, RaisedIn(kSourcePath, "Open"));
        EXPECT_THAT(error, CausedBy(IsPosixError(EISDIR)));
    }

    // With O_DIRECTORY the folder opens under either lock mode.
    EXPECT_TRUE(Open(folder, O_RDONLY | O_DIRECTORY, true));
    EXPECT_TRUE(Open(folder, O_RDONLY | O_DIRECTORY, false));
    const std::string file = MakeFile("file", "x");
    // A regular file asked for as a folder fails with ENOTDIR.
    EXPECT_FALSE(Open(file, O_RDONLY | O_DIRECTORY, true));
    EXPECT_THAT(m_owner.TakeError(),
                AllOf(ErrorIs(0x40007), RaisedInPosixSp("Open", 671), CausedBy(IsPosixError(ENOTDIR))));
}

// ---- locks --------------------------------------------------------------------

TEST_F(PosixFile, OpenWithoutRangeLocksFailsOnAnotherProcesssLock)
{
    const std::string path = MakeFile("locked", "precious");
    // Another process write-locks the whole file, and a whole-file lock taken at open must then
    // conflict.
    LockHolder holder(path, F_WRLCK);
    ASSERT_TRUE(holder.IsLocked());

    const int lowestFree = LowestFreeDescriptor();
    // Read-only, read-write and truncating opens are all refused. The truncating ones also prove
    // that truncation waits for the lock.
    for (int flags : {O_RDWR, O_RDWR | O_TRUNC, O_RDONLY, O_WRONLY | O_TRUNC}) {
        SCOPED_TRACE(flags);
        auto file = Open(path, flags, false);
        EXPECT_FALSE(file);
        EXPECT_EQ(LowestFreeDescriptor(), lowestFree); // the descriptor was closed
        const Common::Error error = m_owner.TakeError();
        EXPECT_EQ(error.GetCode(), 0x40014u);
        EXPECT_EQ(error.GetText(), u"Access to the file is denied.");
        // Unlike other open failures, the access-denied error carries no path parameter.
        EXPECT_EQ(error.GetTextParameter("path"), nullptr);
        EXPECT_THAT(error, RaisedInPosixSp("Open", 708));
        const Common::Error lock = error.GetCause();
        EXPECT_EQ(lock.GetCode(), 0x40017u);
        EXPECT_EQ(lock.GetText(), u"Failed to lock the file.");
        EXPECT_THAT(lock, RaisedInPosixSp("DoLockFileHandle", 189));
        const Common::Error posix = lock.GetCause();
        EXPECT_EQ(posix.GetCode(), Common::kPosixErrorCode);
        const uint64_t code = posix.GetIntegerParameter("code");
        // fcntl may report a conflicting F_SETLK as either EAGAIN or EACCES, so both are accepted.
        EXPECT_TRUE(code == EAGAIN || code == EACCES) << code;
        EXPECT_EQ(Contents(path), "precious"); // the truncation never happened
    }
}

TEST_F(PosixFile, SharedLocksOfTwoReadersAgree)
{
    const std::string path = MakeFile("shared", "data");
    LockHolder holder(path, F_RDLCK);
    ASSERT_TRUE(holder.IsLocked());
    // A read-only open takes a shared lock, which coexists with the other process's read lock.
    EXPECT_TRUE(Open(path, O_RDONLY, false));
    // A read-write open wants an exclusive lock, which the other process's read lock refuses.
    EXPECT_FALSE(Open(path, O_RDWR, false));
    (void)m_owner.TakeError(); // only clears the held error
}

TEST_F(PosixFile, RangeLocksActOnlyWhenAsked)
{
    const std::string path = MakeFile("ranges", std::string(64, 'r'));
    LockHolder holder(path, F_WRLCK);
    ASSERT_TRUE(holder.IsLocked());

    // Range-lock mode takes no lock at open, so it succeeds despite the write lock held elsewhere.
    auto ranged = Open(path, O_RDWR, true); // no lock at open
    ASSERT_TRUE(ranged);
    // The explicit range lock is where the conflict shows, failing with the lock-failure code.
    ranged->LockExclusive(0, 10, false);
    Common::Error error = ranged->TakeError();
    EXPECT_EQ(error.GetCode(), 0x40017u);
    EXPECT_THAT(error, RaisedInPosixSp("DoLockFileHandle", 189));
    // A shared range conflicts too, because the holder's write lock covers every offset.
    ranged->LockShared(20, 0, false);
    EXPECT_EQ(ranged->TakeError().GetCode(), 0x40017u);
}

TEST_F(PosixFile, RangeLockOperationsOfAWholeFileLockDoNothing)
{
    const std::string path = MakeFile("whole", "w");
    auto file = Open(path, O_RDWR, false);
    ASSERT_TRUE(file);
    // An object holding a whole-file lock ignores range lock calls and stores no error.
    file->LockShared(0, 1, false);
    file->LockExclusive(0, 1, true);
    file->Unlock(0, 1);
    EXPECT_TRUE(file->IsClear());

    auto ranged = Open(path, O_RDWR, true);
    ASSERT_TRUE(ranged);
    // POSIX record locks never conflict within one process, so this exclusive range lock succeeds
    // even though the first object holds a whole-file write lock.
    ranged->LockExclusive(0, 1, true); // same process: no conflict
    ranged->Unlock(0, 1);
    EXPECT_TRUE(ranged->IsClear());
}

// The /proc/locks lines of this process on `inode`.
std::string LocksOf(ino_t inode)
{
    // Each /proc/locks line names the lock kind, type, owning pid and device:inode, followed by
    // the start and end of the range.
    std::ifstream locks("/proc/locks");
    std::string line, found;
    // Spaces around the pid keep, for example, pid 12 from matching 123.
    const std::string pid = " " + std::to_string(getpid()) + " ";
    // The inode follows the device numbers after a colon, so ":inode " matches that field.
    const std::string node = ":" + std::to_string(inode) + " ";
    while (std::getline(locks, line))
        if (line.find(pid) != std::string::npos && line.find(node) != std::string::npos)
            found += line + "\n";
    return found;
}

TEST_F(PosixFile, AWholeFileLockLivesWithTheObject)
{
    const std::string path = MakeFile("proc", "p");
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    {
        // A read-write open shows a POSIX WRITE lock from 0 to EOF, that is, the whole file.
        auto writer = Open(path, O_RDWR, false);
        ASSERT_TRUE(writer);
        const std::string lines = LocksOf(status.st_ino);
        EXPECT_NE(lines.find("POSIX"), std::string::npos) << lines;
        EXPECT_NE(lines.find("WRITE"), std::string::npos) << lines;
        EXPECT_NE(lines.find(" 0 EOF"), std::string::npos) << lines;
    }
    // Destroying the object released its lock.
    EXPECT_EQ(LocksOf(status.st_ino), "");
    {
        // A read-only open takes a READ lock instead.
        auto reader = Open(path, O_RDONLY, false);
        ASSERT_TRUE(reader);
        EXPECT_NE(LocksOf(status.st_ino).find("READ"), std::string::npos);
    }
    // Range-lock mode holds nothing after open.
    auto ranged = Open(path, O_RDONLY, true);
    ASSERT_TRUE(ranged);
    EXPECT_EQ(LocksOf(status.st_ino), "");
}

// ---- write-all on a full file system ------------------------------------------

// Writes past RLIMIT_FSIZE; 0 when write-all reported a full disk.
int WriteBeyondTheLimit(const std::string& path)
{
    // The default action of SIGXFSZ ends the process, so the child can return 0 only if the open
    // or write path keeps that signal from terminating it. Results 10 to 13 name the step that
    // failed.
    signal(SIGXFSZ, SIG_DFL);
    // Soft and hard limits of 4096 bytes, so any write that crosses 4096 stops there.
    struct rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 10;
    file_object owner;
    posix_file* file = OpenPosixFile(owner, path, O_WRONLY | O_CREAT, false, 0644);
    if (!file)
        return 11;
    const std::string data(10000, 'd');
    uint64_t count = 0;
    // A write with a count reports a short write of 4096 bytes as a partial success and leaves the
    // slot clear.
    file->Write(data.data(), data.size(), &count); // short, slot clear
    if (count != 4096 || !file->IsClear())
        return 12;
    file->Seek(0);
    // Without a count, the write must transfer everything. From offset 0 it writes 4096 bytes, the
    // next write at 4096 fails, and that failure is reported as a full disk while 4096 is still
    // returned.
    const uint64_t written = file->Write(data.data(), data.size());
    const Common::Error error = file->TakeError();
    // OpenPosixFile returned a raw pointer here, so the file is deleted by hand once its error has
    // been taken.
    delete file;
    if (written != 4096 || error.GetCode() != 0x40004u || error.GetText() != u"The disk is full.")
        return 13;
    return 0;
}

// Fixture for the death test that changes process-wide limits, so those changes stay in a child
// process.
class PosixFileLimit : public PosixFile
{
protected:
    void SetUp() override
    {
        PosixFile::SetUp();
        // The threadsafe style re-executes the test binary, so the child runs this SetUp again and
        // gets its own folder.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(PosixFileLimit, WriteBeyondTheFileSizeLimitIsADiskFullError)
{
    // Only the path is computed here; the child's own SetUp recreates the folder that this path is
    // built on.
    const std::string path = PathOf("limited");
    // A re-executed child: the signal setting of the first writing open is
    // made there afresh.
    EXPECT_EXIT(
        {
            const int result = WriteBeyondTheLimit(path);
            // The child made its own directory in SetUp; it is gone with it.
            unlink(path.c_str());
            rmdir(m_folder.Path().c_str());
            std::exit(result);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- control requests ---------------------------------------------------------

TEST_F(PosixFile, UnknownControlCodeIsNotSupported)
{
    // An unknown code is refused by the common file object with no POSIX cause, not by the POSIX
    // implementation.
    auto file = Open(MakeFile("ctl", "c"), O_RDWR, true);
    ASSERT_TRUE(file);
    control_request request{MakeControlCode("NOPE")};
    file->IOCTL(&request);
    const Common::Error error = file->TakeError();
    EXPECT_EQ(error.GetCode(), 0x4000Eu);
    EXPECT_EQ(error.GetText(), u"The operation is not supported.");
    EXPECT_STREQ(error.GetLocation().file, "core/common/file_object");
    EXPECT_EQ(error.GetLocation().line, 28u);
    EXPECT_TRUE(error.GetCause().IsSuccess());
}

TEST_F(PosixFile, DeallocatingARangeFreesItsBlocks)
{
    const std::string path = PathOf("sparse");
    // Writes 1 MiB and flushes, so its blocks are allocated before the block count is read.
    auto file = Open(path, O_RDWR | O_CREAT, true);
    ASSERT_TRUE(file);
    const std::string data(1 << 20, 's');
    ASSERT_EQ(file->Write(data.data(), data.size()), data.size());
    file->Flush();
    struct stat before, after;
    ASSERT_EQ(fstat(file->GetDescriptor(), &before), 0);

    // Asks to deallocate the first 1 << 19 bytes (512 KiB) of the 1 MiB.
    posix_file::sdat_request request{MakeControlCode("SDAT"), 0, 1 << 19};
    file->IOCTL(&request);
    // File systems without range deallocation report EOPNOTSUPP as the cause, and the test is
    // skipped.
    if (file->GetError().GetCause().GetIntegerParameter("code") == EOPNOTSUPP)
        GTEST_SKIP() << "the file system cannot deallocate ranges";
    ASSERT_TRUE(file->IsClear()) << file->GetError().GetCode();
    ASSERT_EQ(fstat(file->GetDescriptor(), &after), 0);
    EXPECT_LT(after.st_blocks, before.st_blocks);
    EXPECT_EQ(after.st_size, before.st_size);
    char first = 'x';
    file->Seek(0);
    file->Read(&first, 1);
    EXPECT_EQ(first, '\0');

    // A start of UINT64_MAX is refused with EINVAL under the write-failure code.
    posix_file::sdat_request bad{MakeControlCode("SDAT"), UINT64_MAX, 1};
    file->IOCTL(&bad);
    EXPECT_THAT(file->TakeError(), AllOf(ErrorIs(0x40003), RaisedAt(kSourcePath, "IOCTL", 491), HasPosixCause(EINVAL)));
}

TEST_F(PosixFile, SettingTimesAcceptsTimesBefore1970)
{
    const std::string path = MakeFile("times", "t");
    auto file = Open(path, O_RDWR, true);
    ASSERT_TRUE(file);
    // The times come out as milliseconds: -1500 ms becomes -2 s plus 500000000 ns, so the
    // nanosecond part stays non-negative, and 1234567 ms becomes 1234 s plus 567000000 ns.
    posix_file::sftm_request request{MakeControlCode("SFTM"), -1500, 0, 1234567};
    file->IOCTL(&request);
    ASSERT_TRUE(file->IsClear()) << file->GetError().GetCode();
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, -2);
    EXPECT_EQ(status.st_mtim.tv_nsec, 500000000);
    EXPECT_EQ(status.st_atim.tv_sec, 1234);
    EXPECT_EQ(status.st_atim.tv_nsec, 567000000);
}

TEST_F(PosixFile, RawControlReportsWithoutFailingTheSlot)
{
    auto file = Open(MakeFile("raw", "12345"), O_RDWR, true);
    ASSERT_TRUE(file);
    int pending = -1;
    // FIONREAD reports the bytes left to read, 5 for a 5-byte file at offset 0. Both result and
    // error start at -7 to show which ones the call writes.
    posix_file::uioc_request request{MakeControlCode("UIOC"), FIONREAD, &pending, -7, -7};
    file->IOCTL(&request);
    EXPECT_EQ(request.result, 0);
    EXPECT_EQ(request.error, -7); // untouched on success
    EXPECT_EQ(pending, 5);

    // An unknown raw request returns -1 and puts ENOTTY in the request, not in the file's slot.
    posix_file::uioc_request bad{MakeControlCode("UIOC"), 0x7f7f, nullptr, 0, 0};
    file->IOCTL(&bad);
    EXPECT_EQ(bad.result, -1);
    EXPECT_EQ(bad.error, ENOTTY);
    EXPECT_TRUE(file->IsClear());
}

TEST_F(PosixFile, AppendModeWritesAtTheEnd)
{
    const std::string path = MakeFile("append", "head");
    auto file = Open(path, O_WRONLY, true);
    ASSERT_TRUE(file);
    posix_file::sami_request request{MakeControlCode("SAMI")};
    file->IOCTL(&request);
    ASSERT_TRUE(file->IsClear());
    // After the append request, seeking to 0 does not redirect the write, which still lands after
    // "head".
    file->Seek(0);
    EXPECT_EQ(file->Write("tail", 4), 4u);
    EXPECT_EQ(Contents(path), "headtail");
}

TEST_F(PosixFile, InodeFlagsRoundTripOrFailAsWrites)
{
    auto file = Open(MakeFile("flags", "f"), O_RDONLY, true);
    ASSERT_TRUE(file);
    // The preset value lets the check below show that the whole 64-bit field was overwritten, with
    // the upper 32 bits coming back zero.
    posix_file::ufl_request get{MakeControlCode("GUFL"), 0xdead00000000ull};
    file->IOCTL(&get);
    // When inode flags are unavailable, the failure uses the write-failure code with a POSIX
    // cause, and the test ends early.
    if (file->IsFailed()) {
        const Common::Error error = file->TakeError();
        EXPECT_EQ(error.GetCode(), 0x40003u);
        EXPECT_THAT(error, RaisedInPosixSp("IOCTL", 472));
        EXPECT_EQ(error.GetCause().GetCode(), Common::kPosixErrorCode);
        return;
    }
    EXPECT_EQ(get.flags >> 32, 0u);
    // Writing back the flags just read must succeed and must change nothing that a second read can
    // see.
    posix_file::ufl_request set{MakeControlCode("SUFL"), get.flags};
    file->IOCTL(&set);
    EXPECT_TRUE(file->IsClear());
    posix_file::ufl_request again{MakeControlCode("GUFL"), 0};
    file->IOCTL(&again);
    EXPECT_EQ(again.flags, get.flags);
}

TEST_F(PosixFile, SectorOfAHoleIsAllOnes)
{
    const std::string path = PathOf("holes");
    // Seeking 1 MiB past the start before writing 3 bytes leaves a hole before them.
    auto file = Open(path, O_RDWR | O_CREAT, true);
    ASSERT_TRUE(file);
    file->Seek(1 << 20);
    ASSERT_EQ(file->Write("end", 3), 3u);
    file->Flush();
    // Offset 4096 lies in the hole, so no sector backs it.
    file->Seek(4096); // inside the hole
    posix_file::gsec_request request{MakeControlCode("GSEC"), 0, 0, 9};
    file->IOCTL(&request);
    // File systems that cannot map blocks give the not-supported code from either of two places,
    // and the test is skipped.
    if (file->IsFailed()) {
        const Common::Error error = file->TakeError();
        EXPECT_EQ(error.GetCode(), 0x4000Eu);
        EXPECT_TRUE(error.GetLocation().line == 526 || error.GetLocation().line == 546);
        GTEST_SKIP() << "the file system does not map blocks";
    }
    // A hole maps to a sector of all ones and a flag of 0, with at least one sector left in the
    // run.
    EXPECT_EQ(request.sector, UINT64_MAX);
    EXPECT_EQ(request.flag, 0);
    EXPECT_GE(request.sectorsLeft, 1u);

    // This offset lies in the block that holds "end", so it maps to a real sector.
    file->Seek((1 << 20) + 1024); // the written block
    file->IOCTL(&request);
    ASSERT_TRUE(file->IsClear());
    EXPECT_NE(request.sector, UINT64_MAX);
}

} // namespace
