// Rate series, protection and packet duration: what kel_tx_set_rate hands
// to the hardware layer for a frame's first descriptor.
#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

// The buffer borrows desc_ as its descriptor, so a test can program rates after attaching alone,
// with no transmit pools set up. Mask 7 has one bit for each of the three chains.
class RateTest : public TxRxTest {
protected:
    void SetUp() override
    {
        TxRxTest::SetUp();
        attach_dev();
        sc->sc_tx_chains = 3;
        sc->sc_cur_txchainmask = 7;
        sc->sc_curchan.channel_flags = CHANNEL_5GHZ | CHANNEL_HT20;
        bf_.bf_desc = (kel_desc*)desc_;
        bf_.bf_node = node();
        bf_.bf_frmlen = 1500;
        bf_.bf_txflags = KEL_TXCTL_F_DATA;
    }
    // Runs kel_tx_set_rate on bf_ and returns the one scenario it recorded. The reference points
    // into a vector that the next call clears, so finish checking one result before calling this
    // again.
    const kel_fake::RateScenario& program()
    {
        hal_state().scenarios.clear();
        kel_tx_set_rate(sc, &bf_);
        EXPECT_EQ(1u, hal_state().scenarios.size());
        return hal_state().scenarios.back();
    }
    void series(int i, uint8_t rix, uint8_t tries, uint16_t flags = 0) { bf_.bf_rcs[i] = {rix, tries, flags, 0}; }

    kel_buf bf_{};
    uint32_t desc_[kel_fake::kFakeTxDescLen / 4] = {};
};

struct DurationCase {
    const char* desc;
    uint8_t rix;
    uint16_t len;
    bool width40;
    bool half_gi;
    bool aggregate;
    uint32_t us;
};

// Worked through for MCS 7 at 20 MHz: 1500 bytes are 12000 bits, plus 22 service and tail bits; at
// 260 bits a symbol that takes 47 symbols, 47 x 4 = 188 us, and 36 us of preamble make 224. The
// 3000-byte aggregate needs 93 symbols: 372 + 36 = 408.
const DurationCase kDurations[] = {
    {"MCS 7, 20 MHz: 47 symbols + 4 + 32", kRixMcs7, 1500, false, false, false, 224},
    {"MCS 7, half GI: (47 x 18 + 4) / 5 + 36", kRixMcs7, 1500, false, true, false, 206},
    {"MCS 15: 24 symbols, two streams add 8", kRixMcs15, 1500, false, false, false, 136},
    {"MCS 7, 40 MHz: 23 symbols", kRixMcs7, 1500, true, false, false, 128},
    {"an aggregate counts bf_al", kRixMcs7, 3000, false, false, true, 408},
};

TEST_F(RateTest, HtPacketDurationFollowsSymbolsGuardIntervalAndStreams)
{
    for (const DurationCase& c : kDurations) {
        // An aggregate row sets the frame length to 1, so a duration taken from bf_frmlen instead
        // of bf_al would come out as a single symbol and fail the row.
        bf_.bf_frmlen = c.aggregate ? 1 : c.len;
        bf_.bf_al = c.aggregate ? c.len : 0;
        bf_.bf_state_flags = c.aggregate ? KEL_BUFS_AGGR : 0;
        EXPECT_EQ(c.us, kel_pkt_duration(sc, c.rix, &bf_, c.width40, c.half_gi, false)) << c.desc;
    }
}

TEST_F(RateTest, ProtectionRateComesFromTheLastSeriesThatHasTries)
{
    // The control rates come from the fixture's table: the 24 Mbit/s entry names 6 Mbit/s (code
    // 0x0B) and the MCS 7 entry names 24 Mbit/s (code 0x09). Giving series 3 one try is enough to
    // move the choice from series 2 to it.
    bf_.bf_flags = KEL_TXDESC_RTSENA;
    series(0, kRixMcs15, 2);
    series(1, kRixMcs7, 2);
    series(2, kRix24M, 2);
    series(3, kRixMcs7, 0);  // no tries: not looked at
    EXPECT_EQ(0x0Bu, program().rts_cts_rate) << "control rate of 24 Mbit/s: 6 Mbit/s";
    series(3, kRixMcs7, 1);
    EXPECT_EQ(0x09u, program().rts_cts_rate) << "control rate of MCS 7: 24 Mbit/s";
}

