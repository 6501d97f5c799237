// The beacon template: the build, the update before each transmission (TIM,
// DTIM, sequence number, channel switch announcement, application
// elements) and the copy kept for the operating system. Every beacon built
// or changed here goes to the air capture the frame oracle reads.
#include <cstring>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "tests/fakes/fake_air.h"
#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_beacon.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/vap/ieee80211_vap_param.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

/* The element with the id from the body on, or -1. */
long find_element(const Bytes& f, uint8_t id)
{
    // The elements start after the 24-byte header and 12 bytes of fixed fields (timestamp,
    // interval, capabilities). The condition keeps both the id and the length octet inside the
    // frame, which the step relies on when it reads f[p + 1].
    for (size_t p = 36; p + 2 <= f.size(); p += 2 + f[p + 1])
        if (f[p] == id)
            return (long)p;
    return -1;
}

// Fixture for one 11g access point with a known SSID, rates and TIM bitmap. build() makes the
// template once and fills bo with pointers to its elements; update() then edits that same buffer,
// moving elements and adjusting bo when a length changes. Tests therefore compare offsets or
// copies taken before an update, and call build() before anything that reads buf or bo.
class MgmtBeacon : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        ap = create_vap(IEEE80211_M_HOSTAP);
        bss = ap->iv_bss;
        ASSERT_NE(nullptr, bss);
        const char ssid[] = "kelap";
        std::memcpy(bss->ni_essid, ssid, 5);
        bss->ni_esslen = 5;
        bss->ni_intval = 100;
        const uint8_t rates[4] = {0x82, 0x84, 0x8B, 0x96};
        bss->ni_rates.rs_nrates = 4;
        std::memcpy(bss->ni_rates.rs_rates, rates, 4);
        // A pure 11g channel, which is what makes the beacon carry an ERP element.
        ap->iv_bsschan = ieee80211_chan_lookup_freq(ic(), 2437, IEEE80211_CHAN_PUREG);
        ASSERT_NE(nullptr, ap->iv_bsschan);
        ic()->ic_curchan = ap->iv_bsschan;
        ap->iv_dtim_period = 1;
        std::memset(bitmap, 0, sizeof(bitmap));
        saved_bitmap_ = ap->iv_tim_bitmap;
        saved_tim_len_ = ap->iv_tim_len;
        // The vap works on the fixture's own bitmap so that tests can set station bits directly.
        // The original pointer and length are kept because teardown has to put them back.
        ap->iv_tim_bitmap = bitmap;
        ap->iv_tim_len = sizeof(bitmap);
        ap->iv_ps_pending = 0;
    }
    void TearDown() override
    {
        if (buf) {
            // The node is read from the buffer, so its reference is dropped before the buffer is
            // completed. A test that never built a beacon has neither to release.
            ieee80211_node_unref(static_cast<ieee80211_node*>(buf->node));
            MpWbufComplete(ic()->ic_osdev, buf);
        }
        // Restored before the base teardown, so that the vap is taken down with its own bitmap and
        // not with an array inside this object.
        ap->iv_tim_bitmap = saved_bitmap_;
        ap->iv_tim_len = saved_tim_len_;
        UmacTest::TearDown();
    }
    void build()
    {
        buf = ieee80211_beacon_alloc(bss, &bo);
        ASSERT_NE(nullptr, buf);
        air();
    }
    int update(int mcast = 0)
    {
        // Returns 1 when the frame length changed, 0 when it was edited in place, and -1 when no
        // beacon is to be sent. The frame is captured in each case.
        int r = ieee80211_beacon_update(bss, &bo, buf, mcast);
        air();
        return r;
    }
    // A copy, so it keeps the old bytes when a later update rewrites the buffer.
    Bytes frame() const { return Bytes(buf->data, buf->data + buf->pktlen); }
    void air() { kel_fake::air_capture(frame(), 2437); }
    // Turns an element pointer into an offset that stays comparable after elements have moved.
    size_t at(const uint8_t* p) const { return (size_t)(p - buf->data); }

    ieee80211_vap* ap = nullptr;
    ieee80211_node* bss = nullptr;
    wbuf* buf = nullptr;
    ieee80211_beacon_offsets bo{};
    uint8_t bitmap[16];
    uint8_t* saved_bitmap_ = nullptr;
    uint16_t saved_tim_len_ = 0;
};

