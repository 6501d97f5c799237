// Spectral analysis on the recording hardware layer: the commands and the
// scan programmed for the channel's width, the repair and analysis of FFT
// reports into sample messages and their batches, and the channel loading.
#include <cstring>
#include <vector>

#include "lmac/kel_buf.h"
#include "lmac/kel_spectral.h"
#include "platform/shared_field.h"
#include "platform/sim_control.h"
#include "tests/lmac/lmac_fixture.h"
#include "tests/support/concurrent.h"

namespace lmac_test {
namespace {

/* What the hardware layer's spectral slots saw and answer. */
struct SpectralHal {
    std::vector<kel_hal_spectral_param> configured;   // kh_configure_spectral_scan records, in order
    // Merged from the configure records and handed out by get_params, so a test can also preset it
    // to stand for values the chip already holds.
    kel_hal_spectral_param params{};                  // what the chip holds
    uint32_t active = 0;
    uint32_t enabled = 0;
    int starts = 0;
    int stops = 0;
    std::vector<std::string> order;                    // configure / start / stop
    const kel_hal_chan_entry* ext = nullptr;           // kh_get_extension_channel
    int16_t ctl_nf = -100;
    int16_t ext_nf = -100;
};
// The slots are plain functions with no room for a context, so they reach the running test's
// record through here. Set in SetUp and null between tests; a slot called then would dereference
// null.
SpectralHal* g_hal = nullptr;

// Plays the chip's part of a partial update: KH_SPECTRAL_KEEP leaves a value as it is, while
// short_report has no such marker and is taken on each call. The raw record is stored first, so
// tests see exactly what was asked for, the keep markers included.
uint32_t configure(kel_hal*, kel_hal_spectral_param* p)
{
    g_hal->configured.push_back(*p);
    g_hal->order.push_back("configure");
    if (p->fft_period != KH_SPECTRAL_KEEP)
        g_hal->params.fft_period = p->fft_period;
    if (p->scan_period != KH_SPECTRAL_KEEP)
        g_hal->params.scan_period = p->scan_period;
    if (p->scan_count != KH_SPECTRAL_KEEP)
        g_hal->params.scan_count = p->scan_count;
    g_hal->params.short_report = p->short_report;
    g_hal->enabled = 1;
    return 0;
}
uint32_t get_params(kel_hal*, kel_hal_spectral_param* p)
{
    *p = g_hal->params;
    return 0;
}
uint32_t start(kel_hal*)
{
    g_hal->starts++;
    g_hal->active = 1;
    g_hal->order.push_back("start");
    return 0;
}
uint32_t stop(kel_hal*)
{
    g_hal->stops++;
    g_hal->active = 0;
    g_hal->order.push_back("stop");
    return 0;
}
uint32_t is_enabled(kel_hal*) { return g_hal->enabled; }
uint32_t is_active(kel_hal*) { return g_hal->active; }
int16_t ctl_nf(kel_hal*) { return g_hal->ctl_nf; }
int16_t ext_nf(kel_hal*) { return g_hal->ext_nf; }
kel_hal_chan_entry* ext_chan(kel_hal*) { return const_cast<kel_hal_chan_entry*>(g_hal->ext); }

/* The batches os_notify received. */
std::vector<std::vector<uint8_t>> g_batches;
// Known once the first batch has gone out; the concurrent test needs it to mark the batch's sample
// count as shared.
const void* g_batch_at = nullptr;   // the module's batch
// Copies the batch, since the module goes on to fill the same memory again after the call.
void os_notify(void*, void* data, uint32_t length)
{
    g_batch_at = data;
    const uint8_t* b = static_cast<const uint8_t*>(data);
    g_batches.emplace_back(b, b + length);
}

uint16_t u16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
// The top byte is widened before its shift, because a value of 0x80 or more shifted by 24 would
// not fit a signed int.
uint32_t u32(const uint8_t* p) { return (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }

constexpr uint32_t kBad = 0xC000000D;
// Size of the receive buffer and also the limit told to the device, so a report of one byte more
// has to be refused.
constexpr uint32_t kRxRoom = 1600;

// Puts the spectral block between recording hardware slots and a recording os_notify. enable_on()
// sets the width, a start command makes a scan active, deliver() or sample() pushes reports
// through the filter and the analysis, and the samples come back in g_batches, each batch a 2-byte
// count and 100 slots of 236 bytes.
class SpectralTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        g_hal = &hal_;
        g_batches.clear();
        // Capabilities 17 and 90 are what the spectral attach insists on, so these lines and the
        // configuration have to come before attach_ok().
        cap(17);
        cap(90);
        cap(107, 0, 2u << 8);   // the DC bin loses its low 2 bits
        config_.spectral_enable = 1;
        config_.spectral_fft_period = 7;
        config_.spectral_scan_period = 18;
        config_.spectral_scan_count = 9;
        attach_ok();
        ASSERT_NE(nullptr, sc->sc_spectral);
        sp = static_cast<kel_spectral*>(sc->sc_spectral);
        kel_hal* kh = sc->sc_hal;
        kh->kh_configure_spectral_scan = configure;
        kh->kh_get_spectral_params = get_params;
        kh->kh_start_spectral_scan = start;
        kh->kh_stop_spectral_scan = stop;
        kh->kh_is_spectral_enabled = is_enabled;
        kh->kh_is_spectral_active = is_active;
        kh->kh_get_ctl_chan_nf = ctl_nf;
        kh->kh_get_ext_chan_nf = ext_nf;
        kh->kh_get_extension_channel = ext_chan;
        // A private copy of the callback table, so that swapping os_notify leaves the table the
        // device came with alone. It is a member because the device keeps pointing at it after
        // SetUp returns.
        callbacks_ = *sc->sc_ieee_ops;
        callbacks_.os_notify = os_notify;
        sc->sc_ieee_ops = &callbacks_;
        sc->sc_rxbufsize = kRxRoom;
        sc->sc_rxstatuslen = 0;
        sc->sc_curchan.channel = 2437;
    }
    void TearDown() override
    {
        // From here a slot would dereference null, so nothing in the base teardown may call one.
        g_hal = nullptr;
        LmacTest::TearDown();
    }

