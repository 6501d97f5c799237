// Frames from the air into the whole driver as a Wi-Fi Direct group owner
// beside its own Wi-Fi Direct device port, both made as the operating system
// makes them (OID_DOT11_CREATE_MAC, the device's capability, information,
// listen channel and discoverability; the group's id, start parameters, open
// security and start request; every association accepted by the decision
// OID): the owner runs on channel 6, the device listens on social channel 1,
// and a scripted P2P client has joined the group. Each input is a sequence
// of frames reaching the owner's and the device port's input filters, the
// listen path and the association path, with gaps on the virtual clock
// between them. Per frame: a selector byte (bits 0-2: the transmitter, one
// of six unknown stations, the client, or address 2 as the input gives it;
// bit 3: sent on the listen channel instead of the owner's; bits 4-5:
// address 1 the owner, the device port, broadcast, or as given; bit 6:
// address 3 the same as address 1 (the BSSID of a frame to the owner, the
// device address of a public action frame to the device port); bit 7: at
// 6 Mb/s instead of 1), a gap byte
// (ms on the clock before the frame), a 16-bit length (at most 2304), then
// the frame without its FCS. After the frames the clock runs on so that the
// radio changes channel. Then the operating system forgets the input: it
// disassociates every station the input named, flushes the device list,
// and lets the client join again when the input spoke for it. Each input
// runs under the leak check.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "fuzz/driver_fuzz_support.h"
#include "platform/host/host_wfd.h"
#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/peers/scripted_p2p_client.h"

