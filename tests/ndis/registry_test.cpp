// Registry configuration: records read from the adapter's parameters with
// their ranges, text limits, MAC texts, network address and custom parsers;
// the whole block at initialise; writing back; the records' shape.
#include <cstring>
#include <set>
#include <string>

#include "ndis/mp_registry.h"
#include "tests/ndis/ndis_fixture.h"

namespace ndis_test {
namespace {

#define NAME(text) {(USHORT)(sizeof(u##text) - sizeof(WCHAR)), (USHORT)sizeof(u##text), (PWSTR)u##text}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class Registry : public MiniportTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        add();
    }
    void TearDown() override
    {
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
    const MP_REG_ENTRY table[] = {{NAME("value"), c.kind, 4, c.size, 15, 10, 0x80000000, nullptr, nullptr}};
    if (!c.absent) {
        if (c.is_text)
            adapter_->set_parameter(u"Value", wide(c.text));
        else
            adapter_->set_parameter(u"VALUE", c.value);
    }
    std::memset(group_, 0xEE, sizeof group_);
    read(table, 1);
    ULONG got = 0;
    std::memcpy(&got, group_ + 4, c.size);
    EXPECT_EQ(c.expect, got);
    EXPECT_EQ(0xEE, group_[4 + c.size]) << "wrote past the record's size";
    EXPECT_EQ(0xEE, group_[3]);
}

const IntegerCase kIntegerCases[] = {
    {"minimum taken", MP_REG_DECIMAL, 4, false, 10, nullptr, false, 10},
    {"maximum taken (unsigned compare)", MP_REG_DECIMAL, 4, false, 0x80000000, nullptr, false, 0x80000000},
    {"below the minimum", MP_REG_DECIMAL, 4, false, 9, nullptr, false, 15},
    {"above the maximum", MP_REG_DECIMAL, 4, false, 0x80000001, nullptr, false, 15},
    {"absent", MP_REG_DECIMAL, 4, false, 0, nullptr, true, 15},
    {"decimal text converted", MP_REG_DECIMAL, 4, true, 0, "12", false, 12},
    {"text that is no number", MP_REG_DECIMAL, 4, true, 0, "abc", false, 15},
    {"hexadecimal text", MP_REG_HEX, 4, true, 0, "1F", false, 31},
    {"hexadecimal record answered as a plain integer", MP_REG_HEX, 4, false, 12, nullptr, false, 15},
    {"one byte", MP_REG_DECIMAL, 1, false, 0x11, nullptr, false, 0x11},
    {"two bytes", MP_REG_DECIMAL, 2, false, 0x1234, nullptr, false, 0x1234},
};
INSTANTIATE_TEST_SUITE_P(Table, IntegerRecord, ::testing::ValuesIn(kIntegerCases));

TEST_F(Registry, WithoutConfigurationEveryRecordTakesItsDefault)
{
    const MP_REG_ENTRY table[] = {
        {NAME("a"), MP_REG_DECIMAL, 0, 4, 7, 0, 100, nullptr, nullptr},
        {NAME("b"), MP_REG_TEXT, 4, 16, 0, 0, 0, "text", nullptr},
        {NAME("c"), MP_REG_CUSTOM, 20, 4, 9, 0, 0, nullptr, MpRegDecimalCustom},
        {NAME("d"), MP_REG_NETWORK_ADDRESS, 24, 6, 0, 0, 0, nullptr, nullptr},
    };
    adapter_->set_parameter(u"a", 50);
    std::memset(group_, 0xEE, sizeof group_);
    MpReadRegistryEntry(nullptr, group_, table, 4);
    EXPECT_EQ(7u, MpRegU32(group_, 0));
    EXPECT_STREQ("text", (const char*)group_ + 4);
    EXPECT_EQ(9u, MpRegU32(group_, 20));
    EXPECT_EQ(std::vector<UCHAR>(6, 0), std::vector<UCHAR>(group_ + 24, group_ + 30));
}

/* ---- texts ----------------------------------------------------------------------------------------- */

TEST_F(Registry, TextOf133CharactersIsIgnoredAnd132AreRead)
{
    const MP_REG_ENTRY table[] = {{NAME("long"), MP_REG_TEXT, 0, 64, 0, 0, 0, "fallback", nullptr}};
    char read_back[200];
    for (size_t n : {132u, 133u}) {
        std::string text(n, 'x');
        text[0] = 'A';
        adapter_->set_parameter(u"long", wide(text));
        std::memset(group_, 0xEE, sizeof group_);
        read(table, 1);
        NdisCloseConfiguration(config_);
        config_ = nullptr;
        std::memcpy(read_back, group_, 64);
        if (n == 132) {
            EXPECT_EQ('A', read_back[0]);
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
    EXPECT_EQ(0xEE, group_[0]);
}

struct MacCase {
    const char* text;
    std::vector<UCHAR> expect;
};

class MacText : public Registry, public ::testing::WithParamInterface<MacCase> {};

TEST_P(MacText, ParsesSixBytesOrLeavesZeros)
{
    const MP_REG_ENTRY table[] = {{NAME("mac"), MP_REG_MAC_TEXT, 2, 6, 0, 0, 0, nullptr, nullptr}};
    adapter_->set_parameter(u"mac", wide(GetParam().text));
    std::memset(group_, 0xEE, sizeof group_);
    read(table, 1);
    EXPECT_EQ(GetParam().expect, std::vector<UCHAR>(group_ + 2, group_ + 8));
    EXPECT_EQ(0xEE, group_[8]);
}

const std::vector<UCHAR> k012345 = {0, 1, 2, 3, 4, 5};
const std::vector<UCHAR> kZeros(6, 0);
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
    NdisCloseConfiguration(config_);
    adapter_->set_parameter(u"NetworkAddress", u"0A4B45000001");
    read(table, 1);
    EXPECT_EQ((std::vector<UCHAR>{0x0A, 0x4B, 0x45, 0, 0, 1}), std::vector<UCHAR>(group_, group_ + 6));
    NdisCloseConfiguration(config_);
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
    const UCHAR bytes[] = {0x34, 0x12, 0xAB, 0, 0x0A, 0x4B, 0x45, 0, 0, 1, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    std::memcpy(group_, bytes, sizeof bytes);
    MpStoreInteger(group_ + 20, 4, 4096);
    MpWriteRegistry(adapter_->handle(), group_, table, 5);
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
    EXPECT_EQ(1u, adapter_->parameter_writes());
    EXPECT_EQ(nullptr, adapter_->parameter(u"third"));
}

TEST(RegistryText, CopiesReportCutsAndRefuseHugeSizes)
{
    char out[4];
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpStringCopy(out, 4, "abc"));
    EXPECT_STREQ("abc", out);
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, MpStringCopy(out, 4, "abcd"));
    EXPECT_STREQ("abc", out);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, MpStringCopyN(out, 4, "abcd", 2));
    EXPECT_STREQ("ab", out);
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, MpStringCopy(out, 0x80000000u, "a"));
    UCHAR v[4] = {9, 9, 9, 9};
    MpStoreInteger(v, 3, 0x01020304);
    EXPECT_EQ(9, v[0]) << "three bytes are no integer size";
}