    // An empty input goes down as a null pointer of length 0. The output is cut to the reported
    // length on success alone, so after a refusal its old bytes and size are still there to check.
    uint32_t control(uint32_t command, std::vector<uint8_t> in = {}, std::vector<uint8_t>* out = nullptr)
    {
        uint32_t out_len = out ? (uint32_t)out->size() : 0;
        const uint32_t r = spectral_control(sc, command, in.empty() ? nullptr : in.data(), (uint32_t)in.size(),
                                            out ? out->data() : nullptr, out ? &out_len : nullptr);
        if (out && r == 0)
            out->resize(out_len);
        return r;
    }
    // The scan enabled on a 20 MHz channel, or a 40 MHz one with the extension at ext MHz.
    void enable_on(uint16_t ctl, uint16_t ext = 0)
    {
        sc->sc_curchan.channel = ctl;
        ext_entry_ = {};
        ext_entry_.channel = ext;
        hal_.ext = ext ? &ext_entry_ : nullptr;
        ASSERT_EQ(0, spectral_scan_enable(sc));
    }

    // One report through the filter and the processing; the frame's bytes
    // sit in a buffer of the receive room's size.
    bool deliver(const std::vector<uint8_t>& report, int8_t ctl_rssi = 20, int8_t ext_rssi = 20, uint8_t code = 38,
                 uint32_t tstamp = 1000)
    {
        std::vector<uint8_t> rxbuf(kRxRoom, 0);   // each context its own
        // Copies no more than the buffer holds, while rs_datalen below still claims the full
        // length; that is how a report beyond the buffer is put to the filter.
        std::memcpy(rxbuf.data(), report.data(), std::min<size_t>(report.size(), kRxRoom));
        kel_buf bf{};
        bf.bf_vdata = rxbuf.data();
        kel_rx_status rs{};
        rs.rs_datalen = (uint16_t)report.size();
        rs.rs_status = KEL_RXERR_PHY;
        rs.rs_phyer = code;
        rs.rs_rssi_ctl[0] = ctl_rssi;
        rs.rs_rssi_ext[0] = ext_rssi;
        rs.rs_timestamp = tstamp;
        // A refusal by the filter ends it here with false. True says nothing about a sample: a
        // weak or odd-sized report passes the filter and is dropped in the processing.
        if (!kel_spectral_phyerr_filter(sc, &bf, &rs))
            return false;
        kel_rx_spectral(sc, &bf, &rs, 0);   // as the receive paths hand it over
        return true;
    }
    // The sample of one report: the batch flushed at once (0.3 s after the last).
    std::vector<uint8_t> sample(const std::vector<uint8_t>& report, int8_t ctl_rssi = 20, int8_t ext_rssi = 20)
    {
        // Past the 0.3 s pause, so the next sample goes out at once instead of waiting for the
        // batch to fill.
        plat::run_for_ms(301);
        g_batches.clear();
        EXPECT_TRUE(deliver(report, ctl_rssi, ext_rssi));
        if (g_batches.size() != 1 || u16(g_batches[0].data()) != 1)
            return {};
        return std::vector<uint8_t>(g_batches[0].begin() + 2, g_batches[0].begin() + 2 + 236);
    }
    // A report of n bytes, bytes 1, 2, 3, ... and the trailer's bandwidth byte last.
    static std::vector<uint8_t> report(size_t n, uint8_t bwinfo = 0x10)
    {
        // Rising values make neighbouring bytes differ, so a bin taken from the wrong place shows;
        // the 40 MHz length of 138 stays below the wrap at 256.
        std::vector<uint8_t> r(n);
        for (size_t i = 0; i < n; i++)
            r[i] = (uint8_t)(i + 1);
        r[n - 1] = bwinfo;
        return r;
    }

    SpectralHal hal_;
    kel_dev_callbacks callbacks_{};
    kel_hal_chan_entry ext_entry_{};
    kel_spectral* sp = nullptr;
};

/* ---- scan control ---------------------------------------------------------------------------- */

TEST_F(SpectralTest, SetParametersNeeds16BytesAndAppliesCountFftPeriodShortInThatOrder)
{
    // Fifteen bytes, one short of the 16 needed: FFT period 5, scan period 6 and count 40 with the
    // low byte first, and the short report switch at offset 8, here 0.
    std::vector<uint8_t> in = {5, 0, 6, 0, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(kBad, control(KEL_SPECTRAL_SET_PARAMS, in));
    EXPECT_TRUE(hal_.configured.empty()) << "nothing changed";
    in.push_back(0);
    EXPECT_EQ(0u, control(KEL_SPECTRAL_SET_PARAMS, in));
    // One record per value, with the other values marked keep, which is how the order becomes
    // visible. short_report stays 1 until the last record, the one that turns it off.
    ASSERT_EQ(4u, hal_.configured.size());
    const uint16_t keep = KH_SPECTRAL_KEEP;
    struct Row {
        uint16_t fft, period, count;
        uint32_t short_report;
    } rows[] = {{keep, keep, 40, 1}, {5, keep, keep, 1}, {keep, 6, keep, 1}, {keep, keep, keep, 0}};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].fft, hal_.configured[i].fft_period);
        EXPECT_EQ(rows[i].period, hal_.configured[i].scan_period);
        EXPECT_EQ(rows[i].count, hal_.configured[i].scan_count);
        EXPECT_EQ(rows[i].short_report, hal_.configured[i].short_report);
    }
    EXPECT_EQ(0u, sp->params.short_report) << "the cache refreshed: short reports off as given at offset 8";
    EXPECT_EQ(40u, sp->params.scan_count);
}