namespace {

namespace wfd = host::wfd;
using sim_peers::Mac;

constexpr size_t kMaxFrame = 2304;
constexpr int kMaxFrames = 16;
constexpr uint8_t kOwnerChannel = 6;
constexpr uint8_t kListenChannel = 1;
constexpr int64_t kAfterMs = 300;   // the clock after the frames: a listen cycle, so the radio changes channel
constexpr int64_t kJoinMs = 300;
const char kGroupSsid[] = "DIRECT-kw";
const Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const std::array<Mac, 6> kStrangers = {{
    {0x02, 0xFA, 0, 0, 0, 0x01},
    {0x02, 0xFA, 0, 0, 0, 0x02},
    {0x02, 0xFA, 0, 0, 0, 0x03},
    {0x02, 0xFA, 0, 0, 0, 0x04},
    {0x06, 0xFA, 0, 0, 0, 0x05},
    {0x02, 0xFA, 0, 0, 0, 0x06},
}};
const Mac kClient = sim_peers::P2pClientConfig{}.mac;

uint16_t freq_of(uint8_t channel) { return (uint16_t)(2407 + 5 * channel); }

// The stations that are not the group's client: every frame the input sends
// goes out from here. They acknowledge nothing (gone, or out of range), so
// the owner's answers to them are retried to the end.
class Strangers : public sim_air::AirRadio {
public:
    void air_receive(const sim_air::AirFrame&) override {}
    bool air_acknowledges() const override { return false; }
};

struct Group {
    kelsim::Scenario* scenario = nullptr;
    std::unique_ptr<wfd::Service> os;
    ULONG device_port = 0, owner_port = 0;
    Mac device{}, owner{};
    std::unique_ptr<sim_peers::P2pClientOnAir> client;
    Strangers strangers;
};

// The client (re)joins the group: true once associated.
bool client_joins(Group& g)
{
    g.client->start();
    plat::run_for_ms(kJoinMs);
    return g.client->associated();
}

Group& group()
{
    static Group* g = [] {
        auto* made = new Group();
        made->scenario = kel_fuzz::wifi_direct_scenario(kOwnerChannel);
        kelsim::Scenario& s = *made->scenario;
        made->os = std::make_unique<wfd::Service>(s.host(), s.adapter());
        wfd::Service& os = *made->os;
        // The device port, made discoverable below; the group open, every
        // association accepted inside its indication.
        kel_fuzz::make_device_port(os, kListenChannel, &made->device_port, &made->device);
        kel_fuzz::make_open_owner_port(os, made->device, kGroupSsid, kOwnerChannel, &made->owner_port, &made->owner);
        const ULONG owner_port = made->owner_port;
        wfd::Service* service = made->os.get();
        s.adapter()->set_indication_hook([service, owner_port](const host::StatusRecord& r) {
            if (r.code != wfd::kIncomingAssociationRequestReceived || r.port != owner_port || r.buffer.size() < 10)
                return;
            Mac peer;
            std::memcpy(peer.data(), &r.buffer[4], peer.size());
            service->direct_set(owner_port, wfd::kOidIncomingAssociationDecision,
                                wfd::association_decision(peer, true));
        });
        kel_fuzz::must(os.set(owner_port, wfd::kOidStartGoRequest, {}), "group start");
        plat::run_for_ms(300);

        sim_peers::P2pClientConfig c;
        c.freq_mhz = freq_of(kOwnerChannel);
        c.ssid = kGroupSsid;
        made->client = std::make_unique<sim_peers::P2pClientOnAir>(s.air(), c);
        if (!client_joins(*made))
            kel_fuzz::harness_failed("client join");
        // The device listens once the group runs.
        kel_fuzz::must(os.set(made->device_port, wfd::kOidListenStateDiscoverability, {24, 0, 0, 0}),
                       "discoverability");
        s.air().join(&made->strangers, kStrangers[0].data(), freq_of(kOwnerChannel));
        return made;
    }();
    return *g;
}

// The operating system drops the peer from the group.
void disassociate(Group& g, const Mac& peer)
{
    wfd::Bytes d = {0x80, 1, 12, 0};
    d.insert(d.end(), peer.begin(), peer.end());
    d.insert(d.end(), {3, 0});   // leaving
    g.os->set(g.owner_port, wfd::kOidDisassociatePeerRequest, d);
}

// One pass of the input: its frames, the clock, then what forgets them.
void frames(Group& g, const uint8_t* data, size_t size)
{
    sim_air::Air& air = g.scenario->air();
    std::set<Mac> named;
    bool spoke_for_client = false;
    kel_fuzz::Input in{data, size};
    for (int n = 0; n < kMaxFrames && !in.empty(); n++) {
        const uint8_t how = in.u8();
        const uint8_t gap_ms = in.u8();
        std::vector<uint8_t> f(in.u16() % (kMaxFrame + 1));
        f.resize(in.take(f.data(), f.size()));
        const unsigned from = how & 7;
        if (f.size() >= 16 && from < 7) {
            const Mac& ta = from < 6 ? kStrangers[from] : kClient;
            std::memcpy(&f[10], ta.data(), 6);
        }
        if (f.size() >= 10 && (how >> 4 & 3) != 3) {
            const unsigned to = how >> 4 & 3;
            const Mac& ra = to == 0 ? g.owner : to == 1 ? g.device : kBroadcast;
            std::memcpy(&f[4], ra.data(), 6);
        }
        if (f.size() >= 22 && (how & 0x40))
            std::memcpy(&f[16], &f[4], 6);
        if (f.size() >= 16) {
            Mac ta;
            std::memcpy(ta.data(), &f[10], 6);
            if (ta == kClient)
                spoke_for_client = true;
            else
                named.insert(ta);
        }
        plat::run_for_ms(gap_ms);
        if (f.empty())
            continue;
        air.tune(&g.strangers, freq_of((how & 8) ? kListenChannel : kOwnerChannel));
        sim_air::TxParams tx;
        if (how & 0x80) {
            tx.rate_kbps = 6000;
            tx.rate_500k = 12;
        }
        air.transmit(&g.strangers, std::move(f), tx);
        plat::run_for_ms(1);
    }
    plat::run_for_ms(kAfterMs);

    for (const Mac& peer : named)
        if (peer != kBroadcast)
            disassociate(g, peer);
    g.os->set(g.device_port, wfd::kOidFlushDeviceList, {});
    if (spoke_for_client || !g.client->associated()) {
        disassociate(g, kClient);
        client_joins(g);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Group& g = group();
    if (!g.client->associated())
        client_joins(g);
    kel_fuzz::leak_checked([&] { frames(g, data, size); });
    return 0;
}
