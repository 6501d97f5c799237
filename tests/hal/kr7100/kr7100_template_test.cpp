// The kr7100 method template: the slots the family leaves empty, the slots
// whose operations come with the family's later units, the fixed answers,
// and slot 253 filled only at attach.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;

// Reads slot n as the nth pointer-sized word from the start of the handle, so the numbering holds
// only while the slots lead the struct, one pointer each with no gap. Copying the bytes out avoids
// reading a function pointer through a pointer of another type. n must stay below KH_NUM_SLOTS, as
// nothing here checks it.
void* slot(const kel_hal& h, uint32_t n)
{
    void* p;
    std::memcpy(&p, reinterpret_cast<const char*>(&h) + n * sizeof(void*), sizeof p);
    return p;
}

/* The slots the family leaves empty: the device layer does not call them. */
std::set<uint32_t> empty_slots()
{
    std::set<uint32_t> s = {32, 33, 37, 47, 75, 96, 244, 251, 253};
    for (uint32_t n = 110; n <= 115; n++)
        s.insert(n);
    for (uint32_t n = 117; n <= 122; n++)
        s.insert(n);
    for (uint32_t n = 139; n <= 148; n++)
        s.insert(n);
    for (uint32_t n = 208; n <= 221; n++)
        s.insert(n);
    for (uint32_t n = 230; n <= 240; n++)
        s.insert(n);
    return s;
}

TEST(Kr7100Template, EmptySlotsAreExactlyTheFamilys)
{
    const std::set<uint32_t> empty = empty_slots();
    // Nine single slots plus runs of 6, 6, 10, 14 and 11 make 56. The count catches a number
    // entered twice or lost, which the set itself would hide.
    EXPECT_EQ(empty.size(), 56u);
    for (uint32_t n = 0; n < KH_NUM_SLOTS; n++) {
        // Both directions are tested: a filled slot that the list calls empty fails, and so does
        // an empty slot that the list leaves out. A change to the template's empty slots must
        // therefore change empty_slots() too.
        const bool expect_null = empty.count(n) != 0;
        EXPECT_EQ(slot(kr7100_hal_template, n) == nullptr, expect_null) << "slot " << n;
    }
}

TEST(Kr7100Template, TheHandlesCommonFieldsAreZero)
{
    EXPECT_EQ(kr7100_hal_template.kh_magic, 0u);
    EXPECT_EQ(kr7100_hal_template.kh_get_spur_chan, nullptr);
}

TEST_F(Kr7100Test, FixedAnswers)
{
    new_state();
    kel_hal* h = kh();
    EXPECT_EQ(h->kh_get_extension_channel(h), nullptr);                 // 11
    EXPECT_FALSE(h->kh_is_fast_clock_enabled(h));                      // 12
    EXPECT_EQ(h->kh_get_tx_trig_level(h), 0);                          // 14
    EXPECT_TRUE(h->kh_ant_ctrl_set_lna_div_use_bt_ant(h, 1, nullptr)); // 10
    EXPECT_TRUE(h->kh_abort_tx_dma(h));                                // 25
    EXPECT_TRUE(h->kh_set_rx_abort(h, true));                          // 48
    EXPECT_EQ(h->kh_gpio_get_intr(h), 0u);                             // 73
    EXPECT_EQ(h->kh_get_tsf2_32(h), 0xFFFFFFFFu);                      // 78
    EXPECT_FALSE(h->kh_interference_is_present(h));                    // 99
    EXPECT_FALSE(h->kh_wow_offload_supported(h));                      // 123
    EXPECT_EQ(h->kh_get_extra_param(h, 3), 0u);                        // 137
    EXPECT_FALSE(h->kh_set_11n_rx_rifs(h, true));                      // 158
    EXPECT_FALSE(h->kh_detect_bb_hang(h));                             // 159
    EXPECT_FALSE(h->kh_detect_mac_hang(h));                            // 160
    EXPECT_EQ(h->kh_get_11n_ext_busy(h), 0u);                          // 165
    EXPECT_EQ(h->kh_get_11n_rx_clear(h), 1u);                          // 167
    EXPECT_FALSE(h->kh_is_multi_stream(h));                            // 181
    EXPECT_EQ(h->kh_bt_coex_enable(h), 0u);                            // 194
    EXPECT_EQ(h->kh_get_wlan_active_gpio(h, 0, 0x5A, 3), 0x5Au);       // 196: its third argument
    EXPECT_EQ(h->kh_alloc_generic_timer(h, 0), 0xFFFFFFFFu);           // 199
    EXPECT_FALSE(h->kh_is_rssi_tx_power_reduced(h));                   // 229
    h->kh_set_aux_word(h, 0xC0FFEE);                                   // 204, 205
    EXPECT_EQ(h->kh_get_aux_word(h), 0xC0FFEEu);
    // Starts as a non-null value that is never dereferenced, so the null check below proves that
    // the call wrote the pointer rather than left it alone.
    kel_hal_cal_interval* list = reinterpret_cast<kel_hal_cal_interval*>(1);
    EXPECT_EQ(h->kh_get_cal_intervals(h, &list, 0), 0u);               // 226
    EXPECT_EQ(list, nullptr);
}

TEST_F(Kr7100Test, NoOperationSlotsTouchNoRegister)
{
    new_state();
    kel_hal* h = kh();
    // Logging comes after new_state(), so register traffic from building the state does not count
    // against the slots.
    log_registers();
    bool done = false;
    h->kh_reset_cal_valid(h, nullptr, &done, 1);
    h->kh_set_sm_power_mode(h, 1);
    h->kh_set_extra_param(h, 1, 2);
    h->kh_set_11n_mac2040(h, 1);
    h->kh_dma_reg_dump(h);
    h->kh_bt_coex_disable(h);
    h->kh_start_generic_timer(h, 0, 1, 2);
    h->kh_set_rx_mitigation_value(h, 3);
    h->kh_enable_keysearch_always(h, true);
    EXPECT_TRUE(chip().bus().log().empty());
}

TEST_F(Kr7100Test, ChannelEdgesByBandAndImageModes)
{
    struct Case {
        uint16_t modes;
        uint16_t flags;
        bool ok;
        uint16_t lo, hi;
    } cases[] = {{0x1, CHANNEL_5GHZ, true, 4915, 6100}, {0x1, CHANNEL_2GHZ, false, 0, 0},
                 {0x2, CHANNEL_2GHZ, true, 2312, 2732}, {0x4, CHANNEL_2GHZ, true, 2312, 2732}};
    for (const auto& c : cases) {
        new_state();
        // Bit 0 of modes is 11a, bit 1 is 11b and bit 2 is 11g. The last two cases set one 2 GHz
        // mode each, so either is enough for the range 2312 to 2732.
        k()->kh_eeImage.mode_11a_enable = c.modes & 1;
        k()->kh_eeImage.mode_11b_enable = (c.modes >> 1) & 1;
        k()->kh_eeImage.mode_11g_enable = (c.modes >> 2) & 1;
        // Both edges start at 0 and must still read 0 after a refusal, as in the case that asks
        // for 2 GHz with only 11a enabled.
        uint16_t lo = 0, hi = 0;
        EXPECT_EQ(kh()->kh_get_channel_edges(kh(), c.flags, &lo, &hi), c.ok);
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(hi, c.hi);
    }
}

}  // namespace
