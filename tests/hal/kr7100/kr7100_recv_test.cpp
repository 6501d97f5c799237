// The kr7100 receive path on the simulated kr7100: status words into the
// status record, the receive filter, receive DMA stop, the packet-log
// registers, capture records, and a frame the chip receives into a ring the
// slots set up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hal/kel_hal_capture.h"
#include "hal/kr7100/kr7100_ani.h"
#include "platform/dma_map.h"
#include "platform/sim_control.h"
#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;

/* A descriptor record: six hardware words of the 24, then its status record. */
struct RxDesc {
    // The ring test stores the link in word 0 and the buffer address in word 1, and
    // kh_setup_rx_desc fills word 3. Words 4 and 5 are the receive status words, which the other
    // tests write by hand in place of the chip.
    uint32_t w[24];
    kel_rx_status rs;
};

// Bits of status word 5. Bits 8-15 have two readings: the error code after a PHY error, or
// KEY_VALID in bit 8 with the key index in bits 9-15. That is why 17 << 8, which is 0x1100, also
// reads as key 0x1100 >> 9 = 8.
constexpr uint32_t DONE = 1, OK = 2, CRC = 4, DECRYPT = 8, PHY = 0x10, MIC = 0x20, KEY_VALID = 0x100,
                   KEY_MISS = 0x80000000u;

using ProcFn = uint32_t (*)(kel_hal*, RxDesc&, kel_rx_status*);
// proc and proc_fast hide the different argument lists of the two slots behind ProcFn, so one case
// table can hold both to the same results.
uint32_t proc(kel_hal* kh, RxDesc& d, kel_rx_status* rs) { return kh->kh_proc_rx_desc(kh, &d, 0, nullptr, 0, rs); }
uint32_t proc_fast(kel_hal* kh, RxDesc& d, kel_rx_status* rs)
{
    return kh->kh_proc_rx_desc_fast(kh, &d, 0, nullptr, rs, nullptr);
}

TEST_F(Kr7100Test, StatusWordsIntoTheStatusRecord)
{
    ASSERT_NE(attach(), nullptr);
    struct Case {
        const char* desc;
        // st0 goes into word 4 and st1 into word 5. In the second row st0 is 0x5C95A0: length
        // 0x5A0 = 1440, more bit 12 set, rate (0x5C95A0 >> 15) & 0x1F = 25, RSSI 5, antenna 0. Its
        // st1 carries timestamp 0x1234.
        uint32_t st0, st1;
        // 15 while the done bit is clear, 0 once it is set. A frame with errors still returns 0
        // and reports them in status.
        uint32_t result;
        uint8_t status, phyer, keyix;
    } cases[] = {
        {"done clear", 0x123, OK, 15, 0xEE, 0xEE, 0xEE},
        {"received correctly", 0x5C85A0 | 0x1000, DONE | OK | 0x12340000, 0, 0, 0, 255},
        {"every field to its top bit", 0xFFFFFFFF, DONE | OK | 0x7FFF0000, 0, 0, 0, 255},
        /* The PHY error code shares bits 8-15 with the key index: 17 reads as key 8. */
        {"CRC and PHY: CRC only", 64, DONE | CRC | PHY | (17 << 8), 0, 0x01, 0, 8},
        {"PHY with its code", 64, DONE | PHY | (17 << 8), 0, 0x02, 17, 8},
        {"decryption", 64, DONE | DECRYPT, 0, 0x08, 0, 255},
        {"MIC", 64, DONE | MIC, 0, 0x10, 0, 255},
        {"key miss with CRC", 64, DONE | CRC | KEY_MISS, 0, 0x41, 0, 255},
        {"key miss on a good frame", 64, DONE | OK | KEY_MISS, 0, 0x40, 0, 255},
        {"key index with bit 8", 64, DONE | OK | KEY_VALID | (37 << 9), 0, 0, 0, 37},
        {"key index without bit 8", 64, DONE | OK | (37 << 9), 0, 0, 0, 255},
    };
    for (ProcFn fn : {proc, proc_fast}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.desc);
            RxDesc d{};
            d.w[4] = c.st0;
            d.w[5] = c.st1;
            kel_rx_status rs;
            // 0xEE marks bytes the slot did not write. The row with the done bit clear expects it
            // back, so an unfinished descriptor must leave these fields of the caller's record
            // alone.
            std::memset(&rs, 0xEE, sizeof rs);
            EXPECT_EQ(fn(kh(), d, &rs), c.result);
            EXPECT_EQ(rs.rs_status, c.status);
            EXPECT_EQ(rs.rs_phyer, c.phyer);
            EXPECT_EQ(rs.rs_keyix, c.keyix);
            if (c.result == 15)
                continue;
            EXPECT_EQ(rs.rs_datalen, c.st0 & 0xFFF);
            EXPECT_EQ(rs.rs_more, (c.st0 >> 12) & 1);
            EXPECT_EQ(rs.rs_rate, (c.st0 >> 15) & 0x1F);
            // The cast compares the raw eight bits, so an RSSI of 0xFF matches 255 even when the
            // field is signed.
            EXPECT_EQ((uint8_t)rs.rs_rssi, (c.st0 >> 20) & 0xFF);
            EXPECT_EQ(rs.rs_antenna, c.st0 >> 28);
            // The timestamp has 15 bits because bit 31 of word 5 is the key-miss flag, which must
            // not show up in it.
            EXPECT_EQ(rs.rs_timestamp, (c.st1 >> 16) & 0x7FFF);
        }
    }
    RxDesc d{};
    d.w[5] = DONE | KEY_VALID | (5 << 9);
    // st starts at 9 so that the 0 expected below proves a write. The second call has KEY_VALID
    // without DONE and must answer 15.
    uint8_t ix = 0, st = 9;
    EXPECT_EQ(kh()->kh_get_rx_key_idx(kh(), &d, &ix, &st), 0u);
    EXPECT_EQ(ix, 5);
    EXPECT_EQ(st, 0);
    d.w[5] = KEY_VALID;
    EXPECT_EQ(kh()->kh_get_rx_key_idx(kh(), &d, &ix, &st), 15u);
}