TEST_F(SpectralTest, GetParametersWritesExactlyTwelveBytes)
{
    hal_.params = {3, 0x1234, 128, 1};
    std::vector<uint8_t> small(11, 0xEE);
    EXPECT_EQ(kBad, control(KEL_SPECTRAL_GET_PARAMS, {}, &small));
    EXPECT_EQ(std::vector<uint8_t>(11, 0xEE), small);
    // Room for 20 bytes, yet the reported length must be 12; control() cuts the vector to it, so
    // the comparison covers the length as well.
    std::vector<uint8_t> out(20, 0xEE);
    ASSERT_EQ(0u, control(KEL_SPECTRAL_GET_PARAMS, {}, &out));
    EXPECT_EQ((std::vector<uint8_t>{3, 0, 0x34, 0x12, 128, 0, 0, 0, 1, 0, 0, 0}), out);
}

TEST_F(SpectralTest, CommandsWithTheirBufferRules)
{
    struct Row {
        uint32_t command;
        std::vector<uint8_t> in;
        int out_capacity;   // -1: no output buffer
        uint32_t result;
    } rows[] = {
        {KEL_SPECTRAL_SET_DEBUG, {2, 0, 0, 0}, -1, 0},
        {KEL_SPECTRAL_SET_DEBUG, {2, 0, 0}, -1, kBad},
        {KEL_SPECTRAL_SET_DEBUG, {23, 0, 0, 0}, -1, 0},
        {KEL_SPECTRAL_SET_DEBUG, {24, 0, 0, 0}, -1, kBad},     // 256 << 24 overflows
        {KEL_SPECTRAL_IS_ACTIVE, {}, 3, kBad},
        {KEL_SPECTRAL_IS_ACTIVE, {}, 4, 0},
        {KEL_SPECTRAL_IS_ENABLED, {}, 3, kBad},
        {KEL_SPECTRAL_IS_ENABLED, {}, 8, 0},
        {19, {}, 8, kBad},
        {0, {}, -1, kBad},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        // A known level before each row: a refused command has to leave 7, an accepted one gives
        // 256 << n, so 2 yields 1024 and 23 yields 0x80000000, the highest that fits 32 bits.
        kel_spectral_debug_level = 7;
        std::vector<uint8_t> out(row.out_capacity < 0 ? 0 : (size_t)row.out_capacity, 0xEE);
        EXPECT_EQ(row.result, control(row.command, row.in, row.out_capacity < 0 ? nullptr : &out));
        if (row.command == KEL_SPECTRAL_SET_DEBUG) {
            EXPECT_EQ(row.result ? 7u : 256u << row.in[0], kel_spectral_debug_level);
        }
        if (row.out_capacity >= 4 && row.result == 0) {
            EXPECT_EQ(4u, out.size());
        }
    }
    control(KEL_SPECTRAL_SET_DEBUG, {2, 0, 0, 0});
    EXPECT_EQ(1024u, kel_spectral_debug_level);
    hal_.active = 1;
    std::vector<uint8_t> out(4);
    ASSERT_EQ(0u, control(KEL_SPECTRAL_IS_ACTIVE, {}, &out));
    EXPECT_EQ(1u, u32(out.data()));
}

TEST_F(SpectralTest, WithoutABlockEveryEntryRefuses)
{
    spectral_detach(sc);
    ASSERT_EQ(nullptr, sc->sc_spectral);
    // Input and output of 16 bytes satisfy the length rules, so a refusal here comes from the
    // absent block.
    for (uint32_t command : {17u, 18u, 22u, 23u, 24u, 25u, 26u, 27u, 30u, 31u}) {
        std::vector<uint8_t> out(16);
        EXPECT_EQ(kBad, control(command, std::vector<uint8_t>(16), &out)) << command;
    }
    EXPECT_EQ((int)STATUS_UNSUCCESSFUL, spectral_scan_enable(sc));
    EXPECT_EQ(0u, spectral_set_thresholds(sc, KEL_SPECTRAL_FFT_PERIOD, 3));
    EXPECT_EQ(0u, get_eacs_control_duty_cycle(sc));
    EXPECT_EQ(0u, get_eacs_extension_duty_cycle(sc));
    start_spectral_scan(sc);
    stop_current_scan(sc);
    EXPECT_TRUE(hal_.order.empty());
    EXPECT_EQ(1, spectral_attach(sc)) << "a new block after the detach";
    EXPECT_EQ(0, spectral_attach(sc)) << "never a second block";
}

TEST_F(SpectralTest, AttachNeedsTheFftAndSpectralCapabilitiesAndTakesTheDcMaskWidth)
{
    EXPECT_EQ(2, sc->sc_spectral_dcbin_mask);
    for (uint32_t missing : {17u, 90u}) {
        spectral_detach(sc);
        // Both are made present first, because the previous turn left one of them missing; then
        // one is taken away, so each is shown to be needed by itself.
        live_cap(17);
        live_cap(90);
        live_cap(missing, 0, 0, 13);
        EXPECT_EQ(0, spectral_attach(sc)) << missing;
        EXPECT_EQ(nullptr, sc->sc_spectral);
    }
}

