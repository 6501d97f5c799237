// Beacons and probe responses into the scan table: the parser, the entry
// match and merge (both subtypes, the saved WPS element) and the entry
// accessors. Each frame sits in a buffer of its own exact size, so a read
// past it is a sanitizer report. The first input byte picks the radio's
// switches (channel from the frame, beacon over probe response, vendor HT,
// mobility domain, hotspot); then frames follow as a subtype byte, a
// 16-bit length and the frame, all into the same table until the input
// ends, then the table is flushed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_fuzz_support.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Protocol& p = kel_fuzz::protocol();
    ieee80211_vap* vap = p.vap;
    ieee80211_radio* ic = vap->iv_ic;
    kel_fuzz::Input in{data, size};
    kel_fuzz::begin_input(p);

    if (!ic->ic_curchan || !ieee80211_chan_is_real(ic->ic_curchan))
        ic->ic_curchan = ieee80211_chan_lookup_ieee_mode(ic, 6, IEEE80211_MODE_11G);
    const uint8_t sw = in.u8();
    ic->ic_chan_from_frame = sw & 1;
    ic->ic_flags_ext = (sw & 2) ? (ic->ic_flags_ext | IEEE80211_FEXT_BEACON_OVER_PROBERESP)
                                : (ic->ic_flags_ext & ~IEEE80211_FEXT_BEACON_OVER_PROBERESP);
    ic->ic_vendor_ht = (sw >> 2) & 1;
    ic->ic_mobility_domain = (sw >> 3) & 1;
    ic->ic_config.rp_hotspot = (sw >> 4) & 1;
    vap->iv_mgmt_rx.ind_vap = (sw >> 5) & 1;
    memset(ic->ic_chan_active, 0xFF, sizeof(ic->ic_chan_active));

    while (!in.empty()) {
        const uint32_t subtype = (in.u8() & 1) ? 0x50 : 0x80;
        const uint16_t len = in.u16();
        std::vector<uint8_t> frame(len);
        const size_t got = in.take(frame.data(), len);
        frame.resize(got);
        ieee80211_scan_entry* se =
            ieee80211_scan_table_update(vap, frame.data(), (uint32_t)frame.size(), subtype, (int8_t)(len & 0xFF));
        if (!se)
            continue;
        uint8_t ssid_len = 0;
        const uint8_t* ssid = ieee80211_scan_entry_ssid(se, &ssid_len);
        volatile uint8_t sink = ssid ? ssid[ssid_len - 1] : 0;
        uint16_t n = 0;
        for (uint32_t st : {0x80u, 0x50u}) {
            ieee80211_scan_specific_frame_ie_len(se, st, &n);
            std::vector<uint8_t> out(n);
            ieee80211_scan_specific_frame_copy_ie_data(se, st, out.data(), &n);
        }
        std::vector<uint8_t> ies(se->se_ie_len);
        n = (uint16_t)ies.size();
        wlan_scan_entry_copy_ie_data(se, ies.data(), &n);
        uint16_t caps = 0;
        wlan_scan_entry_rsn_caps(vap, se, &caps);
        char cc[4];
        wlan_scan_entry_country_code(se, cc);
        (void)sink;
    }
    wlan_scan_table_flush(vap);
    return 0;
}
