// The service process stopped (SIGTERM, SIGINT) while the tool objpatcher
// updates hundreds of objects by a pattern through it: wherever the stop
// lands, the tool's account of the run must agree with the store. Either the
// tool succeeds and every object is at the new state, or it fails with
// "objects updated: N" where the store holds exactly N objects at the new
// state, and the object it names as the one that failed is not among them.
// A reply lost for a request the service carried out breaks that: the tool
// then counts one object fewer than the store holds, and names an object the
// store already updated.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/text_conversion.h"
#include "enterprise/common/dml/object_key.h"
#include "enterprise/common/por/blob_walking_route.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/test_support/make_units.h"
#include "enterprise/common/por/typed_access.h"
#include "enterprise/common/por/utils.h"
#include "service/object_key.h"
#include "service/service_test_support.h"
#include "service/store.h"
#include "service/store_location.h"
#include "service/store_test_support.h"
#include "testing/error_matchers.h"

namespace {

using Testing::IsSuccessError;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "stop-test-secret";
constexpr int32_t kHubCode = 33; // the service word "HUB" on the remote road
// The stopped runs update enough objects that their updates take about
// kUpdatesTime (each object is a round trip and a commit), so that the stops
// can be spread over them whatever the machine and the build; at least
// kFewestObjects (these also make the timed runs), fewer than the 2,000 that
// fill the view of a pattern.
constexpr int kFewestObjects = 300;
constexpr int kMostObjects = 1900;
constexpr auto kUpdatesTime = 500ms;
// Far beyond any run of the tool or stop of the service, also on a loaded
// machine: a bound that only keeps a hang from holding the test for ever.
constexpr auto kHangLimit = 3min;

// Every object is {ID: "o<i>" marked PrimaryKey, Kind: "item", Stage: "old"};
// the update takes every "item" to Stage "new".
const std::string kUpdateAll = ".Composite() .Property(\"Pattern\").Composite()"
                               " .Property(\"Kind\").String(\"item\").End() .End()"
                               " .Property(\"Diff\").Composite() .Trait(\"PackedDiff\").Nil().End()"
                               " .Property(\"Stage\").String(\"new\").End() .End() .End()";
// The same patch over a pattern that selects nothing: the tool's run up to
// its first update.
const std::string kUpdateNone = ".Composite() .Property(\"Pattern\").Composite()"
                                " .Property(\"Kind\").String(\"nothing\").End() .End()"
                                " .Property(\"Diff\").Composite() .Trait(\"PackedDiff\").Nil().End()"
                                " .Property(\"Stage\").String(\"new\").End() .End() .End()";

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int64_t Milliseconds(Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Waits for the child `pid` to end, at most until `deadline`: its wait status
// (it is reaped), or nothing while it still runs.
std::optional<int> WaitForEnd(pid_t pid, Clock::time_point deadline)
{
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); // readable once it ended
    std::optional<int> result;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended < 0 && errno == EINTR)
            continue;
        if (ended == pid)
            result = status;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (ended != 0 || left.count() <= 0)
            break;
        if (handle < 0) {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 5ms));
            continue;
        }
        pollfd wait{handle, POLLIN, 0};
        (void)poll(&wait, 1, static_cast<int>(left.count()));
    }
    if (handle >= 0)
        close(handle);
    return result;
}

bool ExitedWith(const std::optional<int>& status, int code)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string DescribeStatus(const std::optional<int>& status)
{
    if (!status)
        return "still running";
    if (WIFEXITED(*status))
        return "exit " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status))
        return "signal " + std::to_string(WTERMSIG(*status));
    return "status " + std::to_string(*status);
}

// One run of the tool: the reading end of its standard output and error,
// when it started, and once it ended its wait status, how long it ran and
// what it wrote.
struct ToolRun
{
    int output = -1;
    Clock::time_point started;
    std::optional<int> status;
    Clock::duration took{};
    std::string text;
};

// The tool's account of a failed update: "objects updated" and the key of
// the object named as the one that failed, from the first record that
// carries them.
struct Account
{
    std::optional<int> updated;
    std::optional<std::string> failedObject;
};