TEST_F(RateTest, ProtectedFrameOfANonHtDeviceKeepsOnlySeriesZero)
{
    sc->sc_flags2 &= ~KEL_F2_HT;
    bf_.bf_flags = KEL_TXDESC_RTSENA;
    series(0, kRix24M, 2);
    series(1, kRix24M, 2);
    series(2, kRix6M, 2);
    series(3, kRix6M, 2);
    const kel_fake::RateScenario& s = program();
    EXPECT_EQ(2u, s.series[0].tries);
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(0u, s.series[i].tries) << "series " << i;
    // Only series 0 is left, so the expected time needs just this one rate: 44 for the
    // acknowledgement at the control rate, the frame itself, then 44 for its own acknowledgement.
    const uint32_t dur0 = kel_pkt_duration(sc, kRix24M, &bf_, false, false, false);
    EXPECT_EQ(44u + dur0 + 44u, s.rts_cts_duration) << "RTS: ack of the control rate, the frame, its ack";
    EXPECT_EQ(KEL_TXDESC_RTSENA, s.flags);

    sc->sc_flags2 |= KEL_F2_HT;
    // This call clears the scenarios that s refers to, so s must not be read from here on.
    const kel_fake::RateScenario& ht = program();
    EXPECT_EQ(2u, ht.series[3].tries) << "an 802.11n device keeps every series";
    EXPECT_EQ(0u, ht.rts_cts_duration);
}

// The expected value is compared with the whole flag word, not one bit. The row with
// KEL_TXDESC_NOACK therefore also shows that this flag is not passed on in the scenario.
struct ProtCase {
    const char* desc;
    uint32_t protmode;
    uint8_t rix;
    uint32_t bf_flags;
    uint32_t expect;
};

TEST_F(RateTest, ProtectionModeProtectsOfdmFramesThatExpectAnAcknowledgement)
{
    const ProtCase cases[] = {
        {"CTS-to-self for OFDM", 2, kRix24M, 0, KEL_TXDESC_CTSENA},
        {"no acknowledgement, no protection", 2, kRix24M, KEL_TXDESC_NOACK, 0},
        {"RTS/CTS mode", 1, kRix24M, 0, KEL_TXDESC_RTSENA},
        {"HT rates are OFDM too", 2, kRixMcs7, 0, KEL_TXDESC_CTSENA},
        {"CCK is never protected", 2, kRix1M, 0, 0},
        {"mode off", 0, kRix24M, 0, 0},
    };
    sc->sc_flags2 &= ~KEL_F2_HT;
    for (const ProtCase& c : cases) {
        sc->sc_protmode = c.protmode;
        bf_.bf_flags = c.bf_flags;
        series(0, c.rix, 1);
        // The counter runs on across the rows, so each row compares the growth caused by its own
        // program() call: one when protection was chosen, otherwise none.
        const uint32_t protected_before = sc->sc_stats.ast_tx_protect;
        EXPECT_EQ(c.expect, program().flags) << c.desc;
        EXPECT_EQ(c.expect ? 1u : 0u, sc->sc_stats.ast_tx_protect - protected_before) << c.desc;
    }
}

// The limit is inclusive: 8000 bytes at a limit of 8000 keep RTS, and one byte more drops it.
TEST_F(RateTest, AnAggregateLongerThanTheRtsLimitLosesRts)
{
    sc->sc_rtsaggrlimit = 8000;
    bf_.bf_flags = KEL_TXDESC_RTSENA;
    bf_.bf_state_flags = KEL_BUFS_AGGR;
    series(0, kRixMcs7, 2);
    bf_.bf_al = 8000;
    EXPECT_EQ(KEL_TXDESC_RTSENA, program().flags);
    bf_.bf_al = 8001;
    EXPECT_EQ(0u, program().flags);
}

struct ChainSelCase {
    uint32_t chan_flags;
    bool limit;  // sc_flags3 bit 15
    uint32_t mask;
    uint32_t code;
    uint32_t expect;
};

