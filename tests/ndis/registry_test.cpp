// Registry configuration: records read from the adapter's parameters with
// their ranges, text limits, MAC texts, network address and custom parsers;
// the whole block at initialise; writing back; the records' shape.
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ndis/mp_registry.h"
#include "platform/sim_control.h"
#include "tests/ndis/ndis_fixture.h"

namespace ndis_test {
namespace {

// Builds a UNICODE_STRING initialiser from a literal. Length leaves out the terminator and
// MaximumLength includes it, both in bytes: NAME("a") gives 2 and 4. The buffer is the literal
// itself, so nothing has to be freed.
#define NAME(text) {(USHORT)(sizeof(u##text) - sizeof(WCHAR)), (USHORT)sizeof(u##text), (PWSTR)u##text}

// Widens each char by itself without decoding, which is right for the ASCII texts used here.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A test sets adapter parameters, describes records in a local table and calls read(), which opens
// the configuration and lets MpReadRegistryEntry fill group_ at each record's destination offset.
// The open handle is kept in config_. A test that reads more than once closes it in between,
// because the next open() overwrites it.
class Registry : public MiniportTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        add();
    }
    void TearDown() override
    {
        // Closes the handle the last read left open, before the base fixture takes the adapter
        // down. A test that closes the handle itself must set config_ to null or open again, or it
        // would be closed twice here.
        if (config_)
            NdisCloseConfiguration(config_);
        MiniportTest::TearDown();
    }
    NDIS_HANDLE open()
    {
        NDIS_CONFIGURATION_OBJECT o{};
        o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                    sizeof(NDIS_CONFIGURATION_OBJECT)};
        o.NdisHandle = adapter_->handle();
        // A failed open is reported but does not stop the test; config_ is then whatever NDIS left
        // in it.
        EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisOpenConfigurationEx(&o, &config_));
        return config_;
    }
    void read(const MP_REG_ENTRY* table, ULONG count) { MpReadRegistryEntry(open(), group_, table, count); }

    UCHAR group_[64] = {};
    NDIS_HANDLE config_ = nullptr;
};

/* ---- integers --------------------------------------------------------------------------------- */

struct IntegerCase {
    const char* desc;
    LONG kind;
    ULONG size;
    bool is_text;            // stored as a string rather than a DWORD
    ULONG value;
    const char* text;
    bool absent;
    ULONG expect;
};

class IntegerRecord : public Registry, public ::testing::WithParamInterface<IntegerCase> {};

TEST_P(IntegerRecord, TakesTheValueInsideTheRangeElseTheDefault)
{
    const IntegerCase& c = GetParam();
    // The fields after the name are kind, destination offset, size, default, minimum, maximum,
    // default text and custom parser. Here the value goes to offset 4, the range is 10 to
    // 0x80000000 and the default is 15, which lies inside the range and differs from every refused
    // value.
    const MP_REG_ENTRY table[] = {{NAME("value"), c.kind, 4, c.size, 15, 10, 0x80000000, nullptr, nullptr}};
    if (!c.absent) {
        if (c.is_text)
            adapter_->set_parameter(u"Value", wide(c.text));
        else
            adapter_->set_parameter(u"VALUE", c.value);
    }
    // The 0xEE fill makes a stray write visible in the bytes just before and just after the
    // record.
    std::memset(group_, 0xEE, sizeof group_);
    read(table, 1);
    ULONG got = 0;
    // Only the record's own bytes are copied into a zeroed ULONG. On a little-endian machine this
    // gives the value for sizes 1, 2 and 4 alike, without picking up the fill behind them.
    std::memcpy(&got, group_ + 4, c.size);
    EXPECT_EQ(c.expect, got);
    EXPECT_EQ(0xEE, group_[4 + c.size]) << "wrote past the record's size";
    EXPECT_EQ(0xEE, group_[3]);
}

// The maximum 0x80000000 would be negative in a signed compare and every value would then fail.
// "-2" converts to 0xFFFFFFFE, which is above the maximum, so the default 15 results. "0x1F" read
// as decimal stops at the x and gives 0, below the minimum 10, so it also ends at 15.
const IntegerCase kIntegerCases[] = {
    {"minimum taken", MP_REG_DECIMAL, 4, false, 10, nullptr, false, 10},
    {"maximum taken (unsigned compare)", MP_REG_DECIMAL, 4, false, 0x80000000, nullptr, false, 0x80000000},
    {"below the minimum", MP_REG_DECIMAL, 4, false, 9, nullptr, false, 15},
    {"above the maximum", MP_REG_DECIMAL, 4, false, 0x80000001, nullptr, false, 15},
    {"absent", MP_REG_DECIMAL, 4, false, 0, nullptr, true, 15},
    {"decimal text converted", MP_REG_DECIMAL, 4, true, 0, "12", false, 12},
    {"text that is no number", MP_REG_DECIMAL, 4, true, 0, "abc", false, 15},
    {"hexadecimal text", MP_REG_HEX, 4, true, 0, "1F", false, 31},
    // NDIS answers a value stored as a number with NdisParameterInteger
    // whichever integer type was asked: the number is the value.
    {"hexadecimal record answered as a plain integer", MP_REG_HEX, 4, false, 12, nullptr, false, 12},
    {"hexadecimal text where decimal belongs: NDIS stops at the x", MP_REG_DECIMAL, 4, true, 0, "0x1F", false, 15},
    {"negative text wraps past the maximum", MP_REG_DECIMAL, 4, true, 0, "-2", false, 15},
    {"one byte", MP_REG_DECIMAL, 1, false, 0x11, nullptr, false, 0x11},
    {"two bytes", MP_REG_DECIMAL, 2, false, 0x1234, nullptr, false, 0x1234},
};
INSTANTIATE_TEST_SUITE_P(Table, IntegerRecord, ::testing::ValuesIn(kIntegerCases));

// A value written and not taken leaves a line naming the record and why;
// a value taken, an absent one and one equal to the default leave none.
struct RefusalCase {
    const char* desc;
    LONG kind;
    bool is_text;
    ULONG value;
    const char* text;
    const char* reason;      // null: nothing logged
};