Account ReadAccount(const std::string& output)
{
    Account account;
    std::smatch match;
    if (std::regex_search(output, match, std::regex(R"re(\| objects updated: (\d+)\n)re")))
        account.updated = std::stoi(match[1].str());
    if (std::regex_search(output, match, std::regex(R"re(\| object: \.String\("([^"]*)"\))re")))
        account.failedObject = match[1].str();
    return account;
}

class ServiceStop : public ServiceTesting::MemoryFolder
{
protected:
    // The users file holds alice with a hash far cheaper than adduser's (the
    // service warns of it and lets her in): each run's login then takes a
    // moment, not a check of 64 MiB whose time a loaded machine stretches, so
    // that the timed runs tell where the updates of the later runs lie.
    void SetUp() override { ASSERT_TRUE(ServiceTesting::WriteCheapUsersFile(PathOf("users"), "alice", kPassword)); }

    void TearDown() override
    {
        ServiceTesting::KillService(m_tool);
        ServiceTesting::KillService(m_service);
    }

    // A new store `name` holding the objects o0 .. o<count - 1> at the old state.
    void MakeStore(const std::string& name, int count)
    {
        std::unique_ptr<Service::Store> store;
        ASSERT_THAT(Service::Store::Open(PathOf(name), store), IsSuccessError());
        ASSERT_THAT(ServiceTesting::InsertObjects(*store, kHubCode, "o", 0, count, u"item", "Stage", u"old"),
                    IsSuccessError());
    }

    // The stage of each object of the store `name` ("o7" -> "new"), read once
    // no process holds the store.
    std::map<std::string, std::string> ReadStages(const std::string& name)
    {
        std::map<std::string, std::string> stages;
        std::unique_ptr<Service::Store> store;
        EXPECT_THAT(Service::Store::Open(PathOf(name), store), IsSuccessError());
        if (!store)
            return stages;
        std::vector<Service::StoredObject> objects;
        EXPECT_THAT(store->Run(Service::Store::Mode::Read,
                               [&](Service::Transaction& transaction) {
                                   return transaction.List(kHubCode, {}, Service::kNoLimit, objects);
                               }),
                    IsSuccessError());
        const Por::Construction::InMemoryUnitFactory factory;
        for (const Service::StoredObject& object : objects) {
            const auto unit = Por::Util::ReadBinaryUnit(object.body, factory);
            const Por::View::Property* id = unit ? Por::Util::FindConstProperty(*unit, Por::Name("ID")) : nullptr;
            const Por::View::Property* stage = unit ? Por::Util::FindConstProperty(*unit, Por::Name("Stage")) : nullptr;
            if (!id || !stage) {
                ADD_FAILURE() << "an object of the store lacks its ID or Stage";
                continue;
            }
            stages[Common::ToUtf8(Por::Util::GetUnitValue<std::u16string>(id->GetValue()).c_str())] = Common::ToUtf8(
                Por::Util::GetUnitValue<std::u16string>(stage->GetValue()).c_str());
        }
        return stages;
    }

    // Starts the service on the store `name`, its standard error into
    // `<name>.stderr`; false when it reported no port.
    bool StartService(const std::string& name)
    {
        const std::string portFile = PathOf(name + ".port");
        (void)unlink(portFile.c_str()); // that of an earlier start
        int alive = -1;
        m_service = ServiceTesting::StartServiceProcess(
            {{"--port", "0", "--port-file", portFile, "--store", PathOf(name), PathOf("users")},
             {},
             PathOf(name + ".stderr")},
            alive);
        m_port = m_service > 0 ? ServiceTesting::WaitForPortFile(portFile, alive, 1min) : 0;
        return m_port != 0;
    }

    // Stops the service with `signal` and waits for it to end: its wait
    // status, or nothing when it hangs (it is killed then).
    std::optional<int> StopService(int signal)
    {
        if (m_service <= 0) {
            ADD_FAILURE() << "no service to stop";
            return std::nullopt;
        }
        EXPECT_EQ(kill(m_service, signal), 0);
        const std::optional<int> status = WaitForEnd(m_service, Clock::now() + kHangLimit);
        if (!status)
            ServiceTesting::KillService(m_service);
        m_service = 0;
        return status;
    }

    // Starts `objpatcher 127.0.0.1:<port> alice <password> HUB update from_text
    // <input>`, its standard output and error into one pipe.
    ToolRun StartTool(const std::string& input)
    {
        std::vector<std::string> arguments{OBJPATCHER_PROGRAM,
                                           "127.0.0.1:" + std::to_string(m_port),
                                           "alice",
                                           kPassword,
                                           "HUB",
                                           "update",
                                           "from_text",
                                           input};
        // The local road's store is never reached; kept in the test's folder all the same.
        std::vector<std::string> environment = ServiceTesting::EnvironmentWith(
            {std::string(Service::kStoreFolderVariable) + "=" + PathOf("local")});
        // Made before the fork: the child only redirects and executes.
        std::vector<char*> argv = ServiceTesting::PointersTo(arguments);
        std::vector<char*> envp = ServiceTesting::PointersTo(environment);
        ToolRun run;
        int pipeEnds[2];
        if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe for the tool";
            return run;
        }
        run.started = Clock::now();
        m_tool = fork();
        if (m_tool == 0) {
            dup2(pipeEnds[1], STDOUT_FILENO); // the copies stay open across the exec
            dup2(pipeEnds[1], STDERR_FILENO);
            execve(OBJPATCHER_PROGRAM, argv.data(), envp.data());
            _exit(127);
        }
        close(pipeEnds[1]);
        if (m_tool < 0) {
            ADD_FAILURE() << "the tool could not be started";
            close(pipeEnds[0]);
            return run;
        }
        run.output = pipeEnds[0];
        return run;
    }

    // Waits for the tool to end, at most until `until`; true once it ended.
    bool AwaitTool(ToolRun& run, Clock::time_point until)
    {
        if (!run.status && m_tool > 0) {
            run.status = WaitForEnd(m_tool, until);
            run.took = Clock::now() - run.started;
            if (run.status)
                m_tool = 0;
        }
        return run.status.has_value();
    }

    // Reads what the tool writes, to its end, and waits for it to end.
    void FinishTool(ToolRun& run)
    {
        const Clock::time_point deadline = Clock::now() + kHangLimit;
        char buffer[4096];
        while (run.output >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd readable{run.output, POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0)
                break; // it hangs: killed at the end of the test
            const ssize_t count = read(run.output, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            run.text.append(buffer, static_cast<size_t>(count));
        }
        if (run.output >= 0)
            close(run.output);
        run.output = -1;
        (void)AwaitTool(run, deadline);
    }

    // A run of the tool that nothing stops, the first one of a service of its
    // own on the store `name`, as in the stopped runs: how long it took.
    Clock::duration TimedRun(const std::string& name, const std::string& input)
    {
        EXPECT_TRUE(StartService(name)) << ReadFile(PathOf(name + ".stderr"));
        ToolRun run = StartTool(input);
        FinishTool(run);
        EXPECT_TRUE(ExitedWith(run.status, 0)) << DescribeStatus(run.status) << "\n" << run.text;
        const std::optional<int> stopped = StopService(SIGTERM);
        EXPECT_TRUE(ExitedWith(stopped, 0)) << "service " << DescribeStatus(stopped) << "\n"
                                            << ReadFile(PathOf(name + ".stderr"));
        return run.took;
    }

    pid_t m_service = 0;
    pid_t m_tool = 0;
    int m_port = 0;
};

// Ten stops spread over the tool's run. Timed runs come first, each the
// first login to a service of its own, three of each kind taking turns: the
// tool over a pattern that selects nothing (how long it takes to reach its
// first update), and over every one of kFewestObjects (how long each update
// takes); the middle one of each kind counts. From them come the number of
// objects of the stopped runs and where their stops land: from just after
// the first updates to the last ones, and twice after the tool ended; SIGTERM
// and SIGINT take turns. The delays place the stops and synchronise nothing:
// the checks hold wherever a stop lands.
TEST_F(ServiceStop, AnUpdateByPatternStoppedAnywhereCountsWhatTheStoreHolds)
{
    MakeStore("timed.db", kFewestObjects);
    std::vector<Clock::duration> reaches;
    std::vector<Clock::duration> wholes;
    for (int i = 0; i < 3; ++i) {
        reaches.push_back(TimedRun("timed.db", kUpdateNone));
        // The objects already at the new state are updated all the same.
        wholes.push_back(TimedRun("timed.db", kUpdateAll));
    }
    ASSERT_FALSE(HasFailure());
    const std::map<std::string, std::string> timedStages = ReadStages("timed.db");
    ASSERT_EQ(timedStages.size(), static_cast<size_t>(kFewestObjects));
    for (const auto& [key, stage] : timedStages)
        ASSERT_EQ(stage, "new") << key;
    std::sort(reaches.begin(), reaches.end());
    std::sort(wholes.begin(), wholes.end());
    const Clock::duration reach = reaches[1];
    const Clock::duration whole = wholes[1];
    // Kept from vanishing where the noise of the runs hides it.
    const Clock::duration perObject = std::max(whole - reach, whole / 4) / kFewestObjects;
    const int objects = static_cast<int>(
        std::clamp<int64_t>(kUpdatesTime / std::max(perObject, Clock::duration(1)), kFewestObjects, kMostObjects));
    const Clock::duration updates = perObject * objects;
    std::cout << "[ stop     ] the tool reached its first update after " << Milliseconds(reach) << " ms and updated "
              << kFewestObjects << " objects in " << Milliseconds(whole) << " ms (the middle of three runs each); "
              << "the stopped runs update " << objects << " objects, in about " << Milliseconds(updates) << " ms"
              << std::endl;

    // Where each stop lands: a part of the time the updates took, after the
    // tool reached them.
    const double parts[] = {0.02, 0.1, 0.2, 0.3, 0.45, 0.6, 0.75, 0.9, 1.25, 1.6};
    for (size_t run = 0; run < std::size(parts); ++run) {
        const std::string store = "run" + std::to_string(run) + ".db";
        const int signal = run % 2 == 0 ? SIGTERM : SIGINT;
        const std::string signalName = signal == SIGTERM ? "SIGTERM" : "SIGINT";
        const auto delay = std::chrono::duration_cast<Clock::duration>(reach + updates * parts[run]);
        SCOPED_TRACE("run " + std::to_string(run) + ": " + signalName + " after " +
                     std::to_string(Milliseconds(delay)) + " ms");
        MakeStore(store, objects);
        ASSERT_TRUE(StartService(store)) << ReadFile(PathOf(store + ".stderr"));
        ToolRun tool = StartTool(kUpdateAll);
        ASSERT_GE(tool.output, 0);
        const bool endedFirst = AwaitTool(tool, tool.started + delay); // the tool may end before the stop is due
        const std::optional<int> serviceStatus = StopService(signal);
        FinishTool(tool);
        const std::map<std::string, std::string> stages = ReadStages(store);
        const int atNew = static_cast<int>(
            std::count_if(stages.begin(), stages.end(), [](const auto& object) { return object.second == "new"; }));
        const Account account = ReadAccount(tool.text);

        std::cout << "[ stop     ] run " << run << ": " << signalName << " after " << Milliseconds(delay)
                  << " ms; the tool: " << DescribeStatus(tool.status) << (endedFirst ? " before the stop" : "")
                  << " after " << Milliseconds(tool.took)
                  << " ms, objects updated: " << (account.updated ? std::to_string(*account.updated) : "-")
                  << ", failed object: " << account.failedObject.value_or("-") << "; the store: " << atNew << " of "
                  << stages.size() << " at the new state" << std::endl;

        const std::string context = "tool output:\n" + tool.text + "service standard error:\n" +
            ReadFile(PathOf(store + ".stderr"));
        EXPECT_TRUE(ExitedWith(serviceStatus, 0)) << "service " << DescribeStatus(serviceStatus) << "\n" << context;
        ASSERT_EQ(stages.size(), static_cast<size_t>(objects));
        if (ExitedWith(tool.status, 0)) {
            EXPECT_EQ(atNew, objects) << "the tool succeeded\n" << context;
            continue;
        }
        ASSERT_TRUE(ExitedWith(tool.status, 1)) << DescribeStatus(tool.status) << "\n" << context;
        if (tool.text.find("Failed to connect:\n") != std::string::npos) {
            EXPECT_EQ(atNew, 0) << "the tool never logged in\n" << context;
            continue;
        }
        ASSERT_NE(tool.text.find("Failed to process request:\n"), std::string::npos) << context;
        ASSERT_TRUE(account.updated) << "the failure gives no count of objects updated\n" << context;
        EXPECT_EQ(*account.updated, atNew) << "the count the tool gives against the store\n" << context;
        if (account.failedObject) {
            ASSERT_EQ(stages.count(*account.failedObject), 1u) << context;
            EXPECT_EQ(stages.at(*account.failedObject), "old") << "the object named as failed was updated\n" << context;
        } else {
            // Only a failure before the first update (at the view) names no object.
            EXPECT_EQ(*account.updated, 0) << "the failure names no object\n" << context;
        }
    }
}

} // namespace