/* ---- the whole block ------------------------------------------------------------------------------ */

TEST_F(Registry, InitialiseReadsTheGroupsWithTheirDefaultsAndAdjustments)
{
    pci_.write16(0x52, 0x0001);
    mp().set_u8(3, 434 - 348, 1);
    auto* a = bring_up();
    const UCHAR* g0 = MpGetRegistryGroup(a, 0);
    const UCHAR* g2 = MpGetRegistryGroup(a, 2);
    EXPECT_EQ(a->RegInfo->Bytes + 208, MpGetRegistryGroup(a, 1));
    EXPECT_EQ(nullptr, MpGetRegistryGroup(a, 7));
    EXPECT_STREQ("KELAMPFL", (const char*)g0 + MP_G0_TEXT);
    EXPECT_FALSE(StaRoamParamsCustomized(g2)) << "the roaming defaults";
    EXPECT_EQ(1u, MpRegU32(MpGetRegistryGroup(a, 5), 964 - 832)) << "bit 0 of configuration word 0x52";
    EXPECT_EQ(5u, MpRegU16(g0, MP_G0_HANG_LIMIT)) << "the fixture's parameter";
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
    const ULONG defaults[][2] = {{20, 24000}, {24, 9000}, {28, 5000}, {8, 24}, {12, 24}, {16, 24}};
    for (auto& d : defaults)
        MpStoreInteger(g2 + d[0], 4, d[1]);
    EXPECT_FALSE(StaRoamParamsCustomized(g2));
    for (auto& d : defaults) {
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
    adapter_->set_parameter(u"NonAggrMaxTxqDepth", 4);
    adapter_->set_parameter(u"lnaDivUseBtAntEnable", 1);
    adapter_->set_parameter(u"btSingleAnt", 1);
    adapter_->set_parameter(u"NetBand", 0x180D);
    adapter_->set_parameter(u"txChainMask", 9);          // above 7
    adapter_->set_parameter(u"aggrLimit", 100);          // below 1024
    adapter_->set_parameter(u"wModeSelect", 0x20000);    // beyond the modes
    adapter_->set_parameter(u"htEnable", 0);
    adapter_->set_parameter(u"halShortRetry", 0x10005);  // wider than its 16 bits
    adapter_->set_parameter(u"CCXUpdateXmitStatus", 1);
    auto* a = bring_up();
    kel_dev_config dev;
    MpRegistryDeviceConfig(MpGetRegistryGroup(a, 4), &dev);
    EXPECT_EQ(4, dev.txq_min_depth);
    EXPECT_EQ(1, dev.lna_div_enable);
    EXPECT_EQ(1, dev.bt_ant_share);
    EXPECT_EQ(0x180Du, dev.wmode_sel_ht);
    EXPECT_EQ(0, dev.ht_tx_chainmask);
    EXPECT_EQ(65535u, dev.max_aggr_len);
    EXPECT_EQ(KH_MODE_ALL, dev.wmode_sel);
    kel_hal_config_block hal;
    MpRegistryHalConfig(MpGetRegistryGroup(a, 5), &hal);
    EXPECT_EQ(0u, hal.kc_ht_enable);
    EXPECT_EQ(0, hal.kc_common.kc_short_retry);
    EXPECT_TRUE(MpRegTxStatusReporting(a));
}

TEST_F(Registry, LowerLayerRecordsWithoutABlockTakeTheDefaults)
{
    kel_dev_config dev;
    MpRegistryDeviceConfig(nullptr, &dev);
    EXPECT_EQ(2, dev.txq_min_depth) << "non-aggregated frames keep two in the hardware queue";
    EXPECT_EQ(KH_MODE_ALL, dev.wmode_sel);
    EXPECT_EQ(KH_MODE_ALL, dev.wmode_sel_ht);
    EXPECT_EQ(0, dev.lna_div_enable);
    kel_hal_config_block hal;
    MpRegistryHalConfig(nullptr, &hal);
    EXPECT_EQ(1u, hal.kc_ht_enable);
    auto* a = bring_up();
    EXPECT_FALSE(MpRegTxStatusReporting(a));
}

// The radio's power-save and scan-time settings come with the protocol
// layer's group.
TEST_F(Registry, RadioSettingsHaveDefaultsAndRanges)
{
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
    EXPECT_EQ(20u, MpRegU16(g3, 138));
    EXPECT_EQ(60u, MpRegU16(g3, 140));
}

TEST(RegistryRecords, GroupsHoldTheirRecordsInsideTheirBytes)
{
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
            if (e.Kind <= MP_REG_HEX) {
                EXPECT_TRUE(e.Size == 1 || e.Size == 2 || e.Size == 4) << g << ":" << i;
            }
            if (e.Kind == MP_REG_TEXT_ONLY || e.Size == 0)
                continue;
            EXPECT_LE(e.Destination + e.Size, MP_REG_GROUP_SIZE[g]) << g << ":" << i;
            spans.push_back({e.Destination, e.Destination + e.Size});
        }
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); i++)
            EXPECT_LE(spans[i - 1].second, spans[i].first) << "group " << g << " records overlap at " << spans[i].first;
        total += MpRegGroups[g].Count;
    }
    EXPECT_EQ(MP_REG_RECORDS, total);
    EXPECT_EQ(MP_REG_RECORDS, names.size()) << "names are unique";
    const char16_t* debug[] = {u"roamDebugLevel", u"powerDebugLevel", u"rxDebugLevel", u"oidDebugLevel",
                               u"txDebugLevel",   u"mlmeDebugLevel",  u"cservDebugLevel", u"ccxDebugLevel"};
    for (ULONG i = 0; i < 8; i++) {
        const MP_REG_ENTRY& e = MpRegGroups[6].Table[i];
        EXPECT_EQ(std::u16string(debug[i]), std::u16string(e.Name.Buffer, e.Name.Length / 2));
        EXPECT_EQ(4 * i, e.Destination);
    }
}

}  // namespace
}  // namespace ndis_test