class RegistryRefusal : public Registry, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RegistryRefusal, IsLoggedWithTheRecordsName)
{
    const RefusalCase& c = GetParam();
    // The default 5 lies outside the range 10 to 100 on purpose, so that a row can store the
    // default itself and show that it is not logged as a refusal. Text records get 16 bytes and
    // numbers get 4.
    const MP_REG_ENTRY table[] = {
        {NAME("kelValue"), c.kind, 0, c.kind == MP_REG_TEXT ? 16u : 4u, 5, 10, 100, "text", nullptr}};
    if (c.is_text)
        adapter_->set_parameter(u"kelValue", wide(c.text));
    else
        adapter_->set_parameter(u"kelValue", c.value);
    // Capturing starts just before the read and ends just after the text is collected, so the log
    // holds only what this one read printed.
    plat::capture_debug_prints(true);
    read(table, 1);
    std::string logged;
    for (const plat::DebugPrint& p : plat::debug_prints())
        logged += p.text;
    plat::capture_debug_prints(false);
    plat::clear_debug_prints();
    // For an accepted value the whole captured text must be empty, so any extra debug line during
    // a read fails these rows.
    if (!c.reason) {
        EXPECT_EQ("", logged);
        return;
    }
    EXPECT_NE(std::string::npos, logged.find("\"kelValue\"")) << logged;
    EXPECT_NE(std::string::npos, logged.find(c.reason)) << logged;
}

// Both 5 and 0 are below the minimum, but only 0 is logged, because 5 equals the default. The
// number in brackets is the refused value, or for a long text its length in characters: 100 + 40 =
// 140.
const RefusalCase kRefusalCases[] = {
    {"inside the range", MP_REG_DECIMAL, false, 50, nullptr, nullptr},
    {"the default itself, below the range (as a switch's off)", MP_REG_DECIMAL, false, 5, nullptr, nullptr},
    {"above the maximum", MP_REG_DECIMAL, false, 101, nullptr, "outside its range (101)"},
    {"below the minimum", MP_REG_DECIMAL, false, 0, nullptr, "outside its range (0)"},
    {"text without a number", MP_REG_DECIMAL, true, 0, "abc", "text without a number"},
    {"empty text", MP_REG_DECIMAL, true, 0, "", "text without a number"},
    {"text without hexadecimal digits", MP_REG_HEX, true, 0, "xyz", "text without a hexadecimal number"},
    {"a number for a text", MP_REG_TEXT, false, 7, nullptr, "a number where text belongs"},
    {"text too long", MP_REG_TEXT, true, 0,
     "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0123456789012345678901234567890123456789",
     "text too long to read (140)"},
};
INSTANTIATE_TEST_SUITE_P(Table, RegistryRefusal, ::testing::ValuesIn(kRefusalCases));

TEST_F(Registry, WithoutConfigurationEveryRecordTakesItsDefault)
{
    const MP_REG_ENTRY table[] = {
        {NAME("a"), MP_REG_DECIMAL, 0, 4, 7, 0, 100, nullptr, nullptr},
        {NAME("b"), MP_REG_TEXT, 4, 16, 0, 0, 0, "text", nullptr},
        {NAME("c"), MP_REG_CUSTOM, 20, 4, 9, 0, 0, nullptr, MpRegDecimalCustom},
        {NAME("d"), MP_REG_NETWORK_ADDRESS, 24, 6, 0, 0, 0, nullptr, nullptr},
    };
    // 50 is inside the record's range, so reading 7 below proves that the stored value was not
    // consulted when the handle is null.
    adapter_->set_parameter(u"a", 50);
    std::memset(group_, 0xEE, sizeof group_);
    // The four records cover number, text, custom and network address. With no handle the first
    // three take the defaults from the table, and the network address, which has none, becomes six
    // zero bytes.
    MpReadRegistryEntry(nullptr, group_, table, 4);
    EXPECT_EQ(7u, MpRegU32(group_, 0));
    EXPECT_STREQ("text", (const char*)group_ + 4);
    EXPECT_EQ(9u, MpRegU32(group_, 20));
    EXPECT_EQ(std::vector<UCHAR>(6, 0), std::vector<UCHAR>(group_ + 24, group_ + 30));
}

/* ---- texts ----------------------------------------------------------------------------------------- */

TEST_F(Registry, TextOf133CharactersIsIgnoredAnd132AreRead)
{
    // The record holds 64 bytes, fewer than either text has characters. The limit on what can be
    // read and the cut to the record's size are therefore two separate steps.
    const MP_REG_ENTRY table[] = {{NAME("long"), MP_REG_TEXT, 0, 64, 0, 0, 0, "fallback", nullptr}};
    char read_back[200];
    for (size_t n : {132u, 133u}) {
        std::string text(n, 'x');
        text[0] = 'A';
        adapter_->set_parameter(u"long", wide(text));
        std::memset(group_, 0xEE, sizeof group_);
        read(table, 1);
        // The handle is closed and cleared in each round, since the next read opens a new one and
        // TearDown closes whatever remains.
        NdisCloseConfiguration(config_);
        config_ = nullptr;
        std::memcpy(read_back, group_, 64);
        if (n == 132) {
            EXPECT_EQ('A', read_back[0]);
            // 63 characters and the terminator fill the 64 bytes, so a long text that can be read
            // is shortened instead of being replaced by the fallback.
            EXPECT_EQ(63u, strnlen(read_back, 64)) << "cut to the record's size";
        } else {
            EXPECT_STREQ("fallback", read_back);
        }
    }
}

TEST_F(Registry, TextKindTwoIsReadButNotStored)
{
    const MP_REG_ENTRY table[] = {{NAME("guid"), MP_REG_TEXT_ONLY, 0, 16, 0, 0, 0, nullptr, nullptr}};
    adapter_->set_parameter(u"guid", u"{0123}");
    std::memset(group_, 0xEE, sizeof group_);
    read(table, 1);
    // The fill byte is still there, so a record of this kind leaves its destination alone even
    // when a value exists. For that reason the shape test at the end of the file keeps such
    // records out of its overlap check.
    EXPECT_EQ(0xEE, group_[0]);
}

struct MacCase {
    const char* text;
    std::vector<UCHAR> expect;
};

class MacText : public Registry, public ::testing::WithParamInterface<MacCase> {};

TEST_P(MacText, ParsesSixBytesOrLeavesZeros)
{
    // The address goes to offsets 2 to 7, and the fill byte at offset 8 shows whether a longer
    // text such as the one with seven bytes runs over.
    const MP_REG_ENTRY table[] = {{NAME("mac"), MP_REG_MAC_TEXT, 2, 6, 0, 0, 0, nullptr, nullptr}};
    adapter_->set_parameter(u"mac", wide(GetParam().text));
    std::memset(group_, 0xEE, sizeof group_);
    read(table, 1);
    EXPECT_EQ(GetParam().expect, std::vector<UCHAR>(group_ + 2, group_ + 8));
    EXPECT_EQ(0xEE, group_[8]);
}

