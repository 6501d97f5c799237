// The miniport's data path per frame, the driver under the host on the
// lower layers' fakes: transmit = MPSendNetBufferLists, binding, the vap's
// hand-over (scripted: straight to the map operation), scatter-gather
// mapping, kel_tx_start_dma (scripted: takes the frame), completion and the
// send-complete to the host; receive = the port's receive entry from the
// receive pass, indication to the host and the return. Batches of 64 from
// one thread. Each row is a rate with the whole path's goal.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_table.h"
#include "bench/miniport_bench_driver.h"
#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/kel_hw_object.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_glue.h"
#include "ndis/mp_main.h"
#include "ndis/port_main.h"
#include "platform/host/host.h"
#include "platform/host/host_data_path.h"
#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"
#include "sim/chip/register_bus.h"
#include "tests/fakes/fake_dev_ops.h"
#include "tests/fakes/fake_miniport.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/fakes/fake_vap_send.h"
#include "umac/adapter/kel_adapter.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

using kel_bench::driver;
using kel_bench::Driver;
using kel_bench::kBatch;
using kel_bench::batch_of;

void BM_MiniportTransmit(benchmark::State& state)
{
    Driver& d = driver();
    const auto frames = batch_of((size_t)state.range(0));
    for (auto _ : state)
        d.send_and_complete(frames);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MiniportReceive(benchmark::State& state)
{
    Driver& d = driver();
    std::vector<uint8_t> f((size_t)state.range(0), 0x5A);
    f[0] = 0x08;
    f[1] = 0x02;
    std::memcpy(&f[4], wlan_vap_get_macaddr(d.a->PortList[0]->Vap), 6);
    d.receive_frames(f);
    for (auto _ : state)
        d.receive_pass();
    d.receive_frames({});
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_MiniportTransmit)->Arg(64)->Arg(1500);
BENCHMARK(BM_MiniportReceive)->Arg(64)->Arg(1500);

int main(int argc, char** argv)
{
    using kel_bench::path_rate;
    return kel_bench::run_and_tabulate(argc, argv, {},
                                       {path_rate("BM_MiniportTransmit/64"), path_rate("BM_MiniportTransmit/1500"),
                                        path_rate("BM_MiniportReceive/64"), path_rate("BM_MiniportReceive/1500")});
}
