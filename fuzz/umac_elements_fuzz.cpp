// The element parsers of received frames: RSN, WPA and WAPI (into security
// settings and through the vap's security-element walk), the WME
// information, parameter and U-APSD parsers, and the HT capability and
// operation parsers. Each element is handed over whole in a buffer of its
// own exact size, so a read past its length is a sanitizer report. The
// first input byte picks the vap's mode, privacy and the WME force flag.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_fuzz_support.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/radio/ieee80211_radio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Protocol& p = kel_fuzz::protocol();
    ieee80211_vap* vap = p.vap;
    ieee80211_node* ni = p.peer;
    kel_fuzz::Input in{data, size};
    p.radio->calls.clear();
    p.radio->debug_lines.clear();
    p.radio->ampdu_params.clear();

    const uint8_t mode = in.u8();
    vap->iv_opmode = (mode & 1) ? IEEE80211_M_HOSTAP : IEEE80211_M_STA;
    vap->iv_flags = (mode & 2) ? IEEE80211_F_PRIVACY : 0;
    const int force = (mode >> 2) & 1;

    // The rest of the input, as a frame body, for the security walk.
    std::vector<uint8_t> body(data + in.pos, data + size);
    ieee80211_vap_apply_rsn_ie(vap, body.data(), (uint32_t)body.size());

    while (!in.empty()) {
        const uint8_t id = in.u8();
        const uint8_t len = in.u8();
        if (in.size - in.pos < len)
            break;
        std::vector<uint8_t> e(2u + len);
        e[0] = id;
        e[1] = len;
        in.take(e.data() + 2, len);
        ieee80211_security_settings s{};
        uint8_t qos = 0;
        switch (id) {
        case IEEE80211_ELEMID_RSN:
            ieee80211_parse_rsn_ie(vap, e.data(), &s);
            break;
        case IEEE80211_ELEMID_WAPI:
            ieee80211_parse_wapi_ie(vap, e.data(), &s);
            break;
        case IEEE80211_ELEMID_VENDOR:
            if (ieee80211_is_wpa_ie(e.data()))
                ieee80211_parse_wpa_ie(vap, e.data(), &s);
            ieee80211_parse_wme_info(vap, e.data(), &qos);
            ieee80211_parse_wme_params(vap, e.data(), &qos, force);
            ieee80211_parse_wme_uapsd(e.data(), ni);
            ieee80211_parse_maker_caps_ie(ni, e.data());
            break;
        case IEEE80211_ELEMID_HTCAP:
            // Callers hand the body over once the element holds it whole.
            if (len >= IEEE80211_HTCAP_LEN) {
                std::vector<uint8_t> b(e.begin() + 2, e.begin() + 2 + IEEE80211_HTCAP_LEN);
                ieee80211_parse_htcap(ni, b.data());
            }
            break;
        case IEEE80211_ELEMID_HTINFO:
            if (len >= IEEE80211_HTINFO_LEN) {
                std::vector<uint8_t> b(e.begin() + 2, e.begin() + 2 + IEEE80211_HTINFO_LEN);
                ieee80211_parse_htinfo_ie(ni, b.data());
            }
            break;
        default:
            break;
        }
    }
    return 0;
}