const std::vector<UCHAR> k012345 = {0, 1, 2, 3, 4, 5};
const std::vector<UCHAR> kZeros(6, 0);
// Colon, hyphen and dot are accepted as separators, even mixed, and a separated byte may have one
// digit. A space is refused, and so are texts with fewer than six bytes. Of "00112233445566" only
// the first six bytes are kept. A refused text clears the field to zeros, so no partly parsed
// address is left behind.
const MacCase kMacCases[] = {
    {"0:1:2:3:4:5", k012345},
    {"000102030405", k012345},
    {"0a-4B-45.00:00-01", {0x0A, 0x4B, 0x45, 0, 0, 1}},
    {"00-11-22-33-44", kZeros},
    {"00-11-22-33-44-5", {0, 0x11, 0x22, 0x33, 0x44, 5}},
    {"00-11-22 33-44-55", kZeros},
    {"00112233445566", {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
    {"", kZeros},
};
INSTANTIATE_TEST_SUITE_P(Table, MacText, ::testing::ValuesIn(kMacCases));

TEST_F(Registry, NetworkAddressComesFromNdisWhenTheValueIsThere)
{
    const MP_REG_ENTRY table[] = {{NAME("NetworkAddress"), MP_REG_NETWORK_ADDRESS, 0, 6, 0, 0, 0, nullptr, nullptr}};
    std::memset(group_, 0xEE, sizeof group_);
    read(table, 1);
    EXPECT_EQ(kZeros, std::vector<UCHAR>(group_, group_ + 6)) << "absent";
    // config_ is not cleared here because the read that follows opens a new handle and overwrites
    // it.
    NdisCloseConfiguration(config_);
    adapter_->set_parameter(u"NetworkAddress", u"0A4B45000001");
    read(table, 1);
    EXPECT_EQ((std::vector<UCHAR>{0x0A, 0x4B, 0x45, 0, 0, 1}), std::vector<UCHAR>(group_, group_ + 6));
    NdisCloseConfiguration(config_);
    // Eleven digits do not make six bytes. The field still holds the good address from the
    // previous read, so the zeros checked next show that a failed read clears it.
    adapter_->set_parameter(u"NetworkAddress", u"0A4B4500000");   // unreadable
    read(table, 1);
    EXPECT_EQ(kZeros, std::vector<UCHAR>(group_, group_ + 6));
}

TEST_F(Registry, CustomRecordParsesOrTakesTheIntegerDefault)
{
    const MP_REG_ENTRY table[] = {{NAME("custom"), MP_REG_CUSTOM, 0, 4, 77, 0, 0, nullptr, MpRegDecimalCustom}};
    adapter_->set_parameter(u"custom", u"1234");
    read(table, 1);
    EXPECT_EQ(1234u, MpRegU32(group_, 0));
    NdisCloseConfiguration(config_);
    // The group still holds 1234 from the first read. Getting 77 shows that a refusing parser
    // leads to the integer default being written, not to the old value staying.
    adapter_->set_parameter(u"custom", u"x");
    read(table, 1);
    EXPECT_EQ(77u, MpRegU32(group_, 0)) << "the parser refused";
}

/* ---- writing back ------------------------------------------------------------------------------- */

BOOLEAN refuse_format(PUNICODE_STRING text, PVOID destination, ULONG size, BOOLEAN format)
{
    return format ? FALSE : MpRegDecimalCustom(text, destination, size, format);
}

TEST_F(Registry, WriteBackFormatsEachKind)
{
    const MP_REG_ENTRY table[] = {
        {NAME("dec"), MP_REG_DECIMAL, 0, 2, 0, 0, 0, nullptr, nullptr},
        {NAME("hex"), MP_REG_HEX, 2, 1, 0, 0, 0, nullptr, nullptr},
        {NAME("mac"), MP_REG_MAC_TEXT, 4, 6, 0, 0, 0, nullptr, nullptr},
        {NAME("text"), MP_REG_TEXT, 10, 8, 0, 0, 0, nullptr, nullptr},
        {NAME("custom"), MP_REG_CUSTOM, 20, 4, 0, 0, 0, nullptr, MpRegDecimalCustom},
    };
    // The bytes follow the table's offsets: 0x34, 0x12 at 0 is 0x1234 in little-endian order, 0xAB
    // at 2 is the one-byte value, the MAC address is at 4 to 9 and the text at 10 to 17. The text
    // fills its eight bytes without a terminator, so the writer has to stop at the record's size.
    const UCHAR bytes[] = {0x34, 0x12, 0xAB, 0, 0x0A, 0x4B, 0x45, 0, 0, 1, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    std::memcpy(group_, bytes, sizeof bytes);
    // The custom value is stored separately at offset 20, behind the bytes copied above, and
    // should come back as the decimal text "4096".
    MpStoreInteger(group_ + 20, 4, 4096);
    MpWriteRegistry(adapter_->handle(), group_, table, 5);
    // The writer gets the adapter handle and opens a configuration by itself, so it has to close
    // that configuration as well.
    EXPECT_EQ(0u, adapter_->open_configurations());
    ASSERT_NE(nullptr, adapter_->parameter(u"dec"));
    EXPECT_EQ(0x1234u, adapter_->parameter(u"dec")->integer);
    EXPECT_EQ(0xABu, adapter_->parameter(u"hex")->integer);
    EXPECT_EQ(u"0A-4B-45-00-00-01", adapter_->parameter(u"mac")->text);
    EXPECT_EQ(u"abcdefgh", adapter_->parameter(u"text")->text) << "bounded by the record's size";
    EXPECT_EQ(u"4096", adapter_->parameter(u"custom")->text);
}

TEST_F(Registry, FailingFormatterStopsTheLaterWrites)
{
    const MP_REG_ENTRY table[] = {
        {NAME("first"), MP_REG_DECIMAL, 0, 4, 0, 0, 0, nullptr, nullptr},
        {NAME("custom"), MP_REG_CUSTOM, 4, 4, 0, 0, 0, nullptr, refuse_format},
        {NAME("later"), MP_REG_DECIMAL, 8, 4, 0, 0, 0, nullptr, nullptr},
    };
    // Records are written in table order. The first is already stored when the formatter fails,
    // and it stays: the write is not undone.
    MpWriteRegistry(adapter_->handle(), group_, table, 3);
    EXPECT_NE(nullptr, adapter_->parameter(u"first"));
    EXPECT_EQ(nullptr, adapter_->parameter(u"custom"));
    EXPECT_EQ(nullptr, adapter_->parameter(u"later"));
}

TEST_F(Registry, FailingWriteStopsTheLaterWrites)
{
    const MP_REG_ENTRY table[] = {
        {NAME("first"), MP_REG_DECIMAL, 0, 4, 0, 0, 0, nullptr, nullptr},
        {NAME("second"), MP_REG_DECIMAL, 4, 4, 0, 0, 0, nullptr, nullptr},
        {NAME("third"), MP_REG_DECIMAL, 8, 4, 0, 0, 0, nullptr, nullptr},
    };
    adapter_->fail_parameter_write(u"second");
    MpWriteRegistry(adapter_->handle(), group_, table, 3);
    // Only "first" is counted. The refused write is not, and "third" is never attempted.
    EXPECT_EQ(1u, adapter_->parameter_writes());
    EXPECT_EQ(nullptr, adapter_->parameter(u"third"));
}

TEST(RegistryText, CopiesReportCutsAndRefuseHugeSizes)
{
    char out[4];
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpStringCopy(out, 4, "abc"));
    EXPECT_STREQ("abc", out);
    // A text that does not fit is still copied as far as it goes and terminated: four bytes hold
    // "abc", and the status alone tells the caller about the cut.
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, MpStringCopy(out, 4, "abcd"));
    EXPECT_STREQ("abc", out);
    // The count of 2 limits the source, so stopping after "ab" is a success and not a cut.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpStringCopyN(out, 4, "abcd", 2));
    EXPECT_STREQ("ab", out);
    // A size with the top bit set is refused as a parameter error, although the text itself would
    // fit.
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, MpStringCopy(out, 0x80000000u, "a"));
    UCHAR v[4] = {9, 9, 9, 9};
    // Sizes 1, 2 and 4 are used for integers elsewhere in these tests. Any other size must leave
    // the destination as it was, which the first byte shows.
    MpStoreInteger(v, 3, 0x01020304);
    EXPECT_EQ(9, v[0]) << "three bytes are no integer size";
}

