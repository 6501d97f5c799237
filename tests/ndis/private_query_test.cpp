// The maker's diagnostic and device queries through the query dispatcher:
// the actions some of them take (antenna, coexistence events, register
// dumps, switch words), the operating-channel word, the node list, the
// private channel lists and the records read from the radio and the device.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_registry.h"
#include "tests/ndis/bss_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace ndis_test {
namespace {

// The answer to a buffer that is too short, given by the coexistence, node-list and vendor-status
// queries here. Other queries refuse a short buffer with 0xC0010014, so the two statuses can't be
// swapped in the expectations.
constexpr NDIS_STATUS kOverflow = (NDIS_STATUS)0x80000005;

// What one query gave back. `bytes` holds the caller's buffer after the call plus eight filler
// bytes behind it, so its size is larger than the length the dispatcher was told. `u32` checks no
// bounds: the four bytes at `at` must lie inside `bytes`.
struct Reply {
    NDIS_STATUS status;
    // Both start at 99 in `ask`, so a 0 or a length read here was stored by the query and is not
    // left over.
    ULONG written, needed;
    std::vector<uint8_t> bytes;
    ULONG u32(size_t at) const { return Dot11U32(bytes.data(), (ULONG)at); }
};

class PrivateQueries : public MiniportTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        a_ = bring_up();
        port_ = a_->PortList[0];
        // Bringing the adapter up may record device calls of its own. They are dropped so that a
        // test counts what its queries caused.
        dev().calls.clear();
    }
    // Sends one query through the dispatcher to the first port. The same buffer is input and
    // output: `in` supplies the leading bytes, and the reply is written over them.
    Reply ask(ULONG oid, std::vector<uint8_t> in, ULONG length)
    {
        // Bytes that `in` doesn't supply become 0xCC, which tells untouched bytes from zeros the
        // query wrote. The eight bytes beyond `length` act as a guard against writing past the
        // end, and they keep the pointer usable when `length` is 0.
        in.resize(length + 8, 0xCC);
        Reply r{0, 99, 99, std::move(in)};
        // The dispatcher gets `length`, not the vector's size. The pointer is taken from
        // `r.bytes`, since `in` was moved from on the line before.
        r.status = MpQueryOidDispatch(port_, oid, r.bytes.data(), length, &r.written, &r.needed);
        return r;
    }
    static std::vector<uint8_t> word(ULONG v)
    {
        std::vector<uint8_t> b(4);
        Dot11PutU32(b.data(), 0, v);
        return b;
    }
    // Counts the recorded calls of one operation since `dev().calls` was last cleared. Tests that
    // go through a table therefore clear the record at the start of each row.
    size_t dev_count(const char* op)
    {
        size_t n = 0;
        for (const auto& c : dev().calls)
            n += c.op == op;
        return n;
    }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    MP_ADAPTER* a_ = nullptr;
    MP_PORT* port_ = nullptr;
};

TEST_F(PrivateQueries, TheAntennaIsSelectedOnlyForZeroToTwo)
{
    struct {
        ULONG antenna;
        NDIS_STATUS status;
        size_t selects;
    } const rows[] = {{0, NDIS_STATUS_SUCCESS, 1}, {2, NDIS_STATUS_SUCCESS, 1}, {3, (NDIS_STATUS)0x00010003, 0}};
    for (const auto& r : rows) {
        dev().calls.clear();
        const Reply g = ask(0xFF500005, word(r.antenna), 4);
        EXPECT_EQ(r.status, g.status) << r.antenna;
        // Four bytes are reported written even for the refused antenna.
        EXPECT_EQ(4u, g.written) << r.antenna;
        // This must stop the test on a mismatch: `back()` below is undefined on an empty record.
        ASSERT_EQ(r.selects, dev_count("set_tx_antenna_select")) << r.antenna;
        if (r.selects) {
            EXPECT_EQ(r.antenna, dev().calls.back().args[0]);
        }
    }
    // Antenna 1 is a valid choice, so the error can come from the length of 3 alone.
    EXPECT_EQ((NDIS_STATUS)0xC0010014, ask(0xFF500005, word(1), 3).status);
}

