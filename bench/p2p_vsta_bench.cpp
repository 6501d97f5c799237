// The virtual station's hooks per frame on the miniport's data path: the
// same transmit and receive paths as miniport_datapath_bench, once on a
// plain station port and once on a port with the virtual station connected
// (its real association up), where every frame goes through the hook and
// has an address rewritten. The hooks should add little to the path.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

// The virtual station's header first: the vap header's algorithm macros
// would otherwise rename the miniport's own constants.
#include "ndis/p2p/p2p_vsta.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/mp_oids.h"
#include "bench/bench_table.h"
#include "bench/miniport_bench_driver.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

using kel_bench::Driver;
using kel_bench::driver;
using kel_bench::kBatch;

const uint8_t kRealAp[6] = {0x00, 0x0A, 0x4B, 0x45, 0x00, 0x07};

// The default port with the virtual station on or off. On: its record, the
// simulated connection and the real association on kRealAp.
void virtual_station(Driver& d, bool on)
{
    MP_PORT* port = d.a->PortList[0];
    if (!on) {
        port->VirtualStation = 0;
        if (port->VirtualStationRecord)
            P2pVstaFree(port);
        return;
    }
    d.a->FeatureF5 = 1;
    if (P2pVstaAllocate(port) != NDIS_STATUS_SUCCESS)
        std::abort();
    port->VirtualStation = 1;
    NDIS_OID_REQUEST r{};
    r.RequestType = NdisRequestSetInformation;
    r.DATA.SET_INFORMATION.Oid = OID_DOT11_CONNECT_REQUEST;
    BOOLEAN handled = FALSE;
    P2pVstaOidFilter(port, &r, FALSE, &handled);
    uint8_t completion[96] = {0x80, 2, 96, 0};
    std::memcpy(completion + 4, kRealAp, 6);
    P2pVstaIndicateStatus(port, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, completion, sizeof completion);
    if (!P2pVstaIsActive(port) || !P2pVstaOf(port)->RealLinkUp)
        std::abort();
}

// Arg 0: the frame size; arg 1: the virtual station on.
void BM_Transmit(benchmark::State& state)
{
    Driver& d = driver();
    virtual_station(d, state.range(1) != 0);
    MP_PORT* port = d.a->PortList[0];
    std::vector<uint8_t> f((size_t)state.range(0), 0x5A);
    f[0] = 0x08;
    f[1] = 0x01;
    // To the presented access point (the hook's rewrite) or the real one.
    if (port->VirtualStationRecord)
        std::memcpy(&f[4], P2pVstaOf(port)->Link.PresentedBssid, 6);
    else
        std::memcpy(&f[4], kRealAp, 6);
    std::vector<host::SendFrame> frames(kBatch);
    for (auto& s : frames)
        s.mdls.push_back(f);
    for (auto _ : state)
        d.send_and_complete(frames);
    virtual_station(d, false);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Receive(benchmark::State& state)
{
    Driver& d = driver();
    virtual_station(d, state.range(1) != 0);
    std::vector<uint8_t> f((size_t)state.range(0), 0x5A);
    f[0] = 0x08;
    f[1] = 0x02;
    std::memcpy(&f[4], wlan_vap_get_macaddr(d.a->PortList[0]->Vap), 6);
    std::memcpy(&f[10], kRealAp, 6);
    d.receive_frames(f);
    for (auto _ : state)
        d.receive_pass();
    d.receive_frames({});
    virtual_station(d, false);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_Transmit)->Args({64, 0})->Args({64, 1})->Args({1500, 0})->Args({1500, 1});
BENCHMARK(BM_Receive)->Args({64, 0})->Args({64, 1})->Args({1500, 0})->Args({1500, 1});

int main(int argc, char** argv)
{
    using kel_bench::path_rate;
    return kel_bench::run_and_tabulate(argc, argv,
                                       {{"BM_Transmit/64/1", "BM_Transmit/64/0", 1.1},
                                        {"BM_Transmit/1500/1", "BM_Transmit/1500/0", 1.1},
                                        {"BM_Receive/64/1", "BM_Receive/64/0", 1.1},
                                        {"BM_Receive/1500/1", "BM_Receive/1500/0", 1.1}},
                                       {path_rate("BM_Transmit/1500/1"), path_rate("BM_Receive/1500/1")});
}
