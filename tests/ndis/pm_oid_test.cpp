// The power-management OIDs through the dispatchers: wake-on-LAN bitmap
// patterns converted into the device's 802.11 form, the older wake-up
// pattern records, the pattern list, and the capability record.
#include <cstring>
#include <vector>

#include "ndis/extsta/sta_wol.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/node/ieee80211_node.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {
namespace {

// 196 bytes, the figure behind the byte counts below: a 20-byte pattern with its 3-byte mask makes
// a record of 196 + 3 + 20 = 219 bytes.
constexpr ULONG kRecord = sizeof(NDIS_PM_WOL_PATTERN);

// A chain of bitmap records, each followed by its mask and its pattern.
struct Patterns {
    std::vector<UCHAR> bytes;
    // Records may lie at any offset: they are written as bytes.
    void add(ULONG id, const std::vector<UCHAR>& pattern, std::vector<UCHAR> mask = {})
    {
        // One mask bit covers one pattern byte, rounded up to whole bytes: 20 pattern bytes need
        // (20 + 7) / 8 = 3, and 30 need 4. The default selects the whole pattern.
        if (mask.empty())
            mask.assign((pattern.size() + 7) / 8, 0xFF);
        // The new record starts where the chain now ends. Its predecessor's link counts from the
        // start of the buffer, while the mask and pattern offsets below count from their own
        // record. After one 219-byte record, 219 goes into the first record's link. At offset 0
        // there is no predecessor to patch.
        const ULONG at = (ULONG)bytes.size();
        if (at)
            std::memcpy(bytes.data() + last_ + offsetof(NDIS_PM_WOL_PATTERN, NextWoLPatternOffset), &at, 4);
        bytes.resize(at + kRecord + mask.size() + pattern.size());
        NDIS_PM_WOL_PATTERN r{};
        r.Header = {0x80, 1, (USHORT)kRecord};
        r.WoLPacketType = 1;
        r.PatternId = id;
        r.WoLPattern.WoLBitMapPattern.MaskOffset = kRecord;
        r.WoLPattern.WoLBitMapPattern.MaskSize = (ULONG)mask.size();
        r.WoLPattern.WoLBitMapPattern.PatternOffset = kRecord + (ULONG)mask.size();
        r.WoLPattern.WoLBitMapPattern.PatternSize = (ULONG)pattern.size();
        std::memcpy(bytes.data() + at, &r, sizeof r);
        std::memcpy(bytes.data() + at + kRecord, mask.data(), mask.size());
        std::memcpy(bytes.data() + at + kRecord + mask.size(), pattern.data(), pattern.size());
        last_ = at;
    }
    // Start of the newest record, whose link the next add fills in. It may change only after that
    // link is written.
    ULONG last_ = 0;
};

// A DIX frame's first bytes: destination, source, EtherType, then payload.
std::vector<UCHAR> dix(UCHAR type_hi, UCHAR type_lo, size_t length = 20)
{
    std::vector<UCHAR> p(length);
    // Byte i holds 0x10 + i, so a byte in a converted frame tells where it came from: destination
    // 0x10 to 0x15, source 0x16 to 0x1B, first payload byte 0x1E. The length must be at least 14
    // for the EtherType to fit.
    for (size_t i = 0; i < length; i++)
        p[i] = (UCHAR)(0x10 + i);
    p[12] = type_hi;
    p[13] = type_lo;
    return p;
}

// For these tests the header length is what counts: the conversion makes room for it, 4 bytes for
// WEP and 8 for AES-CCM. Fields not set here stay zero.
ieee80211_cipher_template cipher(const char* name, uint32_t id, uint32_t header, uint32_t trailer)
{
    ieee80211_cipher_template t{};
    t.ic_name = name;
    t.ic_cipher = id;
    t.ic_header = header;
    t.ic_trailer = trailer;
    return t;
}
const ieee80211_cipher_template kWep = cipher("WEP", IEEE80211_CIPHER_WEP, 4, 4);
const ieee80211_cipher_template kCcmp = cipher("AES-CCM", IEEE80211_CIPHER_AES_CCM, 8, 8);

// TearDown gives back just the vap state that SetUp saved. Connection state, the keep-link word
// and the radio's flags are reset by the tests that change them.
class PmOidTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        table().wow_offload_enabled = 1;
        table().wow.capability55 = 1;
        vap_ = port_->Vap;
        saved_group_ = vap_->iv_nw_keys[0];
        saved_flags_ = vap_->iv_flags;
        saved_state_ = vap_->iv_state_flags;
        saved_ext2_ = vap_->iv_flags_ext2;
        if (vap_->iv_bss)
            saved_pairwise_ = vap_->iv_bss->ni_ucastkey;
    }
    void TearDown() override
    {
        // Restored before the base tears down, so that it doesn't meet keys pointing at this
        // file's cipher templates.
        vap_->iv_nw_keys[0] = saved_group_;
        vap_->iv_flags = saved_flags_;
        vap_->iv_state_flags = saved_state_;
        vap_->iv_flags_ext2 = saved_ext2_;
        if (vap_->iv_bss)
            vap_->iv_bss->ni_ucastkey = saved_pairwise_;
        OidTest::TearDown();
    }
    // A ready station vap with privacy: the group and pairwise keys' ciphers.
    void keys(const ieee80211_cipher_template* group, const ieee80211_cipher_template* pairwise)
    {
        // A failed ASSERT leaves keys() but not the calling test, which then runs on with the vap
        // unchanged.
        ASSERT_NE(nullptr, vap_->iv_bss);
        vap_->iv_state_flags |= IEEE80211_VAP_READY;
        vap_->iv_flags |= IEEE80211_F_PRIVACY;
        vap_->iv_nw_keys[0].wk_cipher = group;
        vap_->iv_nw_keys[0].wk_keylen = 13;
        vap_->iv_bss->ni_ucastkey.wk_cipher = pairwise;
        vap_->iv_bss->ni_ucastkey.wk_keylen = 16;
    }
    // Leaving length out passes the whole buffer; a smaller value tries a short request without a
    // second buffer. Both counters start at 0, so a value left by an earlier call can't satisfy a
    // check.
    NDIS_STATUS set(ULONG oid, std::vector<UCHAR>& b, ULONG length = ~0u)
    {
        read_ = needed_ = 0;
        return MpSetOidDispatch(port_, oid, b.data(), length == ~0u ? (ULONG)b.size() : length, &read_, &needed_);
    }
    ieee80211_vap* vap_ = nullptr;
    ieee80211_crypto_key saved_group_{}, saved_pairwise_{};
    uint32_t saved_flags_ = 0, saved_state_ = 0, saved_ext2_ = 0;
    ULONG read_ = 0, needed_ = 0;
};

