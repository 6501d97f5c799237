// The simulated kr7300's interrupt causes and line, TSF, cycle counters and
// GPIO inputs, reached through the platform's register access calls.
#include <memory>
#include <vector>

#include "platform/kernel_api.h"
#include "sim/kr7300/kr7300_chip.h"
#include "tests/support/platform_fixture.h"

namespace {

using sim::Kr7300Chip;

// Follows interrupt causes from the status registers through masks and enables to the line and the
// connected routine, then checks the clocks, counters and GPIO inputs. A test builds the chip,
// connects a routine if it wants deliveries, opens the gates, raises a cause and pumps the
// platform before looking at levels_. The routines record their run but leave the cause pending,
// so the test itself must clear it before a new edge can come.
class Kr7300ChipModel2 : public kel_test::PlatformTest {
protected:
    static constexpr int kLine = 6;

    void build(const sim::Kr7300ChipConfig& cfg = sim::Kr7300ChipConfig())
    {
        chip_ = std::make_unique<Kr7300Chip>(cfg);
    }
    uint32_t rd(uint32_t off) { return READ_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + off)); }
    void wr(uint32_t off, uint32_t v)
    {
        WRITE_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + off), v);
    }
    // Connects an interrupt routine that counts its runs and their level.
    void connect(bool message_based = false)
    {
        plat::register_adapter_device(&adapter_token_, nullptr, kLine, message_based);
        // A failed assertion returns from this helper before connected_ is set, so TearDown does
        // not deregister an interrupt that was not connected.
        ASSERT_EQ(kel_test::connect_interrupt(&adapter_token_, this, isr, nullptr, &intr_, msi_isr),
                  NDIS_STATUS_SUCCESS);
        connected_ = true;
    }
    static BOOLEAN isr(NDIS_HANDLE ctx, PBOOLEAN queue_dpc, PULONG)
    {
        // The context is the fixture itself. The routine claims the interrupt and asks for no DPC,
        // so the only trace of a run is the level pushed here.
        static_cast<Kr7300ChipModel2*>(ctx)->levels_.push_back(KeGetCurrentIrql());
        *queue_dpc = FALSE;
        return TRUE;
    }
    // The form used for message interrupts, which also gets a message number. It records into the
    // same list, so tests count both kinds alike.
    static BOOLEAN msi_isr(NDIS_HANDLE ctx, ULONG, PBOOLEAN queue_dpc, PULONG)
    {
        static_cast<Kr7300ChipModel2*>(ctx)->levels_.push_back(KeGetCurrentIrql());
        *queue_dpc = FALSE;
        return TRUE;
    }
    void TearDown() override
    {
        // The interrupt goes before the device and the chip, so that no routine is still connected
        // when they are destroyed.
        if (connected_) {
            NdisMDeregisterInterruptEx(intr_);
            plat::unregister_adapter_device(&adapter_token_);
        }
        chip_.reset();
        PlatformTest::TearDown();
    }
    // MAC interrupts fully enabled: IER, IMR, the MAC bit of the asynchronous
    // enable and mask.
    void enable_mac(uint32_t imr = 0xFFFFFFFF)
    {
        // The gate at IER is opened last, after the mask and both asynchronous registers. A MAC
        // cause already pending then raises the line as the gates open.
        wr(Kr7300Chip::kImr, imr);
        wr(0x403C, 0x2);
        wr(0x4030, 0x2);
        wr(Kr7300Chip::kIer, 1);
    }

    std::unique_ptr<Kr7300Chip> chip_;
    int adapter_token_ = 0;
    NDIS_HANDLE intr_ = nullptr;
    bool connected_ = false;
    std::vector<KIRQL> levels_;
};

/* ---- status registers ------------------------------------------------------------------ */

