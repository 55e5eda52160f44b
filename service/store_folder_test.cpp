#include "service/store_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/file_errors.h"
#include "core/common/text_conversion.h"
#include "service/store_errors.h"
#include "service/store_test_support.h"
#include "testing/error_matchers.h"
#include "testing/temporary_folder.h"

namespace {

using ServiceTesting::MakeFolderOf;
using ServiceTesting::MakeLinkOf;
using ServiceTesting::OwnerOf;
using ServiceTesting::Tree;
using ::testing::AllOf;
using Testing::ErrorIs;
using Testing::HasPosixCause;
using ::testing::HasSubstr;
using Testing::HasTextThat;
using ::testing::IsEmpty;
using Testing::IsSuccessError;
using ::testing::StartsWith;

constexpr uid_t kNotRoot = 4242;       // the user the program runs as, where that is not root
constexpr uid_t kOtherAccount = 65534; // another account

const std::string kLinkRefused = " is owned by neither the user the program runs as nor root, so another account "
                                 "could point it elsewhere";

// "followed to <store>" or the error's text: how CheckStoreFolder answered
// for the store file `path`.
std::string LinkVerdict(const std::string& path)
{
    std::string store;
    const Common::Error error = Service::CheckStoreFolder(path, store);
    if (error.IsSuccess())
        return "followed to " + store;
    return Common::ToUtf8(error.GetText().c_str());
}

// Folders and links on disk, made as root: a folder of root's (mode 0755,
// so that a user who is not root may pass through it) holding a sticky
// folder of root's of mode 1777, as /tmp is.
class StoreFolderLinks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "folders and links of other accounts can only be made as root";
        ASSERT_EQ(chmod(m_base.Path().c_str(), 0755), 0);
        MakeFolderOf(Path("sticky"), 01777, 0);
    }

    std::string Path(const std::string& name) const { return m_base.PathOf(name); }

    Testing::TemporaryFolder m_base{"store_folder_test"};
};

// A link on the store's path is followed only when the user the program
// runs as or root owns it, and only out of a folder that the rule accepts
// above a store; the store then lies in the link's target. Run as a user who
// is not root, so that the user's own and root's links are two cases.
TEST_F(StoreFolderLinks, ALinkIsFollowedOnlyWhenTheUserOrRootOwnsItAndItsFolderPasses)
{
    MakeFolderOf(Path("mine"), 0700, kNotRoot);
    MakeFolderOf(Path("open"), 0777, kNotRoot);
    MakeFolderOf(Path("theirs"), 0755, kOtherAccount);
    MakeFolderOf(Path("up"), 0755, kNotRoot);
    struct Case
    {
        const char* what;
        std::string link; // made first; the store file lies in it
        std::string target;
        uid_t owner;
        std::string verdict; // "followed to ..." or the start of the refusal
    };
    const std::string followed = "followed to " + Path("mine/objects.db");
    const Case cases[] = {
        {"the user's own link in a sticky folder", Path("sticky/own"), Path("mine"), kNotRoot, followed},
        {"root's link in a sticky folder", Path("sticky/roots"), Path("mine"), 0, followed},
        {"a relative target", Path("up/relative"), "../mine", kNotRoot, followed},
        {"a link to a link of the user's own", Path("sticky/chained"), Path("sticky/own"), kNotRoot, followed},
        {"another account's link in a sticky folder", Path("sticky/other"), Path("mine"), kOtherAccount,
         "DML store: The symbolic link " + Path("sticky/other") + " (owner " + OwnerOf(kOtherAccount) +
             ") on the path of the store's folder " + Path("sticky/other") + kLinkRefused},
        {"a link of the user's own to another account's", Path("sticky/to-other"), Path("sticky/other"), kNotRoot,
         "DML store: The symbolic link " + Path("sticky/other") + " (owner " + OwnerOf(kOtherAccount) +
             ") on the path of the store's folder " + Path("sticky/to-other") + kLinkRefused},
        {"the user's own link in a folder others may write without the sticky bit", Path("open/own"), Path("mine"),
         kNotRoot,
         "DML store: The folder " + Path("open") + " (owner " + OwnerOf(kNotRoot) +
             ", mode 0777) above the store's folder " + Path("open/own") + " may be written by group or others"},
        {"the user's own link in a folder of another account", Path("theirs/own"), Path("mine"), kNotRoot,
         "DML store: The folder " + Path("theirs") + " (owner " + OwnerOf(kOtherAccount) +
             ", mode 0755) above the store's folder " + Path("theirs/own") + " is owned by neither"},
    };
    for (const Case& c : cases)
        MakeLinkOf(c.link, c.target, c.owner);
    for (const Case& c : cases) {
        const std::string verdict = ServiceTesting::RunAs(kNotRoot,
                                                          [&] { return LinkVerdict(c.link + "/objects.db"); });
        EXPECT_THAT(verdict, StartsWith(c.verdict)) << c.what;
    }
    EXPECT_THAT(Tree(Path("mine")), IsEmpty());
}

