// Frames through the whole driver on the simulated kr7300, per frame, CPU
// time: transmit = the host's send (a chain of Native 802.11 data frames)
// -> miniport -> protocol layer -> device layer -> kr7300 hardware layer ->
// the chip's descriptor DMA, whose sink completes each frame at once (no
// air), the interrupt, the completion up to the host; receive = the chip
// takes a frame of the access point (the key cache, its receive DMA into
// the driver's buffers) -> interrupt -> device layer -> protocol layer ->
// miniport -> the host's indication and the return of the buffers.
//
// The driver is loaded, scanned and connected once per configuration as the
// operating system does it (the scenario harness on the simulated air), with
// some traffic over the air first; then the chip's transmitter is replaced
// by the sink and frames are handed to the chip directly. Configurations:
// open and WPA2 (CCMP, the chip's cipher engine), each with a plain access
// point (enhanced DMA, one frame per descriptor chain) and with an HT one
// whose block-ack agreements both ways make every data frame an A-MPDU
// sub-frame (the sink answers each aggregate with a full Block Ack); 64-
// and 1500-byte 802.11 frames; 1024 frames per timed batch. The kr7300 is
// an enhanced-DMA chip; the legacy descriptor rings run on a simulated
// kr7100 (the "legacy" rows: its hardware layer, its transmit DMA ending
// each frame at once, its receive ring).
//
// The figures include the host's and the simulator's own work (building
// the NBLs, recording indications, the DMA engines, the access point's
// frames): scripts/bench --profile splits each benchmark's timed loop by
// code with perf (bench/perf_share.py) and gives the rate without the
// simulator's share.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_table.h"
#include "kdl/os/win_nwf/kdl.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_dma.h"
#include "tests/support/os_layer.h"
#include "tools/kelsim/scenario.h"

namespace {

constexpr size_t kBatch = 1024;  // frames per timed batch
constexpr size_t kChunk = 64;    // frames per send call, and received between interrupts
constexpr size_t kAmpdu = 32;    // sub-frames per A-MPDU heard
constexpr size_t kHeader = 24;   // the host's Native 802.11 data header
const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "driver_path_bench: %s\n", what);
    std::abort();
}

struct Config {
    bool wpa2;
    bool ht;
    bool air = false;     // the chip stays on the air with the access point (no sink)
    bool legacy = false;  // a kr7100 (legacy descriptor rings) instead of the kr7300
    bool operator==(const Config&) const = default;
};

// The body of a frame of `len` 802.11 bytes (header included): LLC/SNAP, an
// EtherType, filler.
std::vector<uint8_t> body_of(size_t len, size_t header)
{
    std::vector<uint8_t> b(len > header + 8 ? len - header : 8, 0x5A);
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5};
    std::memcpy(b.data(), snap, sizeof snap);
    return b;
}

// The driver loaded and connected on one configuration, its chip's
// transmitter replaced by the sink.
class Rig {
public:
    explicit Rig(Config c) : config_(c)
    {
        plat::set_verifier_sink([](const std::string& t) { std::fprintf(stderr, "verifier: %s\n", t.c_str()); });
        plat::WorldOptions o;
        o.pool_fill = false;  // as the kernel's pool, without the verifier
        world_ = std::make_unique<plat::World>(o);
        kel_test::reset_os_layer_globals();
        kelsim::ScenarioConfig sc;
        if (c.legacy)
            sc.devid = 0x13;
        if (c.wpa2)
            sc.ap.passphrase = "kelwifi passphrase";
        if (c.ht) {
            sc.ap.ht.enabled = true;
            sc.ap.wmm = true;
            sc.adapter_parameters = {{u"txAggrEnable", 1}, {u"rxAggrEnable", 1}};
        }
        s_ = std::make_unique<kelsim::Scenario>(sc);
        if (!s_->up().ok() || !s_->scan().ok() || !s_->connect().ok())
            fail("the driver did not come up and connect");
        s_->set_packet_filter();
        me_ = s_->chip_mac();
        if (c.ht) {
            // Both agreements, set up over the air.
            if (!s_->ap_on_air().request_block_ack(me_, 0))
                fail("the access point's ADDBA request");
            plat::run_for_ms(100);
        }
        if (!s_->exchange(200, 50, 50).ok())
            fail("traffic over the air before the sink");
        plat::run_for_ms(500);
        if (c.ht && (!s_->ap().rx_agreement(me_, 0) || !s_->ap().tx_agreement(me_, 0)))
            fail("block-ack agreements both ways");

        if (c.air)
            return;
        if (c.legacy) {
            s_->kr7100()->set_tx_sink(nullptr);  // each frame ends inside the doorbell write
            return;
        }
        // From here on the chip sends into the sink.
        sim::Kr7300Dma& dma = s_->chip().dma();
        if (dma.frame_in_flight())
            fail("a frame still on the air");
        if (c.ht) {
            // Aggregates are answered by a full Block Ack; the answer comes
            // as the chip's radio gives it, never inside the call.
            dma.set_transmitter(
                [](const sim::Kr7300TxFrame& f, bool, std::function<void(const sim::Kr7300TryResult&)> done) {
                    sim::Kr7300TryResult r;
                    r.acked = true;
                    if (!f.ampdu.empty()) {
                        const std::vector<uint8_t>& first = f.ampdu[0];
                        r.block_ack = true;
                        r.ba_seq = first.size() >= 24 ? (uint16_t)((first[22] | first[23] << 8) >> 4) : 0;
                        r.ba_bitmap = f.ampdu.size() >= 64 ? ~0ull : (1ull << f.ampdu.size()) - 1;
                    }
                    plat::schedule_device_event(plat::now_100ns() + 1, [done, r] { done(r); });
                });
        } else {
            dma.set_transmitter(nullptr);  // each frame completes inside the doorbell write
        }
        dma.set_tx_sink(nullptr);
        dma.set_tx_ack(nullptr);
    }