// Each coexistence query hands its event and buffer to the device; a buffer
// one byte short gets its shortest length as bytes needed and no event.
TEST_F(PrivateQueries, CoexistenceQueriesSendTheirEventOnlyWithAFullBuffer)
{
    // The events don't follow the numeric order of the OIDs: 0xFF700004 sends 22 and 0xFF700003
    // sends 23. The lengths differ as well, so each row pins its own pairing.
    struct {
        ULONG oid, event, shortest;
    } const rows[] = {{0xFF700001, 20, 4},  {0xFF700002, 21, 4},  {0xFF700004, 22, 8}, {0xFF700003, 23, 20},
                      {0xFF700005, 24, 16}, {0xFF700009, 25, 8}, {0xFF700008, 27, 16}};
    for (const auto& r : rows) {
        dev().calls.clear();
        // One byte less than the shortest length, for example 19 of 20 for event 23. The device
        // record is checked right after it, before the full query adds its one event.
        const Reply short_one = ask(r.oid, word(0x5A), r.shortest - 1);
        EXPECT_EQ(kOverflow, short_one.status) << std::hex << r.oid;
        EXPECT_EQ(r.shortest, short_one.needed) << std::hex << r.oid;
        EXPECT_EQ(0u, dev_count("bt_coex_event")) << std::hex << r.oid;
        const Reply full = ask(r.oid, word(0x5A), r.shortest);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, full.status) << std::hex << r.oid;
        ASSERT_EQ(1u, dev_count("bt_coex_event")) << std::hex << r.oid;
        EXPECT_EQ(r.event, dev().calls.back().args[0]) << std::hex << r.oid;
        EXPECT_EQ(0x5Au, dev().calls.back().args[1]) << "the buffer is the event's parameter";
    }
}

// Frequency in bits 0-15 (HT40 moved 10 MHz towards its centre), width
// 20 or 40 plus twice the registry's addend above, bit 31 when a vap is
// ready (its BSS channel counts then).
TEST_F(PrivateQueries, TheOperatingChannelWord)
{
    PUCHAR group0 = MpGetRegistryGroup(a_, 0);
    ASSERT_NE(nullptr, group0);
    ieee80211_vap* vap = port_->Vap;
    ieee80211_chan* saved_bss = vap->iv_bsschan;
    const uint32_t saved_flags = vap->iv_state_flags;
    // A channel on the stack, lent to the vap. `iv_bsschan` has to point back to the saved channel
    // before this test returns.
    ieee80211_chan c{};
    c.ic_freq = 2412;
    c.ic_ieee = 1;
    struct {
        uint32_t flags;
        ULONG addend;
        // The width sits from bit 16 up. In the first row 0x0976 is 2422, which is 2412 + 10, 0x28
        // is 40, and the top bit says ready. In the last row 0x1A is 26, which is 20 + 2 x 3.
        ULONG word;
    } const rows[] = {
        {0x20000, 0, 0x80280976},                 // HT40 above: 2422, width 40
        {0x40000, 0, 0x80280962},                 // HT40 below: 2402
        {0x10000, 0, 0x8014096C},                 // HT20
        {0, 3, 0x801A096C},                       // 20 + 2 x 3
    };
    // The flag and the channel go together: the BSS channel counts for the word only while the vap
    // is ready.
    vap->iv_state_flags |= IEEE80211_VAP_READY;
    vap->iv_bsschan = &c;
    for (const auto& r : rows) {
        c.ic_flags = r.flags;
        // The addend is word 31 of registry group 0, at byte 124. It is written through the
        // group's own pointer, so the next query sees it.
        Dot11PutU32(group0, 31 * 4, r.addend);
        const Reply g = ask(0xFF700007, {}, 4);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
        EXPECT_EQ(4u, g.written);
        EXPECT_EQ(r.word, g.u32(0)) << std::hex << r.flags;
    }
    Dot11PutU32(group0, 31 * 4, 0);
    // The "any channel" marker is no real channel. The query fails on it and doesn't fall back to
    // the radio's current channel.
    vap->iv_bsschan = IEEE80211_CHAN_ANYC;
    EXPECT_EQ((NDIS_STATUS)0xC0000001, ask(0xFF700007, {}, 4).status) << "a ready vap without a BSS channel";
    // The flag is removed explicitly, because the saved flags may already have had it set.
    vap->iv_state_flags = saved_flags & ~IEEE80211_VAP_READY;
    vap->iv_bsschan = saved_bss;
    const Reply idle = ask(0xFF700007, {}, 4);
    // Without a ready vap the result depends on the state the radio was left in, so a failure is
    // accepted here. A successful answer must have bit 31 clear.
    if (idle.status == NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(0u, idle.u32(0) & 0x80000000u) << "no vap is ready";
    }
    vap->iv_state_flags = saved_flags;
}

