// Rate control on tables of the tests' own: the 802.11n node set-up and
// initial ceiling, the four series (tries, probing, fall-back, the
// short-retry guard), the update of error rates and the ceiling; the legacy
// valid rates from a rate set, the charging of a status to the series it
// went through, the default-antenna hint, the turbo lowering.
#include <array>
#include <cstring>
#include <vector>

#include "hal/kel_hal_txtime.h"
#include "lmac/kel_aggr.h"
#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

// With decay out of reach, the error rates the tests assert move only through the statuses fed in
// and the values written by hand.
constexpr uint32_t kNever = 1000000000;  // decay intervals the tests never reach
// Far below the 1000 ms that both fixtures let pass in SetUp, so a probe is already due by time
// and the other conditions decide.
constexpr uint32_t kProbeMs = 100;
// Both complete() helpers pass this as the queue's limit, so a status with seven short retries
// counts as a hit and one with none does not.
constexpr uint32_t kShortRetryLimit = 7;

// The update hook is a plain function with no context argument, so its records go to a global;
// SetUp empties it because it outlives the fixture.
std::vector<kel_rate_log_record> g_updates;
void log_update(kel_dev*, const kel_rate_log_record* rec, uint32_t) { g_updates.push_back(*rec); }
// The first hook stays null, so choosing a rate must work with the table installed and that entry
// empty.
const kel_pktlog_rate_hooks kLog = {nullptr, log_update};

std::vector<uint32_t> g_antennas;
void set_def_antenna(kel_dev*, uint32_t antenna) { g_antennas.push_back(antenna); }

// Count-prefixed rate set.
std::vector<uint8_t> rateset(std::initializer_list<uint8_t> rates)
{
    // The braces make one element holding the count; parentheses would make that many zero bytes.
    // rateset({12, 24}) yields {2, 12, 24}, and an empty list yields the single byte 0.
    std::vector<uint8_t> v{(uint8_t)rates.size()};
    v.insert(v.end(), rates);
    return v;
}

// Shared base of both rate families: a station with one node, whose rate state the tests read and
// overwrite directly. The derived fixtures add the table, the family magic and the current mode,
// without which there is no rate to choose.
class RateTest : public TxRxTest {
protected:
    void SetUp() override
    {
        TxRxTest::SetUp();
        attach_dev();
        vap(0)->av_opmode = HAL_M_STA;
        sc->sc_opmode = HAL_M_STA;
        an_ = node();
        rn_ = rate_node(an_);
        // The hook table is a process-wide pointer, so TearDown has to clear it or later tests
        // would go on recording here.
        kel_pktlog_rate_hook_table = &kLog;
        g_updates.clear();
        g_antennas.clear();
    }
    void TearDown() override
    {
        kel_pktlog_rate_hook_table = nullptr;
        TxRxTest::TearDown();
    }

    // Asks for the four series of one frame. The probe output starts at 0 and is copied out on
    // every call that passes a pointer, so a caller can reuse one variable without seeing the
    // result of an earlier choice.
    std::array<kel_rate_series, 4> choose(uint32_t tries, uint32_t flags = 0, uint32_t* probe = nullptr,
                                          uint32_t frame_len = 1000)
    {
        std::array<kel_rate_series, 4> s{};
        uint32_t p = 0;
        kel_rate_findrate(sc, an_, 0, frame_len, tries, flags, 0, s.data(), &p, 0);
        if (probe)
            *probe = p;
        return s;
    }

    // The rate state of an_, fetched once in SetUp. Writing to rn_state or rn_ceiling here takes
    // effect at the next choice or status.
    kel_rate_node* rn_ = nullptr;
};

/* ---- 802.11n families ------------------------------------------------------------------- */

// Four non-HT rates, then MCS 0-7 (single stream, 20 and 40 MHz). In mode
// 0 a series carries the table index as its hardware index.
struct NRate {
    uint8_t phy;
    uint32_t kbps;
    uint8_t code;
    // Units of 500 kbit/s for the legacy rates (12 is 6000 kbit/s, 108 is 54000) and the MCS
    // number for the HT rates; it is the value matched against the two rate sets.
    uint8_t dot11;
    uint32_t valid;
};
// The order is by family, not by speed: 54 Mbit/s is index 3 although it is faster than MCS 5 at
// index 9. Tests can therefore tell a step in the sorted valid list from a step in the table.
const NRate kNRates[] = {
    {2, 6000, 0x0B, 12, 0x7},   {2, 12000, 0x0A, 24, 0x7},  {2, 24000, 0x09, 48, 0x7},  {2, 54000, 0x0C, 108, 0x7},
    {4, 6500, 0x80, 0, 0x6},    {4, 13000, 0x81, 1, 0x6},   {4, 19500, 0x82, 2, 0x6},   {4, 26000, 0x83, 3, 0x6},
    {4, 39000, 0x84, 4, 0x6},   {4, 52000, 0x85, 5, 0x6},   {4, 58500, 0x86, 6, 0x6},   {4, 65000, 0x87, 7, 0x6},
};
// Positions in kNRates, so a row added or moved there has to be followed here.
constexpr uint8_t kIdx52M = 9, kIdx39M = 8, kIdx26M = 7, kIdx19M5 = 6, kIdx54M = 3;