    ~Rig()
    {
        s_.reset();
        kdl_os_mem_free_all();
        world_.reset();
        plat::set_verifier_sink(nullptr);
    }

    const Config& config() const { return config_; }
    bool exchange(size_t frames, size_t per_round, int64_t round_ms)
    {
        const bool ok = s_->exchange(frames, per_round, round_ms).ok();
        host::DataPath& dp = s_->data_path();
        dp.clear_completions();
        dp.return_indications();
        dp.clear_indications();
        // The access point's record of what it took grows by the round
        // otherwise: each exchange would pay for fresh pages under it.
        s_->ap().clear_data_received();
        return ok;
    }

    void prepare_send(size_t len)
    {
        host::DataPath& dp = s_->data_path();
        dp.clear_completions();
        const ULONG room = dp.backfill();
        std::vector<uint8_t> bytes(room, 0);
        const std::vector<uint8_t> f = s_->data_frame_to(kWired, body_of(len, kHeader));
        bytes.insert(bytes.end(), f.begin(), f.end());
        host::SendFrame frame;
        frame.mdls = {bytes};
        frame.data_offset = room;
        chunk_.assign(kChunk, frame);
    }

    // kBatch frames sent in chains of kChunk; each chain's completions come
    // back before the next goes down.
    void send_batch()
    {
        host::DataPath& dp = s_->data_path();
        const std::vector<host::SendCompletion>& completions = dp.completions();
        for (size_t done = 0; done < kBatch; done += kChunk) {
            dp.send(chunk_);
            plat::pump();
            for (int i = 0; completions.size() < kChunk; i++) {
                if (!config_.ht || i > 1000)
                    fail("sends not completed");
                plat::run_for_us(20);  // the sink's answers
            }
            for (const host::SendCompletion& c : completions)
                if (c.status != NDIS_STATUS_SUCCESS)
                    fail("a send failed");
            dp.clear_completions();
            if (config_.legacy)  // the kr7100 keeps every frame it sent for the tests
                s_->kr7100()->clear_sent();
        }
    }

    void prepare_receive(size_t len)
    {
        host::DataPath& dp = s_->data_path();
        dp.return_indications();
        dp.clear_indications();
        const size_t header = config_.ht ? 26 : 24;
        rx_body_ = body_of(len, header);
    }