TEST_F(PrivateQueries, TheNodeListIsCopiedThenClearedAndKeptWhenShort)
{
    ieee80211_vap* vap = port_->Vap;
    // An address that isn't zero in its first and last bytes, so both the copy and the later
    // clearing can be seen.
    const uint8_t seeded[6] = {0x02, 0, 0, 0, 0, 0x77};
    std::memcpy(vap->iv_node_report[0], seeded, 6);
    vap->iv_node_report_count = 1;
    // The short query has to come first, because the full one empties the list. The reply needs 48
    // bytes although one six-byte address was collected: the size doesn't follow the count.
    const Reply short_one = ask(0xFF000082, {}, 47);
    EXPECT_EQ(kOverflow, short_one.status);
    EXPECT_EQ(48u, short_one.needed);
    EXPECT_EQ(1u, vap->iv_node_report_count) << "the collected list stays";
    const Reply full = ask(0xFF000082, {}, 48);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, full.status);
    EXPECT_EQ(48u, full.written);
    EXPECT_EQ(0, std::memcmp(full.bytes.data(), seeded, 6)) << "the collected address comes first";
    EXPECT_EQ(0u, vap->iv_node_report_count) << "cleared after the copy";
    const uint8_t zero[6] = {};
    // The stored address itself is wiped, beyond the count going back to zero.
    EXPECT_EQ(0, std::memcmp(vap->iv_node_report[0], zero, 6));
}

// The header words around the builder's list: its length and, when it did
// not fit, the length it needs; bytes written = list + 12, and bytes needed
// the same on a list that does not fit.
TEST_F(PrivateQueries, ChannelListsCarryTheBuildersLengths)
{
    const ULONG nchans = (ULONG)radio()->ic_nchans;
    // With two or more channels, a list cut by one entry still has room for an entry, so the short
    // case below is a partial list and not an empty one.
    ASSERT_GT(nchans, 1u);
    struct {
        // Bytes per channel, and bytes in front of the first channel, within the list itself.
        ULONG oid, entry, head;
    } const rows[] = {{0xFF500004, 8, 8}, {0xFF000020, 12, 4}};
    for (const auto& r : rows) {
        // With 2 channels the first OID's list is 2 x 8 + 8 = 24 bytes and the whole reply 36; the
        // second's is 2 x 12 + 4 = 28 and 40.
        const ULONG list = nchans * r.entry + r.head;
        const Reply full = ask(r.oid, {}, list + 12);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, full.status) << std::hex << r.oid;
        EXPECT_EQ(0x80u, full.bytes[0]);
        EXPECT_EQ(list, full.u32(4)) << std::hex << r.oid;
        EXPECT_EQ(list + 12, full.written) << std::hex << r.oid;
        // The count is the last word of the list's head, and the list starts at 12. A head of 8
        // puts it at 16, a head of 4 at 12. The first channel's entry follows at once, with the
        // frequency in its low 16 bits.
        const ULONG count_at = r.oid == 0xFF500004 ? 16 : 12;
        EXPECT_EQ(nchans, full.u32(count_at)) << std::hex << r.oid;
        EXPECT_EQ((ULONG)radio()->ic_channels[0].ic_freq, full.u32(count_at + 4) & 0xFFFF) << std::hex << r.oid;

        // Short by exactly one entry. The header is still filled in on this failure: the third
        // word carries the list length, while the bytes needed also include the 12 header bytes.
        const Reply short_one = ask(r.oid, {}, list + 12 - r.entry);
        EXPECT_EQ((NDIS_STATUS)0xC0010014, short_one.status) << std::hex << r.oid;
        EXPECT_EQ(list + 12, short_one.needed) << std::hex << r.oid;
        EXPECT_EQ(list, short_one.u32(8)) << "the needed list length in the third word";
    }
}

