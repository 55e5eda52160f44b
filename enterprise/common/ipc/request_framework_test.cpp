// The request framework: identity, packet elements of the call and the reply,
// transfer flags, in-out arguments and unit vectors, building failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "enterprise/common/async/async_test_kit.h"
#include "enterprise/common/ipc/request_impl.h"
#include "enterprise/common/ipc/test_support/container_aware_serializer.h"
#include "enterprise/common/ipc/test_support/scripted_access_point.h"
#include "enterprise/common/ipc/test_support/test_units.h"
#include "enterprise/common/ipc/unit_codec.h"
#include "enterprise/serialize/serialization_errors.h"
#include "testing/error_matchers.h"

namespace {

using Binding::MethodIdentity;
using Binding::Detail::BuildRequest;
using Binding::Detail::RequestImpl;
using Binding::Detail::UnitPointer;
using IpcTesting::Content;
using IpcTesting::LabelsOf;
using IpcTesting::Packet;
using IpcTesting::ReadReply;
using IpcTesting::ResultElement;
using IpcTesting::Unit;
using IpcTesting::WrittenPacket;
using Testing::ErrorIs;
using Units = std::vector<UnitPointer>;

// Every test uses this identity: the accessors report component 900, method index 4 and interface
// version 7, and the packet elements are named request_Iface_Method and reply_Iface_Method.
MethodIdentity TestIdentity()
{
    return MethodIdentity(900, 4, "Iface", "Method", 7, 3);
}

// An empty result element, which the reply reader accepts as success, so the argument elements
// after it are read.
const std::string kOk = "<result></result>";

std::string Reply(const std::string& children)
{
    // Frames the children in the reply element with the packet wrapping that Packet adds, ready
    // for ReadReply.
    return Packet("<reply_Iface_Method>" + children + "</reply_Iface_Method>");
}

Common::Error SomeFailure()
{
    // An error with code 0xFC0017, used to build a result element that reports failure.
    return Common::Error(0xFC0017, u"refused", Common::SourceFile("test").At("Peer", 1));
}

// The target version is -1 unless it is set. Setting "a" a second time overwrites it, so it ends
// as "3". GetProperties returns a copy, so clearing the copy leaves the request with its two
// properties.
TEST(RequestIdentity, AnswersTheMethodIdentityAndKeepsProperties)
{
    uint32_t number = 0;
    std::unique_ptr<Binding::Request> request = BuildRequest<void(uint32_t)>(TestIdentity(), {"n"}, number);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->GetComponentId(), 900);
    EXPECT_EQ(request->GetMethodIndex(), 4);
    EXPECT_EQ(request->GetInterfaceVersion(), 7u);
    EXPECT_EQ(request->GetTargetVersion(), -1);
    EXPECT_TRUE(request->GetProperties().empty());

    request->SetProperty("a", u"1");
    request->SetProperty("b", u"2");
    request->SetProperty("a", u"3");
    auto copy = request->GetProperties();
    EXPECT_EQ(copy, (std::map<std::string, std::u16string>{{"a", u"3"}, {"b", u"2"}}));
    copy.clear();
    EXPECT_EQ(request->GetProperties().size(), 2u);
}

TEST(RequestIdentity, OffersItselfAsRequestBaseOnly)
{
    uint32_t number = 0;
    std::unique_ptr<Binding::Request> request = BuildRequest<void(uint32_t)>(TestIdentity(), {"n"}, number);
    // Cast answers with a pointer only for this type-name string, and that pointer equals the
    // RequestBase subobject found by dynamic_cast; another string or null gives null.
    void* found = request->Cast("PN7Binding6Detail11RequestBaseE");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(static_cast<Binding::Detail::RequestBase*>(found),
              dynamic_cast<Binding::Detail::RequestBase*>(request.get()));
    EXPECT_EQ(request->Cast("PN7Binding7RequestE"), nullptr);
    EXPECT_EQ(request->Cast(nullptr), nullptr);
}