// Installed once per security-header length in use, under the pattern's id.
TEST_F(PmOidTest, APatternIsInstalledOncePerSecurityHeaderLength)
{
    // The open form adds 18 bytes: the 14-byte DIX header gives way to 24 of 802.11 header, 6 of
    // LLC/SNAP and 2 of EtherType, and 32 - 14 = 18. AES-CCM adds 8 more for 26, WEP 4 for 22. Two
    // AES-CCM keys share one length and so one install; a WEP group key brings a second, after the
    // pairwise form.
    struct {
        const ieee80211_cipher_template *group, *pairwise;
        size_t installs;
        ULONG lengths[2];
    } const rows[] = {{&kCcmp, &kCcmp, 1, {20 + 26, 0}}, {&kWep, &kCcmp, 2, {20 + 26, 20 + 22}},
                      {nullptr, nullptr, 1, {20 + 18, 0}}};
    ULONG id = 1;
    for (const auto& r : rows) {
        keys(r.group, r.pairwise);
        if (!r.group)
            vap_->iv_flags &= ~IEEE80211_F_PRIVACY;
        table().wow.patterns.clear();
        Patterns p;
        p.add(id, dix(0x08, 0x00));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, set(OID_PM_ADD_WOL_PATTERN, p.bytes)) << id;
        ASSERT_EQ(r.installs, table().wow.patterns.size()) << id;
        for (size_t i = 0; i < r.installs; i++) {
            EXPECT_EQ(id, table().wow.patterns[i].id);
            EXPECT_EQ(r.lengths[i], table().wow.patterns[i].length) << id << " form " << i;
        }
        // The next row needs a new id: re-adding a stored one succeeds but installs nothing.
        id++;
    }
}