TEST_F(Kr7300ChipModel2, StatusRegistersClearTheOnesWritten)
{
    build();
    // The second argument goes to secondary status 2, which is not cleared through the primary
    // register: bit 23 stays up until 0x8C is written.
    chip_->raise_mac(0x1 | 0x4, 0x01000000);
    chip_->raise_sync(0x1000 | (1u << 20));
    EXPECT_EQ(rd(0x80), 0x5u | (1u << 23)) << "secondary status 2 shows as bit 23";
    wr(0x80, 0x4);
    EXPECT_EQ(rd(0x80), 0x1u | (1u << 23));
    wr(0x8C, 0x01000000);
    EXPECT_EQ(rd(0x80), 0x1u) << "bit 23 goes with secondary status 2";
    EXPECT_EQ(rd(0x4028), 0x1000u | (1u << 20));
    wr(0x4028, 1u << 20);
    EXPECT_EQ(rd(0x4028), 0x1000u);
}

TEST_F(Kr7300ChipModel2, ReadAndClearCopiesClearWhatTheyShow)
{
    build();
    chip_->raise_mac_secondary(0x2, 0x10000);
    chip_->raise_mac(0x1, 0x10000, 0x00800080);
    // Secondary causes appear in the primary as summary bits: 0x40 and 0x400 from the first call,
    // bit 23 from status 2 and bit 28 from status 5. This read clears them all but bit 28.
    EXPECT_EQ(rd(0xC0), 0x1u | 0x40 | 0x400 | (1u << 23) | (1u << 28));
    EXPECT_EQ(rd(0x80), 1u << 28) << "secondary status 5 has its own copy";
    EXPECT_EQ(rd(0x84), 0u);
    // Reading the copy of secondary status 5 empties the register at 0x98 too, and bit 28 goes
    // with it.
    EXPECT_EQ(rd(0xDC), 0x00800080u);
    EXPECT_EQ(rd(0x98), 0u);
    EXPECT_EQ(rd(0x80), 0u);
}

TEST_F(Kr7300ChipModel2, AsyncCauseShowsTheMacWhileAnUnmaskedCauseIsPending)
{
    build();
    chip_->raise_mac(0x1);
    EXPECT_EQ(rd(0x4038), 0u) << "IMR masks it";
    wr(Kr7300Chip::kImr, 0x1);
    EXPECT_EQ(rd(0x4038), 0x2u);
    chip_->raise_async(0x80);
    EXPECT_EQ(rd(0x4038), 0x82u);
    // Both bits are written, but only 0x80 is stored here. Bit 0x2 is worked out from the MAC's
    // unmasked causes, so it goes when the primary status is cleared.
    wr(0x4038, 0x82);
    EXPECT_EQ(rd(0x4038), 0x2u) << "the MAC bit follows the MAC";
    wr(0x80, 0x1);
    EXPECT_EQ(rd(0x4038), 0u);
    EXPECT_EQ(rd(0x7044), 2u) << "the MAC is on";
}

/* ---- the interrupt line ----------------------------------------------------------------- */

TEST_F(Kr7300ChipModel2, LineRaisesOnceWhenAnEnabledCauseArrives)
{
    sim::Kr7300ChipConfig cfg;
    cfg.interrupt_line = kLine;
    build(cfg);
    connect();
    chip_->raise_mac(0x1);
    plat::pump();
    EXPECT_TRUE(levels_.empty()) << "nothing enabled yet";
    // The cause raised earlier is still pending, so opening the gates is enough to bring the line
    // up.
    enable_mac();
    plat::pump();
    EXPECT_EQ(levels_, std::vector<KIRQL>{KEL_SIM_DIRQL});
    EXPECT_TRUE(chip_->line_asserted());
    chip_->raise_mac(0x40);
    plat::pump();
    EXPECT_EQ(levels_.size(), 1u) << "the line is already up";
    // 0x41 clears both pending MAC causes. If either stayed, the line would remain up and the next
    // cause would make no edge.
    wr(0x80, 0x41);
    EXPECT_FALSE(chip_->line_asserted());
    chip_->raise_sync(1u << 18);
    plat::pump();
    EXPECT_EQ(levels_.size(), 1u) << "the synchronous cause is not enabled";
    // The synchronous cause is still pending from before, so passing bit 18 in both registers
    // gives the second edge without a new event.
    wr(0x402C, 1u << 18);
    wr(0x4034, 1u << 18);
    plat::pump();
    EXPECT_EQ(levels_.size(), 2u);
    EXPECT_EQ(chip_->interrupts_raised(), 2u);
}

