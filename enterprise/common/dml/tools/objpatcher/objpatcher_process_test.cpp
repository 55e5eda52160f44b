// The objpatcher program end to end: on the local road against a store in a
// temporary folder, and on the remote road against objpatcher-service on an
// ephemeral loopback port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/common/text_conversion.h"
#include "enterprise/common/dml/object_key.h"
#include "enterprise/common/dml/tools/objpatcher/tool.h"
#include "enterprise/common/por/blob_walking_route.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/test_support/make_units.h"
#include "enterprise/common/por/test_support/render.h"
#include "platform/ipc/packet_handler.h"
#include "platform/ipc/socket_io.h"
#include "platform/security/security_core.h"
#include "service/object_key.h"
#include "service/service_core.h"
#include "service/service_test_support.h"
#include "service/store.h"
#include "service/store_folder.h"
#include "service/store_location.h"
#include "service/store_test_support.h"
#include "service/user_file.h"
#include "testing/captured_output.h"
#include "testing/error_matchers.h"
#include "testing/scoped_environment.h"
#include "testing/temporary_folder.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the objpatcher program end to end as a child process with the arguments host, user,
// password, service, command and input, reads its standard output through a pipe, and points it at
// its store through an environment variable. By default the tests take the local road: host
// "localhost", service DML, and a store in /dev/shm when possible, else in a temporary folder.
// After UseService they take the remote road instead, through objpatcher-service on a loopback
// port with service HUB. Stored reads the store file directly to check what a run left, and
// StoreDirectly fills the store without the tool. A few tests call RunTool in this process, and
// one swaps the local IPC handler for a counting one.
constexpr const char* kPassword = "pw-7f3a9c-secret";
// Service code that local-road objects are stored and listed under; Stored uses it unless told
// otherwise.
constexpr int kDmlCode = 46;
// Service code of HUB, which UseService switches to so Stored reads what the remote road wrote.
constexpr int kHubCode = 33;
// Default host argument; together with the default service "DML" it makes Command take the local
// road.
constexpr const char* kLocalHost = "localhost";

// What one run of the program left: its exit code and everything it printed on standard output.
struct Outcome
{
    // Stays -1 unless the child exited normally, so a run killed by a signal never matches 0 or 1.
    int status = -1;
    std::string output;
};

// Builds POR text for a composite with a primary-key ID, a Kind and a Location; for example ("p1",
// "printer", "room 101") is stored and rendered as {ID: String "p1" <PrimaryKey>, Kind: String
// "printer", Location: String "room 101"}.
std::string Printer(const std::string& id, const std::string& kind, const std::string& location)
{
    return ".Composite() .Property(\"ID\").String(\"" + id +
        "\") .Trait(\"PrimaryKey\").Nil().End() .End()"
        " .Property(\"Kind\").String(\"" +
        kind +
        "\").End()"
        " .Property(\"Location\").String(\"" +
        location + "\").End() .End()";
}

// Members are initialised in declaration order, and m_store is built from m_folder, so m_folder
// must stay declared first.
class ObjpatcherProgram : public ::testing::Test
{
protected:
    // The store place must be settled before any run, because Start passes m_store to each child.
    void SetUp() override { UseMemoryStore(); }
    // Does nothing when no service was launched, because StopService checks m_service_pid.
    void TearDown() override { StopService(); }

    std::string PathOf(const std::string& name) const { return m_folder.PathOf(name); }

    // Moves the store into memory when the machine has a memory file system:
    // each update commits with a sync, which a disk makes slow.
    void UseMemoryStore()
    {
        try {
            // A std::system_error from creating the folder under /dev/shm leaves m_memoryFolder
            // empty and m_store on disk.
            m_memoryFolder.emplace("objpatcher_store", "/dev/shm");
        } catch (const std::system_error&) {
            return; // the store stays on disk
        }
        // Only the path moves here; the store folder itself is made later, by MakeStoreFolder or
        // by the program.
        m_store = m_memoryFolder->PathOf("store");
    }

    // Starts the program with `arguments`; its standard output is read from
    // the returned descriptor.
    pid_t Start(const std::vector<std::string>& arguments, int& output) const
    {
        int pipeEnds[2];
        // A pipe failure returns -1, which Run's EXPECT_GT reports.
        if (pipe(pipeEnds) != 0)
            return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            // Only standard output is redirected, so only what the tool prints there is checked.
            dup2(pipeEnds[1], STDOUT_FILENO);
            close(pipeEnds[0]);
            // Relative input files such as "empty.por" or "from_text" must resolve in the
            // temporary folder; exit code 126 marks a failed chdir.
            if (chdir(m_folder.Path().c_str()) != 0)
                _exit(126);
            // Set only in the child, so the test process's own environment is unchanged.
            setenv(Service::kStoreFolderVariable, m_store.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(OBJPATCHER_PROGRAM)};
            for (const std::string& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            // execv needs a null-terminated argument array.
            argv.push_back(nullptr);
            execv(OBJPATCHER_PROGRAM, argv.data());
            // Exit code 127 tells a failed exec apart from the tool's own 0 and 1.
            _exit(127);
        }
        // The parent must close its write end, or the read in Finish would never see end of file
        // and would block after the child exits.
        close(pipeEnds[1]);
        output = pipeEnds[0];
        return pid;
    }