TEST_F(PrivateQueries, ChannelRecordsOfTheCurrentAndBssChannel)
{
    ieee80211_vap* vap = port_->Vap;
    ieee80211_chan* saved = vap->iv_bsschan;
    ieee80211_chan c{};
    c.ic_freq = 5180;
    c.ic_ieee = 36;
    c.ic_flags = IEEE80211_CHAN_A;
    // Expected back as the record's fourth byte. The record packs the frequency in bytes 0-1, the
    // channel number in byte 2 and these flags in byte 3.
    c.ic_flagext = 0x5;
    vap->iv_bsschan = &c;
    const Reply g = ask(0xFF000083, {}, 8);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(8u, g.written);
    EXPECT_EQ(5180u, g.u32(0) & 0xFFFF);
    EXPECT_EQ(36u, g.bytes[2]);
    EXPECT_EQ(0x5u, g.bytes[3]);
    vap->iv_bsschan = IEEE80211_CHAN_ANYC;
    EXPECT_EQ((NDIS_STATUS)0xC0000001, ask(0xFF000083, {}, 8).status);
    vap->iv_bsschan = saved;
    ieee80211_chan* cur = radio()->ic_curchan;
    const Reply now = ask(0xFF000013, {}, 8);
    // The radio may have no current channel yet, or the "any" marker. The record is then not
    // checked, as there is nothing to compare it with.
    if (cur && cur != IEEE80211_CHAN_ANYC) {
        EXPECT_EQ(NDIS_STATUS_SUCCESS, now.status);
        EXPECT_EQ((ULONG)cur->ic_freq, now.u32(0) & 0xFFFF);
    }
}

// Reply order: three acknowledgement chains, its combined value, three
// more chains; three receive control chains, the combined value, three
// extension chains; each sign-extended.
TEST_F(PrivateQueries, TheFourteenRssiValuesInReplyOrder)
{
    // Every one of the fourteen inputs is different, so two values swapped in the reply can't go
    // unnoticed.
    kel_dev_stats& s = table().stats;
    s.ast_tx_rssi = -1;
    for (int i = 0; i < 6; i++)
        s.ast_tx_rssi_chain[i] = (int8_t)(10 + i);
    // Element 0 is the combined value: -20 goes in, and it is expected after elements 1 to 3, in
    // the eleventh word.
    for (int i = 0; i < 7; i++)
        s.ast_rx_rssi[i] = (int8_t)(-20 - i);
    const Reply g = ask(0xFF100018, {}, 56);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(56u, g.written);
    const LONG expected[14] = {10, 11, 12, -1, 13, 14, 15, -21, -22, -23, -20, -24, -25, -26};
    // Read as signed 32-bit values: a byte of -21 copied without its sign would arrive as 235.
    for (int i = 0; i < 14; i++)
        EXPECT_EQ(expected[i], (LONG)g.u32(4 * i)) << i;
}