/* Chips without hardware PHY error counters count OFDM and CCK timing errors
   from the receive path; code 5 never. */
TEST_F(Kr7100Test, PhyErrorsCountedInSoftwareWithoutHardwareCounters)
{
    struct Case {
        uint32_t mac, rev;
        uint8_t radio;
        uint8_t code;
        // On MAC 5 code 17 moves the OFDM counter, 25 the CCK counter and 5 neither. Both counters
        // are compared in each row, so a code that moved the wrong one would fail.
        uint32_t ofdm, cck;
    } cases[] = {
        {5, 6, 0x36, 17, 1, 0}, {5, 6, 0x36, 25, 0, 1}, {5, 6, 0x36, 5, 0, 0},
        {10, 5, 0x62, 17, 0, 0},   // hardware counters: nothing here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mac) + " code " + std::to_string(c.code));
        config_.kc_common.kc_ani_enable = 1;
        make_chip(chip_of(c.mac, c.rev, c.radio));
        ASSERT_NE(attach(), nullptr);
        kel_hal_chan_entry e{};
        e.channel = 2412;
        e.channel_flags = CHANNEL_G;
        kh()->kh_curchan = &e;
        kh()->kh_opmode = HAL_M_STA;
        kr7100AniReset(kh(), false);
        RxDesc d{};
        d.w[5] = DONE | PHY | ((uint32_t)c.code << 8);
        kel_rx_status rs{};
        EXPECT_EQ(kh()->kh_proc_rx_desc(kh(), &d, 0, nullptr, 0, &rs), 0u);
        EXPECT_EQ(k()->kh_aniStats.ofdm_phy_errors, c.ofdm);
        EXPECT_EQ(k()->kh_aniStats.cck_phy_errors, c.cck);
        // e lives for one pass of the loop, so the pointer to it is dropped before the pass ends.
        kh()->kh_curchan = nullptr;
    }
}