/* ---- the whole block ------------------------------------------------------------------------------ */

TEST_F(Registry, InitialiseReadsTheGroupsWithTheirDefaultsAndAdjustments)
{
    // The PCI word and the switch byte are set before bring_up(), because the block is read and
    // adjusted during initialise.
    pci_.write16(0x52, 0x0001);
    // Offsets here are written as a position in the whole block minus the group's start: group 3
    // starts at 348, so byte 434 is offset 86 within the group.
    mp().set_u8(3, 434 - 348, 1);
    auto* a = bring_up();
    const UCHAR* g0 = MpGetRegistryGroup(a, 0);
    const UCHAR* g2 = MpGetRegistryGroup(a, 2);
    // Group 0 takes the first 208 bytes of the block, so group 1 starts there. The groups are
    // numbered 0 to 6, and 7 gives null.
    EXPECT_EQ(a->RegInfo->Bytes + 208, MpGetRegistryGroup(a, 1));
    EXPECT_EQ(nullptr, MpGetRegistryGroup(a, 7));
    EXPECT_STREQ("KELAMPFL", (const char*)g0 + MP_G0_TEXT);
    EXPECT_FALSE(StaRoamParamsCustomized(g2)) << "the roaming defaults";
    EXPECT_EQ(1u, MpRegU32(MpGetRegistryGroup(a, 5), 964 - 832)) << "bit 0 of configuration word 0x52";
    EXPECT_EQ(5u, MpRegU16(g0, MP_G0_HANG_LIMIT)) << "the fixture's parameter";
    // Byte 431 of the block is not set by this test. It becomes 1 because the switch in byte 434
    // is on; the next test shows it at 0 with the switch off.
    EXPECT_EQ(1u, MpGetRegistryGroup(a, 3)[431 - 348]) << "forced by byte 434";
}

TEST_F(Registry, ForcedByteStaysWhenItsSwitchIsOff)
{
    auto* a = bring_up();
    EXPECT_EQ(0u, MpGetRegistryGroup(a, 3)[431 - 348]);
    EXPECT_EQ(0u, MpRegU32(MpGetRegistryGroup(a, 5), 964 - 832));
}

TEST_F(Registry, RoamParametersAreCustomizedWhenOneDiffers)
{
    UCHAR g2[128] = {};
    // Each pair is an offset in group 2 and the default expected there. All six must match for the
    // parameters to count as not customised.
    const ULONG defaults[][2] = {{20, 24000}, {24, 9000}, {28, 5000}, {8, 24}, {12, 24}, {16, 24}};
    for (auto& d : defaults)
        MpStoreInteger(g2 + d[0], 4, d[1]);
    EXPECT_FALSE(StaRoamParamsCustomized(g2));
    for (auto& d : defaults) {
        // One value at a time is moved by one and then put back, so each of the six is shown to be
        // enough by itself. Without the restore, later rounds would pass because of an earlier
        // change.
        MpStoreInteger(g2 + d[0], 4, d[1] + 1);
        EXPECT_TRUE(StaRoamParamsCustomized(g2)) << d[0];
        MpStoreInteger(g2 + d[0], 4, d[1]);
    }
}

/* ---- the lower layers' records ---------------------------------------------------------------- */

// The device and hardware layers' records take the adapter's values; one
// outside its range, or too wide for its place, takes the default.
TEST_F(Registry, LowerLayerRecordsTakeValuesInRangeElseTheDefaults)
{
    // Parameters are set before bring_up(), which reads them into the block. The two conversion
    // calls further down only translate the block into the layers' own records.
    adapter_->set_parameter(u"NonAggrMaxTxqDepth", 4);
    adapter_->set_parameter(u"lnaDivUseBtAntEnable", 1);
    adapter_->set_parameter(u"btSingleAnt", 1);
    adapter_->set_parameter(u"NetBand", 0x180D);
    adapter_->set_parameter(u"txChainMask", 9);          // above 7
    adapter_->set_parameter(u"aggrLimit", 100);          // below 1024
    adapter_->set_parameter(u"wModeSelect", 0x20000);    // beyond the modes
    adapter_->set_parameter(u"htEnable", 0);
    // Cut to 16 bits, 0x10005 would be 5, a value inside the range. The result 0 shows that the
    // range is checked on the full number before it is stored.
    adapter_->set_parameter(u"halShortRetry", 0x10005);  // wider than its 16 bits
    adapter_->set_parameter(u"CCXUpdateXmitStatus", 1);
    auto* a = bring_up();
    kel_dev_config dev;
    // The device record draws on two groups, 4 and 3. The LED settings are among those that come
    // from group 3.
    MpRegistryDeviceConfig(MpGetRegistryGroup(a, 4), MpGetRegistryGroup(a, 3), &dev);
    EXPECT_EQ(4, dev.txq_min_depth);
    EXPECT_EQ(1, dev.lna_div_enable);
    EXPECT_EQ(1, dev.bt_ant_share);
    EXPECT_EQ(0x180Du, dev.wmode_sel_ht);
    EXPECT_EQ(0, dev.ht_tx_chainmask);
    // Both refused values give their defaults, not the nearest limit: 100 for aggrLimit becomes
    // 65535 and not the minimum 1024.
    EXPECT_EQ(65535u, dev.max_aggr_len);
    EXPECT_EQ(KH_MODE_ALL, dev.wmode_sel);
    kel_hal_config_block hal;
    MpRegistryHalConfig(MpGetRegistryGroup(a, 5), &hal);
    EXPECT_EQ(0u, hal.kc_ht_enable);
    EXPECT_EQ(0, hal.kc_common.kh_defaultShortRetry);
    EXPECT_TRUE(MpRegTxStatusReporting(a));
}