TEST_F(PrivateQueries, RadioWordsAndSwitch)
{
    // Only bit 3 is set. Asking for bit 3 gives 1, for 35 also 1 since 35 - 32 = 3, and for 4
    // gives 0.
    radio()->ic_diag_flags = 0x8;
    EXPECT_EQ(1u, ask(0xFFA3101D, word(3), 4).u32(0));
    EXPECT_EQ(1u, ask(0xFFA3101D, word(35), 4).u32(0)) << "the bit number is taken modulo 32";
    EXPECT_EQ(0u, ask(0xFFA3101D, word(4), 4).u32(0));
    const Reply stored = ask(0xFFA3101E, word(0x1234), 4);
    EXPECT_EQ(4u, stored.written);
    EXPECT_EQ(0x1234u, radio()->ic_diag_word);
    // The two switch queries take no buffer: the OID itself says on or off, and zero bytes are
    // reported written.
    const Reply on = ask(0xFF500014, {}, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, on.status);
    EXPECT_EQ(0u, on.written);
    EXPECT_EQ(1u, radio()->ic_diag_switch);
    ask(0xFF500015, {}, 0);
    EXPECT_EQ(0u, radio()->ic_diag_switch);
}

TEST_F(PrivateQueries, CountersAndAdapterWords)
{
    // The reply mixes sources: words 0, 2 and 3 come from the adapter and word 1 from the device's
    // statistics. Four different numbers show which is which.
    a_->HangCount = 3;
    a_->ResetSuccesses = 5;
    a_->SendHandoffCount = 7;
    table().stats.ast_bbpanic_resets = 9;
    const Reply c = ask(0xFF500006, {}, 16);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, c.status);
    EXPECT_EQ(16u, c.written);
    EXPECT_EQ(3u, c.u32(0));
    EXPECT_EQ(9u, c.u32(4));
    EXPECT_EQ(5u, c.u32(8));
    EXPECT_EQ(7u, c.u32(12));
    // Put back to zero so the invented count doesn't outlast the check.
    a_->SendHandoffCount = 0;

    table().stats.ast_tx_xretries = 11;
    const Reply d = ask(0xFF000050, {}, 16);
    EXPECT_EQ(0u, d.u32(0) | d.u32(4) | d.u32(8));
    EXPECT_EQ(11u, d.u32(12));

    a_->ModeField = 0x42;
    EXPECT_EQ(0x42u, ask(0xFF000047, {}, 4).u32(0));
    const ULONG saved_type = port_->PortType;
    // The port is only relabelled for one query. Its type goes back before teardown, which would
    // otherwise find an access-point port that was set up as a station.
    port_->PortType = MP_PORT_TYPE_AP;
    EXPECT_EQ((NDIS_STATUS)0xC0000184, ask(0xFF000047, {}, 4).status) << "station ports only";
    port_->PortType = saved_type;
}

TEST_F(PrivateQueries, RegisterDumpsAndTheAcceptedQuery)
{
    // The OID's last digit is the register set handed to the device: 0xFF720002 must print set 2.
    for (ULONG set = 1; set <= 3; set++) {
        dev().calls.clear();
        const Reply g = ask(0xFF720000 + set, {}, 0);
        EXPECT_EQ(0u, g.written);
        ASSERT_EQ(1u, dev_count("printreg")) << set;
        EXPECT_EQ(set, dev().calls.back().args[0]);
    }
    const Reply accepted = ask(0xFF400020, {}, 0);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, accepted.status);
    EXPECT_EQ(0u, accepted.written);
}