// Destination into address 1, source into address 3, the EtherType after
// the LLC/SNAP header; an ARP pattern matches from-DS data frames.
TEST_F(PmOidTest, TheDixPatternBecomesAnOpen80211DataFrame)
{
    Patterns p;
    p.add(7, dix(0x08, 0x06));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set(OID_PM_ADD_WOL_PATTERN, p.bytes));
    ASSERT_EQ(1u, table().wow.patterns.size());
    const auto& d = table().wow.patterns[0];
    // A plain data frame. Address 1 starts at 4, address 3 at 16, LLC/SNAP at 24 and the EtherType
    // at 30, so DIX byte 14 lands at 32.
    EXPECT_EQ(0x08, d.pattern[0]);
    EXPECT_EQ(0x02, d.pattern[1]) << "from the DS";
    EXPECT_EQ(0x10, d.pattern[4]) << "destination";
    EXPECT_EQ(0x16, d.pattern[16]) << "source";
    EXPECT_EQ(0x08, d.pattern[30]);
    EXPECT_EQ(0x06, d.pattern[31]);
    EXPECT_EQ(0x1E, d.pattern[32]) << "payload byte 14";
    // Capability 55: bit n stands for position n; 0-9 selected, 10-15 (address 2) not.
    EXPECT_EQ(0x00, d.mask[0]);
    // A set bit leaves its position out: 0xFC sets bits 2 to 7 of the second mask byte, which are
    // positions 10 to 15.
    EXPECT_EQ(0xFC, d.mask[1]);
    EXPECT_EQ(20u + 18, d.length);

    // The same pattern with the other mask form, QoS on and privacy set on the radio. QoS control
    // and padding add 2 + 2 bytes, moving the EtherType's low byte from 31 to 35 and the length
    // from 38 to 42. The protected bit is set, yet no security header is counted.
    table().wow.capability55 = 0;
    vap_->iv_flags_ext2 |= IEEE80211_FEXT2_WME;
    ((ieee80211_radio*)port_->DeviceHandle)->ic_flags |= IEEE80211_F_PRIVACY;
    table().wow.patterns.clear();
    Patterns q;
    q.add(8, dix(0x08, 0x06));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set(OID_PM_ADD_WOL_PATTERN, q.bytes));
    ((ieee80211_radio*)port_->DeviceHandle)->ic_flags &= ~IEEE80211_F_PRIVACY;
    const auto& e = table().wow.patterns.at(0);
    EXPECT_EQ(0x08, e.pattern[0]) << "ARP frames are plain data";
    EXPECT_EQ(0x42, e.pattern[1]) << "protected";
    EXPECT_EQ(0x06, e.pattern[35]) << "the EtherType after QoS control and padding";
    EXPECT_EQ(0x0F, e.mask[0] & 0x0F) << "the four-bit lead-in without capability 55";
    EXPECT_EQ(20u + 22, e.length);
}

TEST_F(PmOidTest, APatternTooLongOnceConvertedInstallsNothing)
{
    keys(&kCcmp, &kCcmp);
    vap_->iv_flags_ext2 |= IEEE80211_FEXT2_WME;
    Patterns p;
    // Conversion makes the pattern longer: with the 26 bytes of the AES-CCM form, 250 become at
    // least 276. The refusal must leave nothing behind, on the device or in the list.
    p.add(9, dix(0x08, 0x00, 250));
    EXPECT_EQ(NDIS_STATUS_RESOURCES, set(OID_PM_ADD_WOL_PATTERN, p.bytes));
    EXPECT_TRUE(table().wow.patterns.empty());
    std::vector<UCHAR> list(4096);
    ULONG written = 0, needed = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS,
              MpQueryOidDispatch(port_, OID_PM_WOL_PATTERN_LIST, list.data(), 4096, &written, &needed));
    EXPECT_EQ(0u, written) << "nothing stored";
}