TEST_F(Kr7100Test, ReceiveFilterBitsAndThePhyErrorMask)
{
    ASSERT_NE(attach(), nullptr);
    struct Case {
        uint32_t bits;
        // The filter word is spread over registers. 0x0205 gives 0x10 | 0x05 = 0x15 in 0x803C.
        // 0x2001 leaves 0x01 there and turns 0x2000 into 0x20 in 0x810C. In these rows bit 4 of
        // 0x0034 is set exactly when 0x810C is nonzero.
        uint32_t r803c, r810c, cfg_bit4, read_back;
    } cases[] = {
        {0x0200 | 0x05, 0x15, 0, 0, 0x15},          // bit 9 is register bit 4, read as bit 4
        {0x2000 | 0x01, 0x01, 0x20, 0x10, 0x2001},
        {0x0100, 0x00, 0x02020000, 0x10, 0x0100},
        {0x0000, 0x00, 0, 0, 0x0000},
    };
    // Bit 4 starts set, so the first row has to clear it, and the 0x5 beside it must survive each
    // call.
    chip().bus().poke(0x0034, 0x10 | 0x5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        kh()->kh_set_rx_filter(kh(), c.bits);
        EXPECT_EQ(chip().bus().peek(0x803C), c.r803c);
        EXPECT_EQ(chip().bus().peek(0x810C), c.r810c);
        EXPECT_EQ(chip().bus().peek(0x0034), 0x5 | c.cfg_bit4);
        EXPECT_EQ(kh()->kh_get_rx_filter(kh()), c.read_back);
    }
    // The last row left the filter at 0, so the 0x20 checked next comes from this call.
    kh()->kh_promisc_mode(kh(), true);
    EXPECT_EQ(chip().bus().peek(0x803C) & 0x20, 0x20u);
    kh()->kh_set_multicast_filter(kh(), 0x11, 0x22);
    EXPECT_EQ(chip().bus().peek(0x8040), 0x11u);
    EXPECT_EQ(chip().bus().peek(0x8044), 0x22u);
}

TEST_F(Kr7100Test, PacketLogRegistersSavedAndOpened)
{
    ASSERT_NE(attach(), nullptr);
    chip().bus().poke(0x803C, 0x15);
    chip().bus().poke(0x0034, 0x5);
    chip().bus().poke(0x810C, 0x20);
    chip().bus().poke(0x8338, 0x7);
    uint32_t f, c, m, p;
    kh()->kh_read_pktlog_reg(kh(), &f, &c, &m, &p);
    EXPECT_EQ(f, 0x15u);
    EXPECT_EQ(c, 0x5u);
    EXPECT_EQ(m, 0x20u);
    EXPECT_EQ(p, 0x7u);
    // With true the saved values are not what lands in the registers: the filters open fully and
    // 0x0034 gains bit 4, 0x5 | 0x10 = 0x15. The call with false puts the saved values back.
    kh()->kh_write_pktlog_reg(kh(), true, f, c, m, p);
    EXPECT_EQ(chip().bus().peek(0x803C), 0xFFFFu);
    EXPECT_EQ(chip().bus().peek(0x810C), 0xFFFFFFFFu);
    EXPECT_EQ(chip().bus().peek(0x0034), 0x15u);
    EXPECT_EQ(chip().bus().peek(0x8338), 0xFFu);
    log_registers();
    kh()->kh_write_pktlog_reg(kh(), false, f, c, m, p);
    // The whole log is compared, so the restore must write these four registers once each, in this
    // order, and nothing else.
    const std::vector<std::pair<uint32_t, uint32_t>> back = {{0x803C, 0x15}, {0x810C, 0x20}, {0x0034, 0x5}, {0x8338, 0x7}};
    EXPECT_EQ(writes(), back);
}

