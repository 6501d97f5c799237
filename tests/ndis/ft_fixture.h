// The 802.11r and 802.11k tests' fixture: a station port with the 802.11r
// object, two scripted APs of one mobility domain and one without, the MLME
// scripted, and the steps to a connection and to an FT roam's waits.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/mp_timer.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_ft.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_status.h"
#include "platform/sim_control.h"
#include "tests/fakes/fake_dev_ops.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_rrm.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/mlme/ieee80211_mlme_sta.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

namespace ndis_test {

// The two addresses differ in the last byte alone, so a wrong choice of AP shows only in a
// comparison of all six bytes.
inline const uint8_t kApA[6] = {0x0A, 0x4B, 0x45, 0, 0, 0xA1};
inline const uint8_t kApB[6] = {0x0A, 0x4B, 0x45, 0, 0, 0xB2};
// A whole Mobility Domain element: ID 54, length 3, the domain 0x1234 in little-endian order, then
// one capability byte. SetUp gives the scan entries of A and B the same three body bytes, which is
// what puts them in one domain.
inline const std::vector<uint8_t> kMdie = {54, 3, 0x34, 0x12, 0x01};

// Slot numbers for complete(): they name which pending MLME request the test answers.
inline constexpr int kJoin = 0;
inline constexpr int kAuth = 2;
inline constexpr int kAssoc = 4;
inline constexpr int kReassoc = 5;
inline constexpr ULONG kRtlS = KEL_POOL_TAG("RtlS");

// Copies the four bytes instead of casting, as the offsets need not be aligned. The bytes are read
// in host order and nothing checks the range, so off + 4 must lie within the vector.
inline ULONG u32(const std::vector<uint8_t>& b, size_t off)
{
    ULONG v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
// Overwrites in place and never grows the vector; the four bytes must already be there.
inline void put32(std::vector<uint8_t>& b, size_t off, ULONG v) { std::memcpy(b.data() + off, &v, 4); }

// A supplicant's element record: a lead of `lead` bytes, then {offset, length}, then the elements.
inline std::vector<uint8_t> record(size_t lead, const std::vector<uint8_t>& ies)
{
    // The offset counts from the start of the record, its lead included. record(4, kMdie) puts 12
    // at byte 4 and 5 at byte 8, and the elements follow from byte 12, 17 bytes in all; with lead
    // 0 the offset is 8 and the total 13.
    std::vector<uint8_t> r(lead + 8, 0);
    put32(r, lead, (ULONG)(lead + 8));
    put32(r, lead + 4, (ULONG)ies.size());
    r.insert(r.end(), ies.begin(), ies.end());
    return r;
}

class FtTest : public OidTest {
protected:
    void SetUp() override
    {
        OidTest::SetUp();
        chan_.ic_freq = 2437;
        chan_.ic_ieee = 6;
        ea_entry_ = kel_fake::make_scan_entry(kApA, &chan_, {'k', 'e', 'l'});
        eb_entry_ = kel_fake::make_scan_entry(kApB, &chan_, {'k', 'e', 'l'});
        kel_fake::add_element(ea_entry_, 54, {0x34, 0x12, 0x01});
        kel_fake::add_element(eb_entry_, 54, {0x34, 0x12, 0x01});
        // Same address, channel and SSID as eb_, so the absent element 54 is the one difference a
        // test can be seeing.
        en_entry_ = kel_fake::make_scan_entry(kApB, &chan_, {'k', 'e', 'l'});   // no mobility domain
        ea_ = ea_entry_.get();
        eb_ = eb_entry_.get();
        en_ = en_entry_.get();
        svc().mlme_requests.clear();
        svc().candidates.clear();
        svc().script_candidates = true;
        svc().script_mlme = true;
        // The radio's 802.11r switch; tests write 0 here to see a command refused or an indication
        // not mirrored.
        radio()->ic_mobility_domain = 1;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, StaInitFt(port_));
        StaOf(port_)->Config.DesiredSsidLength = 3;
        std::memcpy(StaOf(port_)->Config.DesiredSsid, "kel", 3);
        StaOf(port_)->RoamingEnabled = 1;
        StaOf(port_)->RoamTimeCap = 0;
        // Tests advance the clock by hundreds of milliseconds, and a periodic scan falling due
        // meanwhile would mix its own work into what they count.
        MpTimerCancel(&StaScanState(port_)->PeriodicTimer);
        adapter_->clear_indications();
    }
    void TearDown() override
    {
        // The connection is reset while the FT object still exists, and only then is the object
        // freed. The fields below are written directly by the tests, so they are put back by hand.
        StaResetConnection(port_, 0, 1, 1);
        svc().candidates.clear();
        StaFreeFt(port_);
        ieee80211_radio* ic = radio();
        ic->ic_mobility_domain = 0;
        ic->ic_fast_transition = 0;
        ic->ic_ft_auth = 0;
        ic->ic_config.rp_ft = 0;
        port_->Vap->iv_rsn.rsn.rsn_authmodeset = 0;
        port_->Vap->iv_rsn.rsn.rsn_akmset = 0;
        port_->Vap->iv_ft_options = IEEE80211_FT_OPT_ANY_KEYS;
        svc().script_mlme = false;
        svc().script_candidates = false;
        OidTest::TearDown();
    }
    kel_fake::UmacServices& svc() { return kel_fake::umac_services(); }
    ieee80211_radio* radio() { return (ieee80211_radio*)port_->DeviceHandle; }
    STA_CONNECTION& conn() { return StaOf(port_)->Conn; }
    STA_FT* ft() { return StaFtOf(port_); }
    // Plays the MLME's answer to a request: status 0 is success and lets the connection take its
    // next step, another value fails the attempt.
    void complete(int slot, int32_t status) { kel_fake::mlme_complete(port_->Vap, slot, status); }
    // The vendor FT-over-PSK algorithm, as OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM leaves it.
    void ft_algorithm()
    {
        radio()->ic_config.rp_ft = 1;
        port_->Vap->iv_rsn.rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
        port_->Vap->iv_rsn.rsn.rsn_akmset = 0x8;
    }
    std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        for (const auto& r : svc().mlme_requests)
            out.push_back(r.type);
        return out;
    }
    // The vendor indications of one type, their payloads.
    std::vector<std::vector<uint8_t>> vendor(ULONG type)
    {
        std::vector<std::vector<uint8_t>> out;
        // An indication has a 16-byte head with the type at 8 and the payload length at 12. The
        // size test comes first so that both reads stay inside the buffer; cutting by the length
        // field leaves the trailer out.
        for (const auto& i : adapter_->indications())
            if (i.code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION && i.buffer.size() >= 16 && u32(i.buffer, 8) == type)
                out.emplace_back(i.buffer.begin() + 16, i.buffer.begin() + 16 + u32(i.buffer, 12));
        return out;
    }
    std::vector<uint8_t> slot(int type)
    {
        const ieee80211_ie_buf& b = port_->Vap->iv_app_ie[type];
        return std::vector<uint8_t>(b.ie, b.ie + b.length);
    }
    // Connected to A, its AP answered with a Mobility Domain element.
    void connected_to_a()
    {
        svc().candidates = {ea_};
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port_));
        complete(kJoin, 0);
        complete(kAuth, 0);
        complete(kAssoc, 0);
        ASSERT_EQ(STA_ASSOC_STATE_ASSOCIATED, conn().AssocState);
        // The scripted completions carry no frames, so what an association response would have
        // brought is set by hand: the answer flag and the AP's own domain.
        radio()->ic_ft_auth = 1;
        ieee80211_parse_mobility_domain_ie(port_->Vap, kMdie.data());
        // Cleared last, so that a test's first roam request is at index 0.
        svc().mlme_requests.clear();
        adapter_->clear_indications();
    }
    // A roam to B that reached its FT authentication wait.
    void roam_to_b_waiting_for_auth()
    {
        connected_to_a();
        svc().candidates = {eb_};
        ASSERT_EQ(NDIS_STATUS_SUCCESS, StaPerformRoam(port_, TRUE));
        ASSERT_EQ(1, radio()->ic_fast_transition) << "a roam within the mobility domain";
        // With the join answered the attempt would go on to authenticate; the FT wait holds that
        // request back, and the list still shows the join alone.
        complete(kJoin, 0);
        ASSERT_EQ((std::vector<std::string>{"join"}), requests()) << "nothing sent before the supplicant";
    }

    // Declared before the entries built with its address, and therefore destroyed after them.
    ieee80211_chan chan_{};
    kel_fake::FakeScanEntry ea_entry_, eb_entry_, en_entry_;
    // Borrowed from the entries above, which own the objects; valid as long as the fixture.
    ieee80211_scan_entry* ea_ = nullptr;
    ieee80211_scan_entry* eb_ = nullptr;
    ieee80211_scan_entry* en_ = nullptr;
};

}  // namespace ndis_test