class Rate11nTest : public RateTest {
protected:
    void SetUp() override
    {
        RateTest::SetUp();
        for (size_t i = 0; i < std::size(kNRates); i++) {
            kel_rate_entry_11n& e = entries_[i];
            const NRate& r = kNRates[i];
            e.valid = r.valid;
            e.phy = r.phy;
            e.rate_kbps = r.kbps;
            // The throughput that choices weigh, three quarters of the raw rate: 39000 for MCS 5
            // and 29250 for MCS 4. The worked products in the tests below use these figures.
            e.user_kbps = r.kbps * 3 / 4;
            e.rate_code = r.code;
            e.dot11 = r.dot11;
            // The 40 MHz and short guard interval variants all lead back to the same entry, so
            // whichever variant is taken, the series still names this index.
            e.hw_index = e.cw40_index = e.sgi_index = e.cw40sgi_index = (uint8_t)i;
            // A different length per entry shows which one a series was filled from: index 9 gives
            // 1009.
            e.max_aggr_len = 1000 + (uint32_t)i;
        }
        // The table points at entries_ instead of copying it, so a test can change an entry after
        // association and the next choice sees it.
        table_ = {(int32_t)std::size(kNRates), entries_, kProbeMs, kNever};
        sc->sc_rc->rc_magic = KEL_RC_MAGIC_11N_B;
        // Mode 0 selects slot 0, where the table goes next; the slot and the current mode must
        // agree.
        sc->sc_curmode = 0;
        sc->sc_rc->rc_tables[0] = &table_;
        plat::run_for_ms(1000);  // past the first probe interval
    }
    // Every rate of the table: 6, 12, 24, 54 Mbit/s and MCS 0-7.
    void assoc_all()
    {
        assoc(rateset({12, 24, 48, 108}), rateset({0, 1, 2, 3, 4, 5, 6, 7}));
    }
    // Both sets are count-prefixed. Passing 0 for the capabilities leaves out KEL_RCF_HT, and the
    // HT set is then ignored.
    void assoc(const std::vector<uint8_t>& legacy, const std::vector<uint8_t>& ht, uint32_t caps = KEL_RCF_HT)
    {
        kel_rate_node_assoc(sc, an_, 1, caps, legacy.data(), ht.data());
    }
    // Only the first rn_valid_count entries belong to the list; they are table indices ordered by
    // rate.
    std::vector<uint8_t> valid_list() const
    {
        return std::vector<uint8_t>(rn_->rn_valid_list, rn_->rn_valid_list + rn_->rn_valid_count);
    }
    // A status that finished on series f of rcs.
    void complete(const std::array<kel_rate_series, 4>& rcs, uint32_t f, uint8_t long_retries,
                  uint8_t status = 0, uint8_t short_retries = 0, uint32_t frames = 1, uint32_t bad = 0)
    {
        // The rest of the status stays zero. This family takes the series from rcs, so the
        // descriptor argument is null; the signal strength of 30 is the sample the threshold test
        // averages.
        kel_tx_status ts{};
        ts.ts_final_series = (uint8_t)f;
        ts.ts_long_retries = long_retries;
        ts.ts_short_retries = short_retries;
        ts.ts_status = status;
        ts.ts_rssi = 30;
        kel_rate_tx_complete(sc, an_, nullptr, &ts, rcs.data(), 0, frames, bad, kShortRetryLimit);
    }
    // One try at table index r.
    std::array<kel_rate_series, 4> at(uint8_t r, uint8_t tries = 1)
    {
        // Series 1 to 3 keep zero tries, so a status on series 0 concerns this rate alone.
        std::array<kel_rate_series, 4> s{};
        s[0].rix = r;
        s[0].tries = tries;
        return s;
    }

    // Entries past the twelve in use stay zero, and so are not marked valid.
    kel_rate_entry_11n entries_[KEL_RC_MAX_RATES]{};
    kel_rate_table_11n table_{};
};

struct CeilingCase {
    std::vector<uint8_t> legacy, ht;
    std::vector<uint8_t> list;  // by rate
    // A table index, not the position in the list from which it was found.
    uint8_t ceiling;
};

// The starting position counts into the sorted list, which then gives the table index. With 7
// rates position 4 holds index 7, and with 12 rates position 8 holds index 9. The same node is
// associated twice, so the second association must replace the list of the first.
TEST_F(Rate11nTest, SetUpSortsTheValidRatesAndStartsTheCeilingFromTheirCount)
{
    const CeilingCase cases[] = {
        // 7 rates: position 7 - 7/2 = 4
        {rateset({12}), rateset({0, 1, 2, 3, 4, 5}), {0, 4, 5, 6, 7, 8, 9}, kIdx26M},
        // 12 rates: position 12 - 4 = 8
        {rateset({12, 24, 48, 108}), rateset({0, 1, 2, 3, 4, 5, 6, 7}), {0, 4, 1, 5, 6, 2, 7, 8, 9, 3, 10, 11}, kIdx52M},
    };
    for (const CeilingCase& c : cases) {
        assoc(c.legacy, c.ht);
        EXPECT_EQ(c.list, valid_list());
        EXPECT_EQ(c.ceiling, rn_->rn_ceiling) << c.list.size() << " rates";
        // The size follows the highest index, not the count: seven valid rates that reach index 9
        // give 10.
        EXPECT_EQ(c.list.size() == 12 ? 12 : 10, rn_->rn_table_size) << "highest valid index + 1";
    }
    const auto& updates = kel_fake::callbacks().rate_node_updates;
    // One report for each of the two associations.
    ASSERT_EQ(2u, updates.size());
    EXPECT_EQ(0, updates.back().second);
}

