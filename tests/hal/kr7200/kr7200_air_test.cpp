// The simulated kr7200 on the simulated air: a frame built through the
// slots in the device layer's order goes out at its final series' rate and
// completes into its last descriptor with the transmit interrupt; a peer's
// frame lands in the receive ring; tshark decodes both from the capture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hal/kr7200/kr7200_desc.h"
#include "hal/kr7200/kr7200_interrupt.h"
#include "hal/kr7200/kr7200_txq.h"
#include "platform/dma_map.h"
#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/air/fcs.h"
#include "sim/kr7200/kr7200_air_link.h"
#include "tests/hal/kr7200/kr7200_fixture.h"
#include "tests/support/tshark.h"

namespace {

using kr7200_test::Kr7200Test;

// Both addresses appear again as text in the tshark checks at the end, so a change here must be
// made there too.
const uint8_t kChipMac[6] = {0x00, 0x03, 0x7F, 0x00, 0x00, 0x01};
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

// Keeps a copy of what it hears, in order of arrival, for the test to compare afterwards.
struct Peer : sim_air::AirRadio {
    std::vector<sim_air::AirFrame> heard;
    void air_receive(const sim_air::AirFrame& f) override { heard.push_back(f); }
};

/* A data frame from a to b (BSSID b), with an LLC/SNAP header and payload. */
std::vector<uint8_t> data_frame(const uint8_t* to, const uint8_t* from, uint8_t fill)
{
    // Frame control 0x08 0x02 is a data frame with From DS set, so the first address is the
    // destination, the second the BSSID and the third the source; the sender fills both of the
    // last two.
    std::vector<uint8_t> f = {0x08, 0x02, 0x00, 0x00};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), from, from + 6);
    f.insert(f.end(), from, from + 6);
    // Sequence control 0x0010 is sequence number 1, fragment 0. The whole frame is 24 bytes of
    // header, 8 of LLC/SNAP and 40 of payload: 72 bytes without FCS.
    f.insert(f.end(), {0x10, 0x00, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5});  // local experimental type
    f.insert(f.end(), 40, fill);
    return f;
}

struct TxDesc {
    alignas(8) uint32_t w[KR7200_TX_DESC_LEN / 4] = {};
};
struct RxDesc {
    alignas(8) uint32_t w[38] = {};
};