    // Reads to end of file before waiting, so a child that prints more than the pipe holds cannot
    // block on a full pipe while the parent waits for it.
    static Outcome Finish(pid_t pid, int output)
    {
        Outcome outcome;
        char buffer[4096];
        ssize_t count = 0;
        while ((count = read(output, buffer, sizeof buffer)) > 0)
            outcome.output.append(buffer, static_cast<size_t>(count));
        close(output);
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            outcome.status = WEXITSTATUS(status);
        // Every run through here checks that the password never appears in the output.
        EXPECT_THAT(outcome.output, Not(HasSubstr(kPassword)));
        return outcome;
    }

    Outcome Run(const std::vector<std::string>& arguments) const
    {
        int output = -1;
        const pid_t pid = Start(arguments, output);
        EXPECT_GT(pid, 0);
        return Finish(pid, output);
    }

    // Runs `command` with a POR text on the road the host and service select.
    Outcome Command(const std::string& command, const std::string& text) const
    {
        // The host and the service come from the fixture, so the same test body takes the local or
        // the remote road depending on UseService.
        return Run({m_host, "alice", kPassword, m_service, command, "from_text", text});
    }

    // Creates printers `first` .. `first + count - 1` through `host`, all at
    // once; true when every run succeeded.
    bool CreateAtOnce(const std::string& host, int first, int count) const
    {
        // Every run is started before any is finished, so all count runs overlap in time.
        std::vector<std::pair<pid_t, int>> runs;
        for (int i = first; i < first + count; ++i) {
            int output = -1;
            const pid_t pid = Start({host, "alice", kPassword, m_service, "create", "from_text",
                                     Printer("p" + std::to_string(i), "printer", "x")},
                                    output);
            if (pid > 0)
                runs.emplace_back(pid, output);
        }
        // A run that failed to start counts as a failure, even if every started run succeeds.
        bool succeeded = static_cast<int>(runs.size()) == count;
        for (const auto& [pid, output] : runs) {
            const Outcome outcome = Finish(pid, output);
            EXPECT_EQ(outcome.status, 0) << outcome.output;
            succeeded = succeeded && outcome.status == 0;
        }
        return succeeded;
    }

    // Stores printers `first` .. `first + count - 1` straight into the store,
    // in one transaction, as the service would register them.
    void StoreDirectly(int first, int count) const
    {
        // The store folder may not exist yet on a fresh fixture, so it is made before the store
        // file is opened.
        ASSERT_THAT(Service::MakeStoreFolder(m_store), Testing::IsSuccessError());
        std::unique_ptr<Service::Store> store;
        ASSERT_THAT(Service::Store::Open(m_store + "/" + Service::kStoreFileName, store), Testing::IsSuccessError());
        // Written under m_serviceCode, so the objects are visible to whichever road the test
        // takes.
        ASSERT_THAT(
            ServiceTesting::InsertObjects(*store, m_serviceCode, "p", first, count, u"printer", "Location", u"x"),
            Testing::IsSuccessError());
    }

    // Every stored object of the service code, rendered, in store order.
    std::vector<std::string> Stored(int serviceCode = kDmlCode) const
    {
        std::vector<std::string> rendered;
        // With no store file, returns empty rather than letting the failed open fail an
        // expectation.
        if (!std::filesystem::exists(m_store + "/" + Service::kStoreFileName))
            return rendered; // nothing was ever stored
        std::unique_ptr<Service::Store> store;
        EXPECT_THAT(Service::Store::Open(m_store + "/" + Service::kStoreFileName, store), Testing::IsSuccessError());
        if (!store)
            return rendered;
        std::vector<Service::StoredObject> objects;
        EXPECT_THAT(store->Run(Service::Store::Mode::Read,
                               [&](Service::Transaction& transaction) {
                                   // An empty filter with kNoLimit lists every object of the code,
                                   // in store order, which the tests' ElementsAre checks rely on.
                                   return transaction.List(serviceCode, {}, Service::kNoLimit, objects);
                               }),
                    Testing::IsSuccessError());
        const Por::Construction::InMemoryUnitFactory factory;
        for (const Service::StoredObject& object : objects) {
            const std::vector<unsigned char> body(object.body.begin(), object.body.end());
            // A body that does not decode renders as "(none)", so it still counts toward the size
            // checks.
            const auto unit = Por::Util::ReadBinaryUnit(body, factory);
            rendered.push_back(unit ? PorTesting::Render(*unit) : "(none)");
        }
        return rendered;
    }