TEST_F(Rate11nTest, WithoutTheHtCapabilityOnlyTheLegacyRatesAreValid)
{
    assoc(rateset({12, 24, 48, 108}), rateset({0, 1, 2, 3}), 0);
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 2, 3}), valid_list());
}

// Without an association the valid list has nothing to step down through, so all eight tries stay
// on the first series at index 0 and the other three get none.
TEST_F(Rate11nTest, ANodeNeverSetUpGoesAtTheLowestTableRate)
{
    const auto s = choose(8);
    EXPECT_EQ(0, s[0].rix);
    EXPECT_EQ(8, s[0].tries);
    for (uint32_t i = 1; i < 4; i++)
        EXPECT_EQ(0, s[i].tries) << i;
}

struct TriesCase {
    uint32_t total;
    uint32_t flags;
    std::array<uint8_t, 4> tries;
    std::array<uint8_t, 4> rates;
};

// Each of the first three series gets a quarter of the total, rounded down, and the last takes the
// rest: 10 gives 2, 2, 2 and 10 - 6 = 4, while 3 gives 0, 0, 0 and 3. Rates go down the sorted
// list, so after MCS 3 comes index 2, 24 Mbit/s. The flag sends the last series to the lowest rate
// instead.
TEST_F(Rate11nTest, TheTotalTriesSpreadOverFourSeriesSteppingDownTheList)
{
    assoc_all();
    const TriesCase cases[] = {
        {10, 0, {2, 2, 2, 4}, {kIdx52M, kIdx39M, kIdx26M, 2}},
        {3, 0, {0, 0, 0, 3}, {kIdx52M, kIdx39M, kIdx26M, 2}},
        {8, KEL_RC_CHOOSE_LAST_LOWEST, {2, 2, 2, 2}, {kIdx52M, kIdx39M, kIdx26M, 0}},
    };
    for (const TriesCase& c : cases) {
        const auto s = choose(c.total, c.flags);
        // Rates, flags and lengths are filled in even for a series with zero tries, as the row
        // with a total of 3 shows.
        for (uint32_t i = 0; i < 4; i++) {
            EXPECT_EQ(c.tries[i], s[i].tries) << "T=" << c.total << " series " << i;
            EXPECT_EQ(c.rates[i], s[i].rix) << "T=" << c.total << " series " << i;
            EXPECT_EQ(i ? KEL_RC_RTS_CTS : 0, s[i].flags & KEL_RC_RTS_CTS) << "series " << i;
            EXPECT_EQ(1000u + c.rates[i], s[i].max4msframelen);
        }
    }
    // Despite its name the call returns a rate in kbit/s, the raw 52000 and not the user
    // throughput of 39000.
    EXPECT_EQ(52000u, kel_rate_get_maxindex(sc, an_)) << "the rate of the last choice";
}

TEST_F(Rate11nTest, EqualThroughputsGoToTheLowerRate)
{
    assoc_all();
    EXPECT_EQ(kIdx52M, choose(8)[0].rix);
    // Both now promise 29250 with equal error rates. A tie must go to the slower rate, so a faster
    // one has to be strictly better to win.
    entries_[kIdx52M].user_kbps = entries_[kIdx39M].user_kbps;
    EXPECT_EQ(kIdx39M, choose(8)[0].rix);
}

TEST_F(Rate11nTest, ErrorRatesBelowTwelvePercentCountAsTwelve)
{
    assoc_all();
    // The two throughputs are set close together so that the floor of 12 decides: without it, an
    // error rate of 5 against 0 would already hand the choice to MCS 4.
    entries_[kIdx39M].user_kbps = 38000;
    entries_[kIdx52M].user_kbps = 39000;
    rn_->rn_state[kIdx52M].per = 5;  // 39000 x 95 < 38000 x 100, but 39000 x 88 > 38000 x 88
    EXPECT_EQ(kIdx52M, choose(8)[0].rix);
    rn_->rn_state[kIdx52M].per = 20;  // 39000 x 80 < 38000 x 88
    EXPECT_EQ(kIdx39M, choose(8)[0].rix);
}

struct ProbeCase {
    const char* desc;
    // Long retries in the status of the probe itself; any other step is the same for both cases.
    uint8_t retries;
    uint8_t ceiling_after;
};

class ProbeTest : public Rate11nTest, public ::testing::WithParamInterface<ProbeCase> {};

const ProbeCase kProbeCases[] = {
    {"a clean probe raises the ceiling", 0, kIdx54M},
    {"a probe that needed a retry is cancelled", 1, kIdx52M},
};