TEST_F(Kr7200Test, FramesBothWaysOnTheAir)
{
    ASSERT_NE(new_state(), nullptr);
    kh()->kh_caps.kh_num_tx_queues = 10;
    kh()->kh_caps.hc_word2 = 0x20;
    kh()->kh_config.kh_tpcEnabled = 0;

    const std::string path = "/tmp/kel_kr7200_air_" + std::to_string(getpid()) + ".pcap";
    // Held by pointer so that the capture can be closed before the test ends, while the air still
    // exists.
    auto capture = std::make_unique<sim_air::PcapWriter>(path);
    sim_air::Air air(capture.get());
    sim::Kr7200AirLink link(chip(), air, kChipMac, 2412);
    Peer peer;
    air.join(&peer, kPeerMac, 2412);

    /* Receive ring of two, transmit queue 0, interrupts on. */
    std::vector<RxDesc> rx(2);
    std::vector<uint8_t> rxbuf(2 * 256);
    const uint32_t rxd = plat::dma_map(rx.data(), sizeof(RxDesc) * 2, "kr7200 air test rx descriptors");
    const uint32_t rxb = plat::dma_map(rxbuf.data(), rxbuf.size(), "kr7200 air test rx buffers");
    for (uint32_t i = 0; i < 2; i++) {
        kh()->kh_setup_rx_desc(kh(), rx[i].w, 256, 0);
        // Word 1 takes the buffer's bus address, 256 bytes apart. A received frame needs 72 + 4 =
        // 76 of them.
        rx[i].w[1] = rxb + 256 * i;
        // Links are bus addresses as well: the first descriptor points to the second, and 0 ends
        // the list.
        kh()->kh_set_desc_link(kh(), rx[i].w, i == 0 ? rxd + sizeof(RxDesc) : 0);
    }
    // The receiver needs its list before it is enabled.
    kh()->kh_set_rx_dp(kh(), rxd, 0);
    kh()->kh_enable_receive(kh());
    const uint32_t q = kh()->kh_setup_tx_queue(kh(), HAL_TX_QUEUE_DATA, nullptr);
    kh()->kh_reset_tx_queue(kh(), q);
    kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_TX | HAL_INT_RX, false);

    /* Out: the first series at 6 Mbit/s, the frame ends on the second at 1 Mbit/s. */
    std::vector<TxDesc> tx(1);
    std::vector<uint8_t> out = data_frame(kPeerMac, kChipMac, 0x11);
    const uint32_t txd = plat::dma_map(tx.data(), sizeof(TxDesc), "kr7200 air test tx descriptor");
    const uint32_t txb = plat::dma_map(out.data(), out.size(), "kr7200 air test tx frame");
    const uint32_t addr[1] = {txb}, len[1] = {(uint32_t)out.size()};
    kel_hal_11n_rate_series s[4] = {};
    // One try at code 0x0B, then up to three at 0x1B; the last two series stay zero and unused.
    s[0] = {1, 0x0B, 100, 1, 0, 4, 0};
    s[1] = {3, 0x1B, 500, 1, 0, 0, 0};
    // The frame length given here counts the FCS, 76 bytes, while the segment length in the next
    // call is the 72 bytes in memory.
    kh()->kh_set_11n_tx_desc(kh(), tx[0].w, (uint32_t)out.size() + 4, 0, 0, 0xFFFFFFFF, 0, KR7200_TXDESC_INTREQ);
    // One segment is the whole frame, so it is both first and last, and the descriptor stands for
    // itself wherever a first or last one is asked for.
    kh()->kh_fill_tx_desc(kh(), tx[0].w, addr, len, 0, q, 0, true, true, tx[0].w);
    kh()->kh_set_11n_rate_scenario(kh(), tx[0].w, tx[0].w, false, 0, 0, s, 4, 0, 0);
    kh()->kh_set_desc_link(kh(), tx[0].w, 0);
    kh()->kh_set_tx_dp(kh(), q, txd);
    sim::Kr7200TxOutcome o;
    // Counted from 0, so this is s[1]. The outcome has to be set before the start, because the
    // frame completes within kh_start_tx_dma: the interrupt is checked below with no simulated
    // time in between.
    o.final_series = 1;
    o.long_retries = 1;
    chip().dma().set_tx_outcome(o);
    kh()->kh_start_tx_dma(kh(), q);

    uint32_t flags = 0;
    ASSERT_TRUE(kh()->kh_is_interrupt_pending(kh()));
    ASSERT_TRUE(kh()->kh_get_pending_interrupts(kh(), &flags, 0, 0, false));
    EXPECT_EQ(flags & HAL_INT_TX, HAL_INT_TX);
    ASSERT_EQ(kh()->kh_proc_tx_desc(kh(), tx[0].w), 0u);
    // The status lies inside the descriptor, so it is read only after kh_proc_tx_desc has returned
    // 0 for a finished frame.
    const kel_tx_status* ts = reinterpret_cast<const kel_tx_status*>(reinterpret_cast<uint8_t*>(tx[0].w) +
                                                                    KR7200_TX_STATUS_OFFSET);
    EXPECT_EQ(ts->ts_ratecode, 0x1B);

    // Completion needs no time to pass, but delivery to the peer does.
    plat::run_for_ms(5);
    ASSERT_EQ(peer.heard.size(), 1u);
    // Frames on the air carry no FCS, so the peer's copy equals the 72 bytes sent.
    EXPECT_EQ(peer.heard[0].bytes, out);
    EXPECT_EQ(peer.heard[0].rate_kbps, 1000u) << "the final series' rate";

    /* In: the peer's frame at 12 Mbit/s. */
    const std::vector<uint8_t> in = data_frame(kChipMac, kPeerMac, 0x22);
    const uint32_t crc = sim_air::fcs32(in);
    sim_air::TxParams p;
    // The same rate in two units, 24 x 500 kbit/s = 12000 kbit/s; keep them in step.
    p.rate_kbps = 12000;
    p.rate_500k = 24;
    air.transmit(&peer, in, p);
    plat::run_for_ms(5);
    EXPECT_EQ(link.rx_dropped(), 0u);
    ASSERT_TRUE(kh()->kh_is_interrupt_pending(kh()));
    ASSERT_TRUE(kh()->kh_get_pending_interrupts(kh(), &flags, 0, 0, false));
    // An exact match, not a mask: the transmit cause was taken by the earlier call and must not be
    // reported again.
    EXPECT_EQ(flags, HAL_INT_RX);
    kel_rx_status rs{};
    ASSERT_EQ(kh()->kh_proc_rx_desc(kh(), rx[0].w, rxd, rx[1].w, 0, &rs), 0u);
    EXPECT_EQ(rs.rs_rate, 0x0A);
    EXPECT_EQ(rs.rs_datalen, in.size() + 4) << "the FCS behind the frame";
    EXPECT_EQ(std::vector<uint8_t>(rxbuf.begin(), rxbuf.begin() + (long)in.size()), in);
    // The chip side appends the FCS in the buffer, low byte first, at offsets 72 to 75.
    EXPECT_EQ(std::vector<uint8_t>(rxbuf.begin() + (long)in.size(), rxbuf.begin() + (long)in.size() + 4),
              (std::vector<uint8_t>{(uint8_t)crc, (uint8_t)(crc >> 8), (uint8_t)(crc >> 16), (uint8_t)(crc >> 24)}));

    // Closes the capture so that tshark reads a complete file. The air was given a bare pointer to
    // it, so nothing may be sent from here on.
    capture.reset();
    if (kel_test::have_tshark()) {
        EXPECT_EQ(kel_test::tshark_bad_frames(path), "");
        const std::string fields =
            kel_test::run_command("tshark -r " + path + " -T fields -e wlan.fc.type_subtype -e wlan.da -e radiotap.datarate 2>&1");
        EXPECT_NE(fields.find("02:00:00:00:00:09\t1"), std::string::npos) << fields;
        EXPECT_NE(fields.find("00:03:7f:00:00:01\t12"), std::string::npos) << fields;
    }
    // After a failure the capture stays in /tmp for inspection; the process id in its name keeps
    // parallel runs apart.
    if (!HasFailure())
        std::remove(path.c_str());
    plat::dma_unmap(txb);
    plat::dma_unmap(txd);
    plat::dma_unmap(rxb);
    plat::dma_unmap(rxd);
}

}  // namespace
