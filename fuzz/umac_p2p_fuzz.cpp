// The Wi-Fi Direct parsers of received frames: the element walk with the
// joined P2P and WSC elements, the public action body, the action-frame
// classifiers, the Channel List and Group ID bodies, the Notice of Absence
// record and the Status rewrite. Each input is handed over in a buffer of
// its own exact size, so a read past its length is a sanitizer report. The
// first input byte picks the entry point.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_fuzz_support.h"
#include "umac/p2p/ieee80211_p2p_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Protocol& p = kel_fuzz::protocol();
    kel_fuzz::begin_input(p);
    ieee80211_vap* vap = p.vap;
    wlan_dev_t ic = vap->iv_ic;
    kel_fuzz::Input in{data, size};
    const uint8_t pick = in.u8();
    std::vector<uint8_t> rest(data + in.pos, data + size);
    const uint32_t len = (uint32_t)rest.size();

    switch (pick % 6) {
    case 0: {
        ieee80211_p2p_parsed_msg msg{};
        if (ieee80211_p2p_parse_ies(ic, vap, rest.data(), len, &msg) == 0) {
            // Every stored pointer lies inside what it was parsed from.
            if (msg.noa) {
                ieee80211_p2p_noa_info noa{};
                ieee80211_p2p_parse_noa(msg.noa, msg.noa_count, &noa);
            }
            if (msg.channel_list) {
                p2p_chan_list l{};
                uint8_t country[3];
                wlan_p2p_parse_channel_list(vap, msg.channel_list, msg.channel_list_len, &l, country);
            }
            if (msg.group_id) {
                uint8_t addr[6];
                const uint8_t* ssid = nullptr;
                uint32_t n = 0;
                wlan_p2p_parse_group_id(vap, msg.group_id, (uint32_t)msg.group_id_len, addr, &ssid, &n);
            }
        }
        p2p_free_parsed_ies(&msg);
        break;
    }
    case 1: {
        ieee80211_p2p_parsed_msg msg;
        ieee80211_p2p_parse(ic, vap, rest.data(), len, &msg);
        p2p_free_parsed_ies(&msg);
        break;
    }
    case 2: {
        uint8_t subtype = 0, token = 0;
        const uint8_t* body = nullptr;
        uint32_t blen = 0;
        if (ieee80211_parse_p2p_action_frame_type_and_dialog_token(vap, rest.data(), len, &subtype, &token)) {
            static ieee80211_p2p_dialog_tracker tracker;
            ieee80211_check_p2p_dialog_token(vap, &tracker, rest.data(), subtype, token);
            ieee80211_p2p_parsed_msg msg;
            ieee80211_p2p_parse(ic, vap, rest.data() + 31, len - 31, &msg);
            p2p_free_parsed_ies(&msg);
        }
        if (ieee80211_parse_p2p_vender_specific_action_frame(vap, rest.data(), len, &subtype, &body, &blen, &token)) {
            ieee80211_p2p_parsed_msg msg{};
            ieee80211_p2p_parse_ies(ic, vap, body, blen, &msg);
            p2p_free_parsed_ies(&msg);
        }
        break;
    }
    case 3: {
        p2p_chan_list l{};
        uint8_t country[3];
        wlan_p2p_parse_channel_list(vap, rest.data(), len, &l, country);
        p2p_chan_list out;
        p2p_chan_list_intersect(&l, &l, &out);
        break;
    }
    case 4:
        ieee80211_p2p_hack_p2p_ie_status_code(ic, vap, rest.data(), len, 1);
        break;
    default: {
        iebuf* b = p2p_vendor_ie_concat(ic, rest.data(), len, wps_oui, WPS_OUI_TYPE);
        if (b) {
            wps_parse_attr a;
            wps_parse_msg(vap, b, &a);
        }
        iebuf_free(b);
        break;
    }
    }
    return 0;
}