    // Starts objpatcher-service for user alice on an ephemeral loopback port
    // and makes the commands take the remote road to it.
    void UseService()
    {
        // The service reads this users file, so alice must be added before it is launched.
        ASSERT_TRUE(ServiceTesting::AddUserSharingHash(PathOf("users"), "alice", kPassword));
        // The folder must exist before the service is handed a store file path inside it.
        ASSERT_THAT(Service::MakeStoreFolder(m_store), Testing::IsSuccessError());
        int port = 0;
        // The port is filled by the launch; 0 means the service reported none.
        m_service_pid = ServiceTesting::LaunchService(PathOf("users"), m_store + "/" + Service::kStoreFileName, port);
        ASSERT_NE(port, 0) << "the service reported no port";
        // From here on, Command and Stored use the remote host, HUB and its code.
        m_host = "127.0.0.1:" + std::to_string(port);
        m_service = "HUB";
        m_serviceCode = kHubCode;
    }

    void StopService()
    {
        if (m_service_pid > 0) {
            // SIGTERM, then waitpid to reap the child; resetting the pid makes a second call, as
            // from TearDown after an explicit stop, do nothing.
            kill(m_service_pid, SIGTERM);
            waitpid(m_service_pid, nullptr, 0);
            m_service_pid = 0;
        }
    }

    Testing::TemporaryFolder m_folder{"objpatcher_program"};
    std::optional<Testing::TemporaryFolder> m_memoryFolder;
    // Replaced by a path under /dev/shm when UseMemoryStore succeeds.
    std::string m_store = m_folder.PathOf("store");
    std::string m_host = kLocalHost;
    std::string m_service = "DML";
    int m_serviceCode = kDmlCode;
    pid_t m_service_pid = 0;
};

// The parameter picks the road: false is local, true starts the service in SetUp.
class ObjpatcherRoads : public ObjpatcherProgram, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        ObjpatcherProgram::SetUp();
        if (GetParam())
            UseService();
    }
};

TEST_P(ObjpatcherRoads, CreateRegistersThenUpdatesTheObjectOfTheSameKey)
{
    Outcome outcome = Command("create", Printer("p1", "printer", "room 101"));
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    // A successful run prints its interpret trace first.
    EXPECT_THAT(outcome.output, StartsWith("Interpret trace: .Composite()"));
    EXPECT_THAT(Stored(m_serviceCode),
                ::testing::ElementsAre("{ID: String \"p1\" <PrimaryKey>, Kind: String \"printer\", "
                                       "Location: String \"room 101\"}"));

    // A second create with the same primary key replaces the object, so there is still exactly one
    // object, now with the new Location.
    outcome = Command("create", Printer("p1", "printer", "room 202"));
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_THAT(Stored(m_serviceCode),
                ::testing::ElementsAre("{ID: String \"p1\" <PrimaryKey>, Kind: String \"printer\", "
                                       "Location: String \"room 202\"}"));
}

// Only p2 is named, so p1 keeps "a"; store order is p1 then p2.
TEST_P(ObjpatcherRoads, UpdateByIdWithStateChangesThatObjectOnly)
{
    ASSERT_EQ(Command("create", Printer("p1", "printer", "a")).status, 0);
    ASSERT_EQ(Command("create", Printer("p2", "printer", "b")).status, 0);
    const Outcome outcome = Command("update",
                                    ".Composite() .Property(\"ID\").String(\"p2\").End()"
                                    " .Property(\"State\").Composite()"
                                    " .Property(\"Location\").String(\"c\").End() .End() .End()");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_THAT(Stored(m_serviceCode),
                ::testing::ElementsAre(HasSubstr("Location: String \"a\""), HasSubstr("Location: String \"c\"")));
}

// The pattern matches by Kind, so the scanner s1 keeps "a"; store order p1, s1, p2 gives basement,
// a, basement.
TEST_P(ObjpatcherRoads, UpdateByPatternWithDiffChangesEveryMatch)
{
    ASSERT_EQ(Command("create", Printer("p1", "printer", "a")).status, 0);
    ASSERT_EQ(Command("create", Printer("s1", "scanner", "a")).status, 0);
    ASSERT_EQ(Command("create", Printer("p2", "printer", "b")).status, 0);
    const Outcome outcome = Command("update",
                                    ".Composite() .Property(\"Pattern\").Composite()"
                                    " .Property(\"Kind\").String(\"printer\").End() .End()"
                                    " .Property(\"Diff\").Composite() .Trait(\"PackedDiff\").Nil().End()"
                                    " .Property(\"Location\").String(\"basement\").End() .End() .End()");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_THAT(Stored(m_serviceCode),
                ::testing::ElementsAre(HasSubstr("Location: String \"basement\""), HasSubstr("Location: String \"a\""),
                                       HasSubstr("Location: String \"basement\"")));
}