// The LEDs' pins, function words and pattern set come from their names.
TEST_F(Registry, TheLedConfigurationComesFromItsRegistryNames)
{
    // Pins, function words and switches each get values that can be told apart, so two names
    // exchanged in a table would show as a wrong position in the vectors below.
    adapter_->set_parameter(u"gpioPinFunc0", 7);
    adapter_->set_parameter(u"gpioPinFunc1", 8);
    adapter_->set_parameter(u"gpioPinFunc2", 9);
    adapter_->set_parameter(u"LinkLEDFunc", 0x17);
    adapter_->set_parameter(u"ActivityLEDFunc", 0x09);
    adapter_->set_parameter(u"ConnectionLEDFunc", 0x1B);
    adapter_->set_parameter(u"gpioLedCustom", 0x80);
    adapter_->set_parameter(u"LinkLEDDefaultOn", 1);
    adapter_->set_parameter(u"DisableLED01", 1);
    adapter_->set_parameter(u"sharedGpioFunc0", 1);
    auto* a = bring_up();
    kel_dev_config dev;
    MpRegistryDeviceConfig(MpGetRegistryGroup(a, 4), MpGetRegistryGroup(a, 3), &dev);
    const kel_led_config& led = dev.led;
    EXPECT_EQ((std::vector<int>{7, 8, 9}), (std::vector<int>{led.gpio_pin[0], led.gpio_pin[1], led.gpio_pin[2]}));
    EXPECT_EQ((std::vector<int>{0x17, 0x09, 0x1B}),
              (std::vector<int>{led.function_word[0], led.function_word[1], led.function_word[2]}));
    // The byte 0x80 is read as a signed value, so it arrives as -128. A comparison with 128 would
    // fail.
    EXPECT_EQ(-128, led.custom_mode) << "0x80: the mode without receive times";
    EXPECT_EQ(1, led.default_on);
    EXPECT_EQ(1, led.hw_led_off);
    EXPECT_EQ(1, led.shared_pin[0]);
}

TEST_F(Registry, LowerLayerRecordsWithoutABlockTakeTheDefaults)
{
    kel_dev_config dev;
    // Null groups stand for an adapter without a registry block; the conversion then has to fill
    // the record from the defaults by itself.
    MpRegistryDeviceConfig(nullptr, nullptr, &dev);
    EXPECT_EQ(2, dev.txq_min_depth) << "non-aggregated frames keep two in the hardware queue";
    EXPECT_EQ(KH_MODE_ALL, dev.wmode_sel);
    EXPECT_EQ(KH_MODE_ALL, dev.wmode_sel_ht);
    EXPECT_EQ(0, dev.lna_div_enable);
    kel_hal_config_block hal;
    MpRegistryHalConfig(nullptr, &hal);
    EXPECT_EQ(1u, hal.kc_ht_enable);
    // With a block present but the value unset, transmit status reporting is also off, so the
    // default is the same on both ways.
    auto* a = bring_up();
    EXPECT_FALSE(MpRegTxStatusReporting(a));
}

// The four wake switches of the device and the hardware layer's offload
// feature word come from their own names; left unset, wake offload stays off.
TEST_F(Registry, WakeSwitchesAndOffloadWordComeFromTheirNames)
{
    {
        kel_dev_config dev;
        MpRegistryDeviceConfig(nullptr, nullptr, &dev);
        kel_hal_config_block hal;
        MpRegistryHalConfig(nullptr, &hal);
        // This part runs on null groups before any parameter is set, so it shows the built-in
        // defaults alone.
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(0, dev.wow_switch[i]) << i;
        EXPECT_EQ(0u, hal.kc_common.kc_wow_feature);
    }
    // Distinct values show which name lands in which switch.
    adapter_->set_parameter(u"wowEnable", 1);
    // The values only mark positions: the switches are expected in the order 1, 2, 3, 4, which is
    // what i + 1 checks below. They need not be meaningful settings.
    adapter_->set_parameter(u"disableWakeOnApLost", 2);
    adapter_->set_parameter(u"disableStopSoftAPWow", 3);
    adapter_->set_parameter(u"forceSTDMagicOffload", 4);
    adapter_->set_parameter(u"halWowOffload", 0x8001);
    auto* a = bring_up();
    kel_dev_config dev;
    MpRegistryDeviceConfig(MpGetRegistryGroup(a, 4), MpGetRegistryGroup(a, 3), &dev);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(i + 1, dev.wow_switch[i]) << i;
    kel_hal_config_block hal;
    MpRegistryHalConfig(MpGetRegistryGroup(a, 5), &hal);
    EXPECT_EQ(0x8001u, hal.kc_common.kc_wow_feature);
}

// The PAL start is handed "ampDbgWdmEnable" (its debug flags; bit 0 with
// "ampEnable" also asks for the control device), and the PAL copies
// "ampThruTest" and "ampGUID" as bytes; the control device's own switch has
// no name.
TEST_F(Registry, AmpSettingsComeFromTheirNames)
{
    // 0x0A has bit 0 clear, so this value does not itself ask for the control device. The full
    // word must reach both the group and the adapter's PalArgument.
    adapter_->set_parameter(u"ampDbgWdmEnable", 0x0A);
    adapter_->set_parameter(u"ampThruTest", 7);
    adapter_->set_parameter(u"ampGUID", 1);
    adapter_->set_parameter(u"ctrlDeviceEnable", 1);
    auto* a = bring_up();
    const UCHAR* g0 = MpGetRegistryGroup(a, 0);
    EXPECT_EQ(0x0Au, MpRegU32(g0, MP_G0_PAL_ARGUMENT));
    EXPECT_EQ(0x0Au, a->PalArgument);
    // These two settings are single bytes at fixed offsets in group 0, so they are read by index
    // and not through MpRegU32.
    EXPECT_EQ(7u, g0[176]);
    EXPECT_EQ(1u, g0[181]);
    EXPECT_EQ(1u, MpRegU32(g0, MP_G0_CONTROL_DEVICE)) << "the control device's own switch";
}