TEST_F(PmOidTest, TheTableHolds22PatternsAndAnIdOnce)
{
    for (ULONG id = 1; id <= 22; id++) {
        Patterns p;
        p.add(id, dix(0x08, 0x00));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, set(OID_PM_ADD_WOL_PATTERN, p.bytes)) << id;
    }
    Patterns again;
    // Id 5 is accepted while all 22 entries are taken, so a stored id is recognised before room is
    // checked. The opposite order would refuse it, as id 23 is refused below.
    again.add(5, dix(0x08, 0x00));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set(OID_PM_ADD_WOL_PATTERN, again.bytes));
    EXPECT_EQ(22u, table().wow.patterns.size()) << "a stored id installs nothing";
    Patterns one_more;
    one_more.add(23, dix(0x08, 0x00));
    EXPECT_EQ((NDIS_STATUS)0xC0232003, set(OID_PM_ADD_WOL_PATTERN, one_more.bytes));

    ULONG id = 5;
    std::vector<UCHAR> remove(4);
    std::memcpy(remove.data(), &id, 4);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set(OID_PM_REMOVE_WOL_PATTERN, remove));
    EXPECT_EQ(1u, dev().count("wow_remove_wakeup_pattern"));
    EXPECT_EQ((NDIS_STATUS)0xC000000D, set(OID_PM_REMOVE_WOL_PATTERN, remove)) << "gone";
    // The request refused above now goes through, so a removal frees its place and the refusal
    // left no trace of id 23.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set(OID_PM_ADD_WOL_PATTERN, one_more.bytes)) << "its entry is free again";
}

TEST_F(PmOidTest, ARecordChainMustStayInsideTheBuffer)
{
    // The needed count is the end of the refused part: 400 + 3 = 403 for the mask, then 100, 219
    // or 16 plus 196 for the next record. The buffer is 219 bytes, so a link of 219 points exactly
    // at its end.
    struct {
        const char* what;
        ULONG mask_offset, next;
        NDIS_STATUS status;
        ULONG needed;
    } const rows[] = {{"mask past the end", 400, 0, (NDIS_STATUS)0xC0010016, 403},
                      {"next record overlapping this one", kRecord, 100, (NDIS_STATUS)0xC0010016, 296},
                      {"next record past the end", kRecord, 219, (NDIS_STATUS)0xC0010016, 415},
                      {"next record inside this one, a long buffer", kRecord, 16, (NDIS_STATUS)0xC0010016, 212}};
    for (const auto& r : rows) {
        Patterns p;
        p.add(40, dix(0x08, 0x00));
        // In 600 bytes a record ending at 212 would fit, so the overlap alone must cause the
        // refusal. The resize comes before rec is taken, because it may move the bytes.
        if (r.next == 16)
            p.bytes.resize(600);
        auto* rec = (NDIS_PM_WOL_PATTERN*)p.bytes.data();
        rec->WoLPattern.WoLBitMapPattern.MaskOffset = r.mask_offset;
        rec->NextWoLPatternOffset = r.next;
        EXPECT_EQ(r.status, set(OID_PM_ADD_WOL_PATTERN, p.bytes)) << r.what;
        EXPECT_EQ(r.needed, needed_) << r.what;
        EXPECT_TRUE(table().wow.patterns.empty()) << r.what;
    }
}

TEST_F(PmOidTest, TheListChainsItsRecords)
{
    Patterns p;
    p.add(1, dix(0x08, 0x00, 20));
    p.add(2, dix(0x08, 0x00, 30));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set(OID_PM_ADD_WOL_PATTERN, p.bytes));
    // Records are packed without padding: 219 bytes, then 196 + 4 + 30 = 230, so 449 in all. One
    // byte less is refused with 449 reported.
    const ULONG first = kRecord + 3 + 20, total = first + kRecord + 4 + 30;
    std::vector<UCHAR> list(total);
    ULONG written = 0, needed = 0;
    EXPECT_EQ((NDIS_STATUS)0xC0010016,
              MpQueryOidDispatch(port_, OID_PM_WOL_PATTERN_LIST, list.data(), total - 1, &written, &needed));
    EXPECT_EQ(total, needed);
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              MpQueryOidDispatch(port_, OID_PM_WOL_PATTERN_LIST, list.data(), total, &written, &needed));
    EXPECT_EQ(total, written);
    // The second record lies at the odd offset 219, so both are copied out rather than read
    // through a cast pointer.
    NDIS_PM_WOL_PATTERN r1, r2;
    std::memcpy(&r1, list.data(), sizeof r1);
    std::memcpy(&r2, list.data() + first, sizeof r2);
    EXPECT_EQ(first, r1.NextWoLPatternOffset);
    EXPECT_EQ(0u, r2.NextWoLPatternOffset);
    EXPECT_EQ(2u, r2.PatternId);
    EXPECT_EQ(kRecord + 4, r2.WoLPattern.WoLBitMapPattern.PatternOffset);
    EXPECT_EQ(0x10 + 29, list[first + kRecord + 4 + 29]) << "the pattern's last byte";
}

