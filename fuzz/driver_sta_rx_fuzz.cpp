// Any frame into the receive of the whole driver's associated station vap,
// as the device layer indicates it: data, management or control, protected
// or not, with the device's flags (CRC, decryption and MIC errors, RSSI and
// chain flags) and key index. The vap holds CCMP keys (pairwise for the
// access point, group at index 1) so that protected frames reach decryption
// and the MIC; what passes goes up to the host's receive indication. The
// input: a flags byte, a key-index byte, an address byte (bit 0: address 1
// is the station's own, bit 1 broadcast; bit 2: address 2 is the access
// point's; bit 3: address 3 is the BSSID), then the frame (at most 2400
// bytes) in a buffer of its own exact size. Each input runs under the
// leak check.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/driver_fuzz_support.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "lmac/kel_dev.h"
#include "lmac/kel_rx.h"
#include "ndis/kel_hw_object.h"
#include "ndis/port_main.h"
#include "platform/kernel_api.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr size_t kMaxFrame = 2400;

void install_keys(ieee80211_vap* vap, const uint8_t* bssid)
{
    static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t material[32];
    std::memset(material, 0x11, sizeof(material));
    vap->iv_flags |= IEEE80211_F_PRIVACY;
    ieee80211_keyval kv{};
    kv.kv_cipher = IEEE80211_CIPHER_AES_CCM;
    kv.kv_direction = IEEE80211_KEYDIR_BOTH;
    kv.kv_keylen = 16;
    kv.kv_macaddr = bssid;
    kv.kv_keydata = material;
    wlan_set_key(vap, IEEE80211_KEYIX_NONE, &kv);
    kv.kv_direction = IEEE80211_KEYDIR_RX;
    kv.kv_macaddr = kBroadcast;
    wlan_set_key(vap, 1, &kv);
}

// One pass: the frame into the vap's receive, as the device layer's
// receive hands it over (at dispatch level).
void receive(kelsim::Scenario& s, const uint8_t* data, size_t size)
{
    // Port 0 as the driver holds it now: a port-type change replaces it.
    _MP_PORT* port = kel_fuzz::driver_port0(s);
    ieee80211_vap* vap = port->Vap;
    const sim_peers::Mac bssid = s.ap().config().bssid;
    if (!(vap->iv_flags & IEEE80211_F_PRIVACY))
        install_keys(vap, bssid.data());

    kel_fuzz::Input in{data, size};
    const uint8_t flags = in.u8();
    const uint8_t keyix = in.u8();
    const uint8_t addrs = in.u8();
    std::vector<uint8_t> frame(kMaxFrame);
    frame.resize(in.take(frame.data(), kMaxFrame));
    if (frame.size() >= 10 && (addrs & 3)) {
        static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        std::memcpy(&frame[4], (addrs & 2) ? kBroadcast : vap->iv_myaddr, 6);
    }
    if (frame.size() >= 16 && (addrs & 4))
        std::memcpy(&frame[10], bssid.data(), 6);
    if (frame.size() >= 22 && (addrs & 8))
        std::memcpy(&frame[16], bssid.data(), 6);
    if (frame.empty())
        return;

    KEL_HW* hw = port->Adapter->Hw;
    kel_dev* sc = HwDev(hw);
    wbuf* buf = MpWbufAlloc(hw->BusInfo, WBUF_RX_COPY, (uint32_t)frame.size());
    if (!buf)
        return;
    if (!buf->methods->set_pktlen || buf->methods->set_pktlen(buf, (uint16_t)frame.size()) != 0) {
        MpWbufFree(buf);
        return;
    }
    std::memcpy(buf->data, frame.data(), frame.size());
    kel_rx_ind ind{};
    ind.ri_numchains = 1 + (flags >> 6) % 3;
    ind.ri_rssi = (int8_t)(20 + (keyix & 0x1F));
    ind.ri_abs_rssi = (int8_t)(ind.ri_rssi - 95);
    ind.ri_rate = 12;
    ind.ri_ratecode = 0x0B;
    ind.ri_ratekbps = 6000;
    ind.ri_flags = flags & 0x3F;   // CRC, MIC and decryption errors, RSSI and chain flags
    const uint16_t index = keyix < 0xF0 ? (uint16_t)(keyix & 0x7F) : (uint16_t)0xFFFF;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    sc->sc_ieee_ops->rx_indicate(sc->sc_ieee, buf, &ind, index);
    KeLowerIrql(irql);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kelsim::Scenario& s = kel_fuzz::driver();
    kel_fuzz::keep_connected();
    kel_fuzz::leak_checked([&] {
        receive(s, data, size);
        kel_fuzz::settle(2);
        kel_fuzz::keep_connected();
    });
    return 0;
}