// The configuration space read: the buffer filled from offset 0 and its
// bytes reported written; less than the identity word is a length error.
TEST_F(PrivateQueries, PciConfigurationIsReadIntoTheBuffer)
{
    const Reply three = ask(0xFF50000B, {}, 3);
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, three.status);
    EXPECT_EQ(4u, three.needed);
    EXPECT_EQ(0u, three.written);
    EXPECT_EQ(0xCCu, three.bytes[0]) << "nothing read into a short buffer";
    const Reply four = ask(0xFF50000B, {}, 4);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, four.status);
    EXPECT_EQ(4u, four.written);
    const Reply eight = ask(0xFF50000B, {}, 8);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, eight.status);
    EXPECT_EQ(8u, eight.written);
    EXPECT_EQ(0xCCu, eight.bytes[8]) << "nothing past the buffer";
    // The buffer was all 0xCC beforehand, so any other value shows that the read reached it.
    EXPECT_NE(0xCCCCCCCCu, eight.u32(0)) << "the vendor and device ids were read";
    // Both lengths give the same first word, so each read starts at offset 0.
    EXPECT_EQ(four.u32(0), eight.u32(0));
}

// Unassociated: only the PHY part, the channel count and the channel
// numbers; a buffer one byte short of 98 + channels asks for that length.
TEST_F(PrivateQueries, VendorStatusOfAnUnassociatedStation)
{
    ieee80211_radio* ic = radio();
    const ULONG nchans = (ULONG)ic->ic_nchans;
    ASSERT_GT(nchans, 0u);
    a_->PhyCount = 2;
    a_->PhyTypes[0] = 6;
    a_->PhyModeOfPhy[0] = 3;
    a_->PhyTypes[1] = 7;
    // 0xFFFFFFFF marks a mode that belongs to no PHY. The whole table is reset first, so the modes
    // set below are the only ones mapped.
    for (ULONG m = 0; m < MP_MAX_PHYS; m++)
        a_->PhyOfPhyMode[m] = 0xFFFFFFFF;
    a_->PhyOfPhyMode[3] = 0;
    // Two modes point at PHY 1, and the reply's word for it at offset 46 is expected to be 11, the
    // later one. PHY 0 has a single mode, 3, which is read at offset 42.
    a_->PhyOfPhyMode[8] = 1;    // 11ng HT20
    a_->PhyOfPhyMode[11] = 1;   // 11ng HT40+: the last mode of the HT PHY
    // A fixed part of 98 bytes, followed by one byte per channel in the radio's order.
    const ULONG size = 98 + nchans;
    const Reply short_one = ask(0xFF50000A, {}, size - 1);
    EXPECT_EQ(kOverflow, short_one.status);
    EXPECT_EQ(size, short_one.needed);
    const Reply g = ask(0xFF50000A, {}, size);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(size, g.written);
    EXPECT_EQ(nchans, g.u32(15));
    EXPECT_EQ(2u, g.u32(38));
    EXPECT_EQ(3u, g.u32(42));
    EXPECT_EQ(11u, g.u32(46));
    for (ULONG k = 0; k < nchans; k++)
        EXPECT_EQ(ic->ic_channels[k].ic_ieee, g.bytes[98 + k]) << k;
    for (ULONG at = 0; at < 38; at++) {
        // Bytes 15 to 18 hold the channel count, which is filled in without an association too.
        if (at < 15 || at >= 19) {
            EXPECT_EQ(0, g.bytes[at]) << "associated-only byte " << at;
        }
    }
    for (ULONG at = 50; at < 98; at++)
        EXPECT_EQ(0, g.bytes[at]) << at;
}

