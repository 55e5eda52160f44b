// The service core answering request packets over a store in a temporary
// folder, as both roads deliver them.

#include "service/service_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/common/base64.h"
#include "core/common/error_text.h"
#include "core/common/text_conversion.h"
#include "core/xml/binary_xml_test_support.h"
#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/por/blob_walking_route.h"
#include "enterprise/common/por/typed_access.h"
#include "enterprise/common/por/unit_copier.h"
#include "enterprise/common/por/unit_diff.h"
#include "enterprise/common/por/unit_equality.h"
#include "enterprise/common/por/utils.h"
#include "enterprise/common/por/value_type_index.h"
#include "enterprise/serialize/serialization_errors.h"
#include "platform/ipc/ipc_errors.h"
#include "platform/ipc/local_transport.h"
#include "platform/ipc/reply_budget.h"
#include "service/request_packets_test_support.h"
#include "service/service_errors.h"
#include "service/service_test_support.h"
#include "service/store_errors.h"
#include "testing/error_matchers.h"

namespace {

using namespace ServiceTesting;
using ::testing::ElementsAre;
using Testing::ErrorIs;
using ::testing::HasSubstr;
using Testing::IsSuccessError;

// Service code passed by every helper unless a test names another; objects registered under one
// code are invisible to views made under a different code, so each helper forwards its serviceCode
// unchanged.
constexpr int32_t kDml = 46;

// Fixture holding one ServiceCore over objects.db in the folder PathOf names. The helpers wrap
// each call into a request packet, run it through the lent (non-owned) handler path and decode the
// reply. Tests check the service's own result in Reply::result, apart from the transport error
// that Send checks.
class ServiceCoreTest : public MemoryFolder
{
protected:
    // Every test starts with a core already open; the database file itself is kept across later
    // OpenCore calls in the same test.
    void SetUp() override { OpenCore(); }

    void OpenCore()
    {
        // The old core and its store go before the file is opened again, so two Store objects
        // never hold objects.db at once. Tests that reopen rely on this: TheStoreSurvivesARestart,
        // and the watched reopen in AHandedOverRequestIsReleasedBeforeTheStoreWorksOnIt.
        m_core.reset();
        std::unique_ptr<Service::Store> store;
        // An assertion in this helper only returns from OpenCore, so on failure m_core stays empty
        // after the reset above.
        ASSERT_THAT(Service::Store::Open(PathOf("objects.db"), store), IsSuccessError());
        m_core = std::make_unique<Service::ServiceCore>(std::move(store));
    }

    // The transport error is only an EXPECT, so the reply is still read even when the call failed.
    // ReadReply looks for the reply element built from interfaceName and method, so these must
    // match the names in the request.
    Reply Send(const std::string& interfaceName, const std::string& method, const Ipc::Bytes& request,
               int32_t serviceCode = kDml)
    {
        Ipc::Bytes packet;
        // The CallContext has an empty first field and the given service code, with no reply
        // lease; the reply budget tests pass a third field themselves.
        const Common::Error transport = Ipc::InvokeHandler(*m_core, Ipc::CallContext{"", serviceCode}, request, packet);
        EXPECT_THAT(transport, IsSuccessError());
        return ReadReply(packet, interfaceName, method);
    }

    // Returns only the service's answer in the result field; a refused registration yields an
    // error here while the transport call itself succeeds.
    Common::Error Register(const UnitPtr& object, int32_t serviceCode = kDml)
    {
        return Send("ObjectManager", "RegisterObject",
                    RequestPacket("ObjectManager", "RegisterObject", {{"object", object}}), serviceCode)
            .result;
    }

    Common::Error Update(const UnitPtr& key, const UnitPtr& patch)
    {
        // objectId is matched against the stored key by value (see
        // KeysCompareByValueWithTheirOwnTraitsIgnored), and patch must be a diff made by MakeDiff;
        // a plain object is refused with kPatchDoesNotFit.
        return Send("ObjectManager", "UpdateObject",
                    RequestPacket("ObjectManager", "UpdateObject", {{"objectId", key}, {"patch", patch}}))
            .result;
    }

    Common::Error Unregister(const UnitPtr& key)
    {
        return Send("ObjectManager", "UnregisterObject",
                    RequestPacket("ObjectManager", "UnregisterObject", {{"objectId", key}}))
            .result;
    }

    Reply View(const UnitPtr& pattern, const UnitPtr& options = nullptr, int32_t serviceCode = kDml)
    {
        // A null options unit is handed to ViewPacket as is; the view then applies no limit, as
        // the Nil-options delete record and the unlimited group views show.
        return Send("ViewManager", "OpenStaticView", ViewPacket(pattern, options), serviceCode);
    }

    // The IDs of the objects a view answers, in order.
    std::vector<uint32_t> ViewIds(const UnitPtr& pattern, const UnitPtr& options = nullptr)
    {
        const Reply reply = View(pattern, options);
        EXPECT_THAT(reply.result, IsSuccessError());
        // IDs follow the snapshot's order, which for pattern views is store order (registration
        // order, with updated objects kept in place).
        std::vector<uint32_t> ids;
        for (const UnitPtr& unit : reply.snapshot) {
            const Por::View::Property* id = Por::Util::FindConstProperty(*unit, Por::Name("ID"));
            // An entry without an ID property yields 0, so the vector always has one element per
            // snapshot entry.
            ids.push_back(id ? Por::Util::GetUnitValue<unsigned int>(id->GetValue()) : 0);
        }
        return ids;
    }

    void RegisterGroup(std::initializer_list<uint32_t> ids, const std::u16string& group)
    {
        // Registers in list order, which fixes the store order later views and delete records
        // follow; any refused registration ends the calling test.
        for (uint32_t id : ids)
            ASSERT_THAT(Register(MakeObject(id, group)), IsSuccessError());
    }

    // A bare Nil pattern matches every object, as the last check of
    // OtherPatternsGoThroughTheMatcherInStoreOrderUpToTheLimit shows.
    static UnitPtr Everything() { return Factory().CreateNil(); }