TEST_F(MgmtBeacon, BuildWritesHeaderFixedFieldsAndTheLayout)
{
    build();
    const Bytes f = frame();
    EXPECT_EQ(0x80, f[0]);
    EXPECT_EQ(Bytes(6, 0xFF), Bytes(f.begin() + 4, f.begin() + 10));
    EXPECT_EQ(0, std::memcmp(&f[10], ap->iv_myaddr, 6));
    EXPECT_EQ(100, f[32] | f[33] << 8);
    EXPECT_EQ(0x0001, (f[34] | f[35] << 8) & 0x0003) << "ESS";
    EXPECT_EQ((Bytes{0, 5, 'k', 'e', 'l', 'a', 'p'}), Bytes(f.begin() + 36, f.begin() + 43));
    const long tim = find_element(f, 5);
    ASSERT_GE(tim, 0);
    EXPECT_EQ((size_t)tim, at(bo.bo_tim));
    // Element 5 with length 4: DTIM count 0, period 1, control 0 and a single empty bitmap byte.
    EXPECT_EQ((Bytes{5, 4, 0, 1, 0, 0}), Bytes(f.begin() + tim, f.begin() + tim + 6));
    EXPECT_EQ(1, bo.bo_tim_len);
    // The trailer starts behind the two header octets and the four bytes of contents; bo_tim_len
    // counts only the bitmap byte.
    EXPECT_EQ((size_t)tim + 6, at(bo.bo_tim_trailer));
    EXPECT_EQ(f.size() - at(bo.bo_tim_trailer), bo.bo_tim_trailerlen);
    ASSERT_NE(nullptr, bo.bo_erp) << "an 11g channel";
    EXPECT_EQ(42, *bo.bo_erp);
    EXPECT_EQ(bss, buf->node);
}

TEST_F(MgmtBeacon, HiddenSsidHasLengthZeroInEveryBeacon)
{
    ap->iv_flags |= IEEE80211_F_HIDESSID;
    build();
    EXPECT_EQ((Bytes{0, 0}), Bytes(buf->data + 36, buf->data + 38));
    update();
    EXPECT_EQ((Bytes{0, 0}), Bytes(buf->data + 36, buf->data + 38));
}

TEST_F(MgmtBeacon, TimWithPendingBitsInByteFiveOnly)
{
    build();
    const size_t len_before = buf->pktlen;
    const size_t erp_before = at(bo.bo_erp);
    // The partial bitmap must start at an even byte, so a bit in byte 5 sends bytes 4 and 5. The
    // length becomes 3 + 2 = 5, and the control octet holds offset 4 plus the group bit 0x01.
    bitmap[5] = 0x20;
    ap->iv_ps_pending = 1;
    // Tells the update that the bitmap has changed; the update clears the flag once the TIM is
    // rewritten.
    ap->iv_flags |= IEEE80211_F_TIM_CHANGED;
    EXPECT_EQ(1, update(1));
    const uint8_t* tim = bo.bo_tim;
    EXPECT_EQ(5, tim[1]) << "TIM length";
    EXPECT_EQ(0x04 | 0x01, tim[4]) << "offset 4; group traffic at the DTIM (period 1)";
    EXPECT_EQ(0, tim[5]);
    EXPECT_EQ(0x20, tim[6]);
    EXPECT_EQ(2, bo.bo_tim_len);
    EXPECT_EQ(len_before + 1, buf->pktlen);
    EXPECT_EQ(erp_before + 1, at(bo.bo_erp)) << "everything behind the TIM moved";
    EXPECT_EQ(42, *bo.bo_erp);
    EXPECT_FALSE(ap->iv_flags & IEEE80211_F_TIM_CHANGED);

    // Nobody pending: back to one byte.
    bitmap[5] = 0;
    ap->iv_ps_pending = 0;
    ap->iv_flags |= IEEE80211_F_TIM_CHANGED;
    EXPECT_EQ(1, update(0));
    EXPECT_EQ(4, bo.bo_tim[1]);
    EXPECT_EQ(len_before, buf->pktlen);
    EXPECT_EQ(0, update(0)) << "nothing changed size";
}

// With period 3 the count runs 2, 1, 0. Group traffic is reported as buffered on all six updates,
// yet the bit appears only in the two beacons whose count is 0.
TEST_F(MgmtBeacon, DtimCountsDownAndCarriesGroupTrafficOnlyAtZero)
{
    ap->iv_dtim_period = 3;
    build();
    std::vector<int> counts, group;
    for (int i = 0; i < 6; i++) {
        update(1);
        counts.push_back(bo.bo_tim[2]);
        group.push_back(bo.bo_tim[4] & 1);
    }
    EXPECT_EQ((std::vector<int>{2, 1, 0, 2, 1, 0}), counts);
    EXPECT_EQ((std::vector<int>{0, 0, 1, 0, 0, 1}), group);
    update(0);
    EXPECT_EQ(0, bo.bo_tim[4] & 1) << "no group traffic buffered";
}

TEST_F(MgmtBeacon, SequenceNumberWrapsToTheManagementFloor)
{
    build();
    // The counter this beacon draws from, set to the highest 12-bit value. The number sits above
    // the four fragment bits, hence the shift by 4, and the next one is 256, not 0.
    bss->ni_dp.txseqs[16] = 4095;
    update();
    EXPECT_EQ(4095 << 4, buf->data[22] | buf->data[23] << 8);
    update();
    EXPECT_EQ(256 << 4, buf->data[22] | buf->data[23] << 8);
}