// Arguments are written in declaration order under the listed names. Values are captured when the
// request is built, so the in-out argument still sends 3 after the caller sets it to 99.
TEST(RequestPacket, WritesTheArgumentsInOrderWithTheirBuildTimeValues)
{
    uint32_t inOut = 3;
    const uint32_t constant = 2;
    std::unique_ptr<Binding::Request> request = BuildRequest<void(uint32_t, const uint32_t&, uint32_t&)>(
        TestIdentity(), {"a", "b", "c"}, uint32_t{1}, constant, inOut);
    inOut = 99; // later changes are not sent
    EXPECT_EQ(WrittenPacket(*request), Packet("<request_Iface_Method><a>1</a><b>2</b><c>3</c></request_Iface_Method>"));
}

TEST(RequestPacket, PacketReaderReadsWhatTheRequestWrites)
{
    uint32_t value = 42;
    std::unique_ptr<Binding::Request> request = BuildRequest<void(uint32_t&)>(TestIdentity(), {"v"}, value);
    // The reader reports the subject version passed here, 5, and reads back the value the request
    // wrote, so "v" gives 42.
    std::unique_ptr<Serialization::Deserializer> reader = request->CreatePacketReader(5);
    ASSERT_TRUE(reader);
    reader->StartReadMetaInfo(Serialization::MetaInfo("request_Iface_Method"));
    EXPECT_EQ(reader->GetSubjectVersion(), 5u);
    uint32_t read = 0;
    reader->Read(Serialization::MetaInfo("v", true), read);
    EXPECT_EQ(read, 42u);
}

// After a successful result, only the non-const reference receives the reply value: inOut becomes
// 30, while the by-value argument keeps 2.
TEST(RequestReply, SuccessFillsInOutArgumentsOnly)
{
    uint32_t inOut = 1;
    uint32_t byValue = 2;
    const uint32_t constant = 3;
    std::unique_ptr<Binding::Request> request = BuildRequest<void(uint32_t, const uint32_t&, uint32_t&)>(
        TestIdentity(), {"a", "b", "c"}, byValue, constant, inOut);
    ReadReply(*request, Reply(kOk + "<c>30</c>"));
    EXPECT_EQ(inOut, 30u);
    EXPECT_EQ(byValue, 2u);
}

// With a failed result, Read returns without throwing and reads nothing, so inOut stays 1 even
// though the reply carries 30.
TEST(RequestReply, AFailedResultReadsNothingAndStillSucceeds)
{
    uint32_t inOut = 1;
    std::unique_ptr<Binding::Request> request = BuildRequest<void(uint32_t&)>(TestIdentity(), {"c"}, inOut);
    EXPECT_NO_THROW(ReadReply(*request, Reply(ResultElement(SomeFailure()) + "<c>30</c>")));
    EXPECT_EQ(inOut, 1u);
}

// The reply element is found even after an unrelated sibling. A result element with content is
// still accepted here, since c is read as 5.
TEST(RequestReply, TheReplyElementIsFoundAfterOtherChildren)
{
    uint32_t inOut = 1;
    std::unique_ptr<Binding::Request> request = BuildRequest<void(uint32_t&)>(TestIdentity(), {"c"}, inOut);
    ReadReply(*request,
              Packet("<unrelated>x</unrelated><reply_Iface_Method><result>AQ==</result><c>5</c></reply_Iface_Method>"));
    EXPECT_EQ(inOut, 5u);
}

// If the first child of the reply is not result, reading throws kInconsistentMeta before any
// argument changes. A packet with no reply element also throws.
TEST(RequestReply, ResultMustBeTheFirstChild)
{
    uint32_t inOut = 1;
    std::unique_ptr<Binding::Request> request = BuildRequest<void(uint32_t&)>(TestIdentity(), {"c"}, inOut);
    try {
        ReadReply(*request, Reply("<other>1</other>" + kOk + "<c>5</c>"));
        FAIL() << "a reply that does not start with result was read";
    } catch (const Common::Error& error) {
        EXPECT_THAT(error, ErrorIs(SerializationErrors::kInconsistentMeta));
    }
    EXPECT_EQ(inOut, 1u);
    EXPECT_THROW(ReadReply(*request, Packet("<other/>")), Common::Error);
}

TEST(RequestReply, AMissingResultElementSkipsTheOneExaminedInItsPlace)
{
    // The strict lookup of "a" examines "b" and moves past it, so "b" examines
    // "c", and "c" finds nothing left; no failure leaves Read.
    uint32_t a = 1;
    uint32_t b = 2;
    uint32_t c = 3;
    std::unique_ptr<Binding::Request> request = BuildRequest<void(uint32_t&, uint32_t&, uint32_t&)>(
        TestIdentity(), {"a", "b", "c"}, a, b, c);
    EXPECT_NO_THROW(ReadReply(*request, Reply(kOk + "<b>20</b><c>30</c>")));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
}