// A probe needs a first-try success at the ceiling. It then takes the first series with a single
// try at the next faster rate of the list, and the ceiling rate moves to the second series. No
// further probe starts until its status is in, and that status either raises the ceiling or leaves
// it alone.
TEST_P(ProbeTest, AProbeGoesOutOnceAtTheNextRateAndItsStatusDecides)
{
    const ProbeCase& c = GetParam();
    assoc_all();
    uint32_t probe = 0;
    EXPECT_EQ(kIdx52M, choose(8, KEL_RC_CHOOSE_PROBE, &probe)[0].rix) << "no first-try success at the ceiling yet";
    EXPECT_EQ(0u, probe);
    // Supplies the clean status at the ceiling without which the choice above refused to probe.
    complete(at(kIdx52M), 0, 0);
    const auto s = choose(8, KEL_RC_CHOOSE_PROBE, &probe);
    ASSERT_EQ(1u, probe);
    EXPECT_EQ(kIdx54M, rn_->rn_probe_rate);
    const std::array<uint8_t, 4> rates = {kIdx54M, kIdx52M, kIdx39M, kIdx26M};
    const std::array<uint8_t, 4> tries = {1, 2, 2, 2};  // the last series still takes T - 3 x T/4
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(rates[i], s[i].rix) << i;
        EXPECT_EQ(tries[i], s[i].tries) << i;
        // The second series holds the ceiling rate here, so RTS/CTS protection starts one series
        // later than in a choice without a probe.
        EXPECT_EQ(i >= 2 ? KEL_RC_RTS_CTS : 0, s[i].flags & KEL_RC_RTS_CTS) << i;
    }
    EXPECT_EQ(kIdx52M, choose(8, KEL_RC_CHOOSE_PROBE, &probe)[0].rix) << "one probe at a time";
    EXPECT_EQ(0u, probe);

    complete(at(kIdx54M), 0, c.retries);
    EXPECT_EQ(c.ceiling_after, rn_->rn_ceiling) << c.desc;
    // Zero doubles as "no probe outstanding", and both outcomes have to return to it or probing
    // would stop for good.
    EXPECT_EQ(0, rn_->rn_probe_rate) << c.desc;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ProbeTest, ::testing::ValuesIn(kProbeCases));

// The aggregate's byte limit asks rate control for its series: while the
// first holds a probe the limit is 0 and the aggregate is one frame, though
// that series is at an HT rate that aggregates when nothing is probed. Only
// the first series is weighed: the lower ones step down to legacy rates.
TEST_F(Rate11nTest, AnAggregateWhoseSeriesHoldAProbeIsLimitedToOneFrame)
{
    // The limit looks up the kind of the first series' rate in the current hardware table, so this
    // one repeats the kind of each test rate at the same index.
    kel_hal_rate_table hal_rates{};
    hal_rates.rate_count = (uint32_t)std::size(kNRates);
    for (size_t i = 0; i < std::size(kNRates); i++)
        hal_rates.info[i].phy = kNRates[i].phy;
    const kel_hal_rate_table* saved = sc->sc_currates;
    sc->sc_currates = &hal_rates;
    // Large enough not to cut the limit, which is then the entry's own length, 1009 for MCS 5.
    sc->sc_max_aggr_len = 65535;
    sc->sc_config.tx_total_tries = 8;
    // 54 Mbit/s is left out on purpose: it would come next after MCS 5 in the list, and a legacy
    // probe would not aggregate anyway, hiding the effect of probing.
    assoc(rateset({12, 24, 48}), rateset({0, 1, 2, 3, 4, 5, 6, 7}));   // the probe above MCS 5 is MCS 6

    struct Row {
        const char* desc;
        bool probing;
    };
    // The order of the rows matters: the success reported for the second one would let the first
    // one probe as well.
    for (const Row& row : {Row{"no first-try success at the ceiling: no probe", false},
                           Row{"the probe of the next HT rate", true}}) {
        SCOPED_TRACE(row.desc);
        if (row.probing)
            complete(at(rn_->rn_ceiling), 0, 0);
        kel_buf bf{};
        // Starts out true, so the check below proves that the call cleared it.
        bool not_aggr = true;
        const uint16_t limit = kel_tx_aggr_limit(sc, an_, &bf, true, &not_aggr);
        EXPECT_FALSE(not_aggr) << "the first series at an HT rate";
        ASSERT_EQ(row.probing, rn_->rn_probe_rate != 0);
        if (row.probing) {
            EXPECT_EQ(0u, limit);
            EXPECT_EQ(rn_->rn_probe_rate, bf.bf_rcs[0].rix);
        } else {
            EXPECT_EQ(rn_->rn_ceiling, bf.bf_rcs[0].rix);
            EXPECT_EQ(bf.bf_rcs[0].max4msframelen, limit);
            EXPECT_NE(0u, limit);
        }
    }
    // The table in use is a local, so the saved pointer has to go back before it goes out of
    // scope.
    sc->sc_currates = saved;
}

// Ten statuses at the limit change nothing and the eleventh switches the choice to one series of
// two tries, with RTS/CTS on all four. One status without short retries ends the run, and tries
// and flags return to the values taken as the baseline.
TEST_F(Rate11nTest, ARunOfShortRetryHitsSendsTwoTriesUnderRtsUntilOneCleanStatus)
{
    assoc_all();
    const auto normal = choose(10);
    for (int i = 0; i < 10; i++)
        complete(at(kIdx52M, 2), 0, 0, 0, kShortRetryLimit);
    EXPECT_EQ(normal[1].tries, choose(10)[1].tries) << "ten hits are not yet a run";
    complete(at(kIdx52M, 2), 0, 0, 0, kShortRetryLimit);
    const auto s = choose(10);
    EXPECT_EQ(2, s[0].tries);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_TRUE(s[i].flags & KEL_RC_RTS_CTS) << i;
        if (i) {
            EXPECT_EQ(0, s[i].tries) << i;
        }
    }
    EXPECT_EQ(0, rn_->rn_state[kIdx52M].per) << "hits teach nothing without tolerance";
    complete(at(kIdx52M, 2), 0, 0);
    const auto back = choose(10);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(normal[i].tries, back[i].tries) << i;
        EXPECT_EQ(normal[i].flags, back[i].flags) << i;
    }
}

