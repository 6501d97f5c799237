// Fixture of the station-port roles' tests (the virtual station and the AP
// role): the adapter with the virtual-station feature, data frames as byte
// rows, NET_BUFFER_LISTs over caller bytes, and the roles' relay payloads
// read back from the host's indications.
#pragma once

#include <cstring>
#include <vector>

#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_private_tags.h"
#include "ndis/p2p/p2p_vsta.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace ndis_test {

using Mac = std::vector<uint8_t>;

// A data frame: frame control byte 1 (DS bits), three addresses, the QoS
// field of a QoS frame (fc0 0x88), and when ether_type is given the LLC/SNAP
// header with it (at offset 30, 32 behind a QoS field).
inline std::vector<uint8_t> vsta_frame(uint8_t fc1, const Mac& a1, const Mac& a2, const Mac& a3, int ether_type = -1,
                                       uint8_t fc0 = 0x08)
{
    std::vector<uint8_t> f(24, 0);
    f[0] = fc0;
    f[1] = fc1;
    std::memcpy(&f[4], a1.data(), 6);
    std::memcpy(&f[10], a2.data(), 6);
    std::memcpy(&f[16], a3.data(), 6);
    if (fc0 & 0x80)
        f.insert(f.end(), {0x06, 0x00});   // QoS control: TID 6
    if (ether_type >= 0) {
        const uint8_t llc[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, (uint8_t)(ether_type >> 8), (uint8_t)ether_type};
        f.insert(f.end(), llc, llc + 8);
        f.insert(f.end(), {0x01, 0x02, 0x03, 0x04});
    }
    return f;
}

// A port's association completion record: revision 2, 96 bytes unless
// given, the BSSID and uStatus.
inline std::vector<uint8_t> assoc_completion(ULONG status, const Mac& bssid, size_t size = 96)
{
    std::vector<uint8_t> b(size, 0);
    b[0] = 0x80;
    b[1] = 2;
    b[2] = 96;
    std::memcpy(&b[4], bssid.data(), 6);
    std::memcpy(&b[12], &status, 4);
    return b;
}

// One NET_BUFFER_LIST with one NET_BUFFER in one MDL over the bytes.
struct NblOver {
    std::vector<uint8_t> bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST nbl{};
    explicit NblOver(std::vector<uint8_t> b) : bytes(std::move(b))
    {
        mdl.MappedSystemVa = mdl.StartVa = bytes.data();
        mdl.ByteCount = (ULONG)bytes.size();
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = (ULONG)bytes.size();
        nbl.FirstNetBuffer = &nb;
    }
    NblOver(const NblOver&) = delete;
};

// A relay payload as the companion reads it.
struct Relayed {
    ULONG follow = 0;       // offset 0: data length + 12
    ULONG signature = 0;
    ULONG code = 0;
    ULONG length = 0;
    std::vector<uint8_t> data;
};

inline Relayed read_relay(const host::StatusRecord& r)
{
    Relayed out;
    const auto& b = r.buffer;
    if (b.size() < 16)
        return out;
    std::memcpy(&out.follow, &b[0], 4);
    std::memcpy(&out.signature, &b[4], 4);
    std::memcpy(&out.code, &b[8], 4);
    std::memcpy(&out.length, &b[12], 4);
    if (16 + (size_t)out.length <= b.size())
        out.data.assign(b.begin() + 16, b.begin() + 16 + out.length);
    return out;
}

class VstaTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        a_->FeatureF5 = 1;
        radio()->ic_feature_flags |= IEEE80211_FEAT_P2P;
    }
    void TearDown() override
    {
        for (MP_PORT* p : extra_) {
            a_->PortList[1] = nullptr;
            a_->NumberOfPorts = 1;
            drop_port(p);
        }
        if (port_->VirtualStationRecord)
            P2pVstaFree(port_);
        port_->VirtualStation = 0;
        a_->FeatureF5 = 0;
        OidTest::TearDown();
    }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    // The default station port with its record and the flag set.
    MP_PORT* station()
    {
        EXPECT_EQ(NDIS_STATUS_SUCCESS, P2pVstaAllocate(port_));
        port_->VirtualStation = 1;
        return port_;
    }
    // A further port of the type (its allocation makes the record).
    MP_PORT* extra(MP_PORT_TYPE type)
    {
        MP_PORT* p = nullptr;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, new_port(type, &p));
        if (p) {
            p->PortNumber = 2;
            p->PortIndex = 1;
            p->VirtualStation = 1;
            a_->PortList[1] = p;
            a_->NumberOfPorts = 2;
            extra_.push_back(p);
        }
        return p;
    }
    Mac own(MP_PORT* p) { return Mac(wlan_vap_get_macaddr(p->Vap), wlan_vap_get_macaddr(p->Vap) + 6); }
    Mac presented(MP_PORT* p)
    {
        const UCHAR* b = P2pVstaOf(p)->Link.PresentedBssid;
        return Mac(b, b + 6);
    }
    std::vector<NDIS_STATUS> codes()
    {
        std::vector<NDIS_STATUS> v;
        for (const auto& r : adapter_->indications())
            v.push_back(r.code);
        return v;
    }
    std::vector<Relayed> relays(ULONG signature)
    {
        std::vector<Relayed> v;
        for (const auto& r : adapter_->indications())
            if (r.code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION && read_relay(r).signature == signature)
                v.push_back(read_relay(r));
        return v;
    }
    const host::StatusRecord* find(NDIS_STATUS code)
    {
        for (const auto& r : adapter_->indications())
            if (r.code == code)
                return &r;
        return nullptr;
    }
    // An OID request as the operating system makes it (inner 0) or the
    // companion tunnels it (inner 1), through the port's role filters.
    NDIS_STATUS request(MP_PORT* p, NDIS_OID_REQUEST& r, bool inner = false)
    {
        r.PortNumber = p->PortNumber;
        return MPPortRequest(p, &r, inner ? TRUE : FALSE);
    }
    NDIS_STATUS os_connect(MP_PORT* p)
    {
        NDIS_OID_REQUEST r = set(OID_DOT11_CONNECT_REQUEST, nullptr, 0);
        return request(p, r);
    }
    static ULONG u32(const std::vector<uint8_t>& b, size_t at)
    {
        ULONG v = 0;
        if (at + 4 <= b.size())
            std::memcpy(&v, b.data() + at, 4);
        return v;
    }

    std::vector<MP_PORT*> extra_;
};

}  // namespace ndis_test