// A corrupt unit item leaves a single null entry and no exception. The next argument is still
// read, so number becomes 20.
TEST(RequestReply, AFailedResultReadIsDroppedAndTheNextIsRead)
{
    Units units{Unit("old")};
    uint32_t number = 2;
    std::unique_ptr<Binding::Request> request = BuildRequest<void(Units&, uint32_t&)>(
        TestIdentity(), {"units", "number"}, units, number);
    EXPECT_NO_THROW(ReadReply(*request,
                              Reply(kOk + "<units><vector><item>" + IpcTesting::kCorruptUnitContent +
                                    "</item></vector></units><number>20</number>")));
    EXPECT_THAT(LabelsOf(units), ::testing::ElementsAre("(null)"));
    EXPECT_EQ(number, 20u);
}

// One row per transfer flag: whether the value is written, whether the reply value is read back,
// and the report lines of the encryption assertions that are expected.
struct FlagCase
{
    uint32_t flag;
    bool written;
    bool read;
    std::vector<unsigned> assertionLines;
};

// Following the table: flags 0 and 3 write and read back, 1 only writes, and 2 only reads. Flags 4
// to 7, 8 and all-ones do neither, and 4 to 7 also raise one or two assertion reports.
TEST(RequestTransferFlags, DecideWritingAndReadingBack)
{
    const FlagCase cases[] = {
        {0, true, true, {}},           {1, true, false, {}},
        {2, false, true, {}},          {3, true, true, {}},
        {4, false, false, {313, 395}}, {5, false, false, {313}},
        {6, false, false, {395}},      {7, false, false, {313, 395}},
        {8, false, false, {}},         {0xFFFFFFFF, false, false, {}},
    };
    for (const FlagCase& flagCase : cases) {
        SCOPED_TRACE("flag " + std::to_string(flagCase.flag));
        // A fresh capture in each iteration, so each flag's reports are compared on their own.
        AsyncTest::AssertionCapture assertions;
        uint32_t value = 7;
        std::unique_ptr<Binding::Request> request = BuildRequest<void(uint32_t&)>(
            TestIdentity(), {Binding::Detail::ParameterName("v", flagCase.flag)}, value);
        const std::string written = Content(WrittenPacket(*request));
        EXPECT_EQ(written,
                  flagCase.written ? "<request_Iface_Method><v>7</v></request_Iface_Method>"
                                   : "<request_Iface_Method></request_Iface_Method>");
        // The reply offers 8, so value becomes 8 only for rows that read back and otherwise stays
        // 7.
        ReadReply(*request, Reply(kOk + "<v>8</v>"));
        EXPECT_EQ(value, flagCase.read ? 8u : 7u);

        std::vector<std::string> expected;
        for (unsigned line : flagCase.assertionLines)
            expected.push_back("Assertion failed: !\"Value is not encryptable but encyption was requested\", file "
                               "enterprise/common/ipc/utils, line " +
                               std::to_string(line));
        EXPECT_EQ(assertions.Reports(), expected);
    }
}

TEST(RequestUnits, UnitsByValueAreWrittenAndTheirReplyElementsDropped)
{
    // Units passed by value are written with their content, and a null unit is written as is_empty
    // 1. Their reply elements, here a different unit and a corrupt one, leave the caller's unit as
    // it was.
    UnitPointer key = Unit("key");
    std::unique_ptr<Binding::Request> request = BuildRequest<void(UnitPointer, UnitPointer)>(
        TestIdentity(), {"objectId", "patch"}, key, UnitPointer());
    EXPECT_EQ(Content(WrittenPacket(*request)),
              "<request_Iface_Method><objectId>" + IpcTesting::UnitContent(key) +
                  "</objectId><patch><is_empty>1</is_empty></patch></request_Iface_Method>");
    // A count of 2 means the caller's pointer plus the copy held by the request.
    EXPECT_EQ(key.use_count(), 2); // the value shares the caller's unit
    EXPECT_NO_THROW(ReadReply(*request,
                              Reply(kOk + "<objectId>" + IpcTesting::UnitContent("x") + "</objectId><patch>" +
                                    IpcTesting::kCorruptUnitContent + "</patch>")));
    EXPECT_EQ(IpcTesting::LabelOf(key), "key");
}