    std::unique_ptr<Service::ServiceCore> m_core;
};

// Builds a unit that RegisterObject reads as an operation record, not an object to store. It has a
// fresh GUID key marked kPrimaryKey, an Options property (a copy, or a Nil marked Nil when options
// is null) and a copy of the pattern. It carries two Is traits: the Definition class, then
// operationClass. A new GUID on each call gives records built in one test different keys.
UnitPtr DeleteByPatternRecord(const UnitPtr& pattern, const UnitPtr& options,
                              const char16_t* operationClass = u"Dml::Operation::DeleteByPattern")
{
    PorTesting::Make m(Factory());
    Common::Guid guid{};
    // The record cannot be built without a key, so a failed GUID is reported here and the test
    // goes on with the zero-filled guid.
    EXPECT_TRUE(Common::GenerateGuid(guid, 0));
    auto record = m.Composite(
        m.Prop("ID", m.With(m.Guid(guid), kPrimaryKey, m.Nil())),
        m.Prop("Options", options ? Por::Util::CopyUnit(*options, Factory()) : m.With(m.Nil(), "Nil", m.Nil())),
        m.Prop("Pattern", Por::Util::CopyUnit(*pattern, Factory())));
    record = m.With(std::move(record), "Is", m.String(u"Dml::Operation::Definition"));
    return m.With(std::move(record), "Is", m.String(operationClass));
}

UnitPtr CounterValueOf(const Reply& reply)
{
    // A counter view answers one snapshot entry carrying the count, however many objects match.
    EXPECT_EQ(reply.snapshot.size(), 1u);
    if (reply.snapshot.size() != 1 || !reply.snapshot[0])
        return nullptr;
    const Por::View::Property* value = Por::Util::FindConstProperty(*reply.snapshot[0], Por::Name("CounterValue"));
    // The two-argument form ties the returned value to the snapshot entry holding it; a missing
    // CounterValue property yields null, which callers assert against.
    return value ? UnitPtr(reply.snapshot[0], &value->GetValue()) : nullptr;
}

// Objects: registration, key views, updates by diff, removal.

TEST_F(ServiceCoreTest, RegisteredObjectsAreFoundByTheirKeyPattern)
{
    // Objects 1 to 3 are all in group g; only the key pattern tells them apart here.
    RegisterGroup({1, 2, 3}, u"g");
    const Reply reply = View(KeyPattern(2), LimitOptions(2000));
    ASSERT_THAT(reply.result, IsSuccessError());
    ASSERT_EQ(reply.snapshot.size(), 1u);
    EXPECT_TRUE(Por::Util::UnitsEqual(*reply.snapshot[0], *MakeObject(2, u"g")));
    // A key that was never registered answers an empty snapshot, not an error.
    EXPECT_TRUE(View(KeyPattern(4)).snapshot.empty());
}

// The Base64 text of a form, as a packet holds it.
std::string Base64Of(const Ipc::Bytes& form)
{
    // Four characters for each started group of three bytes: a 10-byte form needs (10 + 2) / 3 * 4
    // = 16 characters, and a 3-byte form needs 4.
    std::string text((form.size() + 2) / 3 * 4, '\0');
    Common::EncodeBase64(text.data(), form.data(), form.data() + form.size(), Common::kStandardBase64Alphabet, true);
    return text;
}

// A view answers an object by the form its unit writes: the stored form as it
// lies, or, where the store holds the object written otherwise (here its two
// traits of one name in the other order), the unit's own form.
TEST_F(ServiceCoreTest, AViewAnswersTheFormTheObjectsUnitWrites)
{
    // The stored form of the object is rewritten directly in the database, once unchanged and once
    // with the two same-named traits swapped, and the view must answer the canonical bytes both
    // times.
    PorTesting::Make m(Factory());
    const auto formOf = [](const Por::View::Unit& unit) {
        Ipc::Bytes form;
        Por::Util::WriteBinaryUnit(unit, form);
        return form;
    };
    const UnitPtr bare = MakeObject(1, u"g");
    // Two T traits, first 1 then 2; formOf(*object) is the canonical form with them in that order.
    const UnitPtr object = m.With(m.With(Por::Util::CopyUnit(*bare, Factory()), "T", m.DWord(1)), "T", m.DWord(2));
    ASSERT_THAT(Register(object), IsSuccessError());
    // Each trait's item: what a form of the object with that trait alone
    // holds before its end beyond the bare object's form.
    const Ipc::Bytes bareForm = formOf(*bare);
    std::vector<Ipc::Bytes> items;
    for (uint32_t value : {1u, 2u}) {
        const Ipc::Bytes one = formOf(*m.With(Por::Util::CopyUnit(*bare, Factory()), "T", m.DWord(value)));
        ASSERT_GT(one.size(), bareForm.size());
        // A form with one trait is the bare form with the trait's bytes put in front of its final
        // byte. The item therefore starts where the bare form's last byte stood and stops before
        // the form's own last byte. With a 20-byte bare form and a 27-byte one-trait form, the
        // item is bytes 19 to 25, seven bytes.
        items.emplace_back(one.begin() + static_cast<std::ptrdiff_t>(bareForm.size()) - 1, one.end() - 1);
    }
    const auto withItems = [&](const Ipc::Bytes& first, const Ipc::Bytes& second) {
        // Rebuilds a form as the bare form minus its last byte, then the two items, then that last
        // byte again.
        Ipc::Bytes form(bareForm.begin(), bareForm.end() - 1);
        form.insert(form.end(), first.begin(), first.end());
        form.insert(form.end(), second.begin(), second.end());
        form.push_back(bareForm.back());
        return form;
    };
    const Ipc::Bytes canonical = formOf(*object);
    // Proves the splice reproduces the canonical form, so the reversed splice is a valid form of
    // the same object with its traits swapped.
    ASSERT_EQ(withItems(items[0], items[1]), canonical);
    const Ipc::Bytes reversed = withItems(items[1], items[0]);

    // Whatever bytes lie in the store, the reply must carry this text, the Base64 of the canonical
    // form.
    const std::string answered = Base64Of(canonical);
    for (const Ipc::Bytes* stored : {&canonical, &reversed}) {
        SCOPED_TRACE(stored == &canonical ? "as stored" : "rewritten");
        sqlite3* db = nullptr;
        // A second connection of the test's own, next to the core's; its update reaches the core
        // through the file.
        ASSERT_EQ(sqlite3_open(PathOf("objects.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        // With no WHERE clause every row's body is replaced, and the store holds only object 1
        // here.
        ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE objects SET body = ?1", -1, &statement, nullptr), SQLITE_OK);
        // SQLITE_TRANSIENT makes SQLite copy the blob before the call returns, so the vector's
        // lifetime does not matter to the statement.
        sqlite3_bind_blob(statement, 1, stored->data(), static_cast<int>(stored->size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
        sqlite3_close(db);

        Ipc::Bytes packet;
        ASSERT_THAT(Ipc::InvokeHandler(*m_core, Ipc::CallContext{"", kDml}, ViewPacket(KeyPattern(1), nullptr), packet),
                    IsSuccessError());
        const Reply reply = ReadReply(packet, "ViewManager", "OpenStaticView");
        ASSERT_THAT(reply.result, IsSuccessError());
        ASSERT_EQ(reply.snapshot.size(), 1u);
        // The decoded unit equals the object for both stored forms, since both hold the same
        // traits.
        EXPECT_TRUE(Por::Util::UnitsEqual(*reply.snapshot[0], *object));
        // Finding the canonical text shows the reversed stored bytes were answered as the unit
        // writes them, not as they lay.
        EXPECT_NE(std::string(packet.begin(), packet.end()).find(answered), std::string::npos);
    }
}

TEST_F(ServiceCoreTest, UpdateByDiffMakesTheObjectEqualToTheNewOne)
{
    RegisterGroup({1, 2, 3}, u"g");
    const UnitPtr old = MakeObject(2, u"g", 5);
    const UnitPtr updated = MakeObject(2, u"h", 9);
    // The diff changes both the group, g to h, and the third value, 5 to 9.
    ASSERT_THAT(Update(Key(2), Por::Util::MakeDiff(*old, *updated, Factory())), IsSuccessError());
    const Reply reply = View(KeyPattern(2));
    ASSERT_EQ(reply.snapshot.size(), 1u);
    EXPECT_TRUE(Por::Util::UnitsEqual(*reply.snapshot[0], *updated));
    // Object 2 has left group g, so only 1 and 3 remain there, in store order.
    EXPECT_THAT(ViewIds(GroupPattern(u"g")), ElementsAre(1, 3));
}

TEST_F(ServiceCoreTest, UpdateKeepsTheObjectsPlaceAndAnEmptyDiffChangesNothing)
{
    RegisterGroup({1, 2, 3}, u"g");
    // Object 1 gets a changed value but stays first in store order.
    ASSERT_THAT(Update(Key(1), Por::Util::MakeDiff(*MakeObject(1, u"g"), *MakeObject(1, u"g", 4), Factory())),
                IsSuccessError());
    EXPECT_THAT(ViewIds(GroupPattern(u"g")), ElementsAre(1, 2, 3));
    // A diff between equal objects is accepted for a key that exists and leaves the object
    // unchanged.
    ASSERT_THAT(Update(Key(3), Por::Util::MakeDiff(*MakeObject(3, u"g"), *MakeObject(3, u"g"), Factory())),
                IsSuccessError());
    EXPECT_TRUE(Por::Util::UnitsEqual(*View(KeyPattern(3)).snapshot.at(0), *MakeObject(3, u"g")));
}

TEST_F(ServiceCoreTest, KeysCompareByValueWithTheirOwnTraitsIgnored)
{
    RegisterGroup({7}, u"g");
    PorTesting::Make m(Factory());
    const UnitPtr bare = m.DWord(7);
    // The same value 7, but with an Extra trait and a kObjectId trait of its own; both must still
    // match object 7.
    const UnitPtr decorated = m.With(m.With(m.DWord(7), "Extra", m.Byte(1)), kObjectId, m.Nil());
    // Each of the three calls below finds object 7 through the bare DWord key, its traits ignored.
    const UnitPtr patch = Por::Util::MakeDiff(*MakeObject(7, u"g"), *MakeObject(7, u"g", 1), Factory());
    EXPECT_THAT(Update(bare, patch), IsSuccessError());
    EXPECT_THAT(View(decorated).snapshot, ::testing::SizeIs(1));
    EXPECT_THAT(Unregister(bare), IsSuccessError());
    // The unregister through the bare key removed the object that was registered through
    // MakeObject.
    EXPECT_TRUE(View(KeyPattern(7)).snapshot.empty());
}

TEST_F(ServiceCoreTest, UpdateThatChangesTheKeyKeepsKeysUnique)
{
    RegisterGroup({1, 2}, u"g");
    // A diff whose new object has key 2 would give two objects the same key, so it is refused with
    // kObjectExists and object 1 stays.
    const UnitPtr moveOnto2 = Por::Util::MakeDiff(*MakeObject(1, u"g"), *MakeObject(2, u"g"), Factory());
    EXPECT_THAT(Update(Key(1), moveOnto2), ErrorIs(Service::kObjectExists));
    const UnitPtr moveTo5 = Por::Util::MakeDiff(*MakeObject(1, u"g"), *MakeObject(5, u"g"), Factory());
    ASSERT_THAT(Update(Key(1), moveTo5), IsSuccessError());
    // The key changed to 5 while the object kept its place, first in store order.
    EXPECT_THAT(ViewIds(GroupPattern(u"g")), ElementsAre(5, 2));
}

TEST_F(ServiceCoreTest, ObjectManagerFailuresAreAnsweredInTheResult)
{
    RegisterGroup({1}, u"g");
    PorTesting::Make m(Factory());
    const UnitPtr keyless = m.Composite(m.Prop("Group", m.String(u"g")));
    const UnitPtr unmarkedPatch = MakeObject(1, u"x");
    struct Case
    {
        const char* what;
        Common::Error result;
        unsigned code;
    };
    // Each call runs while the array is built, in list order, against one store. The second
    // registration of key 1 is refused, so object 1 keeps group g for the check at the end. The
    // PackedDiff case passes a plain object as the patch.
    const Case cases[] = {
        {"object without a key", Register(keyless), Dml::DML_ERROR_NO_OBJECT_KEY},
        {"second register of a key", Register(MakeObject(1, u"other")), Service::kObjectExists},
        {"update of an unknown key",
         Update(Key(9), Por::Util::MakeDiff(*MakeObject(9, u"g"), *MakeObject(9, u"h"), Factory())),
         Service::kObjectNotFound},
        {"empty diff for an unknown key",
         Update(Key(9), Por::Util::MakeDiff(*MakeObject(9, u"g"), *MakeObject(9, u"g"), Factory())),
         Service::kObjectNotFound},
        {"patch without PackedDiff", Update(Key(1), unmarkedPatch), ServiceErrors::kPatchDoesNotFit},
        {"unregister of an unknown key", Unregister(Key(9)), Service::kObjectNotFound},
        {"register without an object", Register(nullptr), ServiceErrors::kRequestRefused},
    };
    for (const Case& c : cases)
        EXPECT_THAT(c.result, ErrorIs(c.code)) << c.what;
    // Besides the code, the result carries this text for a unit without a key.
    EXPECT_THAT(Register(keyless), Testing::HasText(u"DML: Object identification cannot be found."));
    EXPECT_TRUE(Por::Util::UnitsEqual(*View(KeyPattern(1)).snapshot.at(0), *MakeObject(1, u"g")));
}

TEST_F(ServiceCoreTest, ServiceCodesSeeOnlyTheirOwnObjects)
{
    // Registered under code 33 only, so a kDml view finds nothing, and kDml can register the same
    // key without a clash.
    ASSERT_THAT(Register(MakeObject(1, u"g"), 33), IsSuccessError());
    EXPECT_TRUE(View(KeyPattern(1), nullptr, kDml).snapshot.empty());
    EXPECT_EQ(View(KeyPattern(1), nullptr, 33).snapshot.size(), 1u);
    EXPECT_THAT(Register(MakeObject(1, u"g"), kDml), IsSuccessError());
}

TEST_F(ServiceCoreTest, TheStoreSurvivesARestart)
{
    RegisterGroup({1, 2, 3}, u"g");
    // A new core over the same file answers the same objects in the same order.
    OpenCore();
    EXPECT_THAT(ViewIds(GroupPattern(u"g")), ElementsAre(1, 2, 3));
}

// Views: patterns, limits, counters.

TEST_F(ServiceCoreTest, OtherPatternsGoThroughTheMatcherInStoreOrderUpToTheLimit)
{
    // Store order is 5, 1, 4, 2, 3, 6, following registration; group a is 5, 1, 4 and 6.
    RegisterGroup({5, 1, 4}, u"a");
    RegisterGroup({2, 3}, u"b");
    RegisterGroup({6}, u"a");
    EXPECT_THAT(ViewIds(GroupPattern(u"a")), ElementsAre(5, 1, 4, 6));
    // A limit keeps the first matches in store order; a limit of 0 answers none, even for a key
    // pattern.
    EXPECT_THAT(ViewIds(GroupPattern(u"a"), LimitOptions(2)), ElementsAre(5, 1));
    EXPECT_THAT(ViewIds(GroupPattern(u"a"), LimitOptions(0)), ElementsAre());
    EXPECT_THAT(ViewIds(KeyPattern(3), LimitOptions(0)), ElementsAre());
    PorTesting::Make m(Factory());
    EXPECT_THAT(ViewIds(m.Nil()), ElementsAre(5, 1, 4, 2, 3, 6)); // a bare Nil matches everything
}

TEST_F(ServiceCoreTest, ACounterCountsEveryMatchWhateverTheLimit)
{
    RegisterGroup({1, 2, 3}, u"a");
    RegisterGroup({4}, u"b");
    struct Case
    {
        UnitPtr pattern;
        uint32_t limit;
        uint32_t count;
    };
    // The count covers every match whatever the limit: group a with limit 2 counts 3, and key 4
    // with limit 0 counts 1.
    const Case cases[] = {{GroupPattern(u"a"), 2, 3},
                          {GroupPattern(u"a"), 2000, 3},
                          {GroupPattern(u"c"), 2, 0},
                          {KeyPattern(4), 0, 1},
                          {KeyPattern(5), 1, 0}};
    for (const Case& c : cases) {
        // The second argument asks for a counter reply instead of the matched objects.
        const Reply reply = View(c.pattern, LimitOptions(c.limit, true));
        ASSERT_THAT(reply.result, IsSuccessError());
        const UnitPtr value = CounterValueOf(reply);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(Por::Util::GetValueTypeIndex(*value), static_cast<int>(Por::ValueKind::DWord));
        EXPECT_EQ(Por::Util::GetUnitValue<unsigned int>(*value, 0u), c.count);
    }
}

TEST_F(ServiceCoreTest, BadViewSpecificationsAreRefusedClearly)
{
    RegisterGroup({1}, u"a");
    PorTesting::Make m(Factory());
    // A QWord limit is the wrong value kind and is refused.
    const UnitPtr qwordLimit = m.Composite(m.Prop("LimitOptions", m.QWord(2)));
    // An extra EntryPoint property beside a DWord limit is accepted; the view still answers object
    // 1.
    const UnitPtr entryPoint = m.Composite(
        m.Prop("EntryPoint",
               m.Composite(m.Prop("File", m.String(u"f")), m.Prop("ID", m.QWord(1)), m.Prop("Line", m.DWord(3)))),
        m.Prop("LimitOptions", m.DWord(5)));
    const Reply wrongKind = View(GroupPattern(u"a"), qwordLimit);
    EXPECT_THAT(wrongKind.result, ErrorIs(ServiceErrors::kRequestRefused));
    // The refusal's text names the LimitOptions property, and no snapshot is written into the
    // reply.
    EXPECT_THAT(Common::ToUtf8(Common::FormatError(wrongKind.result).c_str()), HasSubstr("LimitOptions"));
    EXPECT_FALSE(wrongKind.hasSnapshot);
    EXPECT_THAT(View(nullptr).result, ErrorIs(ServiceErrors::kRequestRefused));
    EXPECT_THAT(View(GroupPattern(u"a"), m.String(u"options")).result, ErrorIs(ServiceErrors::kRequestRefused));
    // An unknown trait in the pattern gives the matcher's own error code, passed back unchanged.
    EXPECT_THAT(View(m.With(Por::Util::CopyUnit(*GroupPattern(u"a"), Factory()), "NoSuchOperator", m.Nil())).result,
                ErrorIs(0xFA000E));
    EXPECT_THAT(ViewIds(GroupPattern(u"a"), entryPoint), ElementsAre(1));
}

// Operation records.

TEST_F(ServiceCoreTest, ADeleteByPatternRecordRemovesUpToItsLimitInStoreOrder)
{
    // Store order 1, 2, 3, 4, with group a being 1, 2 and 4.
    RegisterGroup({1, 2}, u"a");
    RegisterGroup({3}, u"b");
    RegisterGroup({4}, u"a");
    // Deletes the first two matches in store order, 1 and 2, and leaves 4; the record itself is
    // never stored, as the Everything views show.
    ASSERT_THAT(Register(DeleteByPatternRecord(GroupPattern(u"a"), LimitOptions(2))), IsSuccessError());
    EXPECT_THAT(ViewIds(Everything()), ElementsAre(3, 4));
    // Nil options set no limit, so every remaining match in group a goes.
    ASSERT_THAT(Register(DeleteByPatternRecord(GroupPattern(u"a"), nullptr)), IsSuccessError());
    EXPECT_THAT(ViewIds(Everything()), ElementsAre(3));
    // A key pattern with a limit larger than the matches deletes just object 3, leaving the store
    // empty.
    ASSERT_THAT(Register(DeleteByPatternRecord(KeyPattern(3), LimitOptions(100))), IsSuccessError());
    EXPECT_THAT(ViewIds(Everything()), ElementsAre());
}

TEST_F(ServiceCoreTest, OtherOperationRecordsAreRefusedAndNothingIsStored)
{
    RegisterGroup({1}, u"a");
    // Same record shape as a delete, but with a different operation class.
    const UnitPtr record = DeleteByPatternRecord(GroupPattern(u"a"), nullptr, u"Dml::Operation::UpdateByPattern");
    EXPECT_THAT(Register(record), ErrorIs(ServiceErrors::kRequestRefused));
    // Object 1 is neither deleted nor joined by the record.
    EXPECT_THAT(ViewIds(Everything()), ElementsAre(1));
}

// Packets: layout, dispatch, malformed requests.

TEST_F(ServiceCoreTest, ResultComesFirstAndReadBackParametersFollowInOrder)
{
    RegisterGroup({1}, u"a");
    Ipc::Bytes packet;
    // The {"", kDml} braces build the same CallContext Send uses, so the raw packet can be
    // inspected.
    ASSERT_THAT(Ipc::InvokeHandler(*m_core, {"", kDml}, ViewPacket(GroupPattern(u"a"), nullptr), packet),
                IsSuccessError());
    const std::string text(packet.begin(), packet.end());
    // rfind from position 0 checks a prefix: the UTF-8 byte order mark, the root, the reply
    // element, and the result first of all.
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF<XML_SERIALIZER><reply_ViewManager_OpenStaticView><result>", 0), 0u) << text;
    EXPECT_THAT(text, HasSubstr("</result><snapshot><vector><item><is_empty>"));
    // readBack lists the parameters the reply carries after the result, here only snapshot.
    EXPECT_THAT(ReadReply(packet, "ViewManager", "OpenStaticView").readBack, ElementsAre("snapshot"));

    const Reply update = Send("ObjectManager", "UpdateObject",
                              RequestPacket("ObjectManager", "UpdateObject",
                                            {{"objectId", Key(1)}, {"patch", Por::Util::MakeEmptyDiff(Factory())}}));
    // The empty diff has no PackedDiff, so the update fails, and a failed reply carries no
    // parameters after its result.
    EXPECT_THAT(update.result, ::testing::Not(IsSuccessError())); // an EmptyDiff without PackedDiff
    EXPECT_THAT(update.readBack, ElementsAre());
}

TEST_F(ServiceCoreTest, ObjectManagerRepliesAnswerTheirParametersBack)
{
    const Reply reply = Send("ObjectManager", "RegisterObject",
                             RequestPacket("ObjectManager", "RegisterObject", {{"object", MakeObject(1, u"a")}}));
    ASSERT_THAT(reply.result, IsSuccessError());
    // A successful registration answers its object parameter back in the reply.
    EXPECT_THAT(reply.readBack, ElementsAre("object"));
}

TEST_F(ServiceCoreTest, MethodsTheToolNeverUsesAnswerNotSupported)
{
    // Each method is known to ViewManager but answered with kNotSupported in the result, not as a
    // failed call.
    const char* const methods[] = {"OpenDynamicView", "AcquireUpdates",   "CloseView",      "Subscribe",
                                   "AddInterest",     "ReadSubscription", "RemoveInterest", "Unsubscribe"};
    for (const char* method : methods) {
        const Reply reply = Send("ViewManager", method, RequestPacket("ViewManager", method, {}));
        EXPECT_THAT(reply.result, ErrorIs(Ipc::kNotSupported)) << method;
        EXPECT_THAT(reply.result, Testing::HasText(u"IPC: The request is not supported by this service."));
    }
    // An unknown interface gets the same answer.
    EXPECT_THAT(Send("Registry", "Drop", RequestPacket("Registry", "Drop", {})).result, ErrorIs(Ipc::kNotSupported));
}

TEST_F(ServiceCoreTest, MalformedArgumentsGetTheDeserializersError)
{
    RegisterGroup({1}, u"a");
    // The objectId value is bytes that do not decode to a unit.
    const std::string corrupt = "\xEF\xBB\xBF<XML_SERIALIZER><request_ObjectManager_UnregisterObject><objectId>"
                                "<is_empty>0</is_empty><value>AAECAwQ=</value></objectId>"
                                "</request_ObjectManager_UnregisterObject></XML_SERIALIZER>";
    // A RegisterObject request with no object parameter fails in the deserializer with
    // kInconsistentMeta.
    EXPECT_THAT(Send("ObjectManager", "RegisterObject", RequestPacket("ObjectManager", "RegisterObject", {})).result,
                ErrorIs(SerializationErrors::kInconsistentMeta));
    // Only failure is required for the corrupt argument; the check after it shows the store kept
    // object 1.
    EXPECT_THAT(Send("ObjectManager", "UnregisterObject", B(corrupt)).result, ::testing::Not(IsSuccessError()));
    EXPECT_THAT(ViewIds(GroupPattern(u"a")), ElementsAre(1));
}

TEST_F(ServiceCoreTest, APacketWithoutARequestFailsTheCall)
{
    // One has a reply element instead of a request, one a request name with no method, and one an
    // empty root.
    const std::string packets[] = {
        "\xEF\xBB\xBF<XML_SERIALIZER><reply_ObjectManager_RegisterObject/></XML_SERIALIZER>",
        "\xEF\xBB\xBF<XML_SERIALIZER><request_ObjectManager/></XML_SERIALIZER>",
        "\xEF\xBB\xBF<XML_SERIALIZER></XML_SERIALIZER>",
    };
    for (const std::string& packet : packets) {
        Ipc::Bytes reply;
        // These fail the transport call itself, and no reply bytes are written.
        EXPECT_THAT(Ipc::InvokeHandler(*m_core, {"", kDml}, B(packet), reply), ::testing::Not(IsSuccessError()))
            << packet;
        EXPECT_TRUE(reply.empty());
    }
}

// A request in the binary XML form: the packet's root holding one empty
// element of the given name, which can hold any bytes.
Ipc::Bytes BinaryRequest(const std::string& name)
{
    using namespace BinaryXmlTest;
    // The packet defines two element names, the root and the request, each written with no text.
    // The name is put in as given, so bytes that markup text could not hold can be tested.
    const std::string noText = Value2("");
    const std::string end = Varint(0);
    return B(Header(2) + Define(1, "XML_SERIALIZER") + end + noText + Define(2, name) + end + noText + end + noText +
             end);
}

TEST_F(ServiceCoreTest, ARequestNameNoReplyNameCanHoldFailsTheCallAndTheServiceGoesOn)
{
    // A binary request with a valid name reaches dispatch and is answered like a text one:
    // kNotSupported in the result.
    const Reply binary = Send("ViewManager", "Subscribe", BinaryRequest("request_ViewManager_Subscribe"));
    EXPECT_THAT(binary.result, ErrorIs(Ipc::kNotSupported)); // the binary form itself is served

    // Each name holds a NUL, a markup character, a space, non-ASCII bytes or a control byte, or
    // starts with reply. The explicit lengths keep the NUL bytes, which a plain literal would end
    // at.
    const std::string names[] = {
        std::string("request_ViewManager_Sub\0scribe", 31),
        std::string("request_View\0Manager_Subscribe", 31),
        "request_View<Manager_Subscribe",
        "request_ViewManager_Sub&scribe",
        "request_ViewManager_Sub scribe",
        "request_ViewManager_Subscrib\xC3\xA9",
        "request_ObjectManager_RegisterObject\x01",
        std::string("\0request_ObjectManager_RegisterObject", 37),
        "reply_ObjectManager_<RegisterObject",
    };
    for (const std::string& name : names) {
        Ipc::Bytes reply;
        // The call fails with kRequestRefused and the reply stays empty.
        EXPECT_THAT(Ipc::InvokeHandler(*m_core, {"", kDml}, BinaryRequest(name), reply),
                    ErrorIs(ServiceErrors::kRequestRefused))
            << ::testing::PrintToString(name);
        EXPECT_TRUE(reply.empty());
    }
    // The refusals leave the core working: a later registration and view succeed.
    EXPECT_THAT(Register(MakeObject(1, u"a")), IsSuccessError());
    EXPECT_THAT(ViewIds(GroupPattern(u"a")), ElementsAre(1));
}

// Requests handed over: let go before the store's work, answered as lent ones.

// While it lives, every store connection opened gets its statements watched:
// a statement run while a watched request is being answered counts as
// unreleased unless that request is already empty with no memory of its own.
class ReleasedRequestWatch
{
public:
    ReleasedRequestWatch()
    {
        s_active = this;
        // Every sqlite3_open after this point runs Attach on the new connection; the cast fits the
        // void(void) pointer type SQLite's registration takes.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Attach));
    }
    ~ReleasedRequestWatch()
    {
        // Later connections are no longer traced; connections already traced keep their callback,
        // which finds s_active null and counts nothing.
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Attach));
        s_active = nullptr;
    }
    ReleasedRequestWatch(const ReleasedRequestWatch&) = delete;
    ReleasedRequestWatch& operator=(const ReleasedRequestWatch&) = delete;

    // Watches `request` until Stop, counting afresh.
    void Watch(const Ipc::Bytes& request)
    {
        // Counts restart for each request; the vector's address is kept, so it must outlive Stop.
        m_statements = 0;
        m_unreleased = 0;
        m_request = &request;
    }
    void Stop() { m_request = nullptr; }
    int Statements() const { return m_statements; }
    int Unreleased() const { return m_unreleased; }

private:
    static int Attach(sqlite3* db, const char**, const sqlite3_api_routines*)
    {
        // SQLITE_TRACE_STMT calls OnStatement as each statement starts running on this connection.
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &OnStatement, nullptr);
        // Returning SQLITE_OK lets the connection open normally.
        return SQLITE_OK;
    }

    static int OnStatement(unsigned, void*, void*, void*)
    {
        // Statements run on whatever thread the store uses, hence the atomics; with no watch alive
        // or no request watched, nothing is counted.
        ReleasedRequestWatch* const watch = s_active;
        const Ipc::Bytes* const request = watch ? watch->m_request.load() : nullptr;
        if (request) {
            ++watch->m_statements;
            // Only a vector that has given up its storage passes: clearing it alone keeps its
            // capacity and still counts as held.
            if (!request->empty() || request->capacity() != 0)
                ++watch->m_unreleased;
        }
        return 0;
    }

    // Shared by the static callback, which gets no user pointer.
    static inline std::atomic<ReleasedRequestWatch*> s_active{nullptr};
    std::atomic<const Ipc::Bytes*> m_request{nullptr};
    std::atomic<int> m_statements{0};
    std::atomic<int> m_unreleased{0};
};

TEST_F(ServiceCoreTest, AHandedOverRequestIsReleasedBeforeTheStoreWorksOnIt)
{
    RegisterGroup({1, 2}, u"g");
    RegisterGroup({3}, u"h");
    ReleasedRequestWatch watch;
    // The core is reopened after the watch exists, so its store connections are traced;
    // registrations above used the untraced one.
    OpenCore(); // a store whose connections are watched
    struct Case
    {
        const char* interfaceName;
        const char* method;
        Ipc::Bytes packet;
    };
    // Covers every store path: register, update, unregister, a delete record on group h, and a
    // view of group g.
    const Case cases[] = {
        {"ObjectManager", "RegisterObject",
         RequestPacket("ObjectManager", "RegisterObject", {{"object", MakeObject(4, u"g")}})},
        {"ObjectManager", "UpdateObject",
         RequestPacket("ObjectManager", "UpdateObject",
                       {{"objectId", Key(1)},
                        {"patch", Por::Util::MakeDiff(*MakeObject(1, u"g"), *MakeObject(1, u"g", 6), Factory())}})},
        {"ObjectManager", "UnregisterObject",
         RequestPacket("ObjectManager", "UnregisterObject", {{"objectId", Key(2)}})},
        {"ObjectManager", "RegisterObject",
         RequestPacket("ObjectManager", "RegisterObject",
                       {{"object", DeleteByPatternRecord(GroupPattern(u"h"), nullptr)}})},
        {"ViewManager", "OpenStaticView", ViewPacket(GroupPattern(u"g"), nullptr)},
    };
    for (const Case& c : cases) {
        // A copy, because the owned call may take the packet's storage.
        Ipc::Bytes request = c.packet;
        Ipc::Bytes reply;
        watch.Watch(request);
        const Common::Error call = Ipc::InvokeHandlerOwned(*m_core, {"", kDml}, request, reply);
        watch.Stop();
        ASSERT_THAT(call, IsSuccessError()) << c.method;
        EXPECT_THAT(ReadReply(reply, c.interfaceName, c.method).result, IsSuccessError()) << c.method;
        // At least one statement must be seen, or a zero unreleased count would prove nothing.
        EXPECT_GT(watch.Statements(), 0) << c.method;
        EXPECT_EQ(watch.Unreleased(), 0) << c.method << ": the store worked while the request was held";
    }
    // Object 2 was unregistered and 4 registered; the delete record removed 3, all of group h.
    EXPECT_THAT(ViewIds(GroupPattern(u"g")), ElementsAre(1, 4));
    EXPECT_THAT(ViewIds(GroupPattern(u"h")), ElementsAre());
}

// A request's call result and reply.
struct Answer
{
    // The transport error of the call.
    Common::Error call;
    // The reply bytes; empty when the call failed.
    Ipc::Bytes reply;
};

TEST_F(ServiceCoreTest, ARequestLentHandedOverOrStartedOnTheLocalRoadGetsTheSameAnswer)
{
    RegisterGroup({1}, u"g");
    const std::string corrupt = "\xEF\xBB\xBF<XML_SERIALIZER><request_ObjectManager_UnregisterObject><objectId>"
                                "<is_empty>0</is_empty><value>AAECAwQ=</value></objectId>"
                                "</request_ObjectManager_UnregisterObject></XML_SERIALIZER>";
    const UnitPtr unknownPatch = Por::Util::MakeDiff(*MakeObject(9, u"g"), *MakeObject(9, u"h"), Factory());
    // Successes and failures from every stage: views, refused registrations, unknown keys, a
    // corrupt argument, an unsupported method, packets with no request and a refused binary name.
    // None changes the store, so all three runs of each packet meet the same store.
    const Ipc::Bytes packets[] = {
        ViewPacket(GroupPattern(u"g"), nullptr),
        ViewPacket(GroupPattern(u"g"), LimitOptions(1, true)),
        ViewPacket(nullptr, nullptr),
        RequestPacket("ObjectManager", "RegisterObject", {{"object", MakeObject(1, u"other")}}),
        RequestPacket("ObjectManager", "RegisterObject", {}),
        RequestPacket(
            "ObjectManager", "RegisterObject",
            {{"object", DeleteByPatternRecord(GroupPattern(u"g"), nullptr, u"Dml::Operation::UpdateByPattern")}}),
        RequestPacket("ObjectManager", "UpdateObject", {{"objectId", Key(9)}, {"patch", unknownPatch}}),
        RequestPacket("ObjectManager", "UnregisterObject", {{"objectId", Key(9)}}),
        B(corrupt),
        RequestPacket("ViewManager", "Subscribe", {}),
        B("\xEF\xBB\xBF<XML_SERIALIZER><request_ObjectManager/></XML_SERIALIZER>"),
        B("\xEF\xBB\xBF<XML_SERIALIZER></XML_SERIALIZER>"),
        BinaryRequest("request_View<Manager_Subscribe"),
    };
    // The local road takes the packet and answers through a callback, possibly on another thread.
    Ipc::LocalTransport road(*m_core, Ipc::CallContext{"", kDml});
    for (const Ipc::Bytes& packet : packets) {
        const std::string what = ::testing::PrintToString(std::string(packet.begin(), packet.end()));
        Answer lent;
        lent.call = Ipc::InvokeHandler(*m_core, {"", kDml}, packet, lent.reply);

        // A copy again, as the owned call may empty its argument.
        Ipc::Bytes request = packet;
        Answer handedOver;
        handedOver.call = Ipc::InvokeHandlerOwned(*m_core, {"", kDml}, request, handedOver.reply);

        std::promise<Answer> done;
        // The callback moves the reply into the promise; done lives until the wait below, so the
        // reference stays valid.
        road.Start(packet, [&done](const Common::Error& result, Ipc::Bytes&& reply) {
            done.set_value(Answer{result, std::move(reply)});
        });
        std::future<Answer> outcome = done.get_future();
        // A road that never answers ends the test after 20 seconds instead of hanging it.
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready) << what;
        const Answer started = outcome.get();
        const Answer* const others[] = {&handedOver, &started};

        for (const Answer* other : others) {
            // The lent answer is the reference: a failure must match in code, text and line tag,
            // and the reply bytes must be equal.
            if (lent.call.IsSuccess()) {
                EXPECT_THAT(other->call, IsSuccessError()) << what;
            } else {
                EXPECT_THAT(other->call,
                            ::testing::AllOf(ErrorIs(lent.call.GetCode()), Testing::HasText(lent.call.GetText()),
                                             Testing::HasLineTag(lent.call.GetLocation().LineTag)))
                    << what;
            }
            EXPECT_EQ(other->reply, lent.reply) << what;
        }
    }
    // The store still holds just object 1 after every run.
    EXPECT_THAT(ViewIds(GroupPattern(u"g")), ElementsAre(1));
}

TEST(ServiceCoreOpening, AStoreThatCannotBeOpenedIsTheResultAndIsTriedAgain)
{
    int openings = 0;
    // The core is given an opener instead of a store; it is called on each request while no store
    // is open.
    Service::ServiceCore core([&openings](std::unique_ptr<Service::Store>&) {
        ++openings;
        // Every opening fails, so each request triggers another attempt.
        return Service::MakeStoreFailure("no store here", Common::NoLocation);
    });
    for (int i = 0; i < 2; ++i) {
        Ipc::Bytes packet;
        ASSERT_THAT(Ipc::InvokeHandler(core, {"", kDml}, ViewPacket(GroupPattern(u"a"), nullptr), packet),
                    IsSuccessError());
        // The failure is answered in the result, with the transport call succeeding.
        EXPECT_THAT(ReadReply(packet, "ViewManager", "OpenStaticView").result, ErrorIs(Service::kStoreFailed));
    }
    // Two requests, two attempts: a failed opening is not remembered.
    EXPECT_EQ(openings, 2);
}

// Replies: each takes its share of the reply budget before it is built.

TEST_F(ServiceCoreTest, AViewsShareCoversItsReplyAndItsObjectsAndTheReplyIsWrittenIntoItsRoomAtOnce)
{
    // Objects 0 to 3 hold 10, 70000, 1500000 and 3000000 bytes; key 3 is the largest.
    const size_t sizes[] = {10, 70000, 1500000, 3000000};
    for (uint32_t i = 0; i < std::size(sizes); ++i)
        ASSERT_THAT(Register(MakeLargeObject(i, u"large", sizes[i])), IsSuccessError());
    struct Case
    {
        UnitPtr pattern;
        size_t objects;
    };
    const Case cases[] = {{GroupPattern(u"large"), 4}, {KeyPattern(3), 1}, {GroupPattern(u"none"), 0}};
    for (const Case& c : cases) {
        // A budget of 1 << 30 bytes, larger than any reply here, so the lease never waits.
        Ipc::ReplyBudget budget(size_t{1} << 30);
        Ipc::ReplyLease lease(budget);
        Ipc::Bytes packet;
        // The third field hands the lease to the core, which takes the view's share from it.
        ASSERT_THAT(Ipc::InvokeHandler(*m_core, {"", kDml, &lease}, ViewPacket(c.pattern, nullptr), packet),
                    IsSuccessError());
        const Reply reply = ReadReply(packet, "ViewManager", "OpenStaticView");
        ASSERT_THAT(reply.result, IsSuccessError());
        EXPECT_EQ(reply.snapshot.size(), c.objects);
        // The share holds the reply and the objects it is written from (as
        // large as their stored forms, 3/4 of their Base64 text).
        EXPECT_GE(lease.GetBytes(), packet.size());
        // The share covers the reply plus the objects' stored forms, 3/4 of their Base64 text, so
        // at most about twice the reply plus slack.
        EXPECT_LE(lease.GetBytes(), packet.size() * 2 + 8192);
        // This lease is the only taker from the budget.
        EXPECT_EQ(budget.GetBytesInUse(), lease.GetBytes());
        // Capacity close to the size shows the reply was written into the room taken at once.
        EXPECT_LE(packet.capacity(), packet.size() + 65536) << "the reply grew past the room it took";
    }
}

TEST_F(ServiceCoreTest, ObjectManagerRepliesTakeAShareOfWhatTheyAnswerBack)
{
    Ipc::ReplyBudget budget(size_t{1} << 30);
    Ipc::ReplyLease lease(budget);
    Ipc::Bytes packet;
    ASSERT_THAT(Ipc::InvokeHandler(*m_core, {"", kDml, &lease},
                                   RequestPacket("ObjectManager", "RegisterObject",
                                                 {{"object", MakeLargeObject(1, u"large", 1000000)}}),
                                   packet),
                IsSuccessError());
    EXPECT_THAT(ReadReply(packet, "ObjectManager", "RegisterObject").result, IsSuccessError());
    // The share covers what the reply answers back, here the registered object, with at most 8192
    // bytes of slack.
    EXPECT_GE(lease.GetBytes(), packet.size());
    EXPECT_LE(lease.GetBytes(), packet.size() + 8192);
}

// The same fixture under its own name, grouping the tests that use threads or another process.
class ServiceCoreThreads : public ServiceCoreTest
{
};

TEST_F(ServiceCoreThreads, ConcurrentRequestsAllLand)
{
    // 8 threads registering 25 objects each give distinct IDs 0 to 199, all in group a.
    constexpr uint32_t kThreads = 8;
    constexpr uint32_t kEach = 25;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                Ipc::Bytes packet;
                EXPECT_THAT(Ipc::InvokeHandler(*m_core, {"", kDml},
                                               RequestPacket("ObjectManager", "RegisterObject",
                                                             {{"object", MakeObject(t * kEach + i, u"a")}}),
                                               packet),
                            IsSuccessError());
                EXPECT_THAT(ReadReply(packet, "ObjectManager", "RegisterObject").result, IsSuccessError());
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // Limit 1 with a counter still counts every match: 200.
    const UnitPtr value = CounterValueOf(View(GroupPattern(u"a"), LimitOptions(1, true)));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(Por::Util::GetUnitValue<unsigned int>(*value, 0u), kThreads * kEach);
}

// Another process holds the store's write lock (a transaction begun with
// BEGIN IMMEDIATE) from Hold until Release.
class ForeignWriter
{
public:
    explicit ForeignWriter(const std::string& path)
    {
        int held[2];
        int release[2];
        // If a pipe cannot be made, m_pid stays 0 and Holding is false.
        if (pipe(held) != 0 || pipe(release) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(held[0]);
            close(release[1]);
            sqlite3* db = nullptr;
            if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
                sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
                _exit(10);
            const char byte = 1;
            if (write(held[1], &byte, 1) != 1)
                _exit(11);
            char wait;
            (void)!read(release[0], &wait, 1); // until the parent closes its end
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            _exit(0);
        }
        close(held[1]);
        close(release[0]);
        m_release = release[1];
        char byte = 0;
        // Holding is true only if the child signalled after taking the lock; a failed fork or an
        // early child exit leaves it false.
        m_holding = m_pid > 0 && read(held[0], &byte, 1) == 1;
        close(held[0]);
    }
    ~ForeignWriter() { Release(); }

    bool Holding() const { return m_holding; }
    // Ends the other process's transaction; true when it ended cleanly.
    bool Release()
    {
        // Closing the write end gives the child end of file and lets it roll back.
        if (m_release >= 0)
            close(m_release);
        m_release = -1;
        if (m_pid <= 0)
            return false;
        int status = 0;
        // True only if the child exited with status 0; m_pid is cleared, so a later call returns
        // false.
        const bool ended = waitpid(m_pid, &status, 0) == m_pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        m_pid = 0;
        return ended;
    }

private:
    // 0 before a fork or after Release, negative if fork failed.
    pid_t m_pid = 0;
    int m_release = -1;
    bool m_holding = false;
};

TEST_F(ServiceCoreThreads, AViewAnswersAtOnceWhileAWriteWaitsForAnotherProcesssLock)
{
    RegisterGroup({1, 2}, u"g");
    // The store is opened here so the test keeps a reference to it; moving the unique_ptr into the
    // core keeps the object's address.
    std::unique_ptr<Service::Store> store;
    ASSERT_THAT(Service::Store::Open(PathOf("objects.db"), store), IsSuccessError());
    Service::Store& served = *store;
    m_core = std::make_unique<Service::ServiceCore>(std::move(store));

    ForeignWriter other(PathOf("objects.db"));
    ASSERT_TRUE(other.Holding());
    // The registration blocks on the other process's lock.
    auto write = std::async(std::launch::async, [this] { return Register(MakeObject(3, u"g")); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits up to 30 seconds until the store reports the write queued, so the view is sent only
    // while the write waits.
    while (served.PendingWrites() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(served.PendingWrites(), 1u);

    auto view = std::async(std::launch::async, [this] { return ViewIds(GroupPattern(u"g")); });
    const bool answered = view.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The write must still be waiting when the view has answered.
    EXPECT_EQ(write.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the write did not wait";
    // Ends the other transaction even if the view failed, so the write can finish.
    ASSERT_TRUE(other.Release());
    ASSERT_TRUE(answered) << "the view waited for the write";
    // The view sees only the objects committed before the waiting write.
    EXPECT_THAT(view.get(), ElementsAre(1, 2));
    EXPECT_THAT(write.get(), IsSuccessError());
    EXPECT_THAT(ViewIds(GroupPattern(u"g")), ElementsAre(1, 2, 3));
}

TEST_F(ServiceCoreThreads, AViewWaitsForItsShareBeforeItReadsAndOneLargerThanTheBudgetRunsAlone)
{
    // A 2000000-byte object, far beyond the 65536-byte budget.
    ASSERT_THAT(Register(MakeLargeObject(1, u"large", 2000000)), IsSuccessError());
    Ipc::ReplyBudget budget(65536); // far less than the view needs
    Ipc::ReplyLease held(budget);
    // One byte held keeps the budget busy, so the view's lease must wait.
    held.Take(1);
    Reply reply;
    std::thread view([&] {
        Ipc::ReplyLease lease(budget);
        Ipc::Bytes packet;
        EXPECT_THAT(
            Ipc::InvokeHandler(*m_core, {"", kDml, &lease}, ViewPacket(GroupPattern(u"large"), nullptr), packet),
            IsSuccessError());
        reply = ReadReply(packet, "ViewManager", "OpenStaticView");
    });
    // Spins until the view is waiting for its share.
    while (budget.GetWaiting() == 0)
        std::this_thread::yield();
    // Meanwhile the object goes: the view was located before it waited and
    // reads in the snapshot it located in, or the object would be gone.
    EXPECT_THAT(Unregister(Key(1)), IsSuccessError());
    // Frees the budget; the view's share is larger than the whole budget, so it is granted only
    // now that no other share is held.
    held.Release();
    view.join();
    ASSERT_THAT(reply.result, IsSuccessError());
    // The view still answers the object removed while it waited.
    EXPECT_EQ(reply.snapshot.size(), 1u);
    // Both leases are gone, the view's with its thread, so nothing remains in use.
    EXPECT_EQ(budget.GetBytesInUse(), 0u);
}

} // namespace
