// The simulated kr7100 on the simulated air: after a reset onto a channel
// the chip's link is on it (and follows a channel change); a frame built
// through the slots in the device layer's order goes out at its first
// series' rate and completes into its last descriptor with the transmit
// interrupt, unanswered with excessive retries; a frame heard lands in the
// receive ring with its FCS; tshark decodes the capture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hal/kr7100/kr7100_reset.h"
#include "hal/kr7100/kr7100_txq.h"
#include "platform/dma_map.h"
#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/cipher/key_cache.h"
#include "sim/kr7100/kr7100_air_link.h"
#include "sim/peers/rsn_crypto.h"
#include "tests/hal/kr7100/kr7100_fixture.h"
#include "tests/support/tshark.h"

namespace {

using kr7100_test::Kr7100Test;

// The chip's address goes into the detector image, the air link and the frames. Both addresses
// also appear as text in the tshark checks, so a change here must be made there too.
const uint8_t kChipMac[6] = {0x00, 0x03, 0x7F, 0x00, 0x00, 0x01};
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

// Keeps a copy of each frame the air delivers, without looking at the destination, so tests can
// also check frames meant for others.
struct Peer : sim_air::AirRadio {
    std::vector<sim_air::AirFrame> heard;
    void air_receive(const sim_air::AirFrame& f) override { heard.push_back(f); }
};

// Builds a 72-byte data frame: a 24-byte header, 8 bytes of LLC/SNAP with the experimental
// EtherType 0x88B5, and 40 fill bytes. The third address repeats the sender. Tests use a different
// fill per frame so that a mix-up shows in the bytes.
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
    // Each bus address is recorded as it is handed out, because a failing ASSERT returns from the
    // test body at once and only destructors still run.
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

// The words start at zero. The alignment makes sizeof a multiple of 8, and the tests use sizeof as
// the distance between neighbouring descriptors on the bus.
struct TxDesc {
    alignas(8) uint32_t w[KR7100_TX_DESC_LEN / 4] = {};
};
struct RxDesc {
    alignas(8) uint32_t w[16] = {};
};

// Attaches a simulated chip carrying kChipMac and gives it a channel table. The chip is not on a
// channel yet, so each test calls reset() before it sends or listens.
class Kr7100Air : public Kr7100Test {
protected:
    void SetUp() override
    {
        Kr7100Test::SetUp();
        make_chip(chip_of(10, 5, 0x62));
        put_image(sim::kr7100_detector_image(kChipMac));
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use kh()
        // after a failed attach.
        ASSERT_NE(attach(), nullptr) << status_;
        // Two 2.4 GHz channels allow a change within one band, and 5180 adds the other band. The
        // 5000 MHz split that picks the flags is repeated in reset(), and the two must agree for a
        // requested channel to match its table entry.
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
    // Resets in station mode onto the given frequency; change asks for the fast channel change
    // instead of a full one. The status word is dropped, so callers learn only whether the reset
    // succeeded.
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
    // The process id keeps test runs going on at the same time from writing to the same capture.
    const std::string path = "/tmp/kel_kr7100_air_" + std::to_string(getpid()) + ".pcap";
    // Held by pointer so that the writer can be destroyed before the air is, which lets tshark
    // read a finished file within the test.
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
    // Each descriptor gets its own 256-byte part of rxbuf, with the buffer's bus address written
    // straight into word 1. The first links to the second, 64 bytes further on, and a link of 0
    // ends the list.
    for (uint32_t i = 0; i < 2; i++) {
        kh()->kh_setup_rx_desc(kh(), rx[i].w, 256, 0);
        rx[i].w[1] = rxb + 256 * i;
        kh()->kh_set_desc_link(kh(), rx[i].w, i == 0 ? rxd + sizeof(RxDesc) : 0);
    }
    // The chip is given the head of the list before reception is enabled, so it has somewhere to
    // write from the first frame on.
    kh()->kh_set_rx_dp(kh(), rxd, 0);
    kh()->kh_enable_receive(kh());
    const uint32_t q = kh()->kh_setup_tx_queue(kh(), HAL_TX_QUEUE_DATA, nullptr);
    kh()->kh_reset_tx_queue(kh(), q);
    kh()->kh_set_interrupts(kh(), KR7100_INT_GLOBAL | KR7100_INT_TX | KR7100_INT_RX, false);

    /* Two frames on one queue: to the peer (answered), then to nobody. */
    const uint8_t kNobody[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
    // Nobody with the second address joins the air, so that frame gets no acknowledgement and has
    // to use up all its tries.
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
        // The length handed over includes the 4-byte FCS, so the 72-byte frame is announced as 76.
        // The 0xFFFFFFFF stands where the key test passes its entry number: this frame uses no
        // key.
        kh()->kh_set_11n_tx_desc(kh(), tx[i].w, (uint32_t)out[i].size() + 4, 0, 20, 0xFFFFFFFF, 0,
                                 KR7100_TXDESC_INTREQ);
        kh()->kh_fill_tx_desc(kh(), tx[i].w, addr, len, 0, q, 0, true, true, tx[i].w);
        kh()->kh_set_11n_rate_scenario(kh(), tx[i].w, tx[i].w, false, 0, 0, s, 4, 0, 0);
        kh()->kh_set_desc_link(kh(), tx[i].w, i == 0 ? txd + sizeof(TxDesc) : 0);
    }
    kh()->kh_set_tx_dp(kh(), q, txd);
    kh()->kh_start_tx_dma(kh(), q);
    // With a link on the air, starting DMA completes nothing by itself. The status stays in
    // progress until simulated time runs, unlike in the transmit-cause test, where no air is
    // attached.
    EXPECT_EQ(kh()->kh_proc_tx_desc(kh(), tx[0].w), KH_STATUS_IN_PROGRESS) << "ends only when the air says";
    EXPECT_NE(kh()->kh_num_tx_pending(kh(), q), 0u);

    plat::run_for_ms(20);
    // The second frame takes five tries but is counted once here, so heard holds one entry per
    // frame and not one per try.
    ASSERT_EQ(peer.heard.size(), 2u) << "the peer hears everything on the channel";
    EXPECT_EQ(peer.heard[0].bytes, out[0]);
    EXPECT_EQ(peer.heard[1].bytes, out[1]);
    EXPECT_EQ(peer.heard[0].rate_kbps, 12000u);
    uint32_t flags = 0;
    ASSERT_TRUE(kh()->kh_is_interrupt_pending(kh()));
    ASSERT_TRUE(kh()->kh_get_pending_interrupts(kh(), &flags, 0, 0, false));
    EXPECT_EQ(flags & KR7100_INT_TX, KR7100_INT_TX);
    // The mask is passed in with this queue's bit set and is overwritten by the call; the bit must
    // still be there afterwards.
    uint32_t txqs = 1u << q;
    kh()->kh_get_tx_intr_queue(kh(), &txqs);
    EXPECT_EQ(txqs, 1u << q);
    // Both descriptors must be reported complete before their status is read below, hence the
    // fatal checks.
    ASSERT_EQ(kh()->kh_proc_tx_desc(kh(), tx[0].w), 0u);
    ASSERT_EQ(kh()->kh_proc_tx_desc(kh(), tx[1].w), 0u);
    // The status lies inside the descriptor at a byte offset, so the word pointer is turned into a
    // byte pointer before the offset is added.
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
    // The same rate is given in two units that have to agree: 48 steps of 500 kbit/s are 24000
    // kbit/s.
    sim_air::TxParams p;
    p.rate_kbps = 24000;
    p.rate_500k = 48;
    air.transmit(&peer, in, p);
    plat::run_for_ms(5);
    EXPECT_EQ(link.rx_dropped(), 0u);
    kel_rx_status rs{};
    // The first receive descriptor is handed over with its own bus address and the descriptor that
    // follows it in the list.
    ASSERT_EQ(kh()->kh_proc_rx_desc(kh(), rx[0].w, rxd, rx[1].w, 0, &rs), 0u);
    EXPECT_EQ(rs.rs_rate, 0x09);
    EXPECT_EQ(rs.rs_datalen, in.size() + 4) << "the FCS follows the frame";
    EXPECT_EQ(std::vector<uint8_t>(rxbuf.begin(), rxbuf.begin() + (long)in.size()), in);
    uint32_t crc = 0xFFFFFFFFu;   // the frame's FCS, bit by bit
    // Standard reflected CRC-32: each byte is fed lowest bit first, starting from all ones. The
    // loop shifts b, which is a copy, so the frame itself is unchanged.
    for (uint8_t b : in)
        for (int k = 0; k < 8; k++, b >>= 1)
            crc = ((crc ^ b) & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    // The FCS is the complement of the remainder and is stored low byte first, which is why the
    // comparison below takes crc from its lowest byte up.
    crc = ~crc;
    EXPECT_EQ(std::vector<uint8_t>(rxbuf.begin() + (long)in.size(), rxbuf.begin() + (long)in.size() + 4),
              (std::vector<uint8_t>{(uint8_t)crc, (uint8_t)(crc >> 8), (uint8_t)(crc >> 16), (uint8_t)(crc >> 24)}))
        << "the FCS behind the frame";

    // Destroying the writer finishes the file before tshark opens it. Nothing may be sent on this
    // air afterwards, since it was given the raw pointer.
    capture.reset();
    if (kel_test::have_tshark()) {
        EXPECT_EQ(kel_test::tshark_bad_frames(path), "");
        const std::string fields = kel_test::run_command(
            "tshark -r " + path + " -T fields -e wlan.fc.type_subtype -e wlan.da -e radiotap.datarate 2>&1");
        // The fields come out separated by tabs in the order asked for, so each search ties a
        // destination address to its rate in Mbit/s: 12 towards the peer and 24 towards the chip.
        EXPECT_NE(fields.find("02:00:00:00:00:09\t12"), std::string::npos) << fields;
        EXPECT_NE(fields.find("00:03:7f:00:00:01\t24"), std::string::npos) << fields;
    }
    // After a failure the capture is left in place so that it can be examined.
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
    // All ones asks for the default values. Zero would not do, because the property tests show it
    // treated as a real request.
    props.aifs = props.cwmin = props.cwmax = 0xFFFFFFFF;
    const uint32_t q = kh()->kh_setup_tx_queue(kh(), HAL_TX_QUEUE_DATA, &props);
    // The bound keeps the shifts below valid and the two halves of the registers apart: the
    // highest queue, 9, uses bits 9 and 25.
    ASSERT_LT(q, 10u);
    kh()->kh_reset_tx_queue(kh(), q);
    // The last two masks are equal because the same bit position means different things in two
    // registers. Secondary 0 has ok in its low half and descriptor in its high half; secondary 1
    // has error and end of list. For queue 1, ok is 0x2 and the others are 0x20000. The unanswered
    // case therefore reuses ok as the error bit in s1.
    const uint32_t ok = 1u << q, desc = 1u << (16 + q), eol = 1u << (16 + q);
    // In primary, bit 6 sums up ok, bit 7 descriptor, bit 8 error and bit 10 end of list. The
    // 0x5C0 mask used below is exactly these four bits.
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
        // No air is attached that could answer, so the chip is told in advance whether its frames
        // count as acknowledged.
        sim::Kr7100TxOutcome outcome;
        outcome.acked = c.acked;
        chip().set_tx_outcome(outcome);
        Mapped m;
        std::vector<TxDesc> tx(3);
        std::vector<uint8_t> out = data_frame(kPeerMac, kChipMac, 0x44);
        const uint32_t txd = m.map(tx.data(), sizeof(TxDesc) * tx.size(), "kr7100 cause test tx descriptors");
        const uint32_t txb = m.map(out.data(), out.size(), "kr7100 cause test tx frame");
        // All three descriptors send the same buffer; only the interrupt request differs. The last
        // link is 0, and reaching it is what raises the end-of-list cause.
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
        // The raw registers are checked before kh_get_pending_interrupts runs, because that call
        // takes the causes and drops the line.
        EXPECT_EQ(chip().secondary(0), c.s0) << c.what;
        EXPECT_EQ(chip().secondary(1), c.s1) << c.what;
        EXPECT_EQ(chip().isr() & 0x5C0u, c.primary) << c.what;
        EXPECT_TRUE(chip().line()) << c.what << ": the descriptor or end-of-list cause is unmasked";
        EXPECT_EQ(kh()->kh_num_tx_pending(kh(), q), 0u) << c.what;
        uint32_t flags = 0;
        // Taking the causes also prepares the next case, whose exact comparisons would fail if
        // bits from this one were left behind.
        ASSERT_TRUE(kh()->kh_get_pending_interrupts(kh(), &flags, 0, 0, false));
        EXPECT_EQ(flags & KR7100_INT_TX, KR7100_INT_TX) << c.what;
        EXPECT_FALSE(chip().line()) << c.what << ": every cause taken";
        uint32_t txqs = 1u << q;
        kh()->kh_get_tx_intr_queue(kh(), &txqs);
        EXPECT_EQ(txqs, 1u << q) << c.what;
    }
}

// A protected frame sent through a descriptor naming a key-cache entry the
// hardware layer programmed leaves sealed with that entry (TKIP with the
// transmit Michael key where the layout keeps one, else the receive one);
// one heard from the entry's peer lands opened with the entry's index, a
// damaged one with the cipher's error, one from a transmitter without an
// entry as a key miss.
TEST_F(Kr7100Air, KeyCacheSealsAndOpensAsTheHardwareLayerProgramsIt)
{
    enum Kind { kWep, kTkip, kCcmp };
    struct Case {
        const char* what;
        Kind kind;
        uint8_t cipher;
        uint16_t len;
        bool tx_mic_key;        // the layout with a transmit Michael key (miscellaneous mode bit 2)
        // The error expected for the damaged frame. It depends on how the frame is damaged: a
        // wrong Michael key for TKIP, a flipped bit for the other ciphers.
        uint8_t damaged_error;
    } cases[] = {
        {"WEP-104", kWep, KH_CIPHER_WEP, 13, false, KEL_RXERR_DECRYPT},
        {"TKIP with a transmit Michael key", kTkip, KH_CIPHER_TKIP, 16, true, KEL_RXERR_MIC},
        {"TKIP with one Michael key", kTkip, KH_CIPHER_TKIP, 16, false, KEL_RXERR_MIC},
        {"CCMP", kCcmp, KH_CIPHER_AES_CCM, 16, false, KEL_RXERR_DECRYPT},
    };
    constexpr uint8_t kKeyMiss = 0x40;
    constexpr uint16_t kEntry = 5;
    const uint8_t kStranger[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
    ASSERT_TRUE(reset(2412));
    sim_air::Air air;
    sim::Kr7100AirLink link(chip(), air, kChipMac);
    Peer peer;
    air.join(&peer, kPeerMac, 2412);
    const uint32_t q = kh()->kh_setup_tx_queue(kh(), HAL_TX_QUEUE_DATA, nullptr);
    kh()->kh_reset_tx_queue(kh(), q);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kel_hal_keyval kv{};
        kv.kv_type = c.cipher;
        kv.kv_length = c.len;
        // Sixteen different key bytes are filled in whatever the cipher; WEP-104 uses the first 13
        // through kv_length.
        for (int i = 0; i < 16; i++)
            kv.kv_key[i] = (uint8_t)(0x30 + 7 * i);
        // The receive and transmit Michael keys differ, so using the wrong one makes a TKIP frame
        // fail to open. The test relies on this both for the sent frame and for the damaged one.
        for (int i = 0; i < 8; i++) {
            kv.kv_rx_mic[i] = (uint8_t)(0xA0 + i);
            kv.kv_tx_mic[i] = (uint8_t)(0xC0 + i);
        }
        // The layout is chosen before the entry is written so that the entry is programmed in that
        // layout. The bit has to be cleared as well as set, since the previous case may have left
        // it on.
        if (c.tx_mic_key)
            k()->kh_miscMode |= 4;
        else
            k()->kh_miscMode &= ~4u;
        ASSERT_TRUE(kh()->kh_set_key_cache_entry(kh(), kEntry, &kv, kPeerMac, false));

        // The cipher header after the MAC header, as the driver builds it.
        auto with_header = [&](std::vector<uint8_t> f, uint8_t pn) {
            // Sets the protected bit, turning the second frame control byte from 0x02 into 0x42.
            f[1] |= 0x40;
            std::vector<uint8_t> h;
            // pn goes where each cipher keeps the lowest byte of its counter: byte 0 for WEP and
            // CCMP, byte 2 for TKIP. The 0x20 in byte 3 announces the extended IV, which makes
            // those two headers 8 bytes long instead of 4.
            if (c.kind == kWep)
                h = {pn, 0x02, 0x03, 0x00};
            else if (c.kind == kTkip)
                h = {0x00, 0x20, pn, 0x20, 0, 0, 0, 0};
            else
                h = {pn, 0x00, 0x00, 0x20, 0, 0, 0, 0};
            f.insert(f.begin() + 24, h.begin(), h.end());
            return f;
        };
        // Seals f in place. Only TKIP reads mic, so the other ciphers may be given null. The CCMP
        // helper works on its own byte type, so the frame is copied there and back.
        auto seal = [&](std::vector<uint8_t>& f, const uint8_t* mic) {
            if (c.kind == kWep)
                return sim::wep_seal(kv.kv_key, c.len, f);
            if (c.kind == kTkip)
                return sim::tkip_seal(kv.kv_key, mic, f);
            sim_peers::Bytes b(f.begin(), f.end());
            const bool ok = sim_peers::ccmp_seal(sim_peers::Bytes(kv.kv_key, kv.kv_key + 16), b);
            f.assign(b.begin(), b.end());
            return ok;
        };
        // The reverse of seal, also in place. tkip_open reports success as 0 while the other two
        // return true, hence the comparison that brings them into line.
        auto open = [&](std::vector<uint8_t>& f, const uint8_t* mic) {
            if (c.kind == kWep)
                return sim::wep_open(kv.kv_key, c.len, f);
            if (c.kind == kTkip)
                return sim::tkip_open(kv.kv_key, mic, f) == 0;
            sim_peers::Bytes b(f.begin(), f.end());
            const bool ok = sim_peers::ccmp_open(sim_peers::Bytes(kv.kv_key, kv.kv_key + 16), b);
            f.assign(b.begin(), b.end());
            return ok;
        };

        // Out: sealed by the chip with the entry.
        Mapped m;
        TxDesc tx;
        std::vector<uint8_t> out = with_header(data_frame(kPeerMac, kChipMac, 0x55), 1);
        const uint32_t txd = m.map(&tx, sizeof tx, "kr7100 key test tx descriptor");
        const uint32_t txb = m.map(out.data(), out.size(), "kr7100 key test tx frame");
        const uint32_t addr[1] = {txb}, len[1] = {(uint32_t)out.size()};
        kel_hal_11n_rate_series series[4] = {};
        series[0] = {2, 0x0A, 100, 1, 0, 0, 0};
        // Naming kEntry here is what ties the frame to the programmed key; the tests without
        // encryption pass 0xFFFFFFFF in this place.
        kh()->kh_set_11n_tx_desc(kh(), tx.w, (uint32_t)out.size() + 4, 0, 20, kEntry, 0, 0);
        kh()->kh_fill_tx_desc(kh(), tx.w, addr, len, 0, q, 0, true, true, tx.w);
        kh()->kh_set_11n_rate_scenario(kh(), tx.w, tx.w, false, 0, 0, series, 4, 0, 0);
        // The peer lives through all the cases, so frames from the previous one must go before the
        // count below.
        peer.heard.clear();
        kh()->kh_set_tx_dp(kh(), q, txd);
        kh()->kh_start_tx_dma(kh(), q);
        plat::run_for_ms(20);
        ASSERT_EQ(peer.heard.size(), 1u);
        std::vector<uint8_t> sealed = peer.heard[0].bytes;
        EXPECT_NE(sealed, out);
        EXPECT_TRUE(open(sealed, c.tx_mic_key ? kv.kv_tx_mic : kv.kv_rx_mic)) << "opened with the entry's key";
        // Only the first out.size() bytes are compared, so anything the cipher leaves behind the
        // original frame does not matter.
        EXPECT_EQ(std::vector<uint8_t>(sealed.begin(), sealed.begin() + (long)out.size()), out);

        // In: from the peer, damaged, from a stranger.
        std::vector<uint8_t> in = with_header(data_frame(kChipMac, kPeerMac, 0x66), 2);
        // The copy is taken now because seal overwrites in.
        const std::vector<uint8_t> plain = in;
        ASSERT_TRUE(seal(in, kv.kv_rx_mic));
        std::vector<uint8_t> damaged = with_header(data_frame(kChipMac, kPeerMac, 0x67), 3);
        // For TKIP the frame is sealed with the transmit Michael key where the receiver checks
        // with the receive one. Decryption and ICV then succeed and only the Michael check fails,
        // giving the MIC error instead of a decrypt error.
        if (c.kind == kTkip) {
            ASSERT_TRUE(seal(damaged, kv.kv_tx_mic));   // a good ICV over the wrong Michael MIC
        } else {
            ASSERT_TRUE(seal(damaged, nullptr));
            // Byte 40 is inside the encrypted body for both ciphers, which starts at 28 for WEP
            // and 32 for CCMP, so the addresses and cipher header stay intact.
            damaged[40] ^= 0x01;
        }
        // Sealed with the correct key, so the sender's address is the only reason for the key
        // miss.
        std::vector<uint8_t> stranger = with_header(data_frame(kChipMac, kStranger, 0x68), 4);
        ASSERT_TRUE(seal(stranger, kv.kv_rx_mic));

        std::vector<RxDesc> rx(3);
        std::vector<uint8_t> rxbuf(3 * 256);
        const uint32_t rxd = m.map(rx.data(), sizeof(RxDesc) * 3, "kr7100 key test rx descriptors");
        const uint32_t rxb = m.map(rxbuf.data(), rxbuf.size(), "kr7100 key test rx buffers");
        for (uint32_t i = 0; i < 3; i++) {
            kh()->kh_setup_rx_desc(kh(), rx[i].w, 256, 0);
            rx[i].w[1] = rxb + 256 * i;
            kh()->kh_set_desc_link(kh(), rx[i].w, i < 2 ? rxd + (i + 1) * (uint32_t)sizeof(RxDesc) : 0);
        }
        kh()->kh_set_rx_dp(kh(), rxd, 0);
        kh()->kh_enable_receive(kh());
        sim_air::TxParams p;
        p.rate_kbps = 24000;
        p.rate_500k = 48;
        // The sending order fixes which descriptor holds which frame: 0 is the good one, 1 the
        // damaged one and 2 the stranger's.
        for (const auto* f : {&in, &damaged, &stranger})
            air.transmit(&peer, *f, p);
        plat::run_for_ms(5);
        kel_rx_status rs[3] = {};
        for (uint32_t i = 0; i < 3; i++)
            ASSERT_EQ(kh()->kh_proc_rx_desc(kh(), rx[i].w, rxd + i * (uint32_t)sizeof(RxDesc), i < 2 ? rx[i + 1].w : nullptr,
                                            0, &rs[i]),
                      0u)
                << "frame " << i;
        EXPECT_EQ(rs[0].rs_keyix, kEntry);
        EXPECT_EQ(rs[0].rs_status, 0);
        EXPECT_EQ(std::vector<uint8_t>(rxbuf.begin(), rxbuf.begin() + (long)plain.size()), plain)
            << "opened in place, header and cipher header where they were";
        EXPECT_EQ(rs[1].rs_keyix, kEntry);
        // Both error bits are kept in the mask, so the check also fails if the wrong one of the
        // two is set.
        EXPECT_EQ(rs[1].rs_status & (KEL_RXERR_DECRYPT | KEL_RXERR_MIC), c.damaged_error);
        EXPECT_EQ(rs[2].rs_keyix, 255) << "no entry for the stranger";
        EXPECT_EQ(rs[2].rs_status & kKeyMiss, kKeyMiss);
        // Reception must stop before the ring and its mappings go out of scope at the end of this
        // pass. The entry is then cleared so that the next case starts from an empty one.
        kh()->kh_stop_dma_receive(kh(), 0);
        kh()->kh_reset_key_cache_entry(kh(), kEntry);
    }
}

// A chip pulled off the bus stops at once: a frame it took from its ring and
// still holds for a busy medium never reaches the air, its descriptor gets
// no status and no cause rises; frames heard afterwards are neither
// acknowledged nor written to the host's ring.
TEST_F(Kr7100Air, RemovedChipSendsNothingItStillHeldAndWritesNothing)
{
    ASSERT_TRUE(reset(2412));
    sim_air::Air air;
    sim::Kr7100AirLink link(chip(), air, kChipMac);
    Peer peer;
    air.join(&peer, kPeerMac, 2412);
    Mapped m;
    std::vector<RxDesc> rx(1);
    std::vector<uint8_t> rxbuf(256);
    const uint32_t rxd = m.map(rx.data(), sizeof(RxDesc), "kr7100 removal test rx descriptor");
    const uint32_t rxb = m.map(rxbuf.data(), rxbuf.size(), "kr7100 removal test rx buffer");
    kh()->kh_setup_rx_desc(kh(), rx[0].w, 256, 0);
    rx[0].w[1] = rxb;
    kh()->kh_set_desc_link(kh(), rx[0].w, 0);
    kh()->kh_set_rx_dp(kh(), rxd, 0);
    kh()->kh_enable_receive(kh());
    const uint32_t q = kh()->kh_setup_tx_queue(kh(), HAL_TX_QUEUE_DATA, nullptr);
    kh()->kh_reset_tx_queue(kh(), q);
    kh()->kh_set_interrupts(kh(), KR7100_INT_GLOBAL | KR7100_INT_TX | KR7100_INT_RX, false);

    // The peer holds the medium for about 12 ms (1500 bytes at 1 Mbit/s).
    sim_air::TxParams slow;
    // The peer's frame has to be on the air first, since a free medium would let the chip send at
    // once. The 100 microseconds that follow are far less than the frame's 12 ms, so the medium is
    // still busy when the chip starts.
    air.transmit(&peer, std::vector<uint8_t>(1500, 0x00), slow);
    plat::run_for_us(100);

    TxDesc tx;
    std::vector<uint8_t> out = data_frame(kPeerMac, kChipMac, 0x77);
    const uint32_t txd = m.map(&tx, sizeof tx, "kr7100 removal test tx descriptor");
    const uint32_t txb = m.map(out.data(), out.size(), "kr7100 removal test tx frame");
    const uint32_t addr[1] = {txb}, len[1] = {(uint32_t)out.size()};
    kel_hal_11n_rate_series series[4] = {};
    series[0] = {2, 0x0A, 100, 1, 0, 0, 0};
    // The descriptor asks for an interrupt, so a completion would raise a cause and the unchanged
    // count below means something.
    kh()->kh_set_11n_tx_desc(kh(), tx.w, (uint32_t)out.size() + 4, 0, 20, 0xFFFFFFFF, 0, KR7100_TXDESC_INTREQ);
    kh()->kh_fill_tx_desc(kh(), tx.w, addr, len, 0, q, 0, true, true, tx.w);
    kh()->kh_set_11n_rate_scenario(kh(), tx.w, tx.w, false, 0, 0, series, 4, 0, 0);
    kh()->kh_set_tx_dp(kh(), q, txd);
    kh()->kh_start_tx_dma(kh(), q);
    // sent() counts a frame when the chip takes it from the ring, so it is already 1 although the
    // peer has heard nothing.
    ASSERT_EQ(chip().sent().size(), 1u) << "taken from the ring, waiting for the medium";
    // Compared with the count after the removal, so causes raised earlier do not matter.
    const uint32_t raised = chip().interrupts_raised();

    chip().remove_from_bus();
    // Addressed to the chip, so a chip still present would acknowledge it and write it to the
    // ring.
    air.transmit(&peer, data_frame(kChipMac, kPeerMac, 0x78), slow);
    // Long enough for the rest of the 12 ms frame and the short one after it, leaving ample time
    // for the held frame to go out if it were still alive.
    plat::run_for_ms(40);
    EXPECT_TRUE(peer.heard.empty()) << "nothing of the removed chip on the air";
    EXPECT_EQ(air.acks_sent(), 0u) << "the peer's frame unanswered";
    EXPECT_EQ(chip().interrupts_raised(), raised);
    const TxDesc untouched;
    // Compares words 6 and 7, 8 bytes in all, with a fresh zeroed descriptor. They must still be
    // zero after the setup calls and the removal.
    EXPECT_EQ(0, std::memcmp(tx.w + 6, untouched.w + 6, 8)) << "no status written";
    // The lowest bit of word 5 is clear in a newly prepared descriptor and would be set once a
    // frame had been written to it.
    EXPECT_EQ(rx[0].w[5] & 1, 0u) << "no frame written to the host's ring";
}

}  // namespace