TEST_F(Kr7300ChipModel2, ALineWiredAfterBuildingCarriesTheNextEdge)
{
    build();
    connect();
    enable_mac();
    chip_->raise_mac(0x1);
    plat::pump();
    EXPECT_TRUE(levels_.empty()) << "no line wired";
    // Cleared before wiring so that the next raise is a fresh edge. The earlier one, with no line
    // to carry it, is not in the final count of 1.
    wr(0x80, 0x1);
    chip_->connect_interrupt_line(kLine);
    chip_->raise_mac(0x1);
    plat::pump();
    EXPECT_EQ(levels_, std::vector<KIRQL>{KEL_SIM_DIRQL});
    EXPECT_EQ(chip_->interrupts_raised(), 1u);
}

TEST_F(Kr7300ChipModel2, IerGatesTheMacButNotTheHostInterfaceCauses)
{
    sim::Kr7300ChipConfig cfg;
    cfg.interrupt_line = kLine;
    build(cfg);
    enable_mac();
    wr(Kr7300Chip::kIer, 0);
    chip_->raise_mac(0x1);
    EXPECT_FALSE(chip_->line_asserted());
    // 0x82 is the MAC bit plus 0x80. With IER at 0 the pending MAC cause stays held back, so only
    // 0x80 can bring the line up.
    wr(0x403C, 0x82);
    wr(0x4030, 0x82);
    chip_->raise_async(0x80);
    EXPECT_TRUE(chip_->line_asserted());
}

TEST_F(Kr7300ChipModel2, MsiSendsOneMessagePerArming)
{
    sim::Kr7300ChipConfig cfg;
    cfg.interrupt_line = kLine;
    cfg.msi = true;
    build(cfg);
    connect(true);
    enable_mac();
    chip_->raise_mac(0x1);
    plat::pump();
    EXPECT_TRUE(levels_.empty()) << "MSI control not armed";
    // Bit 0 arms the message. The cause was already pending, so this write sends at once and the
    // register falls back to 0x0300.
    wr(0x40A4, 0x0301);
    plat::pump();
    EXPECT_EQ(levels_.size(), 1u);
    EXPECT_EQ(rd(0x40A4), 0x0300u) << "sending disarms";
    chip_->raise_mac(0x40);
    plat::pump();
    EXPECT_EQ(levels_.size(), 1u);
    wr(0x40A4, 0x0301);  // re-armed with a cause still pending
    plat::pump();
    EXPECT_EQ(levels_.size(), 2u);
}

/* ---- TSF ---------------------------------------------------------------------------------- */

TEST_F(Kr7300ChipModel2, TsfCountsMicrosecondsOfVirtualTime)
{
    build();
    const uint32_t t0 = rd(0x804C);
    plat::run_for_ms(3);
    EXPECT_EQ(rd(0x804C) - t0, 3000u);
    // 256 us short of the low word's wrap: after 0x100 us it reads 0 and carries into the high
    // word, 0x12 to 0x13.
    wr(0x804C, 0xFFFFFF00);
    wr(0x8050, 0x12);
    EXPECT_EQ(rd(0x8050), 0x12u);
    plat::run_for_us(0x100);
    EXPECT_EQ(rd(0x804C), 0u);
    EXPECT_EQ(rd(0x8050), 0x13u);
    // Bit 24 resets the TSF and drops out of the register; the 0x5 written with it stays.
    wr(0x8020, 0x01000000 | 0x5);
    EXPECT_EQ(chip_->tsf(), 0u);
    EXPECT_EQ(rd(0x8020), 0x5u) << "the reset bit does not stay";
    EXPECT_EQ(chip_->tsf_resets(), 1u);
    // The second TSF runs on its own count: 77 plus 3 us gives 80.
    chip_->set_tsf2(77);
    plat::run_for_us(3);
    EXPECT_EQ(rd(0x83D0), 80u);
    EXPECT_EQ(rd(0x83D4), 0u);
}