// Associated: the BSSID, the BSS node's transmit power (vap parameter 12),
// the current channel's number and frequency, link quality from the
// device's module value for the BSS node and signal quality from the noise
// floor (the mode-timing record's second word, -95 when it fails) and the
// node's RSSI: 100 - v floored at 0; 2n + 2r + 190, 100 above 99, negative
// kept.
TEST_F(PrivateQueries, VendorStatusOfAnAssociatedStation)
{
    // Row one: 100 - 30 = 70, and -190 - 100 + 190 = -100, kept negative. Row two: -190 + 98 + 190
    // = 98, just under the cap. Row three: 100 - 120 is floored at 0, and -200 + 20 + 190 = 10.
    // Row four: -180 + 120 + 190 = 130, cut to 100.
    struct {
        uint32_t module;
        int8_t rssi;
        std::optional<int16_t> noise;
        ULONG link, signal;
    } const rows[] = {
        {30, -50, std::nullopt, 70, (ULONG)-100},   // no timing record: -95
        {99, 49, -95, 1, 98},
        {120, 10, -100, 0, 10},
        {0, 60, -90, 100, 100},
    };
    ieee80211_radio* ic = radio();
    ASSERT_GT(ic->ic_nchans, 0);
    // The last channel, so that a reply built from the first table entry would differ wherever the
    // radio has more than one.
    ieee80211_chan* last = &ic->ic_channels[ic->ic_nchans - 1];
    ieee80211_chan* saved_chan = ic->ic_curchan;
    ic->ic_curchan = last;
    plat::run_for_ms(100000);
    Beacon beacon;
    ieee80211_scan_entry* se = hear(port_->Vap, beacon, 40);
    ASSERT_NE(nullptr, se);
    // `CurrentBss` is about to point at this entry, so a reference is held for as long as it does.
    wlan_scan_entry_reference_inc(se, "test", __LINE__);
    STA_PORT* sta = StaOf(port_);
    sta->Conn.CurrentBss = se;
    sta->Conn.ConnState = STA_CS_CONNECTING;
    sta->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    port_->Vap->iv_bss->ni_txpower = 17;
    table().node_rates[0] = 54000;   // the BSS node's transmit rate, kbit/s
    const ULONG size = 98 + (ULONG)ic->ic_nchans;
    for (const auto& r : rows) {
        table().module_value = r.module;
        table().node_rssi_by_selector = {{1, r.rssi}};
        table().mode_timing_noise = r.noise;
        // Cleared for each row, so the check at the end of the loop means one module query per
        // request.
        dev().calls.clear();
        const Reply g = ask(0xFF50000A, {}, size);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, g.status) << r.module;
        EXPECT_EQ(0, std::memcmp(beacon.bssid, g.bytes.data(), 6)) << r.module;
        EXPECT_EQ(17u, g.u32(6)) << r.module;
        EXPECT_EQ(last->ic_ieee, g.bytes[10]) << r.module;
        EXPECT_EQ((ULONG)last->ic_freq, g.u32(11)) << r.module;
        EXPECT_EQ((ULONG)ic->ic_nchans, g.u32(15)) << r.module;
        EXPECT_EQ(r.signal, g.u32(19)) << r.module;
        EXPECT_EQ(r.link, g.u32(23)) << r.module;
        for (ULONG at = 27; at < 38; at++)
            EXPECT_EQ(0, g.bytes[at]) << r.module << " byte " << at;
        ASSERT_EQ(1u, dev_count("module_query_by_chip")) << r.module;
    }
    // The order matters: the station lets go of the entry first, then the reference is dropped,
    // and only then is the scan table flushed.
    sta->Conn.CurrentBss = nullptr;
    sta->Conn.AssocState = 0;
    sta->Conn.ConnState = 0;
    wlan_scan_entry_reference_dec(se, "test", __LINE__);
    wlan_scan_table_flush(port_->Vap);
    table().node_rates.clear();
    table().node_rssi_by_selector.clear();
    table().mode_timing_noise.reset();
    ic->ic_curchan = saved_chan;
}

