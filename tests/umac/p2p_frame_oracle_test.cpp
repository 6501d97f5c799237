// The P2P element writers against tshark: a probe request whose P2P
// element carries every element-side attribute, a GO Negotiation Request and
// an invitation with the action-side ones, and a long Device Info list that
// continues in a second element, in one radiotap capture. No packet may be
// malformed or carry an expert error, and the decoded attributes must be
// what was built. tshark is required.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/umac/p2p_tshark.h"
#include "tests/umac/umac_fixture.h"
#include "umac/p2p/ieee80211_p2p_ie.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kMe[6] = {0x02, 0x4B, 0x45, 0, 0, 1};
const uint8_t kPeer[6] = {0x02, 0x77, 0, 0, 0, 2};
const uint8_t kAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kCountry[3] = {'X', 'X', 0x04};
const uint8_t kPri[8] = {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};

Bytes header(uint8_t subtype_fc, const uint8_t* da, const uint8_t* bssid, uint16_t seq)
{
    Bytes f = {subtype_fc, 0, 0, 0};
    f.insert(f.end(), da, da + 6);
    f.insert(f.end(), kMe, kMe + 6);
    f.insert(f.end(), bssid, bssid + 6);
    f.push_back((uint8_t)(seq << 4));
    f.push_back((uint8_t)(seq >> 4));
    return f;
}

class P2pFrameOracle : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        ASSERT_TRUE(tshark_present()) << "the P2P frame oracle needs tshark";
    }
    std::vector<std::string> decode(const std::vector<Bytes>& frames, const std::string& fields)
    {
        TsharkDecode d = tshark_decode(frames, fields);
        bad_ = d.bad;
        return d.lines;
    }
    std::string bad_;
};

TEST_F(P2pFrameOracle, BuiltAttributesDecodeAsBuilt)
{
    std::vector<Bytes> frames;
    uint8_t mem[600];
    p2p_buf b;

    // Probe request: wildcard SSID, OFDM rates, the P2P element, a WSC element.
    Bytes probe = header(0x40, kAll, kAll, 1);
    const Bytes fixed = {0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-', 1, 8, 12, 18, 24, 36, 48, 72, 96, 108};
    probe.insert(probe.end(), fixed.begin(), fixed.end());
    p2p_buf_init(&b, mem, sizeof(mem));
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    p2p_buf_add_capability(&b, 0x25, 0x00);
    p2p_buf_add_listen_channel(&b, kCountry, 81, 6);
    p2p_buf_add_ext_listen_timing(&b, 100, 500);
    p2p_buf_add_device_info(&b, kMe, "kelwifi", 7, 0x0188, kPri, 0, nullptr);
    p2p_buf_update_ie_len(&b, len, nullptr);
    ASSERT_TRUE(p2p_buf_ok(&b));
    probe.insert(probe.end(), mem, b.cursor);
    const Bytes wsc = {0xDD, 14, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0, 1, 0x10, 0x10, 0x3A, 0, 1, 0};
    probe.insert(probe.end(), wsc.begin(), wsc.end());
    frames.push_back(probe);

    // GO Negotiation Request.
    Bytes gon = header(0xD0, kPeer, kPeer, 2);
    p2p_buf_init(&b, mem, sizeof(mem));
    p2p_buf_add_public_action_hdr(&b, P2P_GO_NEG_REQ, 0x17);
    len = p2p_buf_add_ie_hdr(&b);
    p2p_buf_add_capability(&b, 0x25, 0x08);
    p2p_buf_add_go_intent(&b, (7 << 1) | 1);
    p2p_buf_add_config_timeout(&b, 100, 20);
    p2p_buf_add_listen_channel(&b, kCountry, 81, 6);
    p2p_buf_add_intended_addr(&b, kMe);
    p2p_chan_list cl{};
    cl.num_classes = 2;
    cl.classes[0] = {81, {1, 6, 11}, 3};
    cl.classes[1] = {115, {36, 40, 44, 48}, 4};
    p2p_buf_add_channel_list(&b, kCountry, &cl);
    p2p_buf_add_device_info(&b, kMe, "kelwifi", 7, 0x0188, kPri, 0, nullptr);
    p2p_buf_add_operating_channel(&b, kCountry, 81, 11);
    p2p_buf_update_ie_len(&b, len, nullptr);
    ASSERT_TRUE(p2p_buf_ok(&b));
    gon.insert(gon.end(), mem, b.cursor);
    frames.push_back(gon);

    // Invitation Request with the group attributes.
    Bytes inv = header(0xD0, kPeer, kPeer, 3);
    p2p_buf_init(&b, mem, sizeof(mem));
    p2p_buf_add_public_action_hdr(&b, P2P_INVITATION_REQ, 0x18);
    len = p2p_buf_add_ie_hdr(&b);
    p2p_buf_add_config_timeout(&b, 0, 0);
    p2p_buf_add_invitation_flags(&b, 1);
    p2p_buf_add_group_bssid(&b, kMe);
    p2p_buf_add_group_id(&b, kMe, (const uint8_t*)"DIRECT-kw", 9);
    p2p_buf_add_operating_channel(&b, kCountry, 81, 11);
    p2p_buf_add_device_id(&b, kPeer);
    p2p_buf_add_status(&b, 0);
    p2p_buf_update_ie_len(&b, len, nullptr);
    ASSERT_TRUE(p2p_buf_ok(&b));
    inv.insert(inv.end(), mem, b.cursor);
    frames.push_back(inv);

    // A P2P element over 255 bytes: continued in a second element.
    Bytes longp = header(0x40, kAll, kAll, 4);
    longp.insert(longp.end(), fixed.begin(), fixed.end());
    p2p_buf_init(&b, mem, sizeof(mem));
    len = p2p_buf_add_ie_hdr(&b);
    p2p_buf_add_capability(&b, 0x25, 0x00);
    for (int i = 0; i < 8; i++)
        p2p_buf_add_device_info(&b, kMe, "kelwifi-device-1", 16, 0x0188, kPri, 0, nullptr);
    p2p_buf_update_ie_len(&b, len, nullptr);
    ASSERT_TRUE(p2p_buf_ok(&b));
    longp.insert(longp.end(), mem, b.cursor);
    frames.push_back(longp);

    const std::vector<std::string> got =
        decode(frames, "-e wlan.fc.type_subtype -e wifi_p2p.public_action.subtype -e wifi_p2p.public_action.dialog_token "
                       "-e wifi_p2p.type -e wifi_p2p.p2p_capability.device_capability -e wifi_p2p.go_intent "
                       "-e wifi_p2p.listen_channel.channel_number -e wifi_p2p.dev_info.dev_name "
                       "-e wifi_p2p.operating_channel.channel_number -e wifi_p2p.p2p_group_id.ssid "
                       "-e wps.version");
    EXPECT_EQ("", bad_) << "malformed or expert errors in these frames";
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ("0x0004|||2,6,8,13|0x25||6|kelwifi|||0x10", got[0]);
    EXPECT_EQ("0x000d|0|23|2,4,5,6,9,11,13,17|0x25|7|6|kelwifi|11||", got[1]);
    EXPECT_EQ("0x000d|3|24|5,18,7,15,17,3,0|||||11|DIRECT-kw|", got[2]);
    // Split between attributes: six Device Info attributes in the first
    // element, two in the second.
    EXPECT_EQ(0u, got[3].find("0x0004|||2,13,13,13,13,13,13,13,13|0x25||")) << got[3];
}

}  // namespace
}  // namespace umac_test