// The path is resolved as the kernel resolves it ("." and ".." of the folder
// the walk stands in, after a link its target's; relative names from the
// working folder), and what cannot be resolved is named with its cause.
TEST_F(StoreFolderLinks, ThePathIsResolvedAsTheKernelResolvesIt)
{
    MakeFolderOf(Path("a"), 0700, 0);
    MakeFolderOf(Path("a/b"), 0700, 0);
    MakeFolderOf(Path("a/b/c"), 0700, 0);
    MakeLinkOf(Path("a/down"), "b/c", 0);
    MakeLinkOf(Path("a/absolute"), Path("a/b"), 0);
    MakeLinkOf(Path("a/loop"), "loop", 0);
    MakeLinkOf(Path("a/dangling"), "missing", 0);
    MakeLinkOf(Path("a/to-file"), "file", 0);
    m_base.Write("a/file", "x");
    // The links of /proc, whose status tells a size of 0.
    const int held = open(Path("a/b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string descriptor = std::to_string(held);
    struct Case
    {
        std::string folder;
        int cause; // 0: resolved as realpath resolves it
    };
    const Case cases[] = {
        {Path("a/down"), 0},
        {Path("a/down/.."), 0},
        {Path("a/down/../../b/./c"), 0},
        {Path("a/absolute/c"), 0},
        {Path("a//b/"), 0},
        {Path("a/b/c/../../../a"), 0},
        {Path("a/loop"), ELOOP},
        {Path("a/dangling"), ENOENT},
        {Path("a/to-file"), ENOTDIR},
        {Path("a/file/x"), ENOTDIR},
        {Path("a/missing"), ENOENT},
        {"/dev/fd/" + descriptor, 0},
        {"/proc/self/fd/" + descriptor + "/c", 0},
    };
    for (const Case& c : cases) {
        std::string store;
        const Common::Error error = Service::CheckStoreFolder(c.folder + "/objects.db", store);
        if (c.cause == 0) {
            char* resolved = realpath(c.folder.c_str(), nullptr);
            ASSERT_NE(resolved, nullptr) << c.folder;
            EXPECT_THAT(error, IsSuccessError()) << c.folder;
            EXPECT_EQ(store, std::string(resolved) + "/objects.db") << c.folder;
            std::free(resolved);
        } else {
            EXPECT_THAT(
                error,
                AllOf(ErrorIs(Service::kStoreFailed),
                      HasTextThat(StartsWith("DML store: The store's folder " + c.folder + " cannot be looked at: ")),
                      HasPosixCause(c.cause)))
                << c.folder;
        }
    }
    // A relative path, from the working folder.
    char* saved = getcwd(nullptr, 0);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(chdir(Path("a").c_str()), 0);
    std::string store;
    const Common::Error error = Service::CheckStoreFolder("down/objects.db", store);
    const std::string bare = Service::CheckStoreFolder("objects.db", store).IsSuccess() ? store : "(refused)";
    const std::string current = LinkVerdict("/proc/self/cwd/down/objects.db");
    const Common::Error made = Service::MakeStoreFolder("/proc/self/cwd/b/made");
    EXPECT_EQ(chdir(saved), 0);
    std::free(saved);
    EXPECT_THAT(error, IsSuccessError());
    EXPECT_EQ(bare, Path("a/objects.db"));
    EXPECT_EQ(current, "followed to " + Path("a/b/c/objects.db"));
    EXPECT_THAT(made, IsSuccessError());
    EXPECT_THAT(Tree(Path("a/b/made")), IsEmpty());
    // The local road's folder through the link of a descriptor.
    EXPECT_THAT(Service::MakeStoreFolder("/dev/fd/" + descriptor + "/also"), IsSuccessError());
    EXPECT_THAT(Tree(Path("a/b/also")), IsEmpty());
    close(held);
}

// A link of root's with a second name in a folder others may write (which
// any account can give it where the system lets it link files of others) is
// refused on both roads, with nothing made; its names in folders only root
// and the user may write are followed.
TEST_F(StoreFolderLinks, ALinkWithASecondNameInAFolderOthersMayWriteIsRefused)
{
    MakeFolderOf(Path("run"), 0755, 0);
    MakeFolderOf(Path("rootonly"), 0700, 0);
    MakeLinkOf(Path("run/link"), Path("rootonly"), 0);
    ASSERT_EQ(link(Path("run/link").c_str(), Path("sticky/link").c_str()), 0);
    ASSERT_EQ(link(Path("run/link").c_str(), Path("run/again").c_str()), 0);
    const std::string refusal = "DML store: The symbolic link " + Path("sticky/link") + " (owner " + OwnerOf(0) +
        ") on the path of the store's folder " + Path("sticky/link") + " has 3 names and lies in " + Path("sticky") +
        ", which others may write";
    EXPECT_THAT(LinkVerdict(Path("sticky/link/objects.db")), StartsWith(refusal));
    EXPECT_THAT(Service::MakeStoreFolder(Path("sticky/link/a")),
                AllOf(ErrorIs(FileErrors::kAccessDenied), HasTextThat(HasSubstr("has 3 names and lies in"))));
    EXPECT_THAT(Tree(Path("rootonly")), IsEmpty());
    EXPECT_EQ(LinkVerdict(Path("run/link/objects.db")), "followed to " + Path("rootonly/objects.db"));
    EXPECT_EQ(LinkVerdict(Path("run/again/objects.db")), "followed to " + Path("rootonly/objects.db"));
}

// The local road's folder: missing folders are made only once every folder
// and link that exists on the path passed; a refused path leaves nothing
// made, and a link's missing target is never made.
TEST_F(StoreFolderLinks, TheLocalFolderIsMadeOnlyWhereItsPathPasses)
{
    MakeFolderOf(Path("open"), 0777, 0);
    MakeFolderOf(Path("theirs"), 0755, kOtherAccount);
    MakeFolderOf(Path("mine"), 0700, 0);
    MakeLinkOf(Path("sticky/other"), Path("mine"), kOtherAccount);
    MakeLinkOf(Path("sticky/own"), Path("mine"), 0);
    MakeLinkOf(Path("sticky/dangling"), Path("mine/missing"), 0);
    struct Case
    {
        std::string folder;
        std::string refusal; // the start of the error's text; empty: made
        std::vector<std::string> made;
    };
    const Case cases[] = {
        {Path("open/a/b/c"),
         "DML store: The folder " + Path("open") + " (owner " + OwnerOf(0) + ", mode 0777) above the store's folder " +
             Path("open/a/b/c") + " may be written by group or others",
         {}},
        {Path("theirs/a"),
         "DML store: The folder " + Path("theirs") + " (owner " + OwnerOf(kOtherAccount) +
             ", mode 0755) above the store's folder " + Path("theirs/a") + " is owned by neither",
         {}},
        {Path("sticky/other/a/b"),
         "DML store: The symbolic link " + Path("sticky/other") + " (owner " + OwnerOf(kOtherAccount) +
             ") on the path of the store's folder " + Path("sticky/other/a/b") + kLinkRefused,
         {}},
        {Path("sticky/own/a/b"), "", {"a folder 0700", "a/b folder 0700"}},
    };
    for (const Case& c : cases) {
        const Common::Error error = Service::MakeStoreFolder(c.folder);
        if (c.refusal.empty())
            EXPECT_THAT(error, IsSuccessError()) << c.folder;
        else
            EXPECT_THAT(error, AllOf(ErrorIs(FileErrors::kAccessDenied), HasTextThat(StartsWith(c.refusal))))
                << c.folder;
        for (const char* folder : {"open", "theirs"})
            EXPECT_THAT(Tree(Path(folder)), IsEmpty()) << c.folder;
        EXPECT_EQ(Tree(Path("mine")), c.made) << c.folder;
        std::filesystem::remove_all(Path("mine/a"));
    }
    EXPECT_THAT(Service::MakeStoreFolder(Path("sticky/dangling/a")),
                AllOf(ErrorIs(FileErrors::kCreateFailed), HasPosixCause(ENOENT)));
    EXPECT_THAT(Tree(Path("mine")), IsEmpty());
}

} // namespace
