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

namespace {

using kel_bench::Driver;
using kel_bench::batch_of;
using kel_bench::driver;
using kel_bench::kBatch;

void BM_MiniportTransmit(benchmark::State& state)
{
    Driver& d = driver();
    const auto frames = batch_of((size_t)state.range(0));
    for (auto _ : state)
        kel_bench::transmit_once(d, frames);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MiniportReceive(benchmark::State& state)
{
    Driver& d = driver();
    std::vector<uint8_t> f((size_t)state.range(0), 0x5A);
    f[0] = 0x08;
    f[1] = 0x02;
    std::memcpy(&f[4], wlan_vap_get_macaddr(d.a->PortList[0]->Vap), 6);
    kel_bench::receive_frames(d, f);
    for (auto _ : state)
        kel_bench::receive_once(d);
    kel_fake::fake_dev().table.on_rx_tasklet = nullptr;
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