    // kBatch frames of the access point taken off the air by the chip, in
    // bursts of kChunk, each served by one interrupt (A-MPDUs of kAmpdu on the
    // HT link): at a million frames a second frames come faster than one
    // interrupt each.
    void receive_batch()
    {
        host::DataPath& dp = s_->data_path();
        const std::vector<host::ReceiveIndication>& indications = dp.indications();
        sim_peers::ScriptedAp& ap = s_->ap();
        sim_air::AirRadio& link = config_.legacy ? static_cast<sim_air::AirRadio&>(*s_->kr7100_link())
                                                 : static_cast<sim_air::AirRadio&>(s_->link());
        sim_air::AirFrame f;
        f.freq_mhz = s_->freq();
        f.rssi = 40;
        f.rate_kbps = config_.ht ? 65000 : 54000;
        f.rate_500k = config_.ht ? 0 : 108;
        f.mcs = config_.ht ? 7 : -1;
        for (size_t done = 0; done < kBatch; done += kChunk) {
            // A burst arrives before the interrupt is served: the chip takes
            // it at the device level, the interrupt comes after.
            plat::schedule_device_event(plat::now_100ns() + 1, [&] {
                for (size_t i = 0; i < kChunk; i++) {
                    if (config_.ht) {
                        f.bytes = ap.qos_data_to(me_, kWired, rx_body_, 0);
                        f.ampdu_ref = (uint32_t)(1 + rx_frames_ / kAmpdu);
                        f.ampdu_last = (rx_frames_ % kAmpdu) == kAmpdu - 1;
                    } else {
                        f.bytes = ap.data_to(me_, kWired, rx_body_);
                    }
                    rx_frames_++;
                    link.air_receive(f);
                }
            });
            plat::run_for_us(1);
            if (indications.size() != kChunk) {
                std::fprintf(stderr, "%zu of %zu indicated\n", indications.size(), kChunk);
                fail("received frames not indicated");
            }
            dp.return_indications();
            dp.clear_indications();
        }
    }

private:
    Config config_;
    std::unique_ptr<plat::World> world_;
    std::unique_ptr<kelsim::Scenario> s_;
    sim_peers::Mac me_{};
    std::vector<host::SendFrame> chunk_;
    std::vector<uint8_t> rx_body_;
    uint64_t rx_frames_ = 0;
};

// One rig at a time: the benchmarks of a configuration run one after another.
std::unique_ptr<Rig> g_rig;

Rig& rig(Config c)
{
    if (!g_rig || !(g_rig->config() == c)) {
        g_rig.reset();
        g_rig = std::make_unique<Rig>(c);
    }
    return *g_rig;
}

// Transmit (tx) or receive batches on the configuration's rig.
void BM_Driver(benchmark::State& state, Config c, bool tx)
{
    Rig& r = rig(c);
    if (tx)
        r.prepare_send((size_t)state.range(0));
    else
        r.prepare_receive((size_t)state.range(0));
    kel_bench::ProfileWindow window;
    for (auto _ : state) {
        if (tx)
            r.send_batch();
        else
            r.receive_batch();
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * kBatch));
}

void BM_DriverTx(benchmark::State& state, Config c) { BM_Driver(state, c, true); }
void BM_DriverRx(benchmark::State& state, Config c) { BM_Driver(state, c, false); }

// The whole-driver scenario on the air: 1000 frames each way in rounds of
// 32 (every frame up completed, every frame down indicated), the air, the
// access point and the chip's timed transmission included. The goal: under
// a second of CPU time for the 2000 frames.
void BM_ScenarioExchange(benchmark::State& state, Config c)
{
    rig(c);
    kel_bench::ProfileWindow window;
    for (auto _ : state)
        if (!g_rig->exchange(1000, 32, 100))
            fail("the exchange lost frames");
    state.SetItemsProcessed((int64_t)(state.iterations() * 2000));
}

const Config kOpen{false, false};
const Config kCcmp{true, false};
const Config kAggr{false, true};
const Config kAggrCcmp{true, true};
const Config kOnAir{false, false, true};
const Config kLegacy{false, false, false, true};

}  // namespace

BENCHMARK_CAPTURE(BM_DriverTx, open, kOpen)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_DriverRx, open, kOpen)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_DriverTx, ccmp, kCcmp)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_DriverRx, ccmp, kCcmp)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_DriverTx, aggr, kAggr)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_DriverRx, aggr, kAggr)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_DriverTx, aggr_ccmp, kAggrCcmp)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_DriverRx, aggr_ccmp, kAggrCcmp)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_DriverTx, legacy, kLegacy)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_DriverRx, legacy, kLegacy)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_ScenarioExchange, open, kOnAir)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // The heap keeps what it was given, as the kernel's pool does: without
    // this glibc hands the top of the heap back and faults it in again
    // batch after batch once an earlier row has shaped the heap, and a
    // row's figure depends on which rows ran before it.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    std::vector<kel_bench::Rate> rates;
    for (const char* cfg : {"open", "ccmp", "aggr", "aggr_ccmp", "legacy"})
        for (const char* way : {"BM_DriverTx/", "BM_DriverRx/"})
            for (const char* len : {"/64", "/1500"}) {
                const std::string name = std::string(way) + cfg + len;
                // The goal holds without a cipher; with CCMP the rate is shown.
                const bool cipher = std::string(cfg).find("ccmp") != std::string::npos;
                kel_bench::Rate r{name, cipher ? 0 : kel_bench::kPathFramesPerSecond};
                r.simulator_included = true;
                rates.push_back(r);
            }
    rates.push_back({"BM_ScenarioExchange/open", 2000, 0, "2000 frames < 1 s"});
    const int status = kel_bench::run_and_tabulate(argc, argv, {}, rates);
    g_rig.reset();
    return status;
}
