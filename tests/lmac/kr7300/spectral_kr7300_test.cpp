// Spectral scan on the real kr7300 hardware layer: the user's and the
// channel selection's commands program the simulated chip, whose FFT
// reports of a spectrum with one narrow-band tone come through the receive
// DMA as PHY errors and go up as sample batches with the tone's bin.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "lmac/kel_dev.h"
#include "lmac/kel_spectral.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_fft_reports.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/lmac/kr7300/kr7300_attach_fixture.h"

namespace {

// Global because os_notify is a plain function that ignores its context argument. SetUp empties it
// so that no batch carries over from an earlier test.
std::vector<std::vector<uint8_t>> g_batches;
// Copies the bytes, so the tests can read a batch long after the callback has returned.
void os_notify(void*, void* data, uint32_t length)
{
    const uint8_t* b = static_cast<const uint8_t*>(data);
    g_batches.emplace_back(b, b + length);
}

// Low byte first: 0x85, 0x09 reads as 0x0985, which is 2437.
uint16_t u16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted by
// 24 would not fit in a signed int.
uint32_t u32(const uint8_t* p) { return (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }

// The simulated chip produces reports from the spectrum given to fft_, run_ms() lets time pass and
// services the interrupts, and the device layer hands finished batches to os_notify. samples()
// then cuts the collected batches into single samples for the tests to check field by field.
class SpectralKr7300 : public kel_test::Kr7300AttachTest {
protected:
    void SetUp() override
    {
        Kr7300AttachTest::SetUp();
        start_services();
        g_batches.clear();
        config_.spectral_enable = 1;
        config_.spectral_scan_period = 9;   // the FFT period too: a report every millisecond
        config_.spectral_scan_count = 128;
        config_.spectral_fft_period = 9;
        ASSERT_EQ(STATUS_SUCCESS, attach());
        ASSERT_NE(nullptr, sc_->sc_spectral) << "the kr7300 can do spectral scan";
        fft_ = std::make_unique<sim::Kr7300FftReports>(*chip_);
        // The callback table is copied and only os_notify replaced, so the other callbacks keep
        // working. The device keeps a pointer to the copy, which is why it is a fixture member and
        // not a local.
        callbacks_ = *sc_->sc_ieee_ops;
        callbacks_.os_notify = os_notify;
        sc_->sc_ieee_ops = &callbacks_;
        ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.tx_init(sc_, 16));
        ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.rx_init(sc_, 64));
        kel_fake::services().set.os_runs_tasklets = true;
    }
    void TearDown() override
    {
        if (sc_) {
            sc_->sc_ops.stop(sc_);
            sc_->sc_ops.rx_cleanup(sc_);
            sc_->sc_ops.tx_cleanup(sc_);
        }
        // The report source was built on the chip, so it is destroyed before the base class tears
        // down.
        fft_.reset();
        kel_fake::services().set.os_runs_tasklets = false;
        DevAttachTest::TearDown();
    }
    void open(uint16_t freq, uint32_t flags)
    {
        kel_channel chan{};
        chan.channel = freq;
        chan.channel_flags = flags;
        ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.open(sc_, &chan, 0));
    }
    void change_channel(uint16_t freq, uint32_t flags)
    {
        kel_channel chan{};
        chan.channel = freq;
        chan.channel_flags = flags;
        ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.set_channel(sc_, &chan, 0, 0));
        ASSERT_EQ(freq, sc_->sc_curchan.channel);
    }
    // Virtual time passing with the interrupt serviced as the miniport
    // would: the routine, then the deferred routine when it asks for one.
    void run_ms(int ms)
    {
        // Stepping one millisecond at a time gives each report its own chance to be serviced; one
        // long step would poll the interrupt only once.
        for (int i = 0; i < ms; i++) {
            plat::run_for_ms(1);
            if (sc_->sc_ops.intr(sc_) == 1)
                sc_->sc_ops.handle_intr(sc_);
        }
    }
    // Sends a command that carries no data in or out; the tests take 0 as success.
    uint32_t command(uint32_t code) { return sc_->sc_ops.spectral_control(sc_, code, nullptr, 0, nullptr, nullptr); }
    bool scan_active() { return (chip_->bus().peek(sim::Kr7300FftReports::kSpectral) & 2) != 0; }
    // Every sample of the batches received, in order.
    std::vector<std::vector<uint8_t>> samples()
    {
        std::vector<std::vector<uint8_t>> out;
        for (const std::vector<uint8_t>& b : g_batches) {
            // A batch has a fixed size: a 2-byte sample count, then room for 100 samples of 236
            // bytes, 2 + 100 * 236 = 23602. Sample 1, for example, occupies bytes 238 to 473. The
            // loop also stops at 100, so a bad count cannot lead it past the last slot.
            EXPECT_EQ(23602u, b.size());
            for (uint16_t i = 0; i < u16(b.data()) && i < 100; i++)
                out.emplace_back(b.begin() + 2 + i * 236, b.begin() + 2 + (i + 1) * 236);
        }
        return out;
    }
    // Expected signal strength after noise floor correction, cut to a signed byte: 40 with a floor
    // of -110 stays 40, and with -100 becomes 50. Sums above 127 wrap to negative values.
    int8_t corrected(int rssi, int16_t nf) { return (int8_t)(uint8_t)(rssi + nf + 110); }

    std::unique_ptr<sim::Kr7300FftReports> fft_;
    kel_dev_callbacks callbacks_{};
};