TEST_F(SpectralTest, EnableTogglesThePhyErrorFilterAndProgramsAnIdleChip)
{
    // Bit 0x2000 is on from the start, which makes the toggle visible: the filter is written
    // without it, 0x0107, and then with it, 0x2107.
    hal_state().rx_filter = 0x2107;
    enable_on(2437);
    const std::vector<kel_fake::HalCall> sets = hal_state().only("set_rx_filter");
    ASSERT_EQ(2u, sets.size());
    EXPECT_EQ(0x0107u, sets[0].a) << "cleared first";
    EXPECT_EQ(0x2107u, sets[1].a) << "then set";
    ASSERT_EQ(1u, hal_.configured.size());
    EXPECT_EQ(7u, hal_.configured[0].fft_period);
    EXPECT_EQ(18u, hal_.configured[0].scan_period);
    EXPECT_EQ(9u, hal_.configured[0].scan_count);
    EXPECT_EQ(1u, hal_.configured[0].short_report);
    EXPECT_EQ((std::vector<std::string>{"configure", "start"}), hal_.order);
    EXPECT_EQ(18u, sp->params.scan_period) << "the cache refreshed";
}

TEST_F(SpectralTest, EnableKeepsARunningScanButRecomputesTheWidth)
{
    enable_on(2437);
    EXPECT_EQ(56u, sp->num_bins);
    hal_.order.clear();
    hal_.configured.clear();
    // The scan still runs, so the chip is left alone while the block takes the new width: 128 bins
    // plus 10 trailing bytes make 138, with the DC bin in the middle at 64. At 20 MHz it is 56 + 7
    // = 63, with the DC bin at 28.
    enable_on(5180, 5200);
    EXPECT_TRUE(hal_.order.empty()) << "the running configuration kept";
    EXPECT_EQ(128u, sp->num_bins);
    EXPECT_EQ(138u, sp->expected_len);
    EXPECT_EQ(64u, sp->dc_index);
    EXPECT_TRUE(sp->mode_flags & KEL_SPECTRAL_MODE_HT40);
    // In the order of the array: 40 MHz or not, the DC bin, an entry that stays 0 here, then the
    // upper and the lower frequency. At 20 MHz the upper one is 0.
    EXPECT_EQ((std::vector<uint32_t>{1, 64, 0, 5200, 5180}),
              std::vector<uint32_t>(sp->classifier, sp->classifier + 5));
    enable_on(5200, 5180);
    EXPECT_EQ(5200u, sp->classifier[3]) << "extension below: upper = control";
    EXPECT_EQ(5180u, sp->classifier[4]) << "lower = extension";
    enable_on(2412);
    EXPECT_FALSE(sp->mode_flags & KEL_SPECTRAL_MODE_HT40);
    EXPECT_EQ((std::vector<uint32_t>{0, 28, 0, 0, 2412}), std::vector<uint32_t>(sp->classifier, sp->classifier + 5));
    EXPECT_EQ(63u, sp->expected_len);
}

TEST_F(SpectralTest, StartTakesTheScanPeriodForBothPeriodsAndCount128)
{
    hal_.params = {3, 20, 9, 0};
    // Chip and cache agree, and the four values differ, so the record shows which one each field
    // was taken from.
    sp->params = hal_.params;
    sp->this_scan_spectral_data = 5;
    ASSERT_EQ(0u, control(KEL_SPECTRAL_USER_START));
    ASSERT_EQ(1u, hal_.configured.size());
    EXPECT_EQ(20u, hal_.configured[0].fft_period) << "not the cached FFT period";
    EXPECT_EQ(20u, hal_.configured[0].scan_period);
    EXPECT_EQ(128u, hal_.configured[0].scan_count);
    EXPECT_EQ(0u, hal_.configured[0].short_report) << "from the cache";
    EXPECT_EQ((std::vector<std::string>{"configure", "start"}), hal_.order);
    EXPECT_EQ(0, sp->this_scan_spectral_data);
    EXPECT_EQ(1u, sc->sc_spectral_scan);
    EXPECT_EQ(0u, sc->sc_spectral_chansel);
    ASSERT_EQ(0u, control(KEL_SPECTRAL_CHANSEL_START));
    EXPECT_EQ(1u, sc->sc_spectral_chansel);
    // The two activity flags are independent: ending the user scan leaves channel selection marked
    // as active.
    ASSERT_EQ(0u, control(KEL_SPECTRAL_USER_STOP));
    EXPECT_EQ(0u, sc->sc_spectral_scan);
    EXPECT_EQ(1u, sc->sc_spectral_chansel);
    ASSERT_EQ(0u, control(KEL_SPECTRAL_CHANSEL_STOP));
    EXPECT_EQ(0u, sc->sc_spectral_chansel);
    EXPECT_EQ(2, hal_.stops);
    hal_.order.clear();
    ASSERT_EQ(0u, control(KEL_SPECTRAL_CLASSIFY_START));
    EXPECT_EQ((std::vector<std::string>{"configure", "start"}), hal_.order);
    EXPECT_EQ(0u, sc->sc_spectral_scan | sc->sc_spectral_chansel) << "classify sets no activity flag";
}

TEST_F(SpectralTest, AChannelChangeReEnablesOnlyWhileAScanIsActive)
{
    kel_channel chan{};
    chan.channel = 2462;
    chan.channel_flags = CHANNEL_2GHZ | CHANNEL_HT20;
    kel_chan_change(sc, &chan);
    EXPECT_TRUE(hal_state().only("set_rx_filter").empty()) << "no scan active";
    ASSERT_EQ(0u, control(KEL_SPECTRAL_CHANSEL_START));
    sc->sc_curchan.channel = 2462;
    kel_chan_change(sc, &chan);
    // Two filter writes are the clear and set of one enable; the start command before it wrote
    // none.
    EXPECT_EQ(2u, hal_state().only("set_rx_filter").size());
    EXPECT_EQ(2462u, sp->ctl_chan_freq);
}

/* ---- channel loading --------------------------------------------------------------------------- */

