// Fixture of the Wi-Fi Direct device port's tests: the adapter's radio with
// the 2.4 GHz channels (real protocol layer over the recording device
// layer), device ports made as the create-MAC request lists them, discover
// records, peers heard into a port's scan table and the host's indications.
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include "ndis/p2p/port_roles.h"
#include "ndis/p2p/wfd_port.h"
#include "tests/ndis/bss_frames.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/ndis/p2p_radio_channels.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/scan/ieee80211_scan_table.h"

namespace ndis_test {

inline uint32_t wfd_get32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline void wfd_put32(std::vector<UCHAR>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

class WfdPortTest : public ExtraPortsTest {
protected:
    void SetUp() override
    {
        ExtraPortsTest::SetUp();
        channels_.emplace(radio());
    }
    void TearDown() override
    {
        channels_.reset();
        ExtraPortsTest::TearDown();
    }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    MP_PORT* device()
    {
        MP_PORT* p = add_port(MP_PORT_TYPE_WFD_DEVICE);
        EXPECT_NE(nullptr, WfdProtocolOf(p));
        return p;
    }
    static ieee80211_p2p_prot* prot(MP_PORT* p) { return WfdProtocolOf(p); }

    // A discover request of 36 bytes, the filters at 36 and the elements
    // after them.
    static std::vector<UCHAR> discover(ULONG type, ULONG filters, std::vector<UCHAR> ies = {})
    {
        std::vector<UCHAR> b(36 + 44 * filters, 0);
        b[0] = 0x80;
        b[1] = 1;
        b[2] = 36;
        wfd_put32(b, 4, type);
        wfd_put32(b, 8, 1);   // active
        wfd_put32(b, 12, 3000);
        wfd_put32(b, 16, 36);
        wfd_put32(b, 20, filters);
        for (ULONG i = 0; i < filters; i++) {
            UCHAR* f = b.data() + 36 + 44 * i;
            const UCHAR id[6] = {0x02, 0x11, 0x22, 0x33, 0x44, (UCHAR)(0x55 + i)};
            std::memcpy(f, id, 6);
            f[6] = 2;
        }
        wfd_put32(b, 24, (ULONG)b.size());
        wfd_put32(b, 28, (ULONG)ies.size());
        b.insert(b.end(), ies.begin(), ies.end());
        return b;
    }
    std::vector<host::StatusRecord> indicated(NDIS_STATUS code)
    {
        std::vector<host::StatusRecord> out;
        for (const auto& r : adapter_->indications())
            if (r.code == code)
                out.push_back(r);
        return out;
    }
    // The protocol object's discovery-complete event, as its machine sends it.
    static void discovery_ends(MP_PORT* p)
    {
        p2p_prot_disc_compl_event ev{IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL, 0};
        WfdProtocolEventHandler(p, &ev);
    }
    // A beacon (and, when asked, a probe response) of a peer into the
    // device port's scan table.
    static ieee80211_scan_entry* peer(MP_PORT* p, uint8_t last, uint32_t age_ms = 0, bool probe_response = false,
                                      int rssi = 40)
    {
        Beacon b;
        b.bssid[5] = last;
        b.ssid = "DIRECT-kel";
        ieee80211_scan_entry* se = hear(p->Vap, b, rssi);
        if (probe_response && se) {
            std::vector<uint8_t> f = b.bytes();
            f[0] = 0x50;
            f.push_back(0xDD);
            f.push_back(3);
            f.push_back(0x00);
            f.push_back(0x50);
            f.push_back(0xF2);
            se = ieee80211_scan_table_update(p->Vap, f.data(), (uint32_t)f.size(), 0x50, rssi);
        }
        if (se && age_ms)
            age(se, age_ms);
        return se;
    }

    std::optional<SocialChannels> channels_;
    NDIS_OID_REQUEST request_{};
};

}  // namespace ndis_test