// The 32 PHY-error counters fill the reply's words in order, stepping over
// the two words that stay zero (offsets 100 and 172).
TEST_F(PrivateQueries, PhyStatisticsSkipTheTwoZeroWords)
{
    // Counter i holds 100 + i, so a value in the reply names the counter it came from.
    for (ULONG i = 0; i < 32; i++)
        table().phy_stats[i] = 100 + i;
    const Reply g = ask(0xFF000052, {}, 188);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, g.status);
    EXPECT_EQ(188u, g.written);
    EXPECT_EQ(100u, g.u32(0));
    EXPECT_EQ(124u, g.u32(96));
    EXPECT_EQ(0u, g.u32(100));
    // Counter 25 would sit at 25 x 4 = 100 without the gap and moves to 104. From there on each
    // counter is one word later, which puts counter 31 at 31 x 4 + 4 = 128.
    EXPECT_EQ(125u, g.u32(104));
    EXPECT_EQ(0u, g.u32(172));
    EXPECT_EQ(131u, g.u32(128)) << "the last counter";
    EXPECT_EQ(0u, g.u32(132));
}

TEST_F(PrivateQueries, TheVapListIsClearedAndTheAnswerIsZero)
{
    ieee80211_vap* vap = port_->Vap;
    // The sixth entry is filled, not the first, so clearing just the start of the list would not
    // pass.
    std::memset(vap->iv_entry_list[5], 0xAB, 44);
    vap->iv_entry_count = 6;
    const Reply g = ask(0xFFB00009, word(7), 4);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, g.status);
    // The 7 passed in has been overwritten by the answer.
    EXPECT_EQ(0u, g.u32(0));
    EXPECT_EQ(0u, vap->iv_entry_count);
    EXPECT_EQ(0, vap->iv_entry_list[5][0]);
}

// The link statistics record: the vap's decryption failures at 0 with the
// device's counters added, the MAC MIB words at their places, the two
// connection-time counters and the receive rate only while associated.
TEST_F(PrivateQueries, LinkStatisticsRecordFields)
{
    ieee80211_vap_stats(port_->Vap, 0)->ivs_rx_ccmp_mic = 4;   // counter 7
    // Words 1 and 3 are each expected at two places: 10 at offsets 64 and 72, 30 at 48 and 104.
    // Word 2 goes to 56 and word 4 to 88.
    const uint32_t mib[5] = {0, 10, 20, 30, 40};
    std::memcpy(table().mib_macstats, mib, sizeof mib);
    table().node_rates[1] = 500;   // average receive rate, kbit/s
    table().mode_stats[0].counters[11] = 6;   // per-mode counter 11 -> offset 160
    // These fields are 64 bits wide with the low half first, so a value is put together from two
    // words.
    auto u64 = [](const Reply& r, size_t at) { return (ULONGLONG)r.u32(at) | (ULONGLONG)r.u32(at + 4) << 32; };
    STA_PORT* sta = StaOf(port_);
    const ULONG saved = sta->Conn.AssocState;
    // The counter and the rate are already set in the device, so the zeros expected at 160 and 196
    // come from the missing association and not from missing data.
    sta->Conn.AssocState = 0;
    const Reply idle = ask(0xFF500009, {}, 200);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, idle.status);
    EXPECT_EQ(200u, idle.written);
    // A lower bound, since the device's own counters are added to the vap's 4.
    EXPECT_GE(u64(idle, 0), 4u);
    EXPECT_EQ(30u, u64(idle, 48));
    EXPECT_EQ(20u, u64(idle, 56));
    EXPECT_EQ(10u, u64(idle, 64));
    EXPECT_EQ(10u, u64(idle, 72));
    EXPECT_EQ(40u, u64(idle, 88));
    EXPECT_EQ(30u, u64(idle, 104));
    EXPECT_EQ(0u, u64(idle, 160)) << "not associated";
    EXPECT_EQ(0u, idle.u32(196));
    // Nothing else changes between the two queries, so this state alone makes both fields appear.
    // 500 is 0x1F4, and bit 31 is set on top.
    sta->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    const Reply up = ask(0xFF500009, {}, 200);
    EXPECT_EQ(6u, u64(up, 160));
    EXPECT_EQ(0x800001F4u, up.u32(196)) << "500 kbit/s with bit 31";
    sta->Conn.AssocState = saved;
}

}  // namespace
}  // namespace ndis_test