// With a limit of 0, a frame that had no short retries equals the limit, and a bare comparison
// would count it as a hit. Twenty statuses are well past the eleven that switch the choice over.
TEST_F(Rate11nTest, AQueueLeftAtTheHardwareDefaultLimitCountsNoHitForFramesWithoutShortRetries)
{
    assoc_all();
    const auto normal = choose(10);
    kel_tx_status ts{};
    ts.ts_rssi = 30;
    const auto rcs = at(kIdx52M, 2);
    for (int i = 0; i < 20; i++)
        kel_rate_tx_complete(sc, an_, nullptr, &ts, rcs.data(), 0, 1, 0, 0);   // limit 0: the hardware's default
    EXPECT_EQ(0u, rn_->rn_short_retry_run);
    const auto s = choose(10);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(normal[i].tries, s[i].tries) << i;
}

// Each status that ran out of retries adds 30 here: 30 stays under the threshold of 54 and leaves
// the ceiling, 60 crosses it. The ceiling goes to the rate just below the failing one, and the
// raised error rate is carried up to the faster rates but not down to the slower ones.
TEST_F(Rate11nTest, AnErrorRateAboveFiftyFourPullsTheCeilingBelowTheRate)
{
    assoc_all();
    ASSERT_EQ(kIdx52M, rn_->rn_ceiling);
    complete(at(kIdx39M, 4), 0, 3, KEL_TXERR_XRETRY);
    EXPECT_EQ(30, rn_->rn_state[kIdx39M].per);
    EXPECT_EQ(kIdx52M, rn_->rn_ceiling);
    complete(at(kIdx39M, 4), 0, 3, KEL_TXERR_XRETRY);
    EXPECT_EQ(60, rn_->rn_state[kIdx39M].per);
    EXPECT_EQ(kIdx26M, rn_->rn_ceiling) << "below the failing rate, though the ceiling stood above it";
    EXPECT_EQ(60, rn_->rn_state[kIdx52M].per) << "faster rates fail at least as often";
    EXPECT_EQ(0, rn_->rn_state[kIdx26M].per);
    EXPECT_EQ(kIdx26M, choose(8)[0].rix);
}

// A clean status takes an eighth off the error rate, rounded down: 30 - 3 = 27 and 40 - 5 = 35.
// MCS 4 has no errors and so counts as 12. At 35 the ceiling promises 39000 x 65 = 2535000 against
// 29250 x 88 = 2574000 and gives way.
TEST_F(Rate11nTest, TheCeilingGivesWayWhenTheRateBelowItPromisesMore)
{
    assoc_all();
    // After a clean status: 30 -> 27 keeps 39000 x 73 above 29250 x 88; 40 -> 35 does not.
    const std::pair<uint8_t, uint8_t> cases[] = {{30, kIdx52M}, {40, kIdx39M}};
    for (const auto& [per, ceiling] : cases) {
        // Set again for each row, as a status may have moved it.
        rn_->rn_ceiling = kIdx52M;
        rn_->rn_state[kIdx52M].per = per;
        complete(at(kIdx52M), 0, 0);
        EXPECT_EQ(ceiling, rn_->rn_ceiling) << "error rate " << (int)per;
    }
}

struct AggrCase {
    uint8_t per_before;
    uint8_t per_after;
};

// Two retries failed all ten frames and the last try failed five, which makes 25 of 30 frame
// tries, or 83 percent. The new rate is old - old/8 + 83/8 in whole numbers: 0 becomes 10, and 40
// becomes 40 - 5 + 10 = 45.
TEST_F(Rate11nTest, AnAggregateWithBadFramesMovesTheErrorRateAnEighthTowardItsShare)
{
    assoc_all();
    // (2 x 10 + 5) x 100 / (10 x 3) = 83
    for (const AggrCase& c : {AggrCase{0, 10}, AggrCase{40, 45}}) {
        rn_->rn_state[kIdx19M5].per = c.per_before;
        complete(at(kIdx19M5, 3), 0, 2, 0, 0, 10, 5);
        EXPECT_EQ(c.per_after, rn_->rn_state[kIdx19M5].per) << "from " << (int)c.per_before;
    }
}

// The status ends on the second series after one long retry. The first series is thus known to
// have used up both its tries and is logged before the final one. Its error rate rises more, 12
// against 3.
TEST_F(Rate11nTest, EarlierSeriesAreChargedWithTheirTriesAndTheFinalOneWithTheRetries)
{
    assoc_all();
    std::array<kel_rate_series, 4> s{};
    s[0] = {kIdx52M, 2, 0, 0};
    s[1] = {kIdx39M, 2, KEL_RC_RTS_CTS, 0};
    complete(s, 1, 1);
    ASSERT_EQ(2u, g_updates.size());
    EXPECT_EQ(kIdx52M, g_updates[0].rate_index);
    EXPECT_EQ(2u, g_updates[0].kind) << "succeeded later";
    EXPECT_EQ(2u, g_updates[0].retries);
    EXPECT_EQ(kIdx39M, g_updates[1].rate_index);
    EXPECT_EQ(0u, g_updates[1].kind);
    EXPECT_EQ(1u, g_updates[1].retries);
    EXPECT_EQ(12, rn_->rn_state[kIdx52M].per);
    EXPECT_EQ(3, rn_->rn_state[kIdx39M].per) << "25 / 8";
}

TEST_F(Rate11nTest, AFortyMegahertzSeriesOnANodeSetUpForTwentyDropsTheStatus)
{
    assoc_all();
    std::array<kel_rate_series, 4> s = at(kIdx52M, 2);
    // The node was associated without a 40 MHz capability, so the width of the series does not fit
    // it. The whole status is dropped: even a failed frame leaves neither a log record nor an
    // error rate.
    s[0].flags = KEL_RC_CW40;
    complete(s, 0, 0, KEL_TXERR_XRETRY);
    EXPECT_TRUE(g_updates.empty());
    EXPECT_EQ(0, rn_->rn_state[kIdx52M].per);
}

