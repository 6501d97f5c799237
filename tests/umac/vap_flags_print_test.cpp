// The vap's single-bit flag accessors, the radio's HT flag word, the hardware
// beacon processing queries, the BSS node's SSID and the protocol layer's
// debug prints with their prefixes.
#include <cstring>
#include <string>

#include "tests/umac/umac_fixture.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace umac_test {
namespace {

// SetUp runs the base fixture's setup before attach(), and the tests then reach the radio through
// ic() and create their own vaps, so each test chooses the operating mode it needs.
class VapFlagsTest : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
    }
};

/* ---- single-bit accessors -------------------------------------------------------------------- */

using VapFn = void (*)(wlan_if_t);
using VapTest = int (*)(wlan_if_t);

struct FlagCase {
    const char* name;
    VapFn set;           // null: set elsewhere
    VapFn clear;
    VapTest test;        // null: no test accessor
    bool state_word;     // iv_state_flags, else iv_flags_ext2
    uint32_t bit;
    uint32_t param;      // the parameter that reads the bit; 0 none
};

// Rows without a test accessor are still checked through the word itself, and through the
// parameter when the last column is not 0. A new accessor pair needs only a row here.
const FlagCase kFlagCases[] = {
    {"spectrum_mgmt", ieee80211_vap_set_spectrum_mgmt, ieee80211_vap_clear_spectrum_mgmt,
     ieee80211_vap_spectrum_mgmt_enabled, false, 0x1, 41},
    {"flagext2_bit1", ieee80211_vap_set_flagext2_bit1, ieee80211_vap_clear_flagext2_bit1,
     ieee80211_vap_flagext2_bit1_is_set, false, 0x2, 39},
    {"ignore_other_chan_beacons", ieee80211_vap_set_ignore_other_chan_beacons,
     ieee80211_vap_clear_ignore_other_chan_beacons, nullptr, false, 0x80, 49},
    {"flagext2_bit9", ieee80211_vap_set_flagext2_bit9, ieee80211_vap_clear_flagext2_bit9,
     ieee80211_vap_flagext2_bit9_is_set, false, 0x200, 74},
    {"rrm", ieee80211_vap_set_rrm_flag, ieee80211_vap_clear_rrm_flag, nullptr, false, 0x800, 75},
    {"bss_transition", ieee80211_vap_set_bss_transition, ieee80211_vap_clear_bss_transition, nullptr, false, 0x1000,
     76},
    {"radar_check", ieee80211_vap_set_radar_check, ieee80211_vap_clear_radar_check, nullptr, false, 0x2000, 0},
    {"flagext2_bit14", ieee80211_vap_set_flagext2_bit14, ieee80211_vap_clear_flagext2_bit14, nullptr, false, 0x4000,
     106},
    {"keep_beacon", ieee80211_vap_set_keep_beacon, ieee80211_vap_clear_keep_beacon, nullptr, true, 0x100, 0},
    {"sta_option", ieee80211_vap_set_sta_option, ieee80211_vap_clear_sta_option, ieee80211_vap_sta_option_is_set,
     true, 0x400, 59},
};

TEST_F(VapFlagsTest, EachAccessorMovesOnlyItsOwnBitAndToleratesANullVap)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    for (const FlagCase& c : kFlagCases) {
        // A reference, not a copy: the checks after each call must read the vap's live field.
        uint32_t& word = c.state_word ? vap->iv_state_flags : vap->iv_flags_ext2;
        // Both backgrounds are needed: all zeros shows a stray bit being set, all ones a stray bit
        // being cleared. For bit 0x80 on the second pass the word goes from 0xFFFFFF7F to
        // 0xFFFFFFFF and back to 0xFFFFFF7F.
        for (uint32_t start : {0u, 0xFFFFFFFFu}) {
            word = start & ~c.bit;
            c.set(vap);
            EXPECT_EQ((start & ~c.bit) | c.bit, word) << c.name;
            if (c.test) {
                EXPECT_EQ(1, c.test(vap)) << c.name;
            }
            // Read while the bit is still set. The parameter yields 1 and not the mask, so bit
            // 0x1000 read through parameter 76 gives 1.
            if (c.param) {
                EXPECT_EQ(1u, wlan_vap_param_get(vap, c.param)) << c.name << " read by its parameter";
            }
            c.clear(vap);
            EXPECT_EQ(start & ~c.bit, word) << c.name;
            if (c.test) {
                EXPECT_EQ(0, c.test(vap)) << c.name;
            }
        }
        // The setters return nothing, so for them the check is that the call comes back at all;
        // the test accessor must also answer 0.
        c.set(nullptr);
        c.clear(nullptr);
        if (c.test) {
            EXPECT_EQ(0, c.test(nullptr)) << c.name;
        }
    }
}

