// The virtual station's receive hook on the miniport's real receive path:
// frames the device layer hands up on the station port, the chain the port
// indicates to the host, and what comes back to the receive contexts.
#include <gtest/gtest.h>

#include "ndis/extsta/sta_connect.h"
#include "ndis/mp_oids.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_private_tags.h"
#include "ndis/p2p/p2p_vsta.h"
#include "tests/ndis/data_path_fixture.h"
#include "tests/ndis/oid_fixture.h"
#include "tests/ndis/vsta_fixture.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace ndis_test {
namespace {

// The transmitter the test frames carry. Once connected, the host must see presented() in its
// place, while the companion still gets this address.
const Mac kRealAp = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x07};
const Mac kServer = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Frames go in through receive(); what the port indicates to the host shows up in
// path().indications(), and what it relays to the companion shows up in relayed().
class VstaReceive : public DataPathTest {
protected:
    void SetUp() override
    {
        DataPathTest::SetUp();
        table().rx_buffer_size = 2048;
        up();
        a_->FeatureF5 = 1;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, P2pVstaAllocate(port0()));
        port0()->VirtualStation = 1;
        port0()->OperationMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
        port0()->PacketFilter = 0x1;
        // Baselines are read last, once the port is up, so that a test compares only what its own
        // frames did to the receive contexts and the indication count.
        free_ = a_->Recv.FreeContexts;
        indications_ = a_->RecvIndicationCount;
    }
    // The port stops being a virtual station before its record is freed, and both happen while the
    // base fixture still holds the adapter. Without an adapter there is no port to undo.
    void TearDown() override
    {
        if (a_) {
            port0()->VirtualStation = 0;
            P2pVstaFree(port0());
            a_->FeatureF5 = 0;
        }
        DataPathTest::TearDown();
    }
    Mac own() { return Mac(wlan_vap_get_macaddr(port0()->Vap), wlan_vap_get_macaddr(port0()->Vap) + 6); }
    Mac presented() { return Mac(P2pVstaOf(port0())->Link.PresentedBssid, P2pVstaOf(port0())->Link.PresentedBssid + 6); }
    void receive(const std::vector<std::vector<uint8_t>>& frames)
    {
        ieee80211_rx_status rs{};
        // The callback stands in for the device layer and runs inside MpHandleReceive, so all the
        // frames of one call belong to one receive pass. It captures frames and rs by reference,
        // hence the reset before returning.
        table().on_rx_tasklet = [&] {
            for (const auto& f : frames)
                PortRxIndicate(port0(), rx_frame(f), &rs);
        };
        // The receive path normally runs in a deferred routine, so the call is made at
        // DISPATCH_LEVEL.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        MpHandleReceive(a_);
        KeLowerIrql(old);
        table().on_rx_tasklet = nullptr;
    }
    // The simulated connection and the real one behind it.
    void connect()
    {
        NDIS_OID_REQUEST r = set(OID_DOT11_CONNECT_REQUEST, nullptr, 0);
        // A failed ASSERT here leaves only connect(), not the calling test, and the real
        // association is then never reported.
        ASSERT_EQ(NDIS_STATUS_SUCCESS, MPPortRequest(port0(), &r, FALSE));
        std::vector<uint8_t> b = assoc_completion(0, kRealAp);
        P2pVstaIndicateStatus(port0(), NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, b.data(), (ULONG)b.size());
    }
    std::vector<uint8_t> from_ap(int ether_type) { return vsta_frame(0x02, own(), kRealAp, kServer, ether_type); }
    // Reads every relay since the last clear_indications(), which is why tests clear after
    // connecting and before receiving.
    std::vector<Relayed> relayed()
    {
        std::vector<Relayed> v;
        for (const auto& r : adapter_->indications())
            if (r.code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION)
                v.push_back(read_relay(r));
        return v;
    }

    LONG free_ = 0;
    LONG indications_ = 0;
};