TEST_F(Kr7300ChipModel2, TsfWriteStatusClearsAfterItsPolls)
{
    build();
    wr(0x8244, 0x11);
    // Each read of 0x8244 uses up one poll, so bit 21 shows twice and is gone on the third read.
    chip_->set_tsf_write_busy_polls(2);
    EXPECT_EQ(rd(0x8244), 0x11u | (1u << 21));
    EXPECT_EQ(rd(0x8244), 0x11u | (1u << 21));
    EXPECT_EQ(rd(0x8244), 0x11u);
    wr(0x8244, 0xFFFFFFFF);
    EXPECT_EQ(rd(0x8244), 0xFFFFFFFFu & ~(1u << 21 | 1u << 24)) << "the status bits are the chip's";
}

/* ---- cycle counters ------------------------------------------------------------------------ */

TEST_F(Kr7300ChipModel2, CountersRunAtTheirRatesAndClearTogether)
{
    build();
    chip_->set_counter_rate(Kr7300Chip::kCycleCount, 44);
    chip_->set_counter_rate(Kr7300Chip::kRxClearCount, 11);
    // 0x10 short of the wrap: 100 counts at 1 per us pass zero and leave 0x64 - 0x10 = 0x54.
    chip_->set_counter(Kr7300Chip::kExtRxClearCount, 0xFFFFFFF0);
    chip_->set_counter_rate(Kr7300Chip::kExtRxClearCount, 1);
    plat::run_for_us(100);
    EXPECT_EQ(rd(0x80F8), 4400u);
    EXPECT_EQ(rd(0x80F4), 1100u);
    EXPECT_EQ(rd(0x8328), 0x54u) << "32-bit wrap";
    EXPECT_EQ(rd(0x80EC), 0u);
    chip_->set_counter_rate(Kr7300Chip::kCycleCount, 0);
    plat::run_for_us(100);
    EXPECT_EQ(rd(0x80F8), 4400u) << "a stopped counter keeps its value";
    // Clears the counts but not the rates: 11 per us over the next 10 us gives 110. The cycle
    // counter was stopped, so it stays at 0.
    wr(0x40, 0x4);
    EXPECT_EQ(rd(0x80F8), 0u);
    EXPECT_EQ(rd(0x80F4), 0u);
    plat::run_for_us(10);
    EXPECT_EQ(rd(0x80F4), 110u) << "and counts on from 0";
    wr(0x80F0, 500);
    EXPECT_EQ(rd(0x80F0), 500u);
}

/* ---- GPIO inputs ---------------------------------------------------------------------------- */

TEST_F(Kr7300ChipModel2, GpioInputsAndTheirInterruptCause)
{
    build();
    chip_->set_gpio_input(2, true);
    // Pin 16 shows as an input but adds no cause bit; 16 + 18 would lie beyond the 32-bit
    // register.
    chip_->set_gpio_input(16, true);
    EXPECT_EQ(rd(0x404C), (1u << 2) | (1u << 16));
    EXPECT_EQ(rd(0x4028), 1u << 20) << "pin 2 went high, polarity high";
    wr(0x4028, 1u << 20);
    // Pin 3 is already low here, and the later read of 0 shows that changing the polarity alone
    // raises nothing. It takes the move from high to low, which sets bit 3 + 18 = 21.
    wr(0x4058, 1u << 3);  // pin 3 interrupts when low
    chip_->set_gpio_input(3, true);
    EXPECT_EQ(rd(0x4028), 0u);
    chip_->set_gpio_input(3, false);
    EXPECT_EQ(rd(0x4028), 1u << 21);
    wr(0x404C, 0);
    EXPECT_EQ(rd(0x404C), (1u << 2) | (1u << 16)) << "inputs ignore writes";
}

TEST_F(Kr7300ChipModel2, SocVariantUsesItsOwnCauseRegisters)
{
    sim::Kr7300ChipConfig cfg;
    cfg.devid = 0x31;
    cfg.mac_version = 0x300;
    build(cfg);
    chip_->raise_sync(0x10);
    EXPECT_EQ(rd(0x4010), 0x10u);
    wr(0x4010, 0x10);
    EXPECT_EQ(rd(0x4010), 0u);
    chip_->set_gpio_input(1, true);
    // On this layout 0x402C is the GPIO input register, where pin 1 reads as 0x2. On the ordinary
    // one the same address belongs to the synchronous interrupt gates.
    EXPECT_EQ(rd(0x402C), 0x2u);
    EXPECT_EQ(chip_->msi_control_reg(), 0x40C8u);
}

}  // namespace