// The radio's power-save and scan-time settings come with the protocol
// layer's group.
TEST_F(Registry, RadioSettingsHaveDefaultsAndRanges)
{
    // The three outcomes are mixed in one load: 5 is below its minimum and yields 100, 2 is above
    // its maximum and yields 0, and the values in range are kept.
    adapter_->set_parameter(u"PsActivityCheckInterval", 5);    // below 10 ms
    adapter_->set_parameter(u"wakeOnTsfChanged", 1);
    adapter_->set_parameter(u"delayNWSleep", 2);               // above 1
    adapter_->set_parameter(u"scanParamsConfigEnable", 1);
    adapter_->set_parameter(u"maxDwellTimeActive", 60);
    auto* a = bring_up();
    const UCHAR* g3 = MpGetRegistryGroup(a, 3);
    EXPECT_EQ(100u, MpRegU32(g3, 128)) << "the activity check's default";
    EXPECT_EQ(1u, g3[134]);
    EXPECT_EQ(0u, g3[136]);
    EXPECT_EQ(1u, g3[137]);
    // Offset 138 is not set by this test, so 20 is its default. Its neighbour at 140 takes the 60
    // given above, which shows that the two 16-bit fields do not disturb each other.
    EXPECT_EQ(20u, MpRegU16(g3, 138));
    EXPECT_EQ(60u, MpRegU16(g3, 140));
}

// The station power-save members of the protocol layer's record come from
// their own names: each name alone away from its default lands in its member
// and in no other, and the values kept where the record reads those members
// ("sleepTimePostScan", "scanTimePreSleep") reach none of them.
struct PowerMemberCase {
    // The member is an index into the vector of members a to h built in the test. With -1 no
    // member may change.
    const char16_t* name;
    ULONG value;
    int member;   // a to h; -1 none
};

TEST_F(Registry, StationPowerSaveMembersComeFromTheirNames)
{
    // The last two names differ from the sleep and awake names above only in their wording and are
    // easily mixed up with them. They are stored in the same group, but must leave all eight
    // members at zero.
    static const PowerMemberCase kCases[] = {
        {u"SleepTimePwrSaveMax", 300, 0}, {u"SleepTimePwrSave", 200, 1}, {u"SleepTimePerf", 100, 2},
        {u"AwakeTimePwrSaveMax", 400, 3}, {u"AwakeTimePwrSave", 300, 4}, {u"AwakeTimePerf", 200, 5},
        {u"smpsDynamic", 1, 6},           {u"psPollEnabled", 1, 7},   {u"sleepTimePostScan", 1, -1},
        {u"scanTimePreSleep", 1, -1},
    };
    ieee80211_reg_params none;
    MpRegistryProtocolConfig(nullptr, &none);
    EXPECT_EQ(0, none.rp_ps_param_g) << "no group: a zeroed record";
    for (const PowerMemberCase& c : kCases) {
        const std::u16string name(c.name);
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        adapter_->set_parameter(name, c.value);
        // The group is read straight from its table into local zeroed memory, so each case needs
        // no new adapter start and nothing carries over from the case before.
        UCHAR g3[MP_REG_GROUP_SIZE[3]] = {};
        MpReadRegistryEntry(open(), g3, MpRegGroups[3].Table, MpRegGroups[3].Count);
        NdisCloseConfiguration(config_);
        config_ = nullptr;
        ieee80211_reg_params r;
        MpRegistryProtocolConfig(g3, &r);
        const std::vector<uint32_t> members = {r.rp_ps_param_a, r.rp_ps_param_b, r.rp_ps_param_c, r.rp_ps_param_d,
                                               r.rp_ps_param_e, r.rp_ps_param_f, r.rp_ps_param_g, r.rp_ps_param_h};
        // With all the other names at their defaults the other seven members are zero, so
        // comparing the whole vector catches a value that lands in the wrong member or in two at
        // once.
        std::vector<uint32_t> want(8, 0);
        if (c.member >= 0)
            want[c.member] = c.value;
        EXPECT_EQ(want, members);
        // Bytes 96 to 175 have the same layout in the group and in the record. Moving a field in
        // that span on one side only would break this comparison.
        EXPECT_EQ(0, std::memcmp(g3 + 96, (const UCHAR*)&r + 96, 80)) << "the rest of the record as the group has it";
        // The parameter is set back to 0 so that the next case again has only one value away from
        // its default.
        adapter_->set_parameter(name, 0);
    }
}

// Each value of the device and hardware layers' groups reaches its own field:
// with only that value away from its default, its field takes it and every
// other field keeps what the defaults give.
struct FieldCase {
    const char16_t* name;
    ULONG value;
    // A plain function pointer reads the field from either record, so one table can serve both
    // layers. The lambdas in the table capture nothing and therefore convert to it.
    uint32_t (*field)(const kel_dev_config&, const kel_hal_config_block&);
};

// The argument is pasted behind the record's name, so it may be a nested or indexed member such as
// led.active_high[0]. The cast gives fields of different widths one type to compare; a negative
// field would turn into a large number.
#define DEV(f) [](const kel_dev_config& d, const kel_hal_config_block&) { return (uint32_t)d.f; }
#define HAL(f) [](const kel_dev_config&, const kel_hal_config_block& h) { return (uint32_t)h.f; }