// The threshold moves by one per average and not straight to it: the average of 38 takes 40 to 39.
// The next faster rate is then lifted to 39 + 3 = 42 to keep its step above.
TEST_F(Rate11nTest, EveryFifthCleanAckAtOneRateMayLowerItsThresholdByOne)
{
    assoc_all();
    entries_[kIdx52M].min_ack_rssi = 10;
    entries_[kIdx52M].rssi_step = 3;
    rn_->rn_state[kIdx52M].rssi_thres = 40;
    complete(at(kIdx39M), 0, 0);  // a sample of another rate is dropped
    for (int i = 0; i < 4; i++)
        complete(at(kIdx52M), 0, 0);
    EXPECT_EQ(40, rn_->rn_state[kIdx52M].rssi_thres) << "four samples are not yet an average";
    complete(at(kIdx52M), 0, 0);
    // (5 x 30 + 2) / 4 = 38, below 40 + 2
    EXPECT_EQ(39, rn_->rn_state[kIdx52M].rssi_thres);
    EXPECT_EQ(42, rn_->rn_state[10].rssi_thres) << "the next rate of the kind stays a step above";
    // Five more would complete another average if they counted, so the unchanged 39 shows that a
    // long retry disqualifies the sample.
    for (int i = 0; i < 5; i++)
        complete(at(kIdx52M), 0, 1);
    EXPECT_EQ(39, rn_->rn_state[kIdx52M].rssi_thres) << "acks after retries are no samples";
}

// The operation takes a raw rate in kbit/s and returns that rate's error percentage. A rate the
// table lacks gets the answer of index 0, and a node with no rate state gets 100.
TEST_F(Rate11nTest, TheErrorQueryFindsTheRateOrFallsBackToIndexZero)
{
    assoc_all();
    rn_->rn_state[0].per = 7;
    rn_->rn_state[kIdx52M].per = 40;
    EXPECT_EQ(40u, sc->sc_ops.module_query_by_chip(sc, an_, 52000));
    EXPECT_EQ(7u, sc->sc_ops.module_query_by_chip(sc, an_, 7777)) << "no such rate";
    an_->an_rc = nullptr;
    EXPECT_EQ(100u, sc->sc_ops.module_query_by_chip(sc, an_, 52000));
    // Attached again, so the node is whole when the fixture is torn down.
    an_->an_rc = rn_;
}

/* ---- legacy family ---------------------------------------------------------------------- */

// The 11g shape: CCK 1-11, OFDM 6 and 9 without their valid bit, OFDM 12,
// 24, 54. Every threshold is 0: every rate is within reach.
struct LRate {
    uint8_t phy;
    uint16_t kbps;
    uint8_t code;
    // Bits that, combined with the code, give the short-preamble form of the rate.
    uint8_t sp;
    uint8_t dot11;
    uint8_t valid;
};
// 6 and 9 Mbit/s are not marked valid, so they can enter the valid list only by the rule that lets
// them stand in for CCK rates.
const LRate kLRates[] = {
    {0, 1000, 0x1B, 0, 2, 1},    {0, 2000, 0x1A, 4, 4, 1},   {0, 5500, 0x19, 4, 11, 1},
    {0, 11000, 0x18, 4, 22, 1},  {2, 6000, 0x0B, 0, 12, 0},  {2, 9000, 0x0F, 0, 18, 0},
    {2, 12000, 0x0A, 0, 24, 1},  {2, 24000, 0x09, 0, 48, 1}, {2, 54000, 0x0C, 0, 108, 1},
};
constexpr uint8_t kL6M = 4, kL9M = 5, kL12M = 6, kL24M = 7, kL54M = 8;