TEST_F(VapFlagsTest, HtFlagWordIsTestedForAnyBitAndClearedBitByBit)
{
    ic()->ic_htflags = 0x3;
    EXPECT_EQ(1, ieee80211_ic_htflags_test(ic(), 0x2));
    ieee80211_ic_htflags_clear(ic(), 0x2);
    EXPECT_EQ(0x1u, ic()->ic_htflags);
    EXPECT_EQ(0, ieee80211_ic_htflags_test(ic(), 0x2));
    // Only 0x1 is left in the word, so a test that wanted the whole mask 0x3 would answer 0 here.
    EXPECT_EQ(1, ieee80211_ic_htflags_test(ic(), 0x3)) << "any of the bits";

    // Starting from 0xFF shows that exactly the lowest bit goes and the other seven low bits stay.
    ic()->ic_feature_flags = 0xFF;
    ieee80211_ic_clear_ht_wep_tkip(ic());
    EXPECT_EQ(0xFEu, ic()->ic_feature_flags);
}

// Globals because the radio's slots take plain function pointers, and a lambda converts to one
// only if it captures nothing.
int g_hwbcn_active = 0, g_hwbcn_flag = 0;

TEST_F(VapFlagsTest, HardwareBeaconProcessingQueriesAskTheRadio)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    ic()->ic_get_hwbeaconproc_active = [](ieee80211_radio*) { return g_hwbcn_active; };
    ic()->ic_get_hwbeaconproc_flag = [](ieee80211_radio*) { return g_hwbcn_flag; };
    // The two answers are kept opposite in both rounds, so a query wired to the other's slot
    // fails.
    for (int v : {0, 1}) {
        g_hwbcn_active = v;
        g_hwbcn_flag = 1 - v;
        EXPECT_EQ(v, wlan_get_hwbeaconproc_active(vap));
        EXPECT_EQ(1 - v, wlan_get_hwbeaconproc_state(vap));
    }
}

TEST_F(VapFlagsTest, BssSsidIsTheBssNodesAndNeverLongerThan32)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    ieee80211_node* bss = give_bss_node(vap);
    // Eight bytes are copied without a terminator; the SSID's extent comes from ni_esslen alone.
    std::memcpy(bss->ni_essid, "home-net", 8);
    bss->ni_esslen = 8;
    wlan_ssid_entry out{};
    // The filler makes sure that matching bytes were written by the query and were not there
    // before.
    std::memset(out.ssid, 0xEE, sizeof out.ssid);
    wlan_vap_get_bss_ssid(vap, &out);
    EXPECT_EQ(8u, out.len);
    EXPECT_EQ(0, std::memcmp("home-net", out.ssid, 8));

    std::memset(bss->ni_essid, 'x', sizeof bss->ni_essid);
    // One more than the entry can hold. The entry still has length 8 from the previous call, so 32
    // can only come from this one.
    bss->ni_esslen = 33;
    wlan_vap_get_bss_ssid(vap, &out);
    EXPECT_EQ(32u, out.len) << "the entry holds 32 bytes";
}

/* ---- debug prints -------------------------------------------------------------------------------- */

const uint8_t kA1[6] = {0x02, 0, 0, 0, 0, 0x01};
// The three addresses differ only in the last byte, which tells which header field a print took
// its address from.
const uint8_t kA2[6] = {0x02, 0, 0, 0, 0, 0x02};
const uint8_t kA3[6] = {0x02, 0, 0, 0, 0, 0x03};

struct DiscardCase {
    uint32_t opmode;
    uint8_t fc0;
    uint8_t fc1;
    const char* addr;
};

