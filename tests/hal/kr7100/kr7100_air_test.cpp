// The simulated kr7100 on the simulated air: after a reset onto a channel
// the chip's link is on it (and follows a channel change); a frame built
// through the slots in the device layer's order goes out at its first
// series' rate and completes into its last descriptor with the transmit
// interrupt, unanswered with excessive retries; a frame heard lands in the
// receive ring with its FCS; tshark decodes the capture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hal/kr7100/kr7100_reset.h"
#include "hal/kr7100/kr7100_txq.h"
#include "platform/dma_map.h"
#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/kr7100/kr7100_air_link.h"
#include "tests/hal/kr7100/kr7100_fixture.h"
#include "tests/support/tshark.h"

namespace {

using kr7100_test::Kr7100Test;

const uint8_t kChipMac[6] = {0x00, 0x03, 0x7F, 0x00, 0x00, 0x01};
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

struct Peer : sim_air::AirRadio {
    std::vector<sim_air::AirFrame> heard;
    void air_receive(const sim_air::AirFrame& f) override { heard.push_back(f); }
};

std::vector<uint8_t> data_frame(const uint8_t* to, const uint8_t* from, uint8_t fill)
{
    std::vector<uint8_t> f = {0x08, 0x02, 0x00, 0x00};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), from, from + 6);
    f.insert(f.end(), from, from + 6);
    f.insert(f.end(), {0x10, 0x00, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5});
    f.insert(f.end(), 40, fill);
    return f;
}

/* Bus mappings undone whatever the test's outcome. */
struct Mapped {
    std::vector<uint32_t> bus;
    uint32_t map(void* va, size_t len, const char* what)
    {
        bus.push_back(plat::dma_map(va, len, what));
        return bus.back();
    }
    ~Mapped()
    {
        for (uint32_t b : bus)
            plat::dma_unmap(b);
    }
};

struct TxDesc {
    alignas(8) uint32_t w[KR7100_TX_DESC_LEN / 4] = {};
};
struct RxDesc {
    alignas(8) uint32_t w[16] = {};
};

class Kr7100Air : public Kr7100Test {
protected:
    void SetUp() override
    {
        Kr7100Test::SetUp();
        make_chip(chip_of(10, 5, 0x62));
        put_image(sim::kr7100_detector_image(kChipMac));
        ASSERT_NE(attach(), nullptr) << status_;
        const uint16_t chans[3] = {2412, 2437, 5180};
        for (uint32_t i = 0; i < 3; i++) {
            kel_hal_chan_entry e{};
            e.channel = chans[i];
            e.channel_flags = chans[i] > 5000 ? CHANNEL_A : CHANNEL_G;
            e.max_reg_tx_power = 20;
            e.max_tx_power = 63;
            kh()->kh_channels[i] = e;
        }
        kh()->kh_nchan = 3;
    }
    bool reset(uint16_t mhz, bool change = false)
    {
        kel_channel c{mhz, mhz > 5000 ? CHANNEL_A : CHANNEL_G, 0, 0, 0, 0, 0, 0};
        uint32_t st = 0;
        return kh()->kh_reset(kh(), HAL_M_STA, &c, 0, 1, 1, 0, change, &st, false);
    }
};

TEST_F(Kr7100Air, LinkFollowsTheSynthesiser)
{
    sim_air::Air air;
    sim::Kr7100AirLink link(chip(), air, kChipMac);
    ASSERT_TRUE(reset(5180));
    EXPECT_EQ(air.channel_of(&link), 5180);
    ASSERT_TRUE(reset(2412));
    EXPECT_EQ(air.channel_of(&link), 2412);
    ASSERT_TRUE(reset(2437, true));
    EXPECT_EQ(air.channel_of(&link), 2437) << "the fast channel change retunes it too";
}