class RateLegacyTest : public RateTest {
protected:
    void SetUp() override
    {
        RateTest::SetUp();
        const uint32_t n = (uint32_t)std::size(kLRates);
        table_.rate_count = (int32_t)n;
        // Codes that no entry claims must read as "no index", not as index 0, which is a real
        // rate.
        std::memset(table_.code_map, KEL_RC_INDEX_NONE, sizeof table_.code_map);
        for (uint32_t i = 0; i < n; i++) {
            const LRate& r = kLRates[i];
            kel_rate_entry_legacy& e = table_.info[i];
            e.valid = r.valid;
            e.phy = r.phy;
            e.rate_kbps = r.kbps;
            e.user_kbps = (uint16_t)(r.kbps * 3 / 4);
            e.rate_code = r.code;
            e.sp_bits = r.sp;
            e.dot11 = r.dot11;
            e.max_frame_len = 4000;
            table_.code_map[r.code] = (uint8_t)i;
            // Both preamble forms lead to one entry: 0x1A and 0x1A | 4 = 0x1E are both index 1.
            table_.code_map[r.code | r.sp] = (uint8_t)i;
            // Retry at the two rates below, then at the lowest.
            const uint32_t below[4] = {i, i ? i - 1 : 0, i > 1 ? i - 2 : 0, 0};
            // All six schedule rows are alike, so the expected series do not depend on which row
            // is picked. The first four values are tries, the last four are rate codes and not
            // indices.
            for (uint32_t g = 0; g < 6; g++) {
                for (uint32_t k = 0; k < 4; k++) {
                    e.sched[g][k] = k ? 2 : 4;
                    e.sched[g][4 + k] = kLRates[below[k]].code;
                }
            }
        }
        table_.probe_interval_ms = kProbeMs;
        table_.decay_interval_ms = kNever;
        table_.initial_max_index = kL54M;
        sc->sc_rc->rc_magic = KEL_RC_MAGIC_LEGACY;
        sc->sc_curmode = 2;
        sc->sc_rc->rc_tables[2] = &table_;
        sc->sc_set_def_antenna = set_def_antenna;
        plat::run_for_ms(1000);
    }
    void assoc(const std::vector<uint8_t>& rates) { kel_rate_node_assoc(sc, an_, 1, 0, rates.data(), nullptr); }
    std::vector<uint8_t> valid_list() const
    {
        return std::vector<uint8_t>(rn_->rn_valid_list, rn_->rn_valid_list + rn_->rn_valid_count);
    }
    // A status of the legacy descriptor: the final rate code, the series
    // before it (codes and tries) and the long-retry count.
    void complete(uint8_t final_code, std::vector<std::pair<uint8_t, uint8_t>> before, uint8_t long_retries,
                  uint8_t antenna = 0, uint8_t status = 0)
    {
        // Earlier codes are packed five bits apiece and tries four bits apiece from bit 16. For
        // {{0x0C, 3}, {0x09, 2}} the words are 0x12C, 0x230000 and, for two earlier series,
        // 0x400000. A code above 31 or a count above 15 would spill into its neighbour.
        uint32_t words[16] = {};
        for (size_t i = 0; i < before.size(); i++) {
            words[KEL_LEGACY_DESC_CTL3] |= (uint32_t)before[i].first << (5 * i);
            words[KEL_LEGACY_DESC_CTL2] |= (uint32_t)before[i].second << (16 + 4 * i);
        }
        words[KEL_LEGACY_DESC_STATUS1] = (uint32_t)before.size() << 21;
        kel_tx_status ts{};
        ts.ts_ratecode = final_code;
        ts.ts_final_series = (uint8_t)before.size();
        ts.ts_long_retries = long_retries;
        ts.ts_antenna = antenna;
        ts.ts_status = status;
        ts.ts_rssi = 20;
        // The series are read back from the descriptor here, so the array of series is null, the
        // reverse of the 802.11n helper.
        kel_rate_tx_complete(sc, an_, reinterpret_cast<const kel_desc*>(words), &ts, nullptr, 0, 1, 0,
                             kShortRetryLimit);
    }

    kel_rate_table_legacy table_{};
};

struct LegacySetCase {
    const char* desc;
    std::vector<uint8_t> rates;
    std::vector<uint8_t> valid;
    uint32_t max_kbps;
};

TEST_F(RateLegacyTest, AQueueLeftAtTheHardwareDefaultLimitCountsNoHitForFramesWithoutShortRetries)
{
    assoc({2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108});
    uint32_t words[16] = {};
    kel_tx_status ts{};
    ts.ts_ratecode = kLRates[kL54M].code;
    ts.ts_rssi = 20;
    // Zero short retries against a limit of 0 must not pass for a hit, and the run stays at 0
    // after twenty statuses.
    for (int i = 0; i < 20; i++)
        kel_rate_tx_complete(sc, an_, reinterpret_cast<const kel_desc*>(words), &ts, nullptr, 0, 1, 0, 0);
    EXPECT_EQ(0u, rn_->rn_short_retry_run);
}

TEST_F(RateLegacyTest, OfdmSixAndNineStandInForTheCckRatesASetLacks)
{
    // The expected numbers are table indices. The top bit of 0x82 does not take part in the match:
    // it still finds index 0, whose rate is 2.
    const LegacySetCase cases[] = {
        {"1, 2, 6: 6 stands in", rateset({2, 4, 12}), {0, 1, kL6M}, 6000},
        {"with 11: no longer", rateset({2, 4, 12, 22}), {0, 1, 3}, 11000},
        {"with 5.5 only: 6 does not, 9 does", rateset({0x82, 11, 12, 18}), {0, 2, kL9M}, 9000},
        {"9 without 11", rateset({2, 18, 48}), {0, kL9M, kL24M}, 24000},
        {"an empty set takes every marked rate", rateset({}), {0, 1, 2, 3, kL12M, kL24M, kL54M}, 54000},
    };
    for (const LegacySetCase& c : cases) {
        assoc(c.rates);
        EXPECT_EQ(c.valid, valid_list()) << c.desc;
        EXPECT_EQ(c.max_kbps, kel_rate_node_setup(sc, an_)) << c.desc << ": the highest valid rate";
        // Holds because this table is ordered by rate, so the last of the list is also the highest
        // index.
        EXPECT_EQ(c.valid.back() + 1u, rn_->rn_table_size) << c.desc;
    }
    assoc(rateset({2, 4, 12}));
    // Counted from zero after the count byte: 12 is the third rate of the set.
    EXPECT_EQ(2, rn_->rn_rateset_pos[kL6M]) << "its place in the rate set";
}