TEST_F(MgmtBeacon, SuspendedOrPausedVapSendsNoBeacon)
{
    build();
    // The argument 1 suspends and 0 resumes; the pair has to balance before the pause flags are
    // tested on their own.
    ieee80211_mlme_beacon_suspend_adjust(ap, 1);
    EXPECT_EQ(-1, update());
    ieee80211_mlme_beacon_suspend_adjust(ap, 0);
    ap->iv_pause_flags |= IEEE80211_VAP_PAUSED;
    EXPECT_EQ(-1, update());
    ap->iv_pause_flags &= ~IEEE80211_VAP_PAUSED;
    EXPECT_EQ(0, update());
    ap->iv_pause_flags |= IEEE80211_VAP_FORCE_PAUSED;
    EXPECT_EQ(0, update()) << "a forced pause (a group owner's doze) keeps the beacons";
    ap->iv_pause_flags &= ~IEEE80211_VAP_FORCE_PAUSED;
}

TEST_F(MgmtBeacon, ChannelSwitchCountsDownThenMovesTheBssAndDropsTheAnnouncement)
{
    ic()->ic_feature_flags |= IEEE80211_FEAT_SPECTRUM_MGMT;
    ap->iv_flags_ext2 |= IEEE80211_FEXT2_SPECTRUM_MGMT | IEEE80211_FEXT2_WME;
    // All access categories start with the same value, so the later change of one to 7 is sure to
    // alter the WME element.
    for (auto& a : ic()->ic_wme.wme_cur_bss_params)
        a.wmep_aifsn = 3;
    build();
    ASSERT_NE(nullptr, bo.bo_wme);
    const size_t len_before = buf->pktlen;
    const size_t wme_before = at(bo.bo_wme), erp_before = at(bo.bo_erp), app_before = at(bo.bo_appie);
    // Channel 11 with a count of 4: the beacons announce 4, 3, 2 and 1, and the fifth update
    // carries out the switch.
    ASSERT_EQ(0, wlan_set_chanswitch(ap, 11, 4));   // the switch request the beacons announce

    std::vector<int> counts;
    for (int i = 0; i < 3; i++) {
        update();
        const long csa = find_element(frame(), 37);
        ASSERT_GE(csa, 0) << i;
        EXPECT_EQ((size_t)csa, at(bo.bo_chanswitch));
        EXPECT_EQ(11, buf->data[csa + 3]);
        counts.push_back(buf->data[csa + 4]);
    }
    EXPECT_EQ((std::vector<int>{4, 3, 2}), counts);
    // The element takes 5 bytes (id, length, mode, channel, count) and is inserted once; the later
    // updates only lower its count, so three updates still add just 5.
    EXPECT_EQ(len_before + 5, buf->pktlen);
    EXPECT_EQ(wme_before + 5, at(bo.bo_wme));
    EXPECT_EQ(erp_before + 5, at(bo.bo_erp));
    EXPECT_EQ(app_before + 5, at(bo.bo_appie));
    EXPECT_EQ(buf->pktlen - at(bo.bo_tim_trailer), bo.bo_tim_trailerlen);

    // The moved elements are still patched in place (the last count, 1).
    ic()->ic_wme.wme_chan_params[3].wmep_aifsn = 7;
    ic()->ic_wme.wme_cur_bss_params[3].wmep_aifsn = 7;
    // The WME and ERP changes are flagged together, so a single update has to patch both elements
    // at their shifted positions and clear both flags.
    ap->iv_wme_params_changed = 1;
    ic()->ic_non_erp_count = 1;
    ap->iv_flags_ext2 |= IEEE80211_FEXT2_ERP_CHANGED;
    ic()->ic_flags |= IEEE80211_F_USEPROT;
    // Copied before the update, since bo_wme points into the buffer about to be rewritten. The
    // size is the two header octets plus the length octet's value.
    const Bytes wme_old(bo.bo_wme, bo.bo_wme + 2 + bo.bo_wme[1]);
    update();
    EXPECT_EQ(0xDD, *bo.bo_wme);
    EXPECT_EQ(42, *bo.bo_erp);
    EXPECT_NE(wme_old, Bytes(bo.bo_wme, bo.bo_wme + 2 + bo.bo_wme[1])) << "rewritten where it moved to";
    EXPECT_EQ(0, ap->iv_wme_params_changed);
    EXPECT_FALSE(ap->iv_flags_ext2 & IEEE80211_FEXT2_ERP_CHANGED);
    EXPECT_EQ(1, bo.bo_chanswitch[4]);

    // Count exhausted: the switch happens and the template has no CSA.
    EXPECT_EQ(1, update());
    EXPECT_EQ(11, ap->iv_bsschan->ic_ieee);
    EXPECT_EQ(ap->iv_bsschan, ic()->ic_curchan);
    EXPECT_LT(find_element(frame(), 37), 0);
    EXPECT_EQ(0u, ic()->ic_flags & IEEE80211_F_CHANSWITCH) << "the request is done";
    EXPECT_EQ(0, ap->iv_csa_in_progress);
    // One more update shows that the finished announcement does not come back.
    update();
    EXPECT_LT(find_element(frame(), 37), 0);
}