TEST_F(VstaReceive, AQosEapolFrameGoesToTheCompanionToo)
{
    connect();
    adapter_->clear_indications();
    // 0x88 makes these QoS data frames, whose header has 26 bytes instead of 24. Behind LLC/SNAP
    // the EtherType then lies at offset 32 rather than 30, so a hook reading at the fixed offset
    // would miss the EAPOL frame.
    const std::vector<uint8_t> eapol = vsta_frame(0x02, own(), kRealAp, kServer, 0x888E, 0x88);
    const std::vector<uint8_t> ip = vsta_frame(0x02, own(), kRealAp, kServer, 0x0800, 0x88);
    receive({eapol, ip});
    ASSERT_EQ(1u, path().indications().size()) << "the EAPOL frame taken out";
    // Bytes 10 to 15 are the second address, the transmitter, with or without the QoS field.
    EXPECT_EQ(presented(), Mac(path().indications()[0].data.begin() + 10, path().indications()[0].data.begin() + 16));
    const auto r = relayed();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(P2P_RELAY_EVENT_EAPOL, r[0].code);
    EXPECT_EQ(eapol, r[0].data);
    path().return_indications();
}

// A connection the port could not start leaves the link down: frames are
// still taken back, none reaches the operating system or the companion.
TEST_F(VstaReceive, AfterAFailedSimulatedConnectionFramesAreStillTakenBack)
{
    // Armed after SetUp, so the record already exists and the failure hits the connect request. It
    // is cleared before the real completion, which therefore runs with allocations working.
    plat::fail_nth_allocation_with_tag(KEL_POOL_TAG("P2pV"), 1);
    NDIS_OID_REQUEST r = set(OID_DOT11_CONNECT_REQUEST, nullptr, 0);
    // The status is ignored on purpose: the test is about the frames that follow.
    MPPortRequest(port0(), &r, FALSE);
    plat::clear_failure_injection();
    std::vector<uint8_t> b = assoc_completion(0, kRealAp);
    P2pVstaIndicateStatus(port0(), NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, b.data(), (ULONG)b.size());
    adapter_->clear_indications();
    receive({from_ap(0x0800), from_ap(0x888E)});
    EXPECT_TRUE(path().indications().empty());
    EXPECT_TRUE(relayed().empty());
    // Nothing reached the host, so the contexts must be back without return_indications().
    EXPECT_EQ(free_, a_->Recv.FreeContexts);
}

TEST_F(VstaReceive, BeforeTheSimulatedConnectionEveryFrameIsTakenBack)
{
    // No connect() here. EAPOL sits among the frames to show that it gets no exception before the
    // connection.
    receive({from_ap(0x0800), from_ap(0x888E), from_ap(0x0800)});
    EXPECT_TRUE(path().indications().empty()) << "the operating system hears nothing";
    EXPECT_EQ(free_, a_->Recv.FreeContexts) << "every context came back";
    EXPECT_EQ(indications_, a_->RecvIndicationCount) << "none counted as outstanding";
}

TEST_F(VstaReceive, AfterItEapolGoesToTheCompanionAndTheRestComesThroughThePresentedBssid)
{
    connect();
    adapter_->clear_indications();
    const std::vector<uint8_t> eapol = from_ap(0x888E);
    // The EAPOL frame is in the middle, so taking it out must join its neighbours: three frames
    // in, two out, still in a single indication.
    receive({from_ap(0x0800), eapol, from_ap(0x0806)});
    ASSERT_EQ(2u, path().indications().size()) << "the EAPOL frame taken out";
    EXPECT_EQ(1u, path().indication_calls()) << "one chain";
    for (const auto& rec : path().indications()) {
        const auto& f = rec.data;
        // Guards the address reads below, which reach up to byte 15.
        ASSERT_GE(f.size(), 24u);
        EXPECT_EQ(presented(), Mac(f.begin() + 10, f.begin() + 16)) << "the transmitter is the presented BSSID";
        EXPECT_EQ(own(), Mac(f.begin() + 4, f.begin() + 10));
    }
    const auto r = relayed();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(P2P_VSTA_RELAY_SIGNATURE, r[0].signature);
    EXPECT_EQ(P2P_RELAY_EVENT_EAPOL, r[0].code);
    // Compared with the frame as sent, so the relayed copy must still name kRealAp and not the
    // presented BSSID.
    EXPECT_EQ(eapol, r[0].data) << "the whole frame, as received";
    // The host holds the two indicated frames until this call; only afterwards can the counts
    // match the baselines.
    path().return_indications();
    EXPECT_EQ(free_, a_->Recv.FreeContexts);
    EXPECT_EQ(indications_, a_->RecvIndicationCount);
}

}  // namespace
}  // namespace ndis_test