// To add a row, choose a value inside the record's range and different from its default. Rows
// where 0 is the value, such as htEnable, are those whose default is not zero.
const FieldCase kFieldCases[] = {
    {u"extendedChanMode", 1, DEV(xchanmode)},
    {u"overRideTxPower", 0x1234, DEV(txpow)},
    {u"wModeSelect", 0x80C, DEV(wmode_sel)},
    {u"NetBand", 0x180D, DEV(wmode_sel_ht)},
    {u"txAggrEnable", 1, DEV(tx_aggr)},
    {u"rxAggrEnable", 1, DEV(rx_aggr)},
    {u"rxRifsEnable", 1, DEV(rb_mode)},
    {u"rxRifsTimeout", 250, DEV(rb_timeout)},
    {u"rxRifsSkipThresh", 3, DEV(rb_threshold)},
    {u"txAmsduEnable", 1, DEV(amsdu_in_ampdu)},
    {u"aggrLimit", 4000, DEV(max_aggr_len)},
    {u"aggrSubframes", 17, DEV(max_aggr_subframes)},
    {u"rtsProtectionEnable", 1, DEV(rts_all_data)},
    {u"edmaStopRecvDelay", 321, DEV(rx_stop_delay_ms)},
    {u"spectralEnable", 1, DEV(spectral_enable)},
    {u"txChainMask", 5, DEV(ht_tx_chainmask)},
    {u"rxChainMask", 6, DEV(ht_rx_chainmask)},
    {u"txChainMaskLegacy", 3, DEV(legacy_tx_chainmask)},
    {u"rxChainMaskLegacy", 2, DEV(legacy_rx_chainmask)},
    {u"rxChainDetectRef", 11, DEV(rx_config[0])},
    {u"rxChainDetectThreshA", 12, DEV(rx_config[1])},
    {u"rxChainDetectThreshG", 13, DEV(rx_config[2])},
    {u"rxChainDetectDeltaA", 14, DEV(rx_config[3])},
    {u"rxChainDetectDeltaG", 15, DEV(rx_config[4])},
    {u"swBeaconProcess", 1, DEV(hw_beacon_proc_disable)},
    {u"shMemAllocRetry", 9, DEV(shmem_attempts)},
    {u"disableRFSilent", 1, DEV(rfkill_disable)},
    {u"rfKillDelayDetect", 1, DEV(rfkill_delay_detect)},
    {u"showAntDivDbgInfo", 7, DEV(ant_div_dbg)},
    {u"antDivLowRssiCfg", 21, DEV(ant_div_low_rssi)},
    {u"antDivFastDivBias", 5, DEV(ant_div_fast_bias)},
    {u"slowAntDivEnable", 1, DEV(slow_antdiv_enable)},
    {u"slowAntDivThreshold", 33, DEV(slow_antdiv_threshold)},
    {u"slowAntDivMinDwellTime", 4444, DEV(slow_antdiv_min_dwell_ms)},
    {u"slowAntDivSettleTime", 5555, DEV(slow_antdiv_settle_ms)},
    {u"stbcEnable", 1, DEV(stbc_enable)},
    {u"ldpcEnable", 1, DEV(ldpc_enable)},
    {u"paprdEnable", 1, DEV(paprd_enable)},
    {u"btCoexEnable", 1, DEV(btcoex_enable)},
    {u"btSingleAnt", 1, DEV(bt_ant_share)},
    {u"lnaDivUseBtAntEnable", 1, DEV(lna_div_enable)},
    {u"c3WarTimerPeriod", 77, DEV(c3_war_value)},
    {u"c3WarEnable", 1, DEV(c3_war_enable)},
    {u"c3WarTimer2", 1, DEV(c3_war_fallback)},
    {u"forceSmartAntenna", 1, DEV(smartant_enable)},
    {u"11nTXRetry", 7, DEV(data_tries)},
    {u"HwTxRetries", 23, DEV(tx_total_tries)},
    {u"maxTxEpaolRetry", 8, DEV(eapol_tries)},
    {u"maxTxMgmtRetry", 9, DEV(mgmt_tries)},
    {u"NonAggrMaxTxqDepth", 5, DEV(txq_min_depth)},
    {u"genTimerIsrCheckIntval", 2222, DEV(gen_timer_poll_limit)},
    {u"WfdOnChanTime", 333, DEV(p2p_on_chan_time)},
    // The LED options kept in the protocol layer's group.
    {u"gpioFunc0ActHi", 1, DEV(led.active_high[0])},
    {u"gpioFunc1ActHi", 1, DEV(led.active_high[1])},
    {u"gpioFunc2ActHi", 1, DEV(led.active_high[2])},
    {u"WiFiLEDEnable", 1, DEV(led.chip_led)},
    {u"softLEDEnable", 1, DEV(led.steady_on)},
    {u"swapDefaultLED", 1, DEV(led.swap)},
    {u"htEnable", 0, HAL(kc_ht_enable)},
    {u"antennaSwitch", 7, HAL(kc_antenna_switch)},
    {u"mciConfig", 6, HAL(kc_mci_config)},
    {u"halPciePowerSaveEnable", 2, HAL(kc_pcie_powersave)},
    {u"halPcieClockReq", 5, HAL(kc_pcie_clock_req)},
    {u"halPllPwrSave", 4, HAL(kc_pll_pwrsave)},
    {u"serializeRegMode", 2, HAL(kc_serialize_reg_mode)},
    {u"halNlo", 8, HAL(kc_nlo)},
    {u"halCalReuse", 9, HAL(kc_common.kc_cal_reuse)},
    {u"halRttCtrl", 10, HAL(kc_common.kc_rtt)},
    {u"pDeweight", 11, HAL(kc_common.kc_pilot_deweight)},
    {u"enableANI", 1, HAL(kc_common.kc_ani_enable)},
    {u"fastClockEnable", 1, HAL(kc_common.kc_fast_clock)},
    {u"MSISupported", 1, HAL(kc_common.kc_msi)},
    {u"hwMfpSupport", 2, HAL(kc_common.kc_hw_mfp)},
    {u"halShortRetry", 6, HAL(kc_common.kh_defaultShortRetry)},
    {u"halLGRetry", 7, HAL(kc_common.kc_long_retry)},
    {u"defaultAntCfg", 12, HAL(kc_common.kc_default_antenna)},
    {u"halPcieSerDesWrite", 3, HAL(kc_common.kc_pcie_serdes)},
    {u"forceBias", 5, HAL(kc_common.kc_synth_div_force)},
    {u"forceBiasAuto", 1, HAL(kc_common.kc_synth_div_auto)},
};

#undef DEV
#undef HAL

class LowerLayerField : public Registry {
protected:
    // The configuration records the device and hardware layers take, read
    // from the adapter's values as they are set now.
    void configure(kel_dev_config* dev, kel_hal_config_block* hal)
    {
        // The groups are local and zeroed on each call, so a result depends only on the adapter's
        // parameters at that moment.
        UCHAR g4[MP_REG_GROUP_SIZE[4]] = {};
        UCHAR g5[MP_REG_GROUP_SIZE[5]] = {};
        UCHAR g3[MP_REG_GROUP_SIZE[3]] = {};
        // open() stores the handle in config_, and the next two reads use that same handle. This
        // call must come first, and the handle is closed once after the third read.
        MpReadRegistryEntry(open(), g4, MpRegGroups[4].Table, MpRegGroups[4].Count);
        MpReadRegistryEntry(config_, g5, MpRegGroups[5].Table, MpRegGroups[5].Count);
        MpReadRegistryEntry(config_, g3, MpRegGroups[3].Table, MpRegGroups[3].Count);
        NdisCloseConfiguration(config_);
        config_ = nullptr;
        MpRegistryDeviceConfig(g4, g3, dev);
        MpRegistryHalConfig(g5, hal);
    }
};

TEST_F(LowerLayerField, EachValueReachesItsOwnFieldAndNoOther)
{
    kel_dev_config dev0;
    kel_hal_config_block hal0;
    // Taken before any parameter is set, these two records are the reference for every comparison
    // in the loop.
    configure(&dev0, &hal0);
    for (const FieldCase& c : kFieldCases) {
        const std::u16string name(c.name);
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        // A value equal to the default would make the case pass without showing that the name has
        // any effect, so such a row stops the test.
        ASSERT_NE(c.value, c.field(dev0, hal0)) << "the value must differ from the default";
        adapter_->set_parameter(name, c.value);
        kel_dev_config dev;
        kel_hal_config_block hal;
        configure(&dev, &hal);
        EXPECT_EQ(c.value, c.field(dev, hal));
        // Every other row's field is read again after each change. If two names wrote to the same
        // field, or a wide value spilled into its neighbour, the neighbour's row would report it.
        for (const FieldCase& other : kFieldCases)
            if (&other != &c) {
                EXPECT_EQ(other.field(dev0, hal0), other.field(dev, hal))
                    << "changed by it: " << std::string(other.name, other.name + std::char_traits<char16_t>::length(other.name));
            }
        adapter_->set_parameter(name, 0xFFFFFFFF);   // out of every range: back to the default
    }
}

