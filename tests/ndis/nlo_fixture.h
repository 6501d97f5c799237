// The network-list offload tests' fixture: an offload list record builder and
// a station port whose radio carries channel numbers.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "ndis/extsta/sta_nlo.h"
#include "ndis/extsta/sta_scan.h"
#include "platform/sim_control.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"

namespace ndis_test {

// Builds network-list records as raw bytes and feeds them to a station port through its OID
// handler, so tests meet the same record checks as a real caller. SetUp brings up the base port,
// numbers the radio's channels and takes a pointer to the live offload state. Tests then install a
// list, present beacons and read that state or count indications. The radio's current channel and
// the connection state are shared, so TearDown puts them back before the base fixture goes.
inline constexpr NDIS_STATUS kNloChanged = (NDIS_STATUS)0x40030023;

struct Network {
    std::string ssid;
    std::vector<ULONG> hints;   // up to four channel numbers
};

// A DOT11_OFFLOAD_NETWORK_LIST_INFO record.
inline std::vector<UCHAR> offload_list(const std::vector<Network>& nets, ULONG flags = 0, ULONG fast_s = 10,
                                ULONG fast_iterations = 3, ULONG slow_s = 60, ULONG count = ~0u)
{
    // A 24-byte header is followed by 76 bytes per network, so two networks give 24 + 152 = 176.
    // The zero fill leaves unused hints as channel 0.
    std::vector<UCHAR> b(24 + 76 * nets.size(), 0);
    const NDIS_OBJECT_HEADER h{0x80, 1, 24};
    std::memcpy(b.data(), &h, 4);
    // An explicit count is written as given while the buffer keeps the size of nets, which lets a
    // test claim more entries than it supplies.
    const ULONG words[] = {flags, fast_s, fast_iterations, slow_s, count == ~0u ? (ULONG)nets.size() : count};
    std::memcpy(b.data() + 4, words, sizeof words);
    for (size_t i = 0; i < nets.size(); i++) {
        UCHAR* e = b.data() + 24 + 76 * i;
        const ULONG len = (ULONG)nets[i].ssid.size();
        std::memcpy(e, &len, 4);
        std::memcpy(e + 4, nets[i].ssid.data(), len);
        // Four 8-byte pairs from offset 44 end exactly at 76; a fifth hint would spill into the
        // next entry, so it is dropped.
        for (size_t k = 0; k < nets[i].hints.size() && k < 4; k++) {
            const ULONG phy = 4, channel = nets[i].hints[k];
            std::memcpy(e + 44 + 8 * k, &phy, 4);
            std::memcpy(e + 48 + 8 * k, &channel, 4);
        }
    }
    return b;
}

class NloTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        adapter_->clear_indications();
        // The recording device layer leaves the channel numbers to us.
        ic_ = (ieee80211_radio*)port_->DeviceHandle;
        for (int32_t i = 0; i < ic_->ic_nchans; i++)
            ic_->ic_channels[i].ic_ieee = (uint8_t)ieee80211_freq_to_chan_number(ic_, ic_->ic_channels[i].ic_freq,
                                                                                 ic_->ic_channels[i].ic_flags);
        saved_chan_ = ic_->ic_curchan;
        nlo_ = StaNloState(port_);
    }
    void TearDown() override
    {
        // Clearing the list stops the offload while the port still exists.
        std::vector<UCHAR> clear = offload_list({});
        install(clear);
        ic_->ic_curchan = saved_chan_;
        StaOf(port_)->Conn.ConnState = 0;
        StaOf(port_)->Conn.AssocState = 0;
        plat::quiesce();
        OidTest::TearDown();
    }
    NDIS_STATUS install(std::vector<UCHAR>& b, ULONG length = ~0u)
    {
        // Neither 99 is an expected result, so a test that sees 0 knows the handler wrote it.
        read_ = needed_ = 99;
        return MpSetOidDispatch(port_, OID_DOT11_OFFLOAD_NETWORK_LIST, b.data(),
                                length == ~0u ? (ULONG)b.size() : length, &read_, &needed_);
    }
    std::vector<uint32_t> channels() const { return {nlo_->Channels, nlo_->Channels + nlo_->ChannelCount}; }
    ieee80211_chan* channel(int ieee)
    {
        for (int32_t i = 0; i < ic_->ic_nchans; i++)
            if (ic_->ic_channels[i].ic_ieee == ieee)
                return &ic_->ic_channels[i];
        return nullptr;
    }
    size_t changed() const
    {
        size_t n = 0;
        for (const auto& i : adapter_->indications())
            n += i.code == kNloChanged;
        return n;
    }
    // A beacon of the given SSID entering the scan table while on channel ieee.
    void beacon(const std::string& ssid, int ieee, int flag = 1)
    {
        ic_->ic_curchan = channel(ieee);
        // A fatal assertion here leaves only this helper; the calling test carries on.
        ASSERT_NE(nullptr, ic_->ic_curchan) << ieee;
        kel_fake::FakeScanEntry e;
        e.ssid.assign(ssid.begin(), ssid.end());
        e.channel = ic_->ic_curchan;
        StaNloBeaconMatch(port_, e.get(), flag);
    }
    ieee80211_radio* ic_ = nullptr;
    ieee80211_chan* saved_chan_ = nullptr;
    STA_NLO_STATE* nlo_ = nullptr;
    ULONG read_ = 0, needed_ = 0;
};

}  // namespace ndis_test