// The seven long retries cover the whole frame: 3 + 2 belong to the earlier series, which leaves 2
// for the final one. An exhausted series moves its error rate by a quarter of its share and the
// final one by an eighth, so equal counts of 2 give 12 and 6.
TEST_F(RateLegacyTest, AStatusIsChargedToEverySeriesItWentThrough)
{
    assoc(rateset({}));
    // Three tries at 54, two at 24, then done at 12 after seven long retries.
    complete(0x0A, {{0x0C, 3}, {0x09, 2}}, 7);
    ASSERT_EQ(3u, g_updates.size());
    const uint32_t expect[3][3] = {{kL54M, 2, 3}, {kL24M, 2, 2}, {kL12M, 0, 2}};  // index, kind, retries
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(expect[i][0], g_updates[i].rate_index) << i;
        EXPECT_EQ(expect[i][1], g_updates[i].kind) << i;
        EXPECT_EQ(expect[i][2], g_updates[i].retries) << i;
    }
    EXPECT_EQ(18, rn_->rn_state[kL54M].per) << "75 / 4";
    EXPECT_EQ(12, rn_->rn_state[kL24M].per) << "50 / 4";
    EXPECT_EQ(6, rn_->rn_state[kL12M].per) << "50 / 8";
}

// This family averages four samples where the 802.11n one needs five; the step is again one at a
// time, from 30 to 29 although the average is 20.
TEST_F(RateLegacyTest, EveryFourthCleanAckAtOneRateMayLowerItsThresholdByOne)
{
    assoc(rateset({}));
    table_.info[kL24M].min_ack_rssi = 5;
    rn_->rn_state[kL24M].rssi_thres = 30;
    for (int i = 0; i < 3; i++)
        complete(0x09, {}, 0);
    EXPECT_EQ(30, rn_->rn_state[kL24M].rssi_thres);
    complete(0x09, {}, 0);
    // (4 x 20 + 2) / 4 = 20, below 30 + 2
    EXPECT_EQ(29, rn_->rn_state[kL24M].rssi_thres);
}

TEST_F(RateLegacyTest, AFinalRateCodeBeyondTheMapIsIgnored)
{
    assoc(rateset({}));
    // 0x2A has a bit above the five the map covers. Cutting it down to five bits would give 0x0A
    // and charge the failure to 12 Mbit/s.
    complete(0x20 | 0x0A, {}, 3, 0, KEL_TXERR_XRETRY);
    EXPECT_TRUE(g_updates.empty());
    for (uint32_t i = 0; i < std::size(kLRates); i++)
        EXPECT_EQ(0, rn_->rn_state[i].per) << i;
    complete(0x0A, {}, 3, 0, KEL_TXERR_XRETRY);
    EXPECT_EQ(1u, g_updates.size()) << "the same code within the map counts";
}

struct AntennaCase {
    const char* desc;
    uint32_t opmode;
    bool diversity;
    // What the hook receives: a status on antenna 1 is passed on as 2.
    std::vector<uint32_t> calls;
};

TEST_F(RateLegacyTest, ThreeSuccessesOnAnotherAntennaMakeItTheDefault)
{
    const AntennaCase cases[] = {
        {"a station with diversity", HAL_M_STA, true, {2}},
        {"an access point keeps its antenna", HAL_M_HOSTAP, true, {}},
        {"diversity switched off", HAL_M_STA, false, {}},
    };
    for (const AntennaCase& c : cases) {
        assoc(rateset({}));
        // The streak is kept in the node, so it is cleared to stop one case from shortening the
        // next.
        rn_->rn_last_antenna = 0;
        rn_->rn_ant_success = 0;
        g_antennas.clear();
        sc->sc_opmode = c.opmode;
        sc->sc_flags = c.diversity ? (sc->sc_flags | KEL_F_DIVERSITY) : (sc->sc_flags & ~KEL_F_DIVERSITY);
        // Begins on antenna 0, so the three that follow on antenna 1 are a change of antenna and
        // count from one.
        complete(0x0A, {}, 0, 0);
        complete(0x0A, {}, 0, 1);
        complete(0x0A, {}, 0, 1);
        EXPECT_TRUE(g_antennas.empty()) << c.desc << ": two are not enough";
        complete(0x0A, {}, 0, 1);
        EXPECT_EQ(c.calls, g_antennas) << c.desc;
    }
}

// The total passed in is 0 and plays no part: tries and rates both come from the schedule of 54
// Mbit/s, whose codes are turned back into indices through the code map.
TEST_F(RateLegacyTest, TheSeriesComeFromTheChosenRatesSchedule)
{
    assoc(rateset({}));
    const auto s = choose(0);
    const std::array<uint8_t, 4> rates = {kL54M, kL24M, kL12M, 0};
    const std::array<uint8_t, 4> tries = {4, 2, 2, 2};
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(rates[i], s[i].rix) << i;
        EXPECT_EQ(tries[i], s[i].tries) << i;
    }
    const auto& updates = kel_fake::callbacks().rate_node_updates;
    ASSERT_FALSE(updates.empty());
    // The second value is the chosen rate's place in the rate set, not its table index.
    EXPECT_EQ(rn_->rn_rateset_pos[kL54M], updates.back().second);
}

// The first series stays at index 8 while the next two move down by five entries, 7 to 2 and 6 to
// 1. The last is at 0 already and must stay there instead of wrapping.
TEST_F(RateLegacyTest, OnATwoGigahertzTurboChannelLowSeriesStopAtTheLowestRate)
{
    assoc(rateset({}));
    sc->sc_curchan.channel_flags |= CHANNEL_TURBO | CHANNEL_2GHZ;
    const auto s = choose(0);
    // 24 (7) - 5, 12 (6) - 5, and 1 (0) would go below the table.
    EXPECT_EQ(kL54M, s[0].rix);
    EXPECT_EQ(2, s[1].rix);
    EXPECT_EQ(1, s[2].rix);
    EXPECT_EQ(0, s[3].rix);
}

}  // namespace
}  // namespace lmac_test