TEST_F(SpectralTest, ChannelRolesOfTheFftHalves)
{
    // At 20 MHz the lower pair describes the channel and the upper pair stays 0. At 40 MHz the
    // frequencies decide: with 5200 as control and 5180 as extension, the lower half is the
    // extension's.
    struct Row {
        uint16_t ctl, ext;
        uint32_t lower_ctl, lower_ext, upper_ctl, upper_ext;
    } rows[] = {
        {2437, 0, 1, 0, 0, 0},
        {5200, 5180, 0, 1, 1, 0},
        {5180, 5200, 1, 0, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ctl);
        enable_on(r.ctl, r.ext);
        EXPECT_EQ(r.lower_ctl, sp->lower_is_ctl);
        EXPECT_EQ(r.lower_ext, sp->lower_is_ext);
        EXPECT_EQ(r.upper_ctl, sp->upper_is_ctl);
        EXPECT_EQ(r.upper_ext, sp->upper_is_ext);
    }
}

TEST_F(SpectralTest, DutyCyclesCountCorrectedRssiAbove32)
{
    enable_on(2437);
    // The report count is set by hand, as spectral_update_chan_loading leaves it to its caller and
    // counts interference alone.
    sp->this_scan_spectral_data = 1;
    spectral_update_chan_loading(sc, 32, 100);
    EXPECT_EQ(0, sp->ctl_interf_count) << "32 is not above";
    spectral_update_chan_loading(sc, 33, 100);
    EXPECT_EQ(1, sp->ctl_interf_count);
    EXPECT_EQ(0, sp->ext_interf_count) << "20 MHz: the extension stays 0";
    EXPECT_EQ(0u, get_eacs_extension_duty_cycle(sc));

    enable_on(5180, 5200);
    EXPECT_EQ(0, sp->ctl_interf_count) << "counts start over on enable";
    sp->this_scan_spectral_data = 0;
    // Of ten reports, three have a control value above 32 and five an extension value: 3 * 100 /
    // 10 = 30 and 5 * 100 / 10 = 50.
    for (int i = 0; i < 10; i++) {
        sp->this_scan_spectral_data++;
        spectral_update_chan_loading(sc, i < 3 ? 40 : 10, i < 5 ? 50 : 0);
    }
    EXPECT_EQ(30u, get_eacs_control_duty_cycle(sc));
    EXPECT_EQ(50u, get_eacs_extension_duty_cycle(sc));
}

TEST_F(SpectralTest, StopAndStartOnOneChannelRestartTheCountButKeepTheInterference)
{
    enable_on(2437);
    ASSERT_EQ(0u, control(KEL_SPECTRAL_USER_START));
    hal_.ctl_nf = -100;
    // Control RSSI 40 with noise floor -100: corrected 50, interference.
    for (int i = 0; i < 4; i++)
        ASSERT_FALSE(sample(report(63), 40).empty());
    EXPECT_EQ(4, sp->this_scan_spectral_data);
    EXPECT_EQ(100u, get_eacs_control_duty_cycle(sc));
    ASSERT_EQ(0u, control(KEL_SPECTRAL_USER_STOP));
    ASSERT_EQ(0u, control(KEL_SPECTRAL_USER_START));
    EXPECT_EQ(0, sp->this_scan_spectral_data);
    ASSERT_FALSE(sample(report(63), 40).empty());
    EXPECT_EQ(500u, get_eacs_control_duty_cycle(sc)) << "5 interfering over a count of 1, as written";
    enable_on(2437);
    EXPECT_EQ(1, sp->this_scan_spectral_data) << "same channel: the count goes on";
    EXPECT_EQ(0, sp->ctl_interf_count);
    enable_on(2412);
    EXPECT_EQ(0, sp->this_scan_spectral_data) << "another channel: the count restarts";
}

/* ---- reports ------------------------------------------------------------------------------------ */

TEST_F(SpectralTest, TheFilterTakesOnlySpectralReportsOfAnActiveScan)
{
    // The enable has started the chip but set no activity flag, and the filter refuses: a start
    // command is what opens it.
    enable_on(2437);
    EXPECT_FALSE(deliver(report(63))) << "no scan active";
    ASSERT_EQ(0u, control(KEL_SPECTRAL_USER_START));
    struct Row {
        const char* what;
        uint8_t code;
        size_t length;
        uint8_t bwinfo;
        bool taken;
    } rows[] = {
        {"code 38", 38, 63, 0x10, true},
        {"code 5", 5, 63, 0x10, true},
        {"code 24", 24, 63, 0x10, true},
        {"another code", 37, 63, 0x10, false},
        {"a radar pulse", 38, 63, 0x07, false},
        {"under 10 bytes", 38, 9, 0x10, false},
        {"10 bytes", 38, 10, 0x10, true},
        {"beyond the buffer", 38, kRxRoom + 1, 0x10, false},
    };
    // 10 is the shortest length taken here, and 1601, one byte over the buffer, is refused.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> rep = report(r.length, r.bwinfo);
        EXPECT_EQ(r.taken, deliver(rep, 20, 20, r.code));
    }
}