TEST_P(ObjpatcherRoads, DeleteRemovesEveryMatchAndMatchingNothingSucceeds)
{
    // 250 printers need more than one delete batch of a hundred (see
    // DeleteRemovesInBatchesOfAHundred).
    constexpr int kPrinters = 250;
    // Stored straight into the store under the road's service code (the create
    // tests take the roads): the delete below takes the road under test.
    StoreDirectly(0, kPrinters);
    ASSERT_EQ(Command("create", Printer("s1", "scanner", "x")).status, 0);
    // 250 printers plus the scanner make 251 objects.
    ASSERT_EQ(Stored(m_serviceCode).size(), kPrinters + 1u);

    const std::string printers = ".Composite() .Property(\"Kind\").String(\"printer\").End() .End()";
    Outcome outcome = Command("delete", printers);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_THAT(Stored(m_serviceCode), ::testing::ElementsAre(HasSubstr("scanner")));

    // The second delete matches nothing and still exits 0, leaving the scanner.
    outcome = Command("delete", printers);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(Stored(m_serviceCode).size(), 1u);
}

TEST_P(ObjpatcherRoads, AnUnknownCommandIsNamedAfterConnecting)
{
    // Both a wrong case ("Create") and a misspelling ("updte") count as unknown commands.
    for (const std::string word : {"Create", "updte"}) {
        const Outcome outcome = Command(word, Printer("p1", "printer", "a"));
        EXPECT_EQ(outcome.status, 1);
        const std::string text = "Error 0xfa000d: POR: Property '" + word +
            "' cannot be found.\n"
            "| line: 0x6f7744b1cdc5bd21\n"
            "| file: enterprise/common/dml/tools/objpatcher/main:326\n"
            "| function: main\n"
            "| TraceLevel: 0x1\n"
            "| $module: objpatcher_lxa64_43043\n"
            "| reason: The command '" +
            word + "' is unknown: the commands are create, update and delete.\n";
        // The failure must come after connecting ("Failed to process request", not "Failed to
        // connect"); everything from that line on is compared exactly.
        const size_t trace = outcome.output.find("\nFailed to process request:\n");
        ASSERT_NE(trace, std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.substr(trace + 1), "Failed to process request:\n" + text + text)
            << "the error text is printed twice";
    }
    // An unknown command stores nothing on either road.
    EXPECT_TRUE(Stored(m_serviceCode).empty());
}

// The first failure stops "update"; the error names the object and how many
// were updated before it.
TEST_P(ObjpatcherRoads, AnUpdateThatStopsNamesTheObjectAndTheCountUpdated)
{
    // An empty owner leaves out the Owner property, so the Owner diff cannot fit that object.
    auto owned = [](const std::string& id, const std::string& owner) {
        return ".Composite() .Property(\"ID\").String(\"" + id +
            "\") .Trait(\"PrimaryKey\").Nil().End() .End()"
            " .Property(\"Kind\").String(\"printer\").End()" +
            (owner.empty() ? "" : " .Property(\"Owner\").String(\"" + owner + "\").End()") + " .End()";
    };
    ASSERT_EQ(Command("create", owned("p1", "a")).status, 0);
    // p2 has no Owner, so the update stops there after p1 and never reaches p3.
    ASSERT_EQ(Command("create", owned("p2", "")).status, 0);
    ASSERT_EQ(Command("create", owned("p3", "c")).status, 0);
    const Outcome outcome = Command("update",
                                    ".Composite() .Property(\"Pattern\").Composite()"
                                    " .Property(\"Kind\").String(\"printer\").End() .End()"
                                    " .Property(\"Diff\").Composite() .Trait(\"PackedDiff\").Nil().End()"
                                    " .Property(\"Owner\").String(\"x\").End() .End() .End()");
    EXPECT_EQ(outcome.status, 1);
    // The service's refusal is the error itself, or, when its completion came
    // while the framework still counted the update pending, the cause of the
    // framework's record; the object and the count are on the first record.
    EXPECT_THAT(outcome.output, HasSubstr("Failed to process request:\nError 0x"));
    // The regex accepts the refusal both as the error itself and as a "| error" cause line beneath
    // the framework's record.
    EXPECT_THAT(outcome.output,
                ContainsRegex("(Error|\\| error) 0xfc0f00: The patch does not fit the object: "
                              "property 'Owner' is missing\\.\n"));
    // One object, p1, was updated before p2 stopped the run.
    EXPECT_THAT(outcome.output,
                HasSubstr("| object: .String(\"p2\") .Trait(\"PrimaryKey\").Nil().End() .End()\n"
                          "| objects updated: 1\n"));
    // p1 got "x", p2 still has no Owner, and p3 keeps "c", so nothing after the failing object was
    // changed.
    EXPECT_THAT(Stored(m_serviceCode),
                ::testing::ElementsAre(HasSubstr("Owner: String \"x\""), Not(HasSubstr("Owner")),
                                       HasSubstr("Owner: String \"c\"")));
}

TEST_P(ObjpatcherRoads, EightConcurrentCreatesAreAllStored)
{
    // All eight overlapping runs must exit 0, and all eight objects must be stored.
    EXPECT_TRUE(CreateAtOnce(m_host, 0, 8));
    EXPECT_EQ(Stored(m_serviceCode).size(), 8u);
}

