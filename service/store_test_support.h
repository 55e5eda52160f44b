// Test support: objects written straight into a store, as the service would
// register them; a database as a program killed with it open leaves it.
//
// Threading: as the store.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/common/text_conversion.h"
#include "enterprise/common/dml/object_key.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/test_support/make_units.h"
#include "enterprise/common/por/utils.h"
#include "service/object_key.h"
#include "service/store.h"

namespace ServiceTesting {

// Writes the objects <prefix><first> .. <prefix><first + count - 1> into
// `store` under `serviceCode`, in one transaction: each a composite of the
// string properties "ID" (its key, marked "PrimaryKey"), "Kind" and
// `property`.
inline Common::Error InsertObjects(Service::Store& store, int32_t serviceCode, const std::string& prefix, int first,
                                   int count, const std::u16string& kind, const std::string& property,
                                   const std::u16string& value)
{
    const Por::Construction::InMemoryUnitFactory factory;
    const PorTesting::Make m(factory);
    return store.Run(Service::Store::Mode::Write, [&](Service::Transaction& objects) {
        Common::Error error;
        for (int i = first; error.IsSuccess() && i < first + count; ++i) {
            const std::u16string id = Common::FromUtf8((prefix + std::to_string(i)).c_str());
            const auto object = m.Composite(m.Prop("ID", m.With(m.String(id), "PrimaryKey", m.Nil())),
                                            m.Prop("Kind", m.String(kind)),
                                            m.Prop(Por::Name(property), m.String(value)));
            std::vector<unsigned char> body;
            Por::Util::WriteBinaryUnit(*object, body);
            error = objects.Insert(serviceCode, Service::MakeKeyBytes(Dml::GetObjectKey(*object)), body);
        }
        return error;
    });
}

// Runs `work` in a child process and kills it (SIGKILL) where `work` calls
// the function it is given, which never returns, with everything it opened
// still open: what a program that crashed there leaves behind. A child whose
// `work` returns ends with status 1 instead, which the test reports.
inline void KillWhereTold(const std::function<void(const std::function<void()>& dieHere)>& work)
{
    int done[2], never[2];
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(never), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(done[0]);
        close(never[1]);
        work([&] {
            const char byte = 1;
            (void)!write(done[1], &byte, 1);
            char wait;
            (void)!read(never[0], &wait, 1); // until killed
            _exit(2);
        });
        _exit(1);
    }
    close(done[1]);
    close(never[0]);
    char byte = 0;
    ssize_t got;
    while ((got = read(done[0], &byte, 1)) < 0 && errno == EINTR) {}
    if (got == 1) {
        EXPECT_EQ(kill(child, SIGKILL), 0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child's work failed: status " << status;
    close(done[0]);
    close(never[1]);
}

// Runs `work` in a child process and kills it once `work` returned true, as
// KillWhereTold.
inline void KillOnceDone(const std::function<bool()>& work)
{
    KillWhereTold([&work](const std::function<void()>& dieHere) {
        if (work())
            dieHere();
    });
}

// Runs `sql` on the database at `path` (made when missing) in a child
// process killed with its connection open: in WAL mode what it committed
// stays in the -wal beside the database.
inline void RunAndKill(const std::string& path, const std::string& sql)
{
    KillOnceDone([&] {
        sqlite3* db = nullptr;
        return sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    });
}

} // namespace ServiceTesting