TEST_F(SpectralKr7300, AUserScanOnAn20MhzChannelSendsTheTonesBin)
{
    open(2412, CHANNEL_2GHZ | CHANNEL_HT20);
    sim::Kr7300FftReports::Spectrum s = sim::Kr7300FftReports::tone(false, 10, 200);
    s.max_exp = 1;
    s.rssi_ctl = 40;
    fft_->set_spectrum(s);
    ASSERT_EQ(0u, command(KEL_SPECTRAL_USER_START));
    EXPECT_TRUE(scan_active());
    // The scan follows the channel: the width is taken there.
    change_channel(2437, CHANNEL_2GHZ | CHANNEL_HT20);
    EXPECT_TRUE(scan_active());
    // Counted after the channel change, as the upper bound for the samples: each one needs a
    // report of its own, so there can be no more samples than reports sent from here on.
    const uint32_t sent_before = fft_->sent();
    run_ms(150);
    ASSERT_EQ(0u, command(KEL_SPECTRAL_USER_STOP));
    EXPECT_FALSE(scan_active());
    // Lets reports already under way finish before the count is taken; the second wait then shows
    // that the count stands still.
    run_ms(20);
    const uint32_t sent = fft_->sent();
    run_ms(20);
    EXPECT_EQ(sent, fft_->sent()) << "no reports after the stop";
    EXPECT_EQ(0u, fft_->lost());

    const std::vector<std::vector<uint8_t>> got = samples();
    ASSERT_GE(got.size(), 100u) << "the hundredth sample sent a batch";
    EXPECT_LE(got.size(), (size_t)(sent - sent_before) + 0);
    const int16_t nf = sc_->sc_hal->kh_get_ctl_chan_nf(sc_->sc_hal);
    // The last sample is the one checked, well after the channel change, so it must carry 2437 and
    // not the 2412 of the open.
    const std::vector<uint8_t>& m = got.back();
    EXPECT_EQ(2437u, u16(&m[SPECTRAL_SAMP_MSG::freq]));
    EXPECT_EQ(63u, u16(&m[SPECTRAL_SAMP_MSG::datalen]));
    EXPECT_EQ(40u, u16(&m[SPECTRAL_SAMP_MSG::rssi]));
    EXPECT_EQ((uint8_t)corrected(40, nf), m[SPECTRAL_SAMP_MSG::rssi_lower]);
    EXPECT_EQ(10u, u16(&m[SPECTRAL_SAMP_MSG::max_index_lower])) << "the tone's bin";
    EXPECT_EQ(1u, m[SPECTRAL_SAMP_MSG::nb_lower]) << "narrow band";
    EXPECT_EQ(2u, m[SPECTRAL_SAMP_MSG::max_scale]);
    EXPECT_EQ(200u, m[SPECTRAL_SAMP_MSG::bin_pwr_data + 10]);
    EXPECT_EQ(56u, u16(&m[SPECTRAL_SAMP_MSG::pwr_count]));
    EXPECT_EQ(0x10u, u16(&m[SPECTRAL_SAMP_MSG::bwinfo]));
    const uint32_t duty = sc_->sc_ops.get_eacs_control_duty_cycle(sc_);
    // The expected duty cycle is all or nothing for a steady tone: a corrected strength above 32
    // gives 100, while exactly 32 still gives 0.
    EXPECT_EQ(corrected(40, nf) > 32 ? 100u : 0u, duty);
    EXPECT_EQ(duty, u16(&m[SPECTRAL_SAMP_MSG::duty_cycle])) << "as the channel selection reads it";
    EXPECT_GT(u32(&m[SPECTRAL_SAMP_MSG::tstamp]), u32(&m[SPECTRAL_SAMP_MSG::last_tstamp]));
}