TEST_F(MgmtBeacon, ApplicationElementsChangeTheirLengthAtTheEnd)
{
    build();
    const size_t len_before = buf->pktlen;
    uint8_t ie[6] = {221, 4, 0x00, 0x0A, 0x4B, 0x09};
    // The element pointer, its length and the changed flag are set under one lock, so an update
    // cannot see a new pointer with an old length.
    kdl_os_spin_lock(&ap->iv_lock);
    ap->iv_app_ie[IEEE80211_FRAME_TYPE_BEACON].ie = ie;
    ap->iv_app_ie[IEEE80211_FRAME_TYPE_BEACON].length = 6;
    ap->iv_app_ie_changed = 1;
    os_spin_unlock(&ap->iv_lock);
    EXPECT_EQ(1, update());
    EXPECT_EQ(len_before + 6, buf->pktlen);
    EXPECT_EQ(Bytes(ie, ie + 6), Bytes(buf->data + buf->pktlen - 6, buf->data + buf->pktlen));
    EXPECT_EQ(6, bo.bo_appie_len);
    kdl_os_spin_lock(&ap->iv_lock);
    // The vap was pointed at an array on this test's stack, so the pointer is taken back before
    // the test ends.
    ap->iv_app_ie[IEEE80211_FRAME_TYPE_BEACON].ie = nullptr;
    ap->iv_app_ie[IEEE80211_FRAME_TYPE_BEACON].length = 0;
    ap->iv_app_ie_changed = 1;
    os_spin_unlock(&ap->iv_lock);
    EXPECT_EQ(1, update());
    EXPECT_EQ(len_before, buf->pktlen);
}

TEST_F(MgmtBeacon, GrowthPastTheBufferIsNotApplied)
{
    build();
    const size_t len_before = buf->pktlen;
    // As large as a whole management frame, so it cannot fit behind the bytes already in the
    // template. The update must then leave the length alone and report no change.
    std::vector<uint8_t> big(IEEE80211_MGMT_FRAME_MAX, 0);
    big[0] = 221;
    big[1] = 255;
    kdl_os_spin_lock(&ap->iv_lock);
    ap->iv_app_ie[IEEE80211_FRAME_TYPE_BEACON].ie = big.data();
    ap->iv_app_ie[IEEE80211_FRAME_TYPE_BEACON].length = (uint32_t)big.size();
    ap->iv_app_ie_changed = 1;
    os_spin_unlock(&ap->iv_lock);
    EXPECT_EQ(0, update());
    EXPECT_EQ(len_before, buf->pktlen);
    kdl_os_spin_lock(&ap->iv_lock);
    // Withdrawn before the vector that owns the bytes goes out of scope.
    ap->iv_app_ie[IEEE80211_FRAME_TYPE_BEACON].ie = nullptr;
    ap->iv_app_ie[IEEE80211_FRAME_TYPE_BEACON].length = 0;
    os_spin_unlock(&ap->iv_lock);
}

TEST_F(MgmtBeacon, StoredCopyOnlyForAnAccessPointThatKeepsOne)
{
    ap->iv_state_flags |= IEEE80211_VAP_KEEP_BEACON;
    build();
    uint32_t len = 99;
    std::vector<uint8_t> out(IEEE80211_BEACON_COPY_MAX);
    ASSERT_EQ(0, wlan_get_stored_beacon(ap, (uint32_t)out.size(), &len, out.data()));
    EXPECT_EQ(buf->pktlen, len);
    EXPECT_EQ(frame(), Bytes(out.begin(), out.begin() + len));
    // With room for only 10 bytes the call fails but reports the full length, so a caller can
    // retry with a large enough buffer.
    EXPECT_EQ(IEEE80211_E_NOMEM, wlan_get_stored_beacon(ap, 10, &len, out.data()));
    EXPECT_EQ(buf->pktlen, len) << "the length needed";

    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    EXPECT_EQ(0x3FFFFFFF, wlan_get_stored_beacon(sta, (uint32_t)out.size(), &len, out.data()));
    // The length is reset on refusal, so the value from the access point's beacon does not linger.
    EXPECT_EQ(0u, len);
}

}  // namespace
}  // namespace umac_test