// In the first frame control byte, bits 0x0C give the type: 0x08 is data, 0xA4 has 0x04 and is
// control, 0x80 and 0xA0 have neither and are management. In the second byte 0x01 means to the DS
// and 0x02 from the DS.
const DiscardCase kDiscardCases[] = {
    {IEEE80211_M_STA, 0x08, 0x02, "02:00:00:00:00:02"},     // station: the transmitter
    {IEEE80211_M_HOSTAP, 0x08, 0x01, "02:00:00:00:00:01"},  // to the DS: the receiver
    {IEEE80211_M_HOSTAP, 0x08, 0x02, "02:00:00:00:00:01"},  // from the DS
    {IEEE80211_M_HOSTAP, 0xA4, 0x00, "02:00:00:00:00:01"},  // PS-Poll
    {IEEE80211_M_HOSTAP, 0x80, 0x00, "02:00:00:00:00:03"},  // beacon: the BSSID
    {IEEE80211_M_HOSTAP, 0xA0, 0x00, "02:00:00:00:00:03"},  // disassociation (management 0xA0)
};

TEST_F(VapFlagsTest, DiscardedFramePrintsNameTheAddressThatMatters)
{
    for (const DiscardCase& c : kDiscardCases) {
        ieee80211_vap* vap = create_vap(c.opmode);
        // The other 22 bytes start as zero; only the three addresses are filled in below.
        uint8_t frame[24] = {c.fc0, c.fc1};
        std::memcpy(frame + IEEE80211_HDR_ADDR1, kA1, 6);
        std::memcpy(frame + IEEE80211_HDR_ADDR2, kA2, 6);
        std::memcpy(frame + IEEE80211_HDR_ADDR3, kA3, 6);
        // Cleared after the vap is created, so that only the line from the print under test is
        // counted.
        fake().debug_lines.clear();
        ieee80211_print_discarded_frame(vap, frame, "data", "%s", "no node");
        ASSERT_EQ(1u, fake().debug_lines.size());
        EXPECT_EQ("[vap-" + std::to_string(vap->iv_unit) + ": " + c.addr + "] discard data frame no node",
                  fake().debug_lines[0]);
        destroy_vap(vap);
    }
}

TEST_F(VapFlagsTest, PrintPrefixesCarryTheUnitAndTheAddress)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    const std::string unit = std::to_string(vap->iv_unit);
    fake().debug_lines.clear();
    ieee80211_vap_print_mac(vap, kA1, " join %d\n", 5);
    ieee80211_print_discarded_from(vap, kA3, "mgt", "%s", "x");
    ieee80211_print_discarded_ie(vap, "WME", "len %d", 3);
    // The three prefixes differ in their brackets: around the address alone, around unit and
    // address together, or absent when there is no address. The last has two spaces after the
    // colon. A newline in the caller's format is passed on as it is.
    const std::vector<std::string> expect = {
        "vap-" + unit + ": [02:00:00:00:00:01] join 5\n",
        "[vap-" + unit + ": 02:00:00:00:00:03] discard mgt frame x",
        "vap-" + unit + ":  discard WME information element len 3",
    };
    EXPECT_EQ(expect, fake().debug_lines);
}

// The limit covers prefix and text together. With a one-digit unit the address prefix takes 26
// characters, which leaves 229 of the 400 y's; a final 'y' shows that the cut falls in the text.
TEST_F(VapFlagsTest, LongMessagesAreCutTo255CharactersAndTerminated)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    const std::string long_text(400, 'y');
    fake().debug_lines.clear();
    ieee80211_vap_print_mac(vap, kA1, "%s", long_text.c_str());
    ieee80211_print_discarded_ie(vap, "WME", "%s", long_text.c_str());
    ASSERT_EQ(2u, fake().debug_lines.size());
    for (const std::string& line : fake().debug_lines) {
        EXPECT_EQ(255u, line.size());
        EXPECT_EQ('y', line.back());
    }
}

TEST_F(VapFlagsTest, RadioPrintEmitsNothingWithoutAPrintMethod)
{
    fake().debug_lines.clear();
    ieee80211_ic_print(ic(), "a %d", 1);
    EXPECT_EQ(std::vector<std::string>{"a 1"}, fake().debug_lines);
    // With the slot empty the call must return quietly, so the count stays at the one line printed
    // before.
    ic()->ic_debug_print = nullptr;
    ieee80211_ic_print(ic(), "b %d", 2);
    EXPECT_EQ(1u, fake().debug_lines.size());
}

}  // namespace
}  // namespace umac_test