// The scan starts while the channel is 20 MHz wide and must widen with the change to HT40PLUS:
// samples then hold 128 bins, and the stronger extension side decides where the peak is.
TEST_F(SpectralKr7300, AChannelSelectionScanOnA40MhzChannelFindsTheToneInTheUpperHalf)
{
    open(5180, CHANNEL_5GHZ | CHANNEL_HT20);
    // Bin 70 lies in the upper half, which starts at 64, so its index within that half is 70 - 64
    // = 6.
    sim::Kr7300FftReports::Spectrum s = sim::Kr7300FftReports::tone(true, 70, 180);
    s.rssi_ctl = 35;
    s.rssi_ext = 45;
    s.length_error = 2;   // the chip's extra bytes, repaired
    fft_->set_spectrum(s);
    ASSERT_EQ(0u, command(KEL_SPECTRAL_CHANSEL_START));
    change_channel(5180, CHANNEL_5GHZ | CHANNEL_HT40PLUS);
    run_ms(130);
    ASSERT_EQ(0u, command(KEL_SPECTRAL_CHANSEL_STOP));
    run_ms(10);
    EXPECT_FALSE(scan_active());

    const std::vector<std::vector<uint8_t>> got = samples();
    ASSERT_GE(got.size(), 100u);
    const std::vector<uint8_t>& m = got.back();
    kel_hal* kh = sc_->sc_hal;
    const int16_t ext_nf = kh->kh_get_ext_chan_nf(kh);
    EXPECT_EQ(5180u, u16(&m[SPECTRAL_SAMP_MSG::freq]));
    EXPECT_EQ(140u, u16(&m[SPECTRAL_SAMP_MSG::datalen]));
    EXPECT_EQ(128u, u16(&m[SPECTRAL_SAMP_MSG::pwr_count]));
    EXPECT_EQ(70u, u16(&m[SPECTRAL_SAMP_MSG::max_index])) << "upper index + 64";
    EXPECT_EQ(6u, u16(&m[SPECTRAL_SAMP_MSG::max_index_upper]));
    EXPECT_EQ(1u, m[SPECTRAL_SAMP_MSG::nb_upper]);
    EXPECT_EQ(0u, m[SPECTRAL_SAMP_MSG::nb_lower]) << "the weaker half";
    EXPECT_EQ(4u, m[SPECTRAL_SAMP_MSG::rssi_lower]);
    EXPECT_EQ((uint8_t)corrected(45, ext_nf), m[SPECTRAL_SAMP_MSG::rssi_upper]);
    const auto first = m.begin() + SPECTRAL_SAMP_MSG::bin_pwr_data;
    std::vector<uint8_t> bins(first, first + 128);
    std::vector<uint8_t> expect = s.bins;
    // Bin 64 is copied from the received data, so the comparison covers the other 127 bins and
    // says nothing about this one.
    expect[64] = bins[64];   // the DC bin, repaired
    EXPECT_EQ(expect, bins) << "the bins as sent, the slipped bytes gone";
    EXPECT_EQ(180u, bins[70]);
    // Five consecutive 32-bit fields read by raw offset, so a layout change before byte 54 must be
    // carried over here. The last two are 5200 and 5180: the control channel is 5180, and HT40PLUS
    // puts the extension 20 MHz above it.
    EXPECT_EQ((std::vector<uint32_t>{1, 64, 0, 5200, 5180}),
              (std::vector<uint32_t>{u32(&m[34]), u32(&m[38]), u32(&m[42]), u32(&m[46]), u32(&m[50])}));
    const uint32_t ctl = sc_->sc_ops.get_eacs_control_duty_cycle(sc_);
    const uint32_t ext = sc_->sc_ops.get_eacs_extension_duty_cycle(sc_);
    // On a 40 MHz channel the sample carries the busier of the two halves, not the control
    // channel's value alone.
    EXPECT_EQ(std::max(ctl, ext), u16(&m[SPECTRAL_SAMP_MSG::duty_cycle]));
}

// The fixture enables spectral scan in the configuration, and here a spectrum is set and the
// channel changed, yet only a start command may set the chip scanning. The channel change matters
// because it is also the point where a running scan is set up again.
TEST_F(SpectralKr7300, WithoutAScanCommandNoReportIsTaken)
{
    open(2437, CHANNEL_2GHZ | CHANNEL_HT20);
    fft_->set_spectrum(sim::Kr7300FftReports::tone(false, 5, 100));
    change_channel(2412, CHANNEL_2GHZ | CHANNEL_HT20);
    run_ms(50);
    EXPECT_FALSE(scan_active());
    EXPECT_EQ(0u, fft_->sent());
    EXPECT_TRUE(g_batches.empty());
}

}  // namespace
