// Action frames around a caller-built body: the body limit, the channel
// check, the header's addresses and the forced pause. Frames go through the
// frame oracle (suite name Mgmt*).
#include <cstring>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/mp_wbuf_pool.h"
#include "tests/umac/umac_fixture.h"
#include "umac/frame/ieee80211_action.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace umac_test {
namespace {

const uint8_t kPeer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kBssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

class MgmtAction : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        vap = create_vap(IEEE80211_M_STA);
        give_bss_node(vap);
        memcpy(vap->iv_bss->ni_bssid, kBssid, 6);
        ic()->ic_curchan = vap->iv_bsschan = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
        vap->iv_state_flags |= IEEE80211_VAP_STARTED;
    }
    // A vendor-specific action body of the given length.
    static std::vector<uint8_t> body(size_t len)
    {
        std::vector<uint8_t> b(len, 0x5A);
        const uint8_t head[] = {127, 0x0A, 0x4B, 0x45};
        memcpy(b.data(), head, sizeof(head));
        return b;
    }
    int32_t send(size_t len, uint32_t freq = 0)
    {
        std::vector<uint8_t> b = body(len);
        return wlan_vap_send_action_frame(vap, freq, nullptr, nullptr, kPeer, vap->iv_myaddr, nullptr, b.data(),
                                          (uint32_t)b.size());
    }
    std::vector<kel_fake::MgtFrame>& sent() { return fake().mgt_frames; }

    ieee80211_vap* vap = nullptr;
};

// The body limit is 2475 bytes, but a pool buffer holds only its size less
// the headroom: a longer frame is refused, never written past the buffer.
constexpr size_t kRoom = MP_TX_BUFFER_SIZE - WBUF_POOL_HEADROOM - 24;

TEST_F(MgmtAction, BodyUpToTheBufferIsSentBeyondItAndPast2475Refused)
{
    ASSERT_EQ(0, send(kRoom));
    ASSERT_EQ(1u, sent().size());
    const std::vector<uint8_t>& f = sent().back().bytes;
    ASSERT_EQ(24u + kRoom, f.size());
    EXPECT_EQ(0xD0, f[0]);
    EXPECT_EQ(0, memcmp(f.data() + 4, kPeer, 6));
    EXPECT_EQ(0, memcmp(f.data() + 10, vap->iv_myaddr, 6));
    EXPECT_EQ(0, memcmp(f.data() + 16, kBssid, 6)) << "no BSSID given: the node's";
    EXPECT_EQ(0, memcmp(f.data() + 24, body(kRoom).data(), kRoom));
    EXPECT_EQ((int32_t)0xC000009A, send(kRoom + 1));
    EXPECT_EQ((int32_t)0xC000009A, send(2475));
    EXPECT_EQ((int32_t)0xC000009A, send(2476));
    EXPECT_EQ(1u, sent().size());
}

TEST_F(MgmtAction, FrequencyMustBeTheCurrentOneOrAny)
{
    const uint32_t cur = ic()->ic_curchan->ic_freq;
    EXPECT_EQ((int32_t)0xC000000D, send(10, cur + 5));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(0, send(10, cur));
    EXPECT_EQ(0, send(10, 0));
    EXPECT_EQ(2u, sent().size());
}

TEST_F(MgmtAction, NotStartedIsRefusedAndForcePausedIsQueued)
{
    vap->iv_state_flags &= ~IEEE80211_VAP_STARTED;
    EXPECT_EQ((int32_t)0xC000000D, send(10));
    vap->iv_state_flags |= IEEE80211_VAP_STARTED;
    vap->iv_pause_flags |= IEEE80211_VAP_FORCE_PAUSED;
    EXPECT_EQ(0, send(10));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(1u, vap->iv_bss->ni_saveq.nsq_mgmt.nsq_len) << "queued on the node";
    vap->iv_pause_flags &= ~IEEE80211_VAP_FORCE_PAUSED;
}

}  // namespace
}  // namespace umac_test