// With the limit on, mask 7 becomes 3 for codes up to 0x8F (MCS 15) and stays 7 from 0x90 (MCS
// 16). Mask 5 already has just two chains and is kept as it is, not replaced by 3.
TEST_F(RateTest, FiveGigahertzLimitUsesTwoChainsUpToMcs15)
{
    const ChainSelCase cases[] = {
        {CHANNEL_5GHZ, true, 7, 0x8F, 3}, {CHANNEL_5GHZ, true, 7, 0x90, 7}, {CHANNEL_5GHZ, true, 7, 0x0B, 3},
        {CHANNEL_5GHZ, true, 5, 0x87, 5}, {CHANNEL_2GHZ, true, 7, 0x8F, 7}, {CHANNEL_5GHZ, false, 7, 0x8F, 7},
    };
    for (const ChainSelCase& c : cases) {
        sc->sc_curchan.channel_flags = c.chan_flags;
        sc->sc_flags3 = c.limit ? (sc->sc_flags3 | KEL_F3_CAP110) : (sc->sc_flags3 & ~KEL_F3_CAP110);
        EXPECT_EQ(c.expect, kel_tx_chainmask_sel(sc, c.mask, c.code))
            << "flags 0x" << std::hex << c.chan_flags << " limit " << c.limit << " code 0x" << c.code;
    }
}

TEST_F(RateTest, LegacyRatesOnOneChainGoOutOnTheSingleChainMask)
{
    series(0, kRix6M, 1);
    sc->sc_flags3 |= KEL_F3_LEGACY_SINGLE_CHAIN;
    // The mask table is indexed by the number of chains: entry 1 is mask 1, entry 2 is mask 3.
    EXPECT_EQ(kel_chain_count_mask[1], program().series[0].ch_sel) << "rate control needs one chain";
    sc->sc_flags3 &= ~KEL_F3_LEGACY_SINGLE_CHAIN;
    EXPECT_EQ(7u, program().series[0].ch_sel) << "every chain: the current mask";
    EXPECT_EQ(1u, kel_chain_count_mask[1]) << "single chain";
    EXPECT_EQ(3u, kel_chain_count_mask[2]) << "two chains";
}

TEST_F(RateTest, SeriesCarryTheirRateDurationFlagsAndTheBandPowerCap)
{
    // The limit and the frame power differ on purpose: the cap must come out as 30, the band's
    // limit, and not as the frame's 20. The frame power only decides whether there is a cap, as
    // the zero below shows.
    sc->sc_txpow_limit_5g = 30;
    bf_.bf_txpower = 20;
    series(0, kRixMcs7, 3, KEL_RC_CW40 | KEL_RC_SGI);
    const kel_fake::RateScenario& s = program();
    EXPECT_EQ(0x87u, s.series[0].rate);
    EXPECT_EQ(3u, s.series[0].tries);
    EXPECT_EQ(KEL_RATESERIES_2040 | KEL_RATESERIES_HALFGI, s.series[0].rate_flags);
    EXPECT_EQ(kel_pkt_duration(sc, kRixMcs7, &bf_, true, true, false), s.series[0].pkt_duration);
    EXPECT_EQ(30u, s.series[0].tx_power_cap);
    EXPECT_TRUE(s.dur_update);
    bf_.bf_txpower = 0;
    bf_.bf_txflags |= KEL_TXCTL_F_NO_DURATION;
    const kel_fake::RateScenario& s2 = program();
    EXPECT_EQ(0u, s2.series[0].tx_power_cap) << "no per-series cap without a frame power";
    EXPECT_FALSE(s2.dur_update);
}

TEST_F(RateTest, ABufferWithoutANodeIsLeftUnprogrammed)
{
    bf_.bf_node = nullptr;
    series(0, kRixMcs7, 1);
    // Called directly because program() expects exactly one recorded scenario, and here there must
    // be none.
    kel_tx_set_rate(sc, &bf_);
    EXPECT_TRUE(hal_state().scenarios.empty());
    EXPECT_TRUE(kel_fake::services().asserted("an == null"));
}

}  // namespace
}  // namespace lmac_test