TEST_F(PmOidTest, RemovalsWithoutWakeSupportOrWhileKeepingTheLinkChangeNothing)
{
    Patterns p;
    p.add(3, dix(0x08, 0x00));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set(OID_PM_ADD_WOL_PATTERN, p.bytes));
    ULONG id = 3;
    std::vector<UCHAR> remove(4);
    std::memcpy(remove.data(), &id, 4);

    // With the offload off a removal reports success while an add is refused, so a removal's
    // status is no proof that the pattern is gone.
    table().wow_offload_enabled = 0;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set(OID_PM_REMOVE_WOL_PATTERN, remove));
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, set(OID_PM_ADD_WOL_PATTERN, p.bytes));
    table().wow_offload_enabled = 1;

    STA_PORT* sta = StaOf(port_);
    sta->Conn.ConnState = STA_CONN_STATE_CONNECTED;
    sta->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    // Set together with a connected, associated station, this makes the removal succeed without
    // touching the pattern.
    a_->KeepLinkWord = 1;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set(OID_PM_REMOVE_WOL_PATTERN, remove));
    a_->KeepLinkWord = 0;
    sta->Conn.ConnState = 0;
    sta->Conn.AssocState = 0;
    EXPECT_EQ(0u, dev().count("wow_remove_wakeup_pattern"));
    EXPECT_TRUE(Sta11WolPatternIdInUse(port_, 3)) << "kept";
}

// The older records: a mask after the 24-byte header, the pattern at its offset.
TEST_F(PmOidTest, TheOlderWakeUpPatternRecords)
{
    std::vector<UCHAR> b(124);
    NDIS_PM_PACKET_PATTERN h{};
    h.MaskSize = 3;
    h.PatternOffset = 24;
    h.PatternSize = 100;
    std::memcpy(b.data(), &h, sizeof h);
    EXPECT_EQ(NDIS_STATUS_BUFFER_OVERFLOW, set(OID_PNP_ADD_WAKE_UP_PATTERN, b, 120));
    EXPECT_EQ(124u, needed_);

    keys(&kWep, &kCcmp);
    // The mask takes bytes 24 to 26, so the pattern moves to 27 and the record ends at 27 + 20 =
    // 47, the length passed below. Left at 24, the pattern would overlap its mask.
    h.PatternOffset = 27;
    h.PatternSize = 20;
    std::memcpy(b.data(), &h, sizeof h);
    b[24] = b[25] = b[26] = 0xFF;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, set(OID_PNP_ADD_WAKE_UP_PATTERN, b, 47));
    EXPECT_EQ(2u, table().wow.patterns.size()) << "group and pairwise forms";

    STA_PORT* sta = StaOf(port_);
    sta->Conn.ConnState = STA_CONN_STATE_CONNECTED;
    sta->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    a_->KeepLinkWord = 1;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set(OID_PNP_REMOVE_WAKE_UP_PATTERN, b, 47));
    EXPECT_EQ(0u, dev().count("wow_remove_wakeup_pattern")) << "kept for the link";
    a_->KeepLinkWord = 0;
    // These records carry no id, so removal hands over the same record again. The pattern was
    // installed in two forms, and both must leave the device.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set(OID_PNP_REMOVE_WAKE_UP_PATTERN, b, 47));
    EXPECT_EQ(2u, dev().count("wow_remove_wakeup_pattern"));
    sta->Conn.ConnState = 0;
    sta->Conn.AssocState = 0;

    // A mask reaching past the record is refused.
    h.MaskSize = 200;
    std::memcpy(b.data(), &h, sizeof h);
    EXPECT_EQ(NDIS_STATUS_RESOURCES, set(OID_PNP_ADD_WAKE_UP_PATTERN, b, 47));
}