TEST_F(Kr7100Test, StopDmaReceiveWaitsForTheCommandRegister)
{
    ASSERT_NE(attach(), nullptr);
    capture_prints();
    struct Case {
        // How many polls the stop takes to show; -1 means it never does.
        int64_t reads;
        uint32_t timeout;
        bool ok;
        // A timeout of 0 selects the default of 10 ms, so a stop that never comes must take at
        // least 10000 us there, against 500 us when 500 is passed.
        int64_t min_us;
    } cases[] = {{0, 0, true, 0}, {5, 100, true, 0}, {-1, 0, false, 10000}, {-1, 500, false, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reads);
        chip().set_rx_stop_reads(c.reads);
        kh()->kh_enable_receive(kh());
        ASSERT_TRUE(chip().rx_running());
        const int64_t t0 = plat::now_100ns();
        EXPECT_EQ(kh()->kh_stop_dma_receive(kh(), c.timeout), c.ok);
        const int64_t us = (plat::now_100ns() - t0) / 10;
        EXPECT_GE(us, c.min_us);
        if (!c.ok) {
            EXPECT_LE(us, c.min_us + 50);
            EXPECT_TRUE(printed("dma failed to stop in 10ms"));
        }
    }
}

TEST_F(Kr7100Test, PcuReceiveSwitchesTheDiagnosticBitAndTheCounters)
{
    ASSERT_NE(attach(), nullptr);
    // Bit 5 is the one being switched. Bit 0 is set as well to show that neighbouring bits are
    // kept: 0x21, then 0x1, then 0x21 again.
    chip().bus().poke(0x8048, 0x20 | 0x1);
    log_registers();
    kh()->kh_start_pcu_receive(kh(), false);
    EXPECT_EQ(chip().bus().peek(0x8048), 0x1u);
    EXPECT_EQ(writes_to(0x0040), std::vector<uint32_t>{0}) << "MIB counters on";
    kh()->kh_stop_pcu_receive(kh());
    EXPECT_EQ(chip().bus().peek(0x8048), 0x21u);
    // The log was not restarted after the start call, so its 0 comes first and the stop itself
    // wrote 2 and then 4.
    EXPECT_EQ(writes_to(0x0040), (std::vector<uint32_t>{0, 2, 4})) << "frozen, then cleared";
}

TEST_F(Kr7100Test, CaptureRecordsOfAReceivedFrame)
{
    ASSERT_NE(attach(), nullptr);
    // No receive slot runs on d, so d.rs stays zero and the values checked below have to come from
    // words 4 and 5.
    RxDesc d{};
    d.w[4] = 100u << 20;
    d.w[5] = DONE | CRC | DECRYPT;
    kel_hal_radiotap_record rt;
    std::memset(&rt, 0xAA, sizeof rt);
    uint8_t common[KH_PPI_COMMON_LEN], mac[KH_PPI_MAC_EXT_LEN], macphy[KH_PPI_MACPHY_EXT_LEN];
    std::memset(common, 0xAA, sizeof common);
    std::memset(mac, 0xAA, sizeof mac);
    std::memset(macphy, 0xAA, sizeof macphy);
    kel_hal_ppi_record ppi{common, mac, macphy};
    kh()->kh_fill_radiotap_hdr(kh(), &rt, &ppi, &d, &d.rs);
    EXPECT_EQ(rt.bytes[KH_RT_RSSI], 100);
    EXPECT_EQ(rt.bytes[KH_RT_FLAGS], 0x40);
    EXPECT_EQ(rt.bytes[KH_RT_RX_FLAGS] | rt.bytes[KH_RT_RX_FLAGS + 1] << 8, 0x0401);
    EXPECT_EQ(rt.bytes[63], 0) << "cleared";
    // The signal byte is the RSSI minus 96, signed: 100 gives 4, and the 20 used further down
    // gives -76.
    EXPECT_EQ((int8_t)common[18], 100 - 96);
    EXPECT_EQ(common[8], 0x04);
    EXPECT_EQ(common[12] | common[13] << 8, 0) << "no current channel";
    for (uint8_t b : mac)
        EXPECT_EQ(b, 0);
    for (uint8_t b : macphy)
        EXPECT_EQ(b, 0);

    kel_hal_chan_entry e{};
    e.channel = 2437;
    e.channel_flags = CHANNEL_G;
    kh()->kh_curchan = &e;
    d.w[4] = 20u << 20;
    d.w[5] = DONE | PHY;
    // Null parts must be accepted, with the common part still filled in.
    kel_hal_ppi_record only_common{common, nullptr, nullptr};
    kh()->kh_fill_radiotap_hdr(kh(), &rt, &only_common, &d, &d.rs);
    EXPECT_EQ(common[12] | common[13] << 8, 2437);
    EXPECT_EQ(common[14] | common[15] << 8, (int)CHANNEL_G);
    EXPECT_EQ(common[8], 0x08);
    EXPECT_EQ((int8_t)common[18], 20 - 96);
    EXPECT_EQ(rt.bytes[KH_RT_RX_FLAGS] | rt.bytes[KH_RT_RX_FLAGS + 1] << 8, 0x0200);
    kh()->kh_curchan = nullptr;
}