// The edges of the ranges the lower layers' records and the radio's settings
// accept: each edge is taken, one past it gives the default.
struct RangeCase {
    const char16_t* name;
    ULONG group;
    // All bounds are inclusive, and def is what a value outside them must give.
    ULONG min, max, def;
};

const RangeCase kRangeCases[] = {
    {u"NonAggrMaxTxqDepth", 4, 1, 8, 2},
    {u"aggrLimit", 4, 1024, 65535, 65535},
    {u"aggrSubframes", 4, 1, 64, 32},
    {u"txChainMask", 4, 0, 7, 0},
    {u"rxChainMaskLegacy", 4, 0, 7, 0},
    {u"11nTXRetry", 4, 0, 15, 0},
    {u"HwTxRetries", 4, 1, 60, 10},
    {u"WfdOnChanTime", 4, 0, 0xFFFF, 200},
    {u"wModeSelect", 4, 1, 0x1FFFF, 0x1F86F},
    {u"htEnable", 5, 0, 1, 1},
    {u"halShortRetry", 5, 0, 15, 0},
    {u"PsActivityCheckInterval", 3, 10, 60000, 100},
    {u"psntfdelay", 3, 0, 1000, 0},
    {u"delayNWSleep", 3, 0, 1, 0},
    {u"maxDwellTimeActive", 3, 0, 10000, 40},
};

TEST_F(Registry, LowerLayerRangesTakeTheirEdgesAndRefuseOnePast)
{
    for (const RangeCase& c : kRangeCases) {
        const std::u16string name(c.name);
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        const MP_REG_GROUP& group = MpRegGroups[c.group];
        const MP_REG_ENTRY* e = nullptr;
        // Records are searched by exact name, since their order in the group is not fixed by this
        // test. Name.Length counts bytes, hence the division by two for 16-bit characters.
        for (ULONG i = 0; i < group.Count; i++)
            if (std::u16string(group.Table[i].Name.Buffer, group.Table[i].Name.Length / 2) == name)
                e = &group.Table[i];
        // A renamed or moved record stops the test here, before the null pointer is used.
        ASSERT_NE(nullptr, e);
        // For aggrLimit this gives 1024 to 1024, 65535 to 65535 and 65536 to the default 65535.
        // The minimum then adds 1023, which also gives 65535 and not 1024.
        std::vector<std::pair<ULONG, ULONG>> tries = {{c.min, c.min}, {c.max, c.max}, {c.max + 1, c.def}};
        // For a minimum of 0 there is no lower value to try: 0 - 1 would wrap to 0xFFFFFFFF, which
        // is only another number above the maximum.
        if (c.min > 0)
            tries.push_back({c.min - 1, c.def});
        for (const auto& [value, expect] : tries) {
            adapter_->set_parameter(name, value);
            std::vector<UCHAR> g(MP_REG_GROUP_SIZE[c.group]);
            // Only the one record is read, but into a buffer of the whole group's size, because
            // its destination offset counts from the start of the group.
            MpReadRegistryEntry(open(), g.data(), e, 1);
            NdisCloseConfiguration(config_);
            config_ = nullptr;
            ULONG got = 0;
            std::memcpy(&got, g.data() + e->Destination, e->Size);
            EXPECT_EQ(expect, got) << "value " << value;
        }
    }
}

TEST(RegistryRecords, GroupsHoldTheirRecordsInsideTheirBytes)
{
    // The numbers of records per group, 403 together. Adding or removing a record means changing
    // its group's number here as well as MP_REG_RECORDS.
    const ULONG counts[] = {44, 3, 32, 100, 142, 74, 8};
    std::set<std::u16string> names;
    ULONG total = 0;
    for (ULONG g = 0; g < MP_REG_GROUPS; g++) {
        EXPECT_EQ(MP_REG_GROUP_OFFSET[g], MpRegGroups[g].Offset);
        ASSERT_EQ(counts[g], MpRegGroups[g].Count) << g;
        std::vector<std::pair<ULONG, ULONG>> spans;
        for (ULONG i = 0; i < MpRegGroups[g].Count; i++) {
            const MP_REG_ENTRY& e = MpRegGroups[g].Table[i];
            names.insert(std::u16string(e.Name.Buffer, e.Name.Length / 2));
            // The integer kinds are numbered up to MP_REG_HEX, so this condition picks them out.
            // Only sizes 1, 2 and 4 can be stored by MpStoreInteger.
            if (e.Kind <= MP_REG_HEX) {
                EXPECT_TRUE(e.Size == 1 || e.Size == 2 || e.Size == 4) << g << ":" << i;
            }
            // Records that store nothing take up no bytes, so they are left out of the bounds and
            // overlap checks but still count in the totals.
            if (e.Kind == MP_REG_TEXT_ONLY || e.Size == 0)
                continue;
            EXPECT_LE(e.Destination + e.Size, MP_REG_GROUP_SIZE[g]) << g << ":" << i;
            spans.push_back({e.Destination, e.Destination + e.Size});
        }
        // After sorting by start, comparing each span with the one before it is enough to find an
        // overlap. Spans that touch are fine, since the end is exclusive.
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); i++)
            EXPECT_LE(spans[i - 1].second, spans[i].first) << "group " << g << " records overlap at " << spans[i].first;
        total += MpRegGroups[g].Count;
    }
    EXPECT_EQ(MP_REG_RECORDS, total);
    // The set drops repeated names, so its size can match the total only if no name occurs twice
    // in any of the groups.
    EXPECT_EQ(MP_REG_RECORDS, names.size()) << "names are unique";
    const char16_t* debug[] = {u"roamDebugLevel", u"powerDebugLevel", u"rxDebugLevel", u"oidDebugLevel",
                               u"txDebugLevel",   u"mlmeDebugLevel",  u"cservDebugLevel", u"ccxDebugLevel"};
    for (ULONG i = 0; i < 8; i++) {
        // Group 6 is a plain array of eight 32-bit levels: the order of the names is fixed, and
        // record i must lie at offset 4 * i, so txDebugLevel, with index 4, is at 16.
        const MP_REG_ENTRY& e = MpRegGroups[6].Table[i];
        EXPECT_EQ(std::u16string(debug[i]), std::u16string(e.Name.Buffer, e.Name.Length / 2));
        EXPECT_EQ(4 * i, e.Destination);
    }
}

}  // namespace
}  // namespace ndis_test