TEST_F(PmOidTest, TheCapabilityRecordFollowsTheNdisVersion)
{
    a_->Hw->Radio.dev->sc_flags2 |= KEL_F2_WOW_CFG18;
    table().wow.caps = 1u << 24;
    for (ULONG version : {kNdis620, kNdis630}) {
        host_->set_ndis_version(version);
        // The 0xEE fill keeps an untouched field from passing for 0. Revision 1 covers 52 bytes,
        // yet all 60 are written, and the event word beyond its end must read 0.
        std::vector<UCHAR> b(60, 0xEE);
        ULONG written = 0, needed = 0;
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  MpQueryOidDispatch(port_, OID_PM_CURRENT_CAPABILITIES, b.data(), 60, &written, &needed));
        EXPECT_EQ(60u, written);
        NDIS_PM_CAPABILITIES pm;
        std::memcpy(&pm, b.data(), sizeof pm);
        EXPECT_EQ(0x80, pm.Header.Type);
        EXPECT_EQ(version == kNdis630 ? 2 : 1, pm.Header.Revision);
        EXPECT_EQ(version == kNdis630 ? 60 : 52, pm.Header.Size);
        EXPECT_EQ(version == kNdis630 ? 0xAu : 0u, pm.MediaSpecificWakeUpEvents);
    }
}

TEST_F(PmOidTest, TheQueryPowerStateMustBeD0ToD3)
{
    // NDIS numbers D0 to D3 as 1 to 4; 0 and 5 lie just outside. The state is an input although
    // the request is a query.
    for (ULONG state : {0u, 1u, 4u, 5u}) {
        ULONG written = 0, needed = 0;
        EXPECT_EQ(state >= 1 && state <= 4 ? NDIS_STATUS_SUCCESS : (NDIS_STATUS)0xC0010015,
                  MpQueryOidDispatch(port_, OID_PNP_QUERY_POWER, &state, 4, &written, &needed))
            << state;
    }
}

// The older wake-up query answers the offload engine's flags, never the
// device's raw enable word, and only while wake-on-wireless is on.
TEST_F(PmOidTest, TheEnableWakeUpQueryAnswersTheOffloadFlags)
{
    // 0xB answers 0x3, so the 0x8 bit is not passed on, and 0x8 alone answers 0. 0x1000 answers as
    // flag 0x1. In the refused row the caller's word stays as it was and written falls to 0.
    struct {
        UCHAR offload;
        ULONG word;
        NDIS_STATUS status;
        ULONG flags, written;
    } const rows[] = {{1, 0xB, NDIS_STATUS_SUCCESS, 0x3, 4}, {1, 0x1000, NDIS_STATUS_SUCCESS, 0x1, 4},
                      {1, 0x8, NDIS_STATUS_SUCCESS, 0, 4}, {0, 0xB, NDIS_STATUS_NOT_SUPPORTED, 0xEEEEEEEE, 0}};
    for (const auto& r : rows) {
        table().wow_offload_enabled = r.offload;
        table().wow.enable_word = r.word;
        ULONG flags = 0xEEEEEEEE, written = 99, needed = 99;
        EXPECT_EQ(r.status, MpQueryOidDispatch(port_, OID_PNP_ENABLE_WAKE_UP, &flags, 4, &written, &needed)) << r.word;
        EXPECT_EQ(r.flags, flags) << r.word;
        EXPECT_EQ(r.written, written) << r.word;
    }
    ULONG flags = 0, written = 0, needed = 0;
    EXPECT_EQ((NDIS_STATUS)0xC0010014, MpQueryOidDispatch(port_, OID_PNP_ENABLE_WAKE_UP, &flags, 3, &written, &needed));
    EXPECT_EQ(4u, needed);
}

}  // namespace
}  // namespace ndis_test