/* The slots set up a two-descriptor ring; the simulated chip receives into it. */
TEST_F(Kr7100Test, AFrameTheChipReceivesLandsInTheRing)
{
    ASSERT_NE(attach(), nullptr);
    std::vector<RxDesc> descs(2);
    std::vector<uint8_t> bufs(2 * 256, 0);
    const uint32_t dbus = plat::dma_map(descs.data(), sizeof(RxDesc) * 2, "kr7100 test rx descriptors");
    const uint32_t bbus = plat::dma_map(bufs.data(), bufs.size(), "kr7100 test rx buffers");
    for (uint32_t i = 0; i < 2; i++) {
        // The modulo closes the ring: descriptor 0 links to 1, and 1 back to 0.
        descs[i].w[0] = dbus + (uint32_t)sizeof(RxDesc) * ((i + 1) % 2);
        descs[i].w[1] = bbus + 256 * i;
        ASSERT_TRUE(kh()->kh_setup_rx_desc(kh(), &descs[i], 256, 0x20));
    }
    // The buffer size sits in the low bits, and the 0x20 passed to the set-up slot comes out as
    // bit 13.
    EXPECT_EQ(descs[0].w[3], 256u | 1u << 13);
    kh()->kh_set_rx_dp(kh(), dbus, 0);
    EXPECT_EQ(kh()->kh_get_rx_dp(kh(), 0), dbus);
    const std::vector<uint8_t> frame = {0x08, 0x02, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_FALSE(chip().inject_rx(frame)) << "receive not enabled";
    kh()->kh_enable_receive(kh());
    sim::Kr7100RxMeta meta;
    meta.rssi = 33;
    meta.rate_code = 0x0B;
    ASSERT_TRUE(chip().inject_rx(frame, meta));
    EXPECT_EQ(chip().isr() & 1, 1u);
    kel_rx_status rs{};
    ASSERT_EQ(kh()->kh_proc_rx_desc(kh(), &descs[0], dbus, &descs[1], 0, &rs), 0u);
    EXPECT_EQ(rs.rs_datalen, frame.size());
    EXPECT_EQ(rs.rs_rssi, 33);
    EXPECT_EQ(rs.rs_rate, 0x0B);
    EXPECT_EQ(rs.rs_status, 0);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bufs.begin()));
    EXPECT_EQ(kh()->kh_get_rx_dp(kh(), 0), dbus + (uint32_t)sizeof(RxDesc)) << "on along the link";
    EXPECT_EQ(kh()->kh_proc_rx_desc_fast(kh(), &descs[1], 0, nullptr, &rs, nullptr), 15u);
    meta.st1_bits = CRC;
    ASSERT_TRUE(chip().inject_rx(frame, meta));
    // Two frames have brought the chip back round to descriptor 0. Nothing has set that descriptor
    // up again, so a third frame has no place to go.
    EXPECT_FALSE(chip().inject_rx(frame, meta)) << "the first descriptor still holds its frame";
    ASSERT_EQ(kh()->kh_proc_rx_desc_fast(kh(), &descs[1], 0, nullptr, &rs, nullptr), 0u);
    EXPECT_EQ(rs.rs_status, 0x01);
    // Both mappings are released while descs and bufs still exist, so no bus address outlives its
    // memory.
    plat::dma_unmap(dbus);
    plat::dma_unmap(bbus);
}

}  // namespace