// Answers every read with nothing and records what is asked of it.
class RecordingDeserializer final : public Serialization::Deserializer
{
public:
    std::vector<std::string> asked;

    // Each typed Read only records its element name and leaves the target unchanged.
    void Read(const Serialization::MetaInfo& meta, bool&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, char&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, Common::Guid&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, Common::Error&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, std::u16string&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, uint32_t&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, double&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, uint64_t&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, int32_t&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, int64_t&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, std::string&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, int16_t&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, uint16_t&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, std::vector<unsigned char>&) override { Note("read", meta); }
    void Read(const Serialization::MetaInfo& meta, Serialization::SharedData&) override { Note("read", meta); }
    Serialization::MetaInfo GetCurrentMetaInfo() const override { return Serialization::MetaInfo(); }
    void StartReadMetaInfo(const Serialization::MetaInfo& meta) override { Note("enter", meta); }
    void FinishReadMetaInfo(const Serialization::MetaInfo& meta) override { Note("leave", meta); }
    uint64_t GetSubjectVersion() const override { return 0; }

private:
    // Entries read like "enter patch": the verb, a space, then the element name.
    void Note(const char* what, const Serialization::MetaInfo& meta) { asked.push_back(what + (" " + meta.name)); }
};

// The recording shows the exact walk: result is read, and each by-value unit element is entered
// and left with no read inside.
TEST(RequestUnits, TheReplyElementsOfUnitsByValueArePassedOverUnread)
{
    std::unique_ptr<Binding::Request> request = BuildRequest<void(UnitPointer, UnitPointer)>(
        TestIdentity(), {"objectId", "patch"}, Unit("key"), Unit("patch"));
    RecordingDeserializer reply;
    request->Read(reply);
    EXPECT_THAT(reply.asked,
                ::testing::ElementsAre("enter reply_Iface_Method", "read result", "enter objectId", "leave objectId",
                                       "enter patch", "leave patch", "leave reply_Iface_Method"));
}

// The snapshot member is declared first, and members are initialized in declaration order, so the
// vector exists before the request captures it. It starts as old1 and old2.
class UnitVectorReply : public ::testing::Test
{
protected:
    Units snapshot{Unit("old1"), Unit("old2")};
    std::unique_ptr<Binding::Request> request = BuildRequest<void(const uint32_t&, Units&)>(
        TestIdentity(), {"spec", "snapshot"}, uint32_t{0}, snapshot);

    static std::string Item(const std::string& label)
    {
        // Gives the corrupt unit content for the label "corrupt" and normal content for any other
        // label.
        return "<item>" + (label == "corrupt" ? IpcTesting::kCorruptUnitContent : IpcTesting::UnitContent(label)) +
            "</item>";
    }
    void Read(const std::string& snapshotChildren)
    {
        // Puts the given children inside snapshot after a successful result.
        ASSERT_NO_THROW(ReadReply(*request, Reply(kOk + "<snapshot>" + snapshotChildren + "</snapshot>")));
    }
};

TEST_F(UnitVectorReply, WritesAVectorOfItemsWithoutVersionOrTraits)
{
    // The vector is written as a vector element holding one item per unit and nothing else; an
    // empty vector gives an empty vector element.
    EXPECT_EQ(Content(WrittenPacket(*request)),
              "<request_Iface_Method><spec>0</spec><snapshot><vector>" + Item("old1") + Item("old2") +
                  "</vector></snapshot></request_Iface_Method>");
    Units none;
    auto empty = BuildRequest<void(Units&)>(TestIdentity(), {"snapshot"}, none);
    EXPECT_EQ(Content(WrittenPacket(*empty)),
              "<request_Iface_Method><snapshot><vector></vector></snapshot></request_Iface_Method>");
}