TEST_F(Kr7100Air, FramesBothWaysOnTheAir)
{
    const std::string path = "/tmp/kel_kr7100_air_" + std::to_string(getpid()) + ".pcap";
    auto capture = std::make_unique<sim_air::PcapWriter>(path);
    sim_air::Air air(capture.get());
    sim::Kr7100AirLink link(chip(), air, kChipMac);
    Peer peer;
    air.join(&peer, kPeerMac, 2412);
    ASSERT_TRUE(reset(2412));

    Mapped m;
    std::vector<RxDesc> rx(2);
    std::vector<uint8_t> rxbuf(2 * 256);
    const uint32_t rxd = m.map(rx.data(), sizeof(RxDesc) * 2, "kr7100 air test rx descriptors");
    const uint32_t rxb = m.map(rxbuf.data(), rxbuf.size(), "kr7100 air test rx buffers");
    for (uint32_t i = 0; i < 2; i++) {
        kh()->kh_setup_rx_desc(kh(), rx[i].w, 256, 0);
        rx[i].w[1] = rxb + 256 * i;
        kh()->kh_set_desc_link(kh(), rx[i].w, i == 0 ? rxd + sizeof(RxDesc) : 0);
    }
    kh()->kh_set_rx_dp(kh(), rxd, 0);
    kh()->kh_enable_receive(kh());
    const uint32_t q = kh()->kh_setup_tx_queue(kh(), KH_TXQ_DATA, nullptr);
    kh()->kh_reset_tx_queue(kh(), q);
    kh()->kh_set_interrupts(kh(), KR7100_INT_GLOBAL | KR7100_INT_TX | KR7100_INT_RX, false);

    /* Two frames on one queue: to the peer (answered), then to nobody. */
    const uint8_t kNobody[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
    std::vector<TxDesc> tx(2);
    std::vector<uint8_t> out[2] = {data_frame(kPeerMac, kChipMac, 0x11), data_frame(kNobody, kChipMac, 0x33)};
    const uint32_t txd = m.map(tx.data(), sizeof(TxDesc) * 2, "kr7100 air test tx descriptors");
    uint32_t txb[2];
    for (uint32_t i = 0; i < 2; i++) {
        txb[i] = m.map(out[i].data(), out[i].size(), "kr7100 air test tx frame");
        const uint32_t addr[1] = {txb[i]}, len[1] = {(uint32_t)out[i].size()};
        kel_hal_11n_rate_series s[4] = {};
        s[0] = {2, 0x0A, 100, 1, 0, 0, 0};   // 12 Mbit/s, 2 tries
        s[1] = {3, 0x1B, 500, 1, 0, 0, 0};   // then 1 Mbit/s, 3 tries
        kh()->kh_set_11n_tx_desc(kh(), tx[i].w, (uint32_t)out[i].size() + 4, 0, 20, 0xFFFFFFFF, 0,
                                 KR7100_TXDESC_INTREQ);
        kh()->kh_fill_tx_desc(kh(), tx[i].w, addr, len, 0, q, 0, true, true, tx[i].w);
        kh()->kh_set_11n_rate_scenario(kh(), tx[i].w, tx[i].w, false, 0, 0, s, 4, 0, 0);
        kh()->kh_set_desc_link(kh(), tx[i].w, i == 0 ? txd + sizeof(TxDesc) : 0);
    }
    kh()->kh_set_tx_dp(kh(), q, txd);
    kh()->kh_start_tx_dma(kh(), q);
    EXPECT_EQ(kh()->kh_proc_tx_desc(kh(), tx[0].w), KH_STATUS_IN_PROGRESS) << "ends only when the air says";
    EXPECT_NE(kh()->kh_num_tx_pending(kh(), q), 0u);

    plat::run_for_ms(20);
    ASSERT_EQ(peer.heard.size(), 2u) << "the peer hears everything on the channel";
    EXPECT_EQ(peer.heard[0].bytes, out[0]);
    EXPECT_EQ(peer.heard[1].bytes, out[1]);
    EXPECT_EQ(peer.heard[0].rate_kbps, 12000u);
    uint32_t flags = 0;
    ASSERT_TRUE(kh()->kh_is_interrupt_pending(kh()));
    ASSERT_TRUE(kh()->kh_get_pending_interrupts(kh(), &flags, 0, 0, false));
    EXPECT_EQ(flags & KR7100_INT_TX, KR7100_INT_TX);
    uint32_t txqs = 1u << q;
    kh()->kh_get_tx_intr_queue(kh(), &txqs);
    EXPECT_EQ(txqs, 1u << q);
    ASSERT_EQ(kh()->kh_proc_tx_desc(kh(), tx[0].w), 0u);
    ASSERT_EQ(kh()->kh_proc_tx_desc(kh(), tx[1].w), 0u);
    auto status = [](TxDesc& d) {
        return reinterpret_cast<const kel_tx_status*>(reinterpret_cast<uint8_t*>(d.w) + KR7100_TX_STATUS_OFFSET);
    };
    EXPECT_EQ(status(tx[0])->ts_status, 0);
    EXPECT_EQ(status(tx[0])->ts_ratecode, 0x0A);
    EXPECT_EQ(status(tx[1])->ts_status, KEL_TXERR_XRETRY) << "unanswered";
    EXPECT_EQ(status(tx[1])->ts_final_series, 1);
    EXPECT_EQ(status(tx[1])->ts_long_retries, 2 + 3) << "series 0's tries and the final one's";
    EXPECT_EQ(kh()->kh_num_tx_pending(kh(), q), 0u) << "the queue ran dry";

    /* In: the peer's frame at 24 Mbit/s. */
    const std::vector<uint8_t> in = data_frame(kChipMac, kPeerMac, 0x22);
    sim_air::TxParams p;
    p.rate_kbps = 24000;
    p.rate_500k = 48;
    air.transmit(&peer, in, p);
    plat::run_for_ms(5);
    EXPECT_EQ(link.rx_dropped(), 0u);
    kel_rx_status rs{};
    ASSERT_EQ(kh()->kh_proc_rx_desc(kh(), rx[0].w, rxd, rx[1].w, 0, &rs), 0u);
    EXPECT_EQ(rs.rs_rate, 0x09);
    EXPECT_EQ(rs.rs_datalen, in.size() + 4) << "the FCS follows the frame";
    EXPECT_EQ(std::vector<uint8_t>(rxbuf.begin(), rxbuf.begin() + (long)in.size()), in);

    capture.reset();
    if (kel_test::have_tshark()) {
        EXPECT_EQ(kel_test::tshark_bad_frames(path), "");
        const std::string fields = kel_test::run_command(
            "tshark -r " + path + " -T fields -e wlan.fc.type_subtype -e wlan.da -e radiotap.datarate 2>&1");
        EXPECT_NE(fields.find("02:00:00:00:00:09\t12"), std::string::npos) << fields;
        EXPECT_NE(fields.find("00:03:7f:00:00:01\t24"), std::string::npos) << fields;
    }
    if (!HasFailure())
        std::remove(path.c_str());
}

// The chip's transmit causes for a queue that asks for descriptor and
// end-of-list interrupts only (as the device layer's data queues do): each
// frame's ok or error bit, the descriptor bit for a frame that requested
// an interrupt, the end-of-list bit once no frame follows; the primary
// causes summarise them and the line rises for the unmasked ones.
TEST_F(Kr7100Air, TransmitCausesNameTheFrameTheRequestingDescriptorAndTheEndOfTheList)
{
    ASSERT_TRUE(reset(2412));
    kel_hal_txq_info props{};
    props.flags = KR7100_TXQ_TXDESCINT | KR7100_TXQ_TXEOLINT;
    props.aifs = props.cwmin = props.cwmax = 0xFFFFFFFF;
    const uint32_t q = kh()->kh_setup_tx_queue(kh(), KH_TXQ_DATA, &props);
    ASSERT_LT(q, 10u);
    kh()->kh_reset_tx_queue(kh(), q);
    const uint32_t ok = 1u << q, desc = 1u << (16 + q), eol = 1u << (16 + q);
    struct Case {
        const char* what;
        bool int_req[3];
        bool acked;
        uint32_t s0, s1, primary;
    } cases[] = {
        {"no request", {false, false, false}, true, ok, eol, (1u << 6) | (1u << 10)},
        {"the second frame asks", {false, true, false}, true, ok | desc, eol, (1u << 6) | (1u << 7) | (1u << 10)},
        {"unanswered, each asks", {true, true, true}, false, desc, ok | eol, (1u << 7) | (1u << 8) | (1u << 10)},
    };
    for (const Case& c : cases) {
        kh()->kh_set_interrupts(kh(), KR7100_INT_GLOBAL | KR7100_INT_TX, false);
        sim::Kr7100TxOutcome outcome;
        outcome.acked = c.acked;
        chip().set_tx_outcome(outcome);
        Mapped m;
        std::vector<TxDesc> tx(3);
        std::vector<uint8_t> out = data_frame(kPeerMac, kChipMac, 0x44);
        const uint32_t txd = m.map(tx.data(), sizeof(TxDesc) * tx.size(), "kr7100 cause test tx descriptors");
        const uint32_t txb = m.map(out.data(), out.size(), "kr7100 cause test tx frame");
        for (uint32_t i = 0; i < 3; i++) {
            const uint32_t addr[1] = {txb}, len[1] = {(uint32_t)out.size()};
            kel_hal_11n_rate_series series[4] = {};
            series[0] = {2, 0x0A, 100, 1, 0, 0, 0};
            kh()->kh_set_11n_tx_desc(kh(), tx[i].w, (uint32_t)out.size() + 4, 0, 20, 0xFFFFFFFF, 0,
                                     c.int_req[i] ? KR7100_TXDESC_INTREQ : 0);
            kh()->kh_fill_tx_desc(kh(), tx[i].w, addr, len, 0, q, 0, true, true, tx[i].w);
            kh()->kh_set_11n_rate_scenario(kh(), tx[i].w, tx[i].w, false, 0, 0, series, 4, 0, 0);
            kh()->kh_set_desc_link(kh(), tx[i].w, i < 2 ? txd + (i + 1) * (uint32_t)sizeof(TxDesc) : 0);
        }
        kh()->kh_set_tx_dp(kh(), q, txd);
        kh()->kh_start_tx_dma(kh(), q);   // no air: each frame ends at once
        EXPECT_EQ(chip().secondary(0), c.s0) << c.what;
        EXPECT_EQ(chip().secondary(1), c.s1) << c.what;
        EXPECT_EQ(chip().isr() & 0x5C0u, c.primary) << c.what;
        EXPECT_TRUE(chip().line()) << c.what << ": the descriptor or end-of-list cause is unmasked";
        EXPECT_EQ(kh()->kh_num_tx_pending(kh(), q), 0u) << c.what;
        uint32_t flags = 0;
        ASSERT_TRUE(kh()->kh_get_pending_interrupts(kh(), &flags, 0, 0, false));
        EXPECT_EQ(flags & KR7100_INT_TX, KR7100_INT_TX) << c.what;
        EXPECT_FALSE(chip().line()) << c.what << ": every cause taken";
        uint32_t txqs = 1u << q;
        kh()->kh_get_tx_intr_queue(kh(), &txqs);
        EXPECT_EQ(txqs, 1u << q) << c.what;
    }
}

}  // namespace