TEST_F(SpectralTest, ReportLengthsAreRepairedIntoThe20MhzPacket)
{
    enable_on(2437);
    ASSERT_EQ(0u, control(KEL_SPECTRAL_USER_START));
    // Reports of 64 and 65 bytes carry two extra bytes, at positions 30 and 32 as received; the
    // repair takes them out before the bins are read.
    auto without_30_32 = [](const std::vector<uint8_t>& r) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < r.size(); i++)
            if (i != 30 && i != 32)
                out.push_back(r[i]);
        return out;
    };
    struct Row {
        size_t length;
        bool sample;
    } rows[] = {{63, true}, {62, true}, {64, true}, {65, true}, {66, false}, {61, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        const std::vector<uint8_t> r = report(row.length);
        std::vector<uint8_t> packet;
        // The packet is the first 60 bytes: 56 bins, the 3-byte magnitude field and the exponent
        // byte. A 62-byte report counts as one byte short at the front, so its first byte is
        // doubled to move the rest back into place; 64 bytes is both cases at once, two to remove
        // and one to restore.
        if (row.length == 63)
            packet.assign(r.begin(), r.begin() + 60);
        if (row.length == 62) {
            packet = {r[0]};
            packet.insert(packet.end(), r.begin(), r.begin() + 59);
        }
        if (row.length == 65) {
            const std::vector<uint8_t> w = without_30_32(r);
            packet.assign(w.begin(), w.begin() + 60);
        }
        if (row.length == 64) {
            const std::vector<uint8_t> w = without_30_32(r);
            packet = {r[0]};
            packet.insert(packet.end(), w.begin(), w.begin() + 59);
        }
        plat::run_for_ms(301);
        g_batches.clear();
        // All six lengths pass the filter; 66 and 61 are too far off 63 to repair and end without
        // a sample.
        ASSERT_TRUE(deliver(r));
        if (!row.sample) {
            EXPECT_TRUE(g_batches.empty());
            continue;
        }
        ASSERT_EQ(1u, g_batches.size());
        const uint8_t* s = g_batches[0].data() + 2;
        EXPECT_EQ(row.length, u16(s + SPECTRAL_SAMP_MSG::datalen));
        EXPECT_EQ(56u, u16(s + SPECTRAL_SAMP_MSG::pwr_count));
        std::vector<uint8_t> bins(s + SPECTRAL_SAMP_MSG::bin_pwr_data, s + SPECTRAL_SAMP_MSG::bin_pwr_data + 56);
        std::vector<uint8_t> expect(packet.begin(), packet.begin() + 56);
        // The DC bin: the mean of its neighbours, its low 2 bits cleared.
        expect[28] = (uint8_t)(((expect[27] + expect[29]) / 2) & ~3);
        EXPECT_EQ(expect, bins);
        EXPECT_EQ(0, s[SPECTRAL_SAMP_MSG::bin_pwr_data + 56]) << "nothing past the bins";
    }
}

TEST_F(SpectralTest, WeakReportsGiveNoSampleAndTheScaleFollowsMaxExp)
{
    enable_on(2437);
    ASSERT_EQ(0u, control(KEL_SPECTRAL_USER_START));
    EXPECT_TRUE(sample(report(63), 4).empty()) << "RSSI below 5";
    EXPECT_EQ(0, sp->this_scan_spectral_data);
    struct Row {
        uint8_t max_exp;
        uint8_t scale;
    } rows[] = {{0, 1}, {1, 2}, {3, 8}, {7, 128}};
    for (const Row& row : rows) {
        std::vector<uint8_t> r = report(63);
        // The exponent is the low three bits; the others are set to show that they are ignored.
        // The scale is 1 << exponent, so 3 gives 8 and 7 gives 128.
        r[59] = (uint8_t)(0xF8 | row.max_exp);
        const std::vector<uint8_t> s = sample(r);
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(row.scale, s[SPECTRAL_SAMP_MSG::max_scale]) << (int)row.max_exp;
    }
}

TEST_F(SpectralTest, The20MhzSampleFieldsAtTheirOffsets)
{
    enable_on(2437);
    ASSERT_EQ(0u, control(KEL_SPECTRAL_USER_START));
    hal_.ctl_nf = -95;
    // 0x1F goes in and 0x17 is expected in the sample: bit 3 is left out.
    std::vector<uint8_t> r = report(63, 0x1F);
    // Magnitude field: weight 5, magnitude 0x2A7, index field 40.
    r[56] = (uint8_t)(5 | (0x2A7 & 3) << 6);
    // The magnitude spans three bytes: its low 2 bits sit above the 6-bit weight, the next 8 fill
    // this byte, and the rest sit below the 6-bit index. Here the bytes are 0xC5, 0xA9 and 0xA0.
    r[57] = (uint8_t)(0x2A7 >> 2);
    r[58] = (uint8_t)((0x2A7 >> 10) | 40 << 2);
    r[59] = 2;
    plat::run_for_ms(301);
    // Leaves 5000 as the time stamp of the previous sample, which the last report must quote.
    ASSERT_TRUE(deliver(r, 30, 9, 38, 5000));
    g_batches.clear();
    ASSERT_TRUE(deliver(r, 4, 9, 38, 7777));   // weak: no sample, and not the previous time stamp
    plat::run_for_ms(301);
    ASSERT_TRUE(deliver(r, 30, 9, 38, 9000));
    ASSERT_EQ(1u, g_batches.size());
    const uint8_t* s = g_batches[0].data() + 2;
    EXPECT_EQ(2437u, u16(s + SPECTRAL_SAMP_MSG::freq));
    EXPECT_EQ(100u, u16(s + SPECTRAL_SAMP_MSG::duty_cycle)) << "two reports counted, both above 32 once corrected";
    EXPECT_EQ(63u, u16(s + SPECTRAL_SAMP_MSG::datalen));
    EXPECT_EQ(30u, u16(s + SPECTRAL_SAMP_MSG::rssi));
    EXPECT_EQ(30u, s[SPECTRAL_SAMP_MSG::rssi_byte]);
    EXPECT_EQ(0u, s[SPECTRAL_SAMP_MSG::rssi_upper]);
    EXPECT_EQ(45u, s[SPECTRAL_SAMP_MSG::rssi_lower]) << "30 - 95 + 110";
    EXPECT_EQ(4u, s[SPECTRAL_SAMP_MSG::max_scale]);
    EXPECT_EQ(0x17u, u16(s + SPECTRAL_SAMP_MSG::bwinfo));
    EXPECT_EQ(9000u, u32(s + SPECTRAL_SAMP_MSG::tstamp));
    EXPECT_EQ(5000u, u32(s + SPECTRAL_SAMP_MSG::last_tstamp));
    // At 20 MHz there is a single half, so the overall peak and the upper fields stay 0 and the
    // result is in the lower ones.
    EXPECT_EQ(0u, u16(s + SPECTRAL_SAMP_MSG::max_index));
    EXPECT_EQ(0u, u16(s + SPECTRAL_SAMP_MSG::max_mag));
    EXPECT_EQ(0u, u16(s + SPECTRAL_SAMP_MSG::max_index_upper));
    EXPECT_EQ(5u, u16(s + SPECTRAL_SAMP_MSG::max_index_lower)) << "40 - 64 + 29";
    EXPECT_EQ(0u, s[SPECTRAL_SAMP_MSG::nb_upper]);
    EXPECT_EQ(1u, s[SPECTRAL_SAMP_MSG::nb_lower]) << "weight 5 x 7 < 55";
    EXPECT_EQ((std::vector<uint32_t>{0, 28, 0, 0, 2437}),
              (std::vector<uint32_t>{u32(s + 34), u32(s + 38), u32(s + 42), u32(s + 46), u32(s + 50)}));
    EXPECT_EQ(std::vector<uint8_t>(52, 0), std::vector<uint8_t>(s + 184, s + 236));
    EXPECT_EQ(0u, s[4]);
    EXPECT_EQ(0u, s[23]);
    // Weight 8: 56 is not below 55.
    r[56] = (uint8_t)(8 | (r[56] & 0xC0));
    EXPECT_EQ(0u, sample(r, 30)[SPECTRAL_SAMP_MSG::nb_lower]);
}