TEST_F(UnitVectorReply, AContainerAwareSerializerGetsTheWholeVector)
{
    // This serializer records snapshot as one sequence, and its output puts the items directly
    // under snapshot, with no vector element.
    IpcTesting::ContainerAwareTestSerializer serializer;
    request->Write(serializer);
    EXPECT_EQ(serializer.sequences, std::vector<std::string>{"snapshot"});
    std::vector<unsigned char> bytes;
    serializer.GetData(bytes);
    EXPECT_EQ(Content(std::string(bytes.begin(), bytes.end())),
              "<request_Iface_Method><spec>0</spec><snapshot>" + Item("old1") + Item("old2") +
                  "</snapshot></request_Iface_Method>");
}

TEST_F(UnitVectorReply, ReadsItemsUntilAnotherElement)
{
    // Items are read until the first child that is not an item, so d after <other/> is skipped.
    // The old contents are replaced.
    Read("<vector>" + Item("a") + Item("b") + Item("c") + "<other/>" + Item("d") + "</vector>");
    EXPECT_THAT(LabelsOf(snapshot), ::testing::ElementsAre("a", "b", "c"));
}

TEST_F(UnitVectorReply, AnEmptyItemIsANullUnit)
{
    // An item holding is_empty 1 becomes a null entry and does not end the read.
    Read("<vector><item><is_empty>1</is_empty></item>" + Item("b") + "</vector>");
    EXPECT_THAT(LabelsOf(snapshot), ::testing::ElementsAre("(null)", "b"));
}

TEST_F(UnitVectorReply, ACorruptItemEndsTheVectorWithAnEmptyEntry)
{
    // A corrupt item ends the read: a is kept, the corrupt item becomes a null entry, and c is
    // never read.
    Read("<vector>" + Item("a") + Item("corrupt") + Item("c") + "</vector>");
    EXPECT_THAT(LabelsOf(snapshot), ::testing::ElementsAre("a", "(null)"));
}

TEST_F(UnitVectorReply, AnEmptyVectorClearsTheDestination)
{
    Read("<vector></vector>");
    EXPECT_TRUE(snapshot.empty());
}

TEST_F(UnitVectorReply, WithoutAVectorTheDestinationIsUntouched)
{
    // A snapshot without a vector, and a reply with no snapshot at all, both leave old1 and old2
    // in place.
    Read("<other/>");
    EXPECT_THAT(LabelsOf(snapshot), ::testing::ElementsAre("old1", "old2"));
    ASSERT_NO_THROW(ReadReply(*request, Reply(kOk)));
    EXPECT_THAT(LabelsOf(snapshot), ::testing::ElementsAre("old1", "old2"));
}

TEST_F(UnitVectorReply, AFailedResultLeavesTheVectorUntouched)
{
    ASSERT_NO_THROW(ReadReply(
        *request, Reply(ResultElement(SomeFailure()) + "<snapshot><vector>" + Item("a") + "</vector></snapshot>")));
    EXPECT_THAT(LabelsOf(snapshot), ::testing::ElementsAre("old1", "old2"));
}

// A parameter type whose copy raises a Common::Error, as a failing builder step.
struct Refusing
{
    Refusing() = default;
    // Throws 0xFC0031 whenever a copy is made, and BuildRequest makes such a copy while it builds
    // the request.
    Refusing(const Refusing&) { throw Common::Error(0xFC0031, u"no copy", Common::SourceFile("test").At("Copy", 1)); }
};

} // namespace

namespace Binding::Detail {
// A codec whose Write and Read do nothing, so that Refusing can be a parameter type and only the
// copy made while building can fail.
template <>
struct ValueCodec<Refusing>
{
    static constexpr bool kReadBackByValue = false;
    static void Write(Serialization::Serializer&, const Serialization::MetaInfo&, const Refusing&) {}
    static void Read(Serialization::Deserializer&, const Serialization::MetaInfo&, Refusing&) {}
};
} // namespace Binding::Detail

namespace {

TEST(RequestBuilding, AnErrorWhileBuildingIsTracedAtLevelOneAndGivesNoRequest)
{
    AsyncTest::TraceCapture traces;
    const Refusing refusing;
    // BuildRequest catches the copy's error, traces it once at level 1 with code 0xFC0031, and
    // returns null instead of throwing.
    EXPECT_EQ((BuildRequest<void(const Refusing&)>(TestIdentity(), {"r"}, refusing)), nullptr);
    const auto traced = traces.Entries();
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].level, 1);
    EXPECT_THAT(traced[0].error, ErrorIs(0xFC0031));
}

} // namespace