// The instances are named Local and Remote after the parameter.
INSTANTIATE_TEST_SUITE_P(Road, ObjpatcherRoads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Remote" : "Local"; });

// "update" by "Pattern" reads one view of at most 2000 objects: a view that
// full cannot tell whether more match, so the run fails once all of them are
// updated; one object fewer is a success.
TEST_F(ObjpatcherProgram, AnUpdateWhoseViewIsFullFailsAfterUpdatingAll)
{
    constexpr int kLimit = 2000;
    const std::string update = ".Composite() .Property(\"Pattern\").Composite()"
                               " .Property(\"Kind\").String(\"printer\").End() .End()"
                               " .Property(\"Diff\").Composite() .Trait(\"PackedDiff\").Nil().End()"
                               " .Property(\"Location\").String(\"moved\").End() .End() .End()";
    // Counts the stored objects whose rendering holds "moved", which shows how many the update
    // reached.
    auto moved = [this] {
        const std::vector<std::string> objects = Stored();
        return std::count_if(objects.begin(), objects.end(),
                             [](const std::string& object) { return object.find("moved") != std::string::npos; });
    };

    // 1999 printers leave the view one short of full, so the update succeeds and moves all of
    // them.
    StoreDirectly(0, kLimit - 1);
    Outcome outcome = Command("update", update);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_THAT(outcome.output, Not(HasSubstr("Failed")));
    EXPECT_EQ(moved(), kLimit - 1);

    // Two more make 2001 printers: the view fills at 2000, all 2000 are moved, and the run still
    // fails because more may match.
    StoreDirectly(kLimit - 1, 2); // 2001 printers now
    outcome = Command("update", update);
    EXPECT_EQ(outcome.status, 1);
    const std::string text = "DML: The view was full at its limit of 2000 objects: 2000 objects were updated, and "
                             "more objects may match.";
    EXPECT_THAT(outcome.output, HasSubstr("Failed to process request:\nError 0xfc0201: " + text + "\n"));
    EXPECT_EQ(moved(), kLimit) << "the view's first 2000 objects were updated, the last one not";
    // The object last in store order lay outside the view and keeps its Location "x".
    EXPECT_THAT(Stored().back(), HasSubstr("Location: String \"x\""));
}

TEST_F(ObjpatcherProgram, AnInputThatEndsBeforeItsUnitIsAFailedRequest)
{
    // Creates an empty file for the "input is empty" case.
    std::ofstream(PathOf("empty.por")).flush();
    // The text of examples/printer.por (17 statements), then one .End() too many.
    std::ofstream(PathOf("printer-end.por")) << ".Composite()\n"
                                                "  .Property(\"ID\").String(\"printer-1\")\n"
                                                "    .Trait(\"PrimaryKey\").Nil().End()\n"
                                                "  .End()\n"
                                                "  .Property(\"Kind\").String(\"printer\").End()\n"
                                                "  .Property(\"Location\").String(\"room 101\").End()\n"
                                                "  .Property(\"Pages\").DWord(0).End()\n"
                                                ".End()\n"
                                             << ".End()\n";
    struct Case
    {
        std::vector<std::string> input;
        const char* text;
    };
    // In the first case, .Composite(), .Property, .String and .End() are 4 statements and leave
    // the composite open; the printer file's extra .End() is statement 18, after the 17 statements
    // of the printer.
    const Case cases[] = {
        {{"from_text", ".Composite() .Property(\"ID\").String(\"p1\").End()"},
         "POR: The input ends before its unit is complete (statements read: 4; units without their .End(): 1)."},
        {{"empty.por"}, "POR: The input is empty: it holds no statement."},
        {{"printer-end.por"}, "POR: The input has an .End() too many: statement 18 closes no unit."},
        {{"from_text", ".End()"}, "POR: The input has an .End() too many: statement 1 closes no unit."},
    };
    for (const Case& c : cases) {
        // Local-road arguments; each case's input is appended after the command.
        std::vector<std::string> arguments{"localhost", "alice", kPassword, "DML", "create"};
        arguments.insert(arguments.end(), c.input.begin(), c.input.end());
        const Outcome outcome = Run(arguments);
        // The last input word names the failing case in the message.
        EXPECT_EQ(outcome.status, 1) << c.input.back();
        EXPECT_THAT(outcome.output,
                    HasSubstr(std::string("Failed to process request:\nError 0xfa000b: ") + c.text + "\n"))
            << c.input.back();
    }
    EXPECT_TRUE(Stored().empty());
}

// A store folder that is a file: every command's failure names the folder
// and the reason, and keeps the texts of the layers it passed.
TEST_F(ObjpatcherProgram, AStoreFolderThatIsAFileIsNamedWithTheReason)
{
    // A plain file at the store path, so any attempt to use it as a folder fails with "Not a
    // directory".
    std::ofstream(m_store) << "not a folder";
    struct Case
    {
        const char* command;
        std::string input;
        const char* firstLine;
    };
    // For create, the job's error comes first, with the store's error behind it; update and delete
    // fail on the store error directly.
    const Case cases[] = {
        {"create", Printer("p1", "printer", "a"), "Error 0xf90004: DML process object by ID job.\n"},
        {"update", ".Composite() .Property(\"ID\").String(\"p1\").End() .Property(\"State\").Composite() .End() .End()",
         "Error 0xfc0103: DML store: The folder "},
        {"delete", ".Composite() .Property(\"Kind\").String(\"printer\").End() .End()",
         "Error 0xfc0103: DML store: The folder "},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Command(c.command, c.input);
        EXPECT_EQ(outcome.status, 1) << c.command;
        EXPECT_THAT(outcome.output, HasSubstr(std::string("Failed to process request:\n") + c.firstLine)) << c.command;
        EXPECT_THAT(
            outcome.output,
            HasSubstr("DML store: The folder " + m_store + " of the local store cannot be used: Not a directory.\n"))
            << c.command;
        // The failure also keeps the lower layer's text about creating the file.
        EXPECT_THAT(outcome.output, HasSubstr("| error 0x4000a: Error occurred while creating the file.\n"))
            << c.command;
    }
}

// On the local road, a lock wait in the environment that is not a number in
// range fails the request with the store's error (behind the job's, for a
// create) naming the variable, the value and what it takes; nothing is
// stored. An empty one is as unset.
TEST_F(ObjpatcherProgram, ALockWaitThatIsNotOneIsAFailedRequestOnTheLocalRoad)
{
    // Starts unset for the scope; each value below is set before its run.
    Testing::ScopedEnvironmentVariable wait(Service::kLockWaitVariable, Testing::kUnset);
    // Cases: letters, a negative, trailing text, a leading space, a fraction, one above 3600000,
    // and a number beyond 64 bits.
    for (const std::string value : {"abc", "-5", "12x", " 12", "1.5", "3600001", "99999999999999999999"}) {
        wait.Set(value.c_str());
        const Outcome outcome = Command("create", Printer("p1", "printer", "a"));
        EXPECT_EQ(outcome.status, 1) << value;
        EXPECT_THAT(outcome.output, HasSubstr("\nFailed to process request:\n")) << value;
        EXPECT_THAT(outcome.output,
                    HasSubstr("0xfc0103: DML store: environment variable OBJPATCHER_STORE_LOCK_WAIT_MS is \"" + value +
                              "\": it takes whole milliseconds from 0 to 3600000 (unset: 30000)\n"))
            << value;
    }
    EXPECT_TRUE(Stored().empty());
    // An empty value counts as unset, so the create succeeds and stores p1.
    wait.Set("");
    const Outcome outcome = Command("create", Printer("p1", "printer", "a"));
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_THAT(Stored(), ::testing::ElementsAre(HasSubstr("ID: String \"p1\"")));
}

TEST_F(ObjpatcherProgram, FiveArgumentsPrintTheUsageText)
{
    // Five arguments, with no input after the command, make the tool print its usage text and exit
    // 0.
    const Outcome outcome = Run({"localhost", "alice", kPassword, "DML", "create"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.output,
                StartsWith("Usage: objpatcher <hostname> <user> <password> <service> <command> "
                           "<command_args>\n"));
    EXPECT_THAT(outcome.output, ::testing::EndsWith("         For delete: ('Pattern').\n\n"));
}

TEST_F(ObjpatcherProgram, SixArgumentsReadAFileNamedFromText)
{
    // With six arguments, "from_text" is taken as a file name; it does not exist yet in the folder
    // the child runs in.
    Outcome outcome = Run({"localhost", "alice", kPassword, "DML", "create", "from_text"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.output, HasSubstr("Failed to process request:\n"));
    EXPECT_THAT(outcome.output, HasSubstr("Cannot read from file 'from_text'"));

    // Written into m_folder, which Start makes the child's working folder.
    std::ofstream(PathOf("from_text")) << Printer("p1", "printer", "a");
    outcome = Run({"localhost", "alice", kPassword, "DML", "create", "from_text"});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_THAT(Stored(), ::testing::ElementsAre(HasSubstr("ID: String \"p1\"")));
}

TEST_F(ObjpatcherProgram, AWrongPasswordOrAStoppedServiceFailsToConnect)
{
    UseService();
    // A wrong password fails the login, and the refused password is not echoed back.
    Outcome outcome = Run({m_host, "alice", "wrong-password", "HUB", "create", "from_text", Printer("p", "k", "l")});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.output, HasSubstr("Failed to connect:\n"));
    EXPECT_THAT(outcome.output, Not(HasSubstr("wrong-password")));

    StopService();
    // The unknown command "Create" still reports a failure to connect once the service has
    // stopped.
    outcome = Command("Create", Printer("p", "k", "l")); // the command is not looked at before connecting
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.output, HasSubstr("Failed to connect:\n"));
    // The request is never processed, because connecting failed first.
    EXPECT_THAT(outcome.output, Not(HasSubstr("Failed to process request:")));
}

TEST_F(ObjpatcherProgram, AFailingSecurityStartUpIsAFailedRequest)
{
    SecurityStandIn::SetInitializeOutcomeForTesting(SecurityStandIn::InitializeOutcome::FailWithoutBlock);
    const char* argv[] = {"objpatcher", "localhost", "alice", kPassword, "DML", "create", "from_text", ".Nil().End()"};
    std::ostringstream out;
    // The argument count 8 matches the argv array above.
    const int status = ::Objpatcher::RunTool(8, argv, out);
    // Restored right after the run, before any expectation, so later tests see a normal security
    // start.
    SecurityStandIn::SetInitializeOutcomeForTesting(SecurityStandIn::InitializeOutcome::Succeed);
    EXPECT_EQ(status, 1);
    EXPECT_THAT(out.str(), StartsWith("Failed to process request:\n"));
    EXPECT_THAT(out.str(), HasSubstr("An invalid operation result is returned from security core."));
    EXPECT_THAT(out.str(), Not(HasSubstr(kPassword)));
}

// Counts, for each record a delete registers, how many objects it removed.
class CountingPeer final : public Ipc::PacketHandler
{
public:
    explicit CountingPeer(std::string storePath) : m_storePath(std::move(storePath)) {}

    Common::Error Handle(const Ipc::CallContext& context, Ipc::ByteView request, Ipc::Bytes& reply) override
    {
        const std::string text(request.begin(), request.end());
        // Registrations are recognised by the request name appearing in the raw request bytes.
        const bool registration = text.find("request_ObjectManager_RegisterObject") != std::string::npos;
        // Counts only around registrations, so other requests leave removed untouched.
        const uint64_t before = registration ? Count() : 0;
        const Common::Error error = Service::GetServiceHandler().Handle(context, request, reply);
        if (registration)
            removed.push_back(before - Count());
        return error;
    }

    std::vector<uint64_t> removed;

private:
    uint64_t Count() const
    {
        std::unique_ptr<Service::Store> store;
        uint64_t count = 0;
        if (Service::Store::Open(m_storePath, store).IsSuccess())
            (void)store->Run(Service::Store::Mode::Read, [&](Service::Transaction& objects) {
                // Counts every object under the DML code, which is where the local road stores
                // them.
                return objects.Count(kDmlCode, {}, count);
            }); // a failed count shows as a wrong batch size below
        return count;
    }

    std::string m_storePath;
};

TEST_F(ObjpatcherProgram, DeleteRemovesInBatchesOfAHundred)
{
    // RunTool runs in this process here, so the store folder variable is set for the test's scope.
    const Testing::ScopedEnvironmentVariable storeFolder(Service::kStoreFolderVariable, m_store.c_str());
    auto run = [](const std::string& command, const std::string& text) {
        // Captures output written during the run so it does not reach the test log.
        Testing::CapturedOutput trace;
        const char* argv[] = {"objpatcher", "localhost",     "alice",     kPassword,
                              "DML",        command.c_str(), "from_text", text.c_str()};
        std::ostringstream out;
        const int status = ::Objpatcher::RunTool(8, argv, out);
        // A successful run writes nothing to the stream it is given.
        EXPECT_EQ(out.str(), "");
        return status;
    };
    for (int i = 0; i < 250; ++i)
        ASSERT_EQ(run("create", Printer("p" + std::to_string(i), "printer", "x")), 0);
    ASSERT_EQ(Stored().size(), 250u);

    CountingPeer peer(m_store + "/" + Service::kStoreFileName);
    // Local-road requests go through the counting peer until the real handler is registered again
    // right after the delete.
    Ipc::RegisterLocalHandler(&peer);
    const int status = run("delete", ".Composite() .Property(\"Kind\").String(\"printer\").End() .End()");
    Ipc::RegisterLocalHandler(&Service::GetServiceHandler());
    EXPECT_EQ(status, 0);
    EXPECT_THAT(peer.removed, ::testing::ElementsAre(100u, 100u, 50u));
    EXPECT_TRUE(Stored().empty());
}

// The remote road's host argument: a port that is not one, or an argument
// malformed otherwise, fails before any connection is made, and a host not
// reached is named with the port tried.
TEST_F(ObjpatcherProgram, AFailedConnectNamesTheHostAndPortItTried)
{
    // The port is bound and listening but never accepts, so any connection the tool made would
    // stay pending there.
    Ipc::SocketHandle listener; // takes no connection; one that arrives stays waiting
    uint16_t port = 0;
    // Port 0 makes the system pick a free ephemeral port, returned in port.
    ASSERT_THAT(Ipc::ListenTcp("127.0.0.1", 0, listener, port), Testing::IsSuccessError());
    Ipc::SocketHandle closed;
    uint16_t closedPort = 0;
    ASSERT_THAT(Ipc::ListenTcp("127.0.0.1", 0, closed, closedPort), Testing::IsSuccessError());
    // Closing the socket frees the port, so a connect to closedPort is refused.
    closed.Reset(); // nobody listens there now
    const std::string there = "127.0.0.1:" + std::to_string(port);
    const std::string notThere = std::to_string(closedPort);

    struct Case
    {
        std::string host;
        std::vector<std::string> lines;
    };
    // Cases: a port above 65535; a port with an escape sequence appended, which must appear
    // escaped as \x1B; a refused port, named with its host and port; no host before the colon; and
    // an unclosed "[".
    const Case cases[] = {
        {"127.0.0.1:99999",
         {"| error 0xad010d: IPC: The port \"99999\" of \"127.0.0.1:99999\" is not a number from 1 to 65535.\n"}},
        {there + "\x1B[2J",
         {"| error 0xad010d: IPC: The port \"" + std::to_string(port) + "\\x1B[2J\" of \"" + there +
          "\\x1B[2J\" is not a number from 1 to 65535.\n"}},
        {"127.0.0.1:" + notThere,
         {"| host: 127.0.0.1\n| port: " + notThere + "\n", "| error 0xfff1: Connection refused\n"}},
        {":" + std::to_string(port),
         {"| error 0xad010e: IPC: The host argument \":" + std::to_string(port) + "\" names no host.\n"}},
        {"[127.0.0.1:" + std::to_string(port),
         {"| error 0xad010e: IPC: The host argument \"[" + there + "\" has a \"[\" that no \"]\" closes.\n"}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Run({c.host, "alice", kPassword, "HUB", "create", "from_text", Printer("p", "k", "l")});
        EXPECT_EQ(outcome.status, 1) << c.host;
        EXPECT_THAT(outcome.output,
                    HasSubstr("\nFailed to connect:\nError 0xad0101: IPC: Failed to connect to the "
                              "service host.\n"))
            << c.host;
        for (const std::string& line : c.lines)
            EXPECT_THAT(outcome.output, HasSubstr(line)) << c.host;
        // No raw escape byte from the host argument may reach the output.
        EXPECT_THAT(outcome.output, Not(HasSubstr("\x1B"))) << c.host;
    }
    pollfd waiting{listener.Get(), POLLIN, 0};
    // A poll with zero timeout finds no pending connection, so the tool connected for none of the
    // cases.
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "the tool connected";
}

// Another program on the port, which answers the login with text of its own:
// the tool fails to connect and names the host and port it reached.
TEST_F(ObjpatcherProgram, AnotherProgramOnThePortIsNamedWithTheHostAndPort)
{
    Ipc::SocketHandle listener;
    uint16_t port = 0;
    ASSERT_THAT(Ipc::ListenTcp("127.0.0.1", 0, listener, port), Testing::IsSuccessError());
    // The program starts before the thread: no lock of the thread is held across the fork.
    int output = -1;
    // Starting the child before the thread avoids forking while another thread may hold a lock.
    const pid_t pid = Start(
        {"127.0.0.1:" + std::to_string(port), "alice", kPassword, "HUB", "create", "from_text", Printer("p", "k", "l")},
        output);
    ASSERT_GT(pid, 0);
    // Stands in for another program: it accepts one connection, reads the tool's hello frame, and
    // answers with HTTP text instead of a frame.
    std::thread other([&listener] {
        Ipc::SocketHandle peer(accept(listener.Get(), nullptr, nullptr));
        if (peer.Get() < 0)
            return; // the program never came
        Ipc::SocketSource source(peer.Get());
        Ipc::FrameHeader header{};
        Ipc::Bytes hello;
        // Gives up if the hello frame cannot be read within kMaxHelloPayload.
        if (!Ipc::ReadFrame(source, Ipc::kMaxHelloPayload, header, hello).IsSuccess())
            return;
        const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)send(peer.Get(), answer.data(), answer.size(), MSG_NOSIGNAL); // a short send fails the login too
    });
    // Waits for the tool to exit while the thread answers its login.
    const Outcome outcome = Finish(pid, output);
    (void)shutdown(listener.Get(), SHUT_RDWR); // ends an accept still waiting
    // The shutdown above wakes an accept still waiting if the tool never connected, so this join
    // cannot hang.
    other.join();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.output,
                HasSubstr("\nFailed to connect:\nError 0xad0101: IPC: Failed to connect to the service host.\n"));
    EXPECT_THAT(outcome.output, HasSubstr("\n| host: 127.0.0.1\n| port: " + std::to_string(port) + "\n"));
    // The HTTP answer is not a valid frame, so the login reports a malformed frame.
    EXPECT_THAT(outcome.output,
                HasSubstr("\n| error 0xad0104: IPC: The frame is malformed, cut short or larger than "
                          "the transport allows.\n"));
}

} // namespace