TEST_F(SpectralTest, The40MhzAnalysisPicksTheStrongerHalf)
{
    enable_on(5180, 5200);   // lower = control, upper = extension
    ASSERT_EQ(0u, control(KEL_SPECTRAL_USER_START));
    hal_.ctl_nf = -100;
    // Chosen to level the halves: control 20 - 100 + 110 = 30 and extension 10 - 90 + 110 = 30, so
    // the magnitudes alone decide which half is stronger.
    hal_.ext_nf = -90;
    auto mag = [](std::vector<uint8_t>& r, size_t at, uint32_t weight, uint32_t m, uint32_t index) {
        r[at] = (uint8_t)(weight | (m & 3) << 6);
        r[at + 1] = (uint8_t)(m >> 2);
        r[at + 2] = (uint8_t)((m >> 10) | index << 2);
    };
    // The losing half is reported with an RSSI of 4 and its nb field 0, although its corrected
    // RSSI and weight equal the winner's. An index in the upper half counts on from 64, so 10
    // becomes 74.
    struct Row {
        const char* what;
        uint32_t lower_mag, upper_mag;
        uint8_t rssi_lower, rssi_upper;
        uint16_t max_index, max_mag;
        uint8_t nb_lower, nb_upper;
    } rows[] = {
        {"equal: the upper half loses, its index is taken", 300, 300, 30, 4, 10 + 64, 300, 1, 0},
        {"lower stronger", 400, 300, 30, 4, 20, 400, 1, 0},
        {"upper stronger", 100, 300, 4, 30, 10 + 64, 300, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> r = report(138);
        // The lower half's field comes first, at 128 right after the bins, the upper half's three
        // bytes later. Weight 3 gives 3 x 7 = 21, below 55, for both.
        mag(r, 128, 3, row.lower_mag, 20);
        mag(r, 131, 3, row.upper_mag, 10);
        const std::vector<uint8_t> s = sample(r, 20, 10);   // corrected: lower 30, upper 30
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(row.rssi_lower, s[SPECTRAL_SAMP_MSG::rssi_lower]);
        EXPECT_EQ(row.rssi_upper, s[SPECTRAL_SAMP_MSG::rssi_upper]);
        EXPECT_EQ(row.max_index, u16(&s[SPECTRAL_SAMP_MSG::max_index]));
        EXPECT_EQ(row.max_mag, u16(&s[SPECTRAL_SAMP_MSG::max_mag]));
        EXPECT_EQ(10u, u16(&s[SPECTRAL_SAMP_MSG::max_index_upper])) << "raw 6-bit";
        EXPECT_EQ(20u, u16(&s[SPECTRAL_SAMP_MSG::max_index_lower]));
        EXPECT_EQ(row.nb_lower, s[SPECTRAL_SAMP_MSG::nb_lower]);
        EXPECT_EQ(row.nb_upper, s[SPECTRAL_SAMP_MSG::nb_upper]);
        EXPECT_EQ(128u, u16(&s[SPECTRAL_SAMP_MSG::pwr_count]));
        EXPECT_EQ(r[127], s[SPECTRAL_SAMP_MSG::bin_pwr_data + 127]);
        EXPECT_EQ(1u, u32(&s[SPECTRAL_SAMP_MSG::classifier_params]));
        EXPECT_EQ(64u, u32(&s[SPECTRAL_SAMP_MSG::classifier_params + 4]));
    }
}

TEST_F(SpectralTest, TheHundredthSampleOrOneAfterAPauseSendsTheBatch)
{
    enable_on(2437);
    ASSERT_EQ(0u, control(KEL_SPECTRAL_USER_START));
    ASSERT_FALSE(sample(report(63)).empty());   // the batch starts empty
    g_batches.clear();
    // No time passes here, so the pause cannot send the batch and the count alone is tested; the
    // stamps run from 100 to 198.
    for (int i = 0; i < 99; i++)
        ASSERT_TRUE(deliver(report(63), 20, 20, 38, 100 + i));
    EXPECT_TRUE(g_batches.empty()) << "99 samples wait";
    ASSERT_TRUE(deliver(report(63), 20, 20, 38, 500));
    ASSERT_EQ(1u, g_batches.size());
    // A 2-byte count and 100 slots of 236 bytes; the length is the same when fewer are filled.
    ASSERT_EQ(23602u, g_batches[0].size());
    EXPECT_EQ(100u, u16(g_batches[0].data()));
    EXPECT_EQ(100u, u32(g_batches[0].data() + 2 + SPECTRAL_SAMP_MSG::tstamp));
    EXPECT_EQ(500u, u32(g_batches[0].data() + 2 + 99 * 236 + SPECTRAL_SAMP_MSG::tstamp));

    ASSERT_TRUE(deliver(report(63), 20, 20, 38, 600));
    // The pause is measured from the last flush: 299 ms is too short, 2 ms more make 301, and the
    // third sample takes the two waiting ones along.
    plat::run_for_ms(299);
    ASSERT_TRUE(deliver(report(63), 20, 20, 38, 601));
    EXPECT_EQ(1u, g_batches.size()) << "0.3 s not passed since the flush";
    plat::run_for_ms(2);
    ASSERT_TRUE(deliver(report(63), 20, 20, 38, 602));
    ASSERT_EQ(2u, g_batches.size());
    const std::vector<uint8_t>& b = g_batches[1];
    EXPECT_EQ(3u, u16(b.data()));
    EXPECT_EQ(602u, u32(b.data() + 2 + 2 * 236 + SPECTRAL_SAMP_MSG::tstamp));
    // The batch before filled all 100 slots, so zeros here mean that its samples do not linger in
    // the next one.
    EXPECT_EQ(std::vector<uint8_t>(97 * 236, 0), std::vector<uint8_t>(b.begin() + 2 + 3 * 236, b.end()))
        << "the slots not filled are zero";
}

TEST_F(SpectralTest, WithoutTheEnableSwitchNoSamplesGoUp)
{
    enable_on(2437);
    ASSERT_EQ(0u, control(KEL_SPECTRAL_USER_START));
    sc->sc_config.spectral_enable = 0;
    plat::run_for_ms(301);
    ASSERT_TRUE(deliver(report(63), 40));
    EXPECT_TRUE(g_batches.empty());
    EXPECT_EQ(1, sp->this_scan_spectral_data) << "the channel loading still counts";
    EXPECT_EQ(100u, get_eacs_control_duty_cycle(sc));
    sc->sc_config.spectral_enable = 1;   // the free releases the block
}

/* ---- PASSIVE commands against the receive path's reports --------------------------------------- */

TEST_F(SpectralTest, CommandsAndReportsAtOnceKeepTheBlockAndTheBatchWhole)
{
    enable_on(5180, 5200);
    // Channel selection stays active throughout, so the filter keeps taking reports while the
    // passive step switches the user scan on and off; otherwise the sums at the end would not come
    // out.
    ASSERT_EQ(0u, control(KEL_SPECTRAL_CHANSEL_START));
    const std::vector<uint8_t> strong = report(138);
    plat::run_for_ms(301);
    ASSERT_TRUE(deliver(strong, 40, 40));   // flushes: the batch starts empty
    g_batches.clear();
    // The count leads the batch. Its address comes from os_notify, so a flush has to precede this
    // line.
    plat::mark_shared_field(g_batch_at, 2);
    plat::mark_shared_field(&sp->this_scan_spectral_data, sizeof sp->this_scan_spectral_data);
    plat::mark_shared_field(&sp->ctl_interf_count, sizeof sp->ctl_interf_count);
    const int32_t interf = sp->ctl_interf_count;
    hal_state().quiet = true;
    constexpr int kRounds = 400;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        control(round % 2 ? KEL_SPECTRAL_USER_STOP : KEL_SPECTRAL_USER_START);
        std::vector<uint8_t> out(4);
        control(KEL_SPECTRAL_IS_ACTIVE, {}, &out);
        get_eacs_control_duty_cycle(sc);
    };
    // The two receive contexts use different codes, 38 and 5, both of which the filter takes;
    // deliver() gives each its own buffer.
    steps.timer_dpc = [&](int round) { deliver(strong, 40, 40, 38, 1000 + round); };
    steps.interrupt_dpc = [&](int round) { deliver(strong, 40, 40, 5, 2000 + round); };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();
    plat::run_for_ms(301);
    ASSERT_TRUE(deliver(strong, 40, 40, 38, 9999));   // sends what is left
    hal_state().quiet = false;

    size_t samples = 0;
    for (const std::vector<uint8_t>& b : g_batches) {
        ASSERT_EQ(23602u, b.size());
        const uint16_t n = u16(b.data());
        ASSERT_LE(n, 100u);
        samples += n;
        for (uint16_t i = 0; i < n; i++) {
            const uint8_t* m = b.data() + 2 + i * 236;
            EXPECT_EQ(5180u, u16(m + SPECTRAL_SAMP_MSG::freq));
            EXPECT_EQ(138u, u16(m + SPECTRAL_SAMP_MSG::datalen)) << "every slot a whole sample";
            EXPECT_EQ(128u, u16(m + SPECTRAL_SAMP_MSG::pwr_count));
        }
    }
    EXPECT_EQ(2u * kRounds + 1, samples) << "no sample lost or overwritten";
    // The interference count can be summed because a start leaves it alone; the report count
    // restarts with each start, so it has no fixed final value to compare.
    EXPECT_EQ(interf + 2 * kRounds + 1, sp->ctl_interf_count) << "every report counted";
}

}  // namespace
}  // namespace lmac_test
