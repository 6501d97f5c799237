// The kr7300 state block: creation from the method template, its defaults,
// and the register self-test.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "hal/ieee80211_return_zero.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7300/kr7300_btcoex.h"
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_reset.h"
#include "hal/kr7300/kr7300_capability.h"
#include "hal/kr7300/kr7300_capture.h"
#include "hal/kr7300/kr7300_dump.h"
#include "hal/kr7300/kr7300_paprd.h"
#include "hal/kr7300/kr7300_spectral.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300.h"
#include "hal/kr7300/kr7300_ani.h"
#include "hal/kr7300/kr7300_antenna.h"
#include "hal/kr7300/kr7300_chip_reset.h"
#include "hal/kr7300/kr7300_desc.h"
#include "hal/kr7300/kr7300_keycache.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_nlo.h"
#include "hal/kr7300/kr7300_power.h"
#include "hal/kr7300/kr7300_recv.h"
#include "hal/kr7300/kr7300_timers.h"
#include "hal/kr7300/kr7300_txq.h"
#include "hal/kr7300/kr7300_wow.h"
#include "tests/hal/kr7300/kr7300_fixture.h"
#include "tests/support/hal_slots.h"

namespace {

using kr7300_test::Kr7300Test;
using kel_test::as_slot;
using kel_test::FilledSlot;
using kel_test::Slot;
using kel_test::slot;

/* Slots the template fills in this build, with the operation in each. */
const FilledSlot kFilledNow[] = {
    {0, as_slot(kr7300_get_rate_table)},
    {5, as_slot(kr7300_config_pci_power_save)},
    {6, as_slot(kr7300_set_pcu_config)},
    {11, as_slot(kr7300_get_extension_channel)},
    {12, as_slot(kr7300_is_fast_clock_enabled)},
    {23, as_slot(kel_stub_one_b)},
    {55, as_slot(kr7300_get_capability)},
    {56, as_slot(kr7300_set_capability)},
    {58, as_slot(kr7300_get_mac_address)},
    {59, as_slot(kr7300_set_mac_address)},
    {60, as_slot(kr7300_get_bss_id_mask)},
    {61, as_slot(kr7300_set_bss_id_mask)},
    {62, as_slot(kr7200SetRegulatoryDomain)},
    {66, as_slot(kr7300_write_associd)},
    {67, as_slot(kr7300_force_tsf_sync)},
    {68, as_slot(kr7300_gpio_cfg_input)},
    {69, as_slot(kr7300_gpio_cfg_output)},
    {70, as_slot(kr7300_gpio_cfg_output_led_off)},
    {71, as_slot(kr7300_gpio_get)},
    {72, as_slot(kr7300_gpio_set)},
    {73, as_slot(kr7300_gpio_get_intr)},
    {74, as_slot(kr7300_gpio_set_intr)},
    {75, as_slot(kr7300_gpio_get_mask)},
    {76, as_slot(kr7300_get_tsf32)},
    {77, as_slot(kr7300_get_tsf64)},
    {78, as_slot(kr7300_get_tsf2_32)},
    {79, as_slot(kr7300_get_tsf2_64)},
    {80, as_slot(kr7300_reset_tsf)},
    {81, as_slot(kr7300_detect_card_present)},
    {82, as_slot(kr7300_update_mib_mac_stats)},
    {83, as_slot(kr7300_get_mib_mac_stats)},
    {84, as_slot(kel_stub_zero_a)},
    {85, as_slot(kr7300_get_def_antenna)},
    {86, as_slot(kr7200SetDefAntenna)},
    {87, as_slot(kr7300_set_slot_time)},
    {88, as_slot(kr7300_set_ack_timeout)},
    {89, as_slot(kr7300_get_ack_timeout)},
    {90, as_slot(kel_stub_void_cw)},
    {91, as_slot(kr7300_set_quiet)},
    {100, as_slot(kr7100GetKeyCacheSize)},
    {128, as_slot(kel_hal_get_chan_noise)},
    {132, as_slot(kr7300_is_interrupt_pending)},
    {133, as_slot(kr7300_get_pending_interrupts)},
    {134, as_slot(kr7300_get_interrupts)},
    {135, as_slot(kr7300_set_interrupts)},
    {136, as_slot(kel_stub_void_c)},
    {137, as_slot(kr7300_get_extra_param)},
    {158, as_slot(kr7300_set_11n_rx_rifs)},
    {159, as_slot(kr7300_detect_bb_hang)},
    {160, as_slot(kr7300_detect_mac_hang)},
    {161, as_slot(kr7300_set_immunity)},
    {162, as_slot(kr7300_get_capability_mask)},
    {165, as_slot(kr7300_get_11n_ext_busy)},
    {166, as_slot(kr7300_set_11n_mac2040)},
    {167, as_slot(kr7300_get_11n_rx_clear)},
    {168, as_slot(kr7300_set_11n_rx_clear)},
    {169, as_slot(kr7300_get_mib_cycle_counts_pct)},
    {171, as_slot(kr7300_ppm_get_rssi_dump)},
    {172, as_slot(kr7300_ppm_arm_trigger)},
    {173, as_slot(kr7300_ppm_get_trigger)},
    {174, as_slot(kr7300_ppm_force)},
    {175, as_slot(kr7300_ppm_un_force)},
    {176, as_slot(kr7300_ppm_get_force_state)},
    {180, as_slot(kr7200SetSingleRxChain)},
    {181, as_slot(kel_stub_one_a)},
    {182, as_slot(kr7300_get_mib_cycle_counts)},
    {183, as_slot(kr7300_get_vow_stats)},
    {184, as_slot(kr7300_clear_mib_counters)},
    {185, as_slot(kr7300_get_cca_threshold)},
    {186, as_slot(kr7300_get_cur_rssi)},
    {188, as_slot(kr7300_bt_coex_config)},
    {189, as_slot(kr7300_bt_coex_set_qcu_thresh)},
    {190, as_slot(kr7300_bt_coex_set_weights)},
    {191, as_slot(kr7300_bt_coex_set_bmiss_thresh)},
    {192, as_slot(kr7300_bt_coex_set_parameter)},
    {193, as_slot(kr7300_bt_coex_disable)},
    {194, as_slot(kr7300_bt_coex_enable)},
    {195, as_slot(kel_stub_zero_b)},
    {196, as_slot(kr7300_get_wlan_active_gpio)},
    {197, as_slot(kr7300_bt_coex_get_peakdet)},
    {198, as_slot(kr7300_bt_coex_set_peakdet)},
    {204, as_slot(kr7300_set_aux_word)},
    {205, as_slot(kr7300_get_aux_word)},
    {208, as_slot(kr7300_print_bb_panic_info)},
    {209, as_slot(kr7300_handle_radar_bb_panic)},
    {210, as_slot(kr7300_set_rx_abort_nowait)},
    {211, as_slot(kr7300_start_pcie_error_monitor)},
    {212, as_slot(kr7300_read_pcie_error_monitor)},
    {213, as_slot(kr7300_stop_pcie_error_monitor)},
    {225, as_slot(kr7300_set_proxy_sta)},
    {226, as_slot(kr7300_get_cal_intervals)},
    {231, as_slot(kr7300_mci_setup)},
    {232, as_slot(kr7300_mci_send_message)},
    {233, as_slot(kr7300_mci_get_interrupt)},
    {234, as_slot(kr7300_mci_state)},
    {235, as_slot(kr7300_mci_detach)},
    {236, as_slot(kr7300_reset_hw_beacon_proc_crc)},
    {237, as_slot(kr7300_get_hw_beacon_rssi)},
    {238, as_slot(kr7300_set_hw_beacon_rssi_threshold)},
    {239, as_slot(kr7300_reset_hw_beacon_rssi)},
    {240, as_slot(kr7300_set_hw_beacon_proc)},
    {241, as_slot(kr7300_set_high_phy_flc_pwr_thresh)},
    {242, as_slot(kr7300_wait_bt_cal_done)},
    {243, as_slot(kr7200CheckChannel)},
    {244, as_slot(kr7300_set_hwmfpsupport)},
    {245, as_slot(kr7300_set_rx_mitigation_value)},
    {246, as_slot(kr7300_set_rx_mitigation_flag)},
    {247, as_slot(kr7200GetChannelEdges)},
    {248, as_slot(kr7300_get_wireless_modes)},
    {249, as_slot(kr7300_eeprom_read_word)},
    {250, as_slot(kr7300_eeprom_write)},
    {251, as_slot(kr7300_get_eeprom_image)},
    {252, as_slot(kr7300_get_chip_power_limits)},
    {253, as_slot(ieee80211_return_zero)},
};

/* The data path: transmit queues, descriptors and status ring, receive,
   noise immunity, key cache, beacon and generic timers. */
const FilledSlot kFilledDataPath[] = {
    {13, as_slot(kr7300_update_tx_trig_level)},
    {14, as_slot(kr7300_get_tx_trig_level)},
    {15, as_slot(kr7300_setup_tx_queue)},
    {16, as_slot(kr7300_set_tx_queue_props)},
    {17, as_slot(kr7300_get_tx_queue_props)},
    {18, as_slot(kr7300_release_tx_queue)},
    {19, as_slot(kr7300_reset_tx_queue)},
    {20, as_slot(kr7300_get_tx_dp)},
    {21, as_slot(kr7300_set_tx_dp)},
    {22, as_slot(kr7300_num_tx_pending)},
    {24, as_slot(kr7300_stop_tx_dma)},
    {25, as_slot(kr7300_abort_tx_dma)},
    {26, as_slot(kr7300_fill_tx_desc)},
    {27, as_slot(kr7300_set_desc_link)},
    {28, as_slot(kr7300_get_desc_link_ptr)},
    {29, as_slot(kr7300_clear_tx_desc_status)},
    {30, as_slot(kr7300_set_clear_dest_mask)},
    {31, as_slot(kr7300_proc_tx_desc)},
    {32, as_slot(kr7300_get_raw_tx_status)},
    {33, as_slot(kr7300_get_tx_rate_code)},
    {35, as_slot(kr7300_tx_req_intr_desc)},
    {36, as_slot(kr7300_calc_tx_airtime)},
    {37, as_slot(kr7300_setup_tx_status_ring)},
    {38, as_slot(kr7300_get_rx_dp)},
    {39, as_slot(kr7300_set_rx_dp)},
    {40, as_slot(kr7300_enable_receive)},
    {41, as_slot(kr7300_stop_dma_receive)},
    {42, as_slot(kr7300_start_pcu_receive)},
    {43, as_slot(kr7300_stop_pcu_receive)},
    {44, as_slot(kr7300_set_multicast_filter)},
    {45, as_slot(kr7300_get_rx_filter)},
    {46, as_slot(kr7300_set_rx_filter)},
    {47, as_slot(kr7300_set_rx_sel_evm)},
    {48, as_slot(kr7300_set_rx_abort)},
    {50, as_slot(kr7300_proc_rx_desc)},
    {51, as_slot(kr7300_get_rx_key_idx)},
    {52, as_slot(kr7300_proc_rx_desc_fast)},
    {53, as_slot(kr7300_ani_kr_poll)},
    {54, as_slot(kr7300_process_mib_intr)},
    {93, as_slot(kr7300_get_desc_info)},
    {98, as_slot(kr7300_enable_keysearch_always)},
    {101, as_slot(kr7300_reset_key_cache_entry)},
    {102, as_slot(kr7300_is_key_cache_entry_valid)},
    {103, as_slot(kr7300_set_key_cache_entry)},
    {104, as_slot(kr7300_set_key_cache_entry_mac)},
    {130, as_slot(kr7300_beacon_init)},
    {131, as_slot(kr7300_set_sta_beacon_timers)},
    {138, as_slot(kr7300_set_11n_tx_desc)},
    {139, as_slot(kr7300_set_paprd_tx_desc)},
    {146, as_slot(kr7300_get_tx_status_done)},
    {149, as_slot(kr7300_set_11n_rate_scenario)},
    {150, as_slot(kr7300_set_11n_aggr_first)},
    {151, as_slot(kr7300_set_11n_aggr_middle)},
    {152, as_slot(kr7300_set_11n_aggr_last)},
    {153, as_slot(kr7300_clr_11n_aggr)},
    {154, as_slot(kr7300_set_11n_rifs_burst_middle)},
    {155, as_slot(kr7300_clr_11n_rifs_burst)},
    {156, as_slot(kr7300_set_11n_rifs_burst_last)},
    {157, as_slot(kr7300_set_11n_aggr_rifs_burst)},
    {163, as_slot(kr7300_set_11n_burst_duration)},
    {164, as_slot(kr7300_set_11n_virtual_more_frag)},
    {199, as_slot(kr7300_alloc_generic_timer)},
    {200, as_slot(kr7300_free_generic_timer)},
    {201, as_slot(kr7300_start_generic_timer)},
    {202, as_slot(kr7300_stop_generic_timer)},
    {203, as_slot(kr7300_get_gen_timer_interrupts)},
    {222, as_slot(kr7300_promisc_mode)},
    {223, as_slot(kr7300_read_pktlog_reg)},
    {224, as_slot(kr7300_write_pktlog_reg)},
};

/* The power and reset blocks: chip disable, antennas and LEDs, power modes,
   coexistence set-up, the RSSI-driven transmit power reduction. */
const FilledSlot kFilledPowerBlocks[] = {
    {3, as_slot(kr7300_phy_disable)},
    {4, as_slot(kr7300_disable)},
    {10, as_slot(kr7300_ant_ctrl_set_lna_div_use_bt_ant)},
    {63, as_slot(kr7300_set_led_state)},
    {64, as_slot(kr7300_set_power_led_state)},
    {65, as_slot(kr7300_set_network_led_state)},
    {92, as_slot(kr7300_set_antenna_switch)},
    {94, as_slot(kr7300_select_ant_config)},
    {95, as_slot(kr7300_enable_tpc)},
    {97, as_slot(kr7300_disable_phy_restart)},
    {105, as_slot(kr7300_set_power_mode)},
    {106, as_slot(kr7300_set_sm_power_mode)},
    {187, as_slot(kr7300_set_bt_coex_info)},
    {206, as_slot(kr7300_ant_div_comb_get_config)},
    {207, as_slot(kr7300_ant_div_comb_set_config)},
    {228, as_slot(kr7300_chk_rssi_update_tx_pwr)},
    {229, as_slot(kr7300_is_rssi_tx_power_reduced)},
    {230, as_slot(kr7300_hwgreentx_set_pal_spare)},
};

/* Attach, reset and the calibrations: detach, reset, periodic calibration,
   transmit power limit, noise floor and interference, spur list. */
const FilledSlot kFilledResetAndCal[] = {
    {1, as_slot(kr7300_detach)},
    {2, as_slot(kr7300_reset)},
    {7, as_slot(kr7300_calibration)},
    {8, as_slot(kr7300_reset_cal_valid)},
    {9, as_slot(kr7300_set_tx_power_limit)},
    {99, as_slot(kr7300_interference_is_present)},
    {129, as_slot(kr7300_get_chain_noise_floor)},
    {177, as_slot(kr7300_get_spur_info)},
    {178, as_slot(kr7300_set_spur_info)},
    {179, as_slot(kr7300_get_min_cca_pwr)},
};

/* Capture records, dumps and diagnostics, PA pre-distortion, spectral scan. */
const FilledSlot kFilledPeriphery[] = {
    {57, as_slot(kr7300_get_diag_state)},
    {140, as_slot(kr7300_paprd_init_table)},
    {141, as_slot(kr7300_paprd_setup_gain_table)},
    {142, as_slot(kr7300_paprd_create_curve)},
    {143, as_slot(kr7300_paprd_is_done)},
    {144, as_slot(kr7300_enable_paprd)},
    {145, as_slot(kr7300_populate_paprd_single_table)},
    {147, as_slot(kr7300_paprd_thermal_send)},
    {148, as_slot(kr7300_paprd_force_agc_clr)},
    {170, as_slot(kr7300_dma_reg_dump)},
    {214, as_slot(kr7300_configure_spectral_scan)},
    {215, as_slot(kr7300_get_spectral_params)},
    {216, as_slot(kr7300_start_spectral_scan)},
    {217, as_slot(kr7300_stop_spectral_scan)},
    {218, as_slot(kr7300_is_spectral_enabled)},
    {219, as_slot(kr7300_is_spectral_active)},
    {220, as_slot(kr7300_get_ctl_chan_nf)},
    {221, as_slot(kr7300_get_ext_chan_nf)},
    {227, as_slot(kr7300_fill_radiotap_hdr)},
};

/* Wake-on-wireless, its offload records and the network-list offload. */
const FilledSlot kFilledWow[] = {
    {107, as_slot(kr7300_wow_apply_pattern)},
    {108, as_slot(kr7300_wow_enable)},
    {109, as_slot(kr7300_wow_wake_up)},
    {110, as_slot(kr7300_wowoffload_prep)},
    {111, as_slot(kr7300_wowoffload_post)},
    {112, as_slot(kr7300_wowoffload_download_rekey_data)},
    {113, as_slot(kr7300_wowoffload_retrieve_data)},
    {114, as_slot(kr7300_wowoffload_get_refreshed_gtk_info)},
    {115, as_slot(kr7300_wowoffload_bt_patched)},
    {116, as_slot(kr7300_wowoffload_get_swwow_version)},
    {117, as_slot(kr7300_wowoffload_download_vexa_magic)},
    {118, as_slot(kr7300_wowoffload_download_fixed_pattern)},
    {119, as_slot(kr7300_wowoffload_download_vexa_swka)},
    {120, as_slot(kr7300_wowoffload_download_arp_info)},
    {121, as_slot(kr7300_wowoffload_download_ns_info)},
    {122, as_slot(kr7300_wowoffload_download_timer_wakeup_interval)},
    {123, as_slot(kr7300_wow_offload_supported)},
    {124, as_slot(kr7300_wow_set_offload_flag)},
    {125, as_slot(kr7300_nlo_prep)},
    {126, as_slot(kr7300_get_nlo_status)},
    {127, as_slot(kr7300_wow_set_feature)},
};

/* Slots this family leaves empty on every chip. */
const uint32_t kEmptyOnThisFamily[] = {34, 49, 96};

// The tables above and the empty list together must name each slot exactly once. A slot added to
// the template therefore needs an entry in one of them, and a slot whose operation changes needs
// its entry changed too, or this test fails.
TEST(Kr7300Template, EverySlotIsFilledOrEmptyByDesign)
{
    std::set<uint32_t> seen;
    // The lambda takes the table by reference to const auto, so each array keeps its own length
    // and the range loop can walk it; the tables differ in size and would otherwise need a count
    // passed along.
    auto check_filled = [&seen](const auto& table) {
        for (const FilledSlot& f : table) {
            // insert reports false in second when the number is already in the set, which catches
            // a slot listed twice, whether within one table or across two of them.
            EXPECT_TRUE(seen.insert(f.n).second) << f.n;
            EXPECT_EQ(slot(&kr7300_hal_template, f.n), f.op) << "slot " << f.n;
        }
    };
    check_filled(kFilledNow);
    check_filled(kFilledDataPath);
    check_filled(kFilledPowerBlocks);
    check_filled(kFilledResetAndCal);
    check_filled(kFilledPeriphery);
    check_filled(kFilledWow);
    // The empty slots join the same set, so a slot that is later filled must move from this list
    // to a table; leaving it in both fails the insert, and leaving it only here fails the null
    // check.
    for (uint32_t n : kEmptyOnThisFamily) {
        EXPECT_TRUE(seen.insert(n).second) << n;
        EXPECT_EQ(slot(&kr7300_hal_template, n), nullptr) << "slot " << n;
    }
    // The set holds distinct unsigned numbers. If there are KH_NUM_SLOTS of them and the largest
    // is KH_NUM_SLOTS - 1, they must be 0 up to that number with no gap. The highest number listed
    // is 253, so both checks hold only for a slot count of 254.
    EXPECT_EQ(seen.size(), KH_NUM_SLOTS);
    EXPECT_EQ(*seen.rbegin(), KH_NUM_SLOTS - 1);
}

// The slots lie at the start of kel_hal, one Slot each, and everything behind them is data. The
// template must carry none, since whatever it held there would be a default hidden from the code
// that sets up a new block.
TEST(Kr7300Template, CommonFieldAreaIsAllZero)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&kr7300_hal_template);
    // The walk is by byte, so it needs no list of fields and also covers fields added later,
    // padding included. ASSERT ends the test at the first nonzero byte, whose offset in the
    // message counts from the start of the structure.
    for (size_t i = KH_NUM_SLOTS * sizeof(Slot); i < sizeof(kel_hal); i++)
        ASSERT_EQ(p[i], 0) << "byte " << i;
}

// The class adds nothing but a suite name. It leaves out make() on purpose of use: some tests here
// need their own chip or configuration, or a creation that fails, so each one creates its block
// itself.
class Kr7300NewState : public Kr7300Test {};

TEST_F(Kr7300NewState, CopiesEverySlotOfTheTemplate)
{
    make();
    // Empty slots are compared too, null against null, so a new block may neither lose an
    // operation nor gain one that the template does not have.
    for (uint32_t n = 0; n < KH_NUM_SLOTS; n++)
        EXPECT_EQ(slot(kh(), n), slot(&kr7300_hal_template, n)) << "slot " << n;
}

TEST_F(Kr7300NewState, SetsIdentityAndDefaults)
{
    sim::Kr7300ChipConfig cfg;
    // The device id is set in the simulated chip's configuration before make(), so finding 0x34 in
    // the block shows that the id was carried through creation.
    cfg.devid = 0x34;
    make(cfg);
    EXPECT_EQ(kh()->kh_magic, 0x19741014u);
    EXPECT_EQ(kh()->kh_devid, 0x34);
    EXPECT_EQ(kh()->kh_osdev, &bus_info_);
    EXPECT_EQ(kh()->kh_sh, chip().base());
    EXPECT_EQ(kh()->kh_os_context, mem_);
    // All ones in each byte of the mask is the starting value; it is one of the defaults that
    // creation has to write, because the block is otherwise zero-filled.
    for (uint8_t b : kr_->kh_bssid_mask)
        EXPECT_EQ(b, 0xFF);
    // Slot time and acknowledge timeout start as all ones and not as 0, so code that reads these
    // fields can tell the starting value from a time of zero.
    EXPECT_EQ(kr_->kh_slot_time, 0xFFFFFFFFu);
    EXPECT_EQ(kr_->kh_ack_timeout, 0xFFFFFFFFu);
    EXPECT_EQ(kr_->kh_keycache_word, 0x08000000u);
    EXPECT_EQ(kr_->kh_sm_power_mode, 0u);
    EXPECT_EQ(kh()->kh_power_limit, 63) << "capability 15 sub-id 1";
    EXPECT_EQ(kh()->kh_tp_scale, 0u) << "capability 15 sub-id 3";
    // A zero-filled block would show 0 here, so 10240 can only be there once the configuration
    // step has run. The beacon test in the timers file expects register 0x8208 to lie the same
    // 10240 ahead of the beacon.
    EXPECT_EQ(kh()->kh_config.kh_beacon_sw_lead, 10240u) << "the configuration copy ran";
}

TEST_F(Kr7300NewState, BlockIsZeroFilledBeyondWhatCreationSets)
{
    make();
    // ASSERT stops at the first nonzero byte of the image and so avoids one message per byte.
    for (uint8_t b : kr_->kh_image.bytes)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(kr_->calibration_source, 0u);
    EXPECT_EQ(kr_->flash_image, nullptr);
    EXPECT_EQ(kr_->kh_11n.kh_single_rx_chain, 0u);
    EXPECT_EQ(kr_->kh_11n.kh_aux_word, 0u);
}

// Bit 0 of kh_flags is the inverse of the setting: kc_flash_cal_data 0 sets it and 1 leaves it
// clear. Both directions are checked, because a flag that is stuck at either value would pass one
// of them.
TEST_F(Kr7300NewState, FlashStoreIsSkippedWhenTheConfigurationHasNoFlashData)
{
    // The empty braces zero the whole block, so the first creation sees kc_flash_cal_data as 0
    // without naming it.
    kel_hal_config_block config{};
    uint32_t status;
    kel_hal_kr7300* without = new_state(&config, &status);
    ASSERT_NE(without, nullptr);
    EXPECT_EQ(without->kh.kh_flags & 1, 1u);
    // The same block is changed and used again, so the flash setting is the single difference
    // between the two states.
    config.kc_flash_cal_data = 1;
    kel_hal_kr7300* with = new_state(&config, &status);
    ASSERT_NE(with, nullptr);
    EXPECT_EQ(with->kh.kh_flags & 1, 0u);
    // These blocks come from new_state and not from make(), so the test hands both back itself.
    free_state(without);
    free_state(with);
}

TEST_F(Kr7300NewState, NamedChipSettingsComeFromTheConfigurationBlock)
{
    // Starting from zero, each setting below is given a nonzero value; a field that the copy
    // forgets therefore reads 0 in the new state and fails its check.
    kel_hal_config_block config{};
    config.kc_ht_enable = 1;
    config.kc_antenna_switch = 2;
    // Bit 31 is set together with a low bit, so a copy through a narrower type would lose part of
    // the value.
    config.kc_mci_config = 0x80000010;
    config.kc_pcie_powersave = 2;
    config.kc_pcie_clock_req = 1;
    config.kc_pll_pwrsave = 0x1F;
    config.kc_common.kc_pcie_serdes = 1;
    config.kc_common.kc_pcie_wa = 0x00ABC000;
    config.kc_common.kc_pcie_phy = 0x17000001;
    config.kc_common.kc_rx_mitigation = 0x00020003;
    config.kc_common.kc_fast_clock = 1;
    config.kc_common.kc_msi = 1;
    config.kc_common.kc_ani_enable = 1;
    config.kc_common.kc_aifs_override = 7;
    config.kc_common.kc_txpower_per_desc = 1;
    // One threshold is negative and the other positive, so a copy through an unsigned narrower
    // type would show up as a wrong sign.
    config.kc_common.kc_rssi_tx_power_thr1 = -40;
    config.kc_common.kc_rssi_tx_power_thr2 = 20;
    config.kc_common.kc_ctl_edge_disable = 1;
    config.kc_common.kc_gpio_mask_240 = 0x600;
    config.kc_common.kc_ant_switch_common2 = 0xABCDEF;
    config.kc_common.kc_atten_margin_force = 1;
    config.kc_common.kc_wow_watchdog = 0xF0000000u;
    config.kc_common.kc_wow_handshake_timeout = 7;
    config.kc_common.kc_strong_rssi = 0x80001E28u;
    // The five engine parameters carry different digits, 0x11 to 0x55, so that two of them swapped
    // in the copy would be noticed; the first and last are small values and the middle three fill
    // 32 bits.
    config.kc_common.kc_wow_engine_param0 = 0x11;
    config.kc_common.kc_wow_engine_param1 = 0x22222222u;
    config.kc_common.kc_wow_engine_param2 = 0x33333333u;
    config.kc_common.kc_wow_engine_param3 = 0x44444444u;
    config.kc_common.kc_wow_engine_param4 = 0x55;
    config.kc_common.kc_pcie_cfg_000 = 0x0030AA55u;
    config.kc_common.kc_pcie_cfg_008 = 0x02800001u;
    config.kc_common.kc_pcie_cfg_02c = 0x30AA55AAu;
    config.kc_common.kc_pcie_cfg_70c = 0x0F0F0F0Fu;
    config.kc_common.kc_pcie_cfg_040 = 0x08000100u;
    uint32_t status;
    kel_hal_kr7300* kr = new_state(&config, &status);
    ASSERT_NE(kr, nullptr);
    const kel_hal_config& c = kr->kh.kh_config;
    // The settings outside kc_common have different names on the two sides, such as kc_ht_enable
    // and htEnable, so they must be matched one by one. Those inside kc_common have the same name
    // in the block and in the state.
    EXPECT_EQ(c.htEnable, 1u);
    EXPECT_EQ(c.antennaSwitch, 2u);
    EXPECT_EQ(c.mciConfig, 0x80000010u);
    EXPECT_EQ(c.halPciePowerSaveEnable, 2u);
    EXPECT_EQ(c.halPcieClockReq, 1u);
    EXPECT_EQ(c.halPllPwrSave, 0x1F);
    EXPECT_EQ(c.kc_common.kc_pcie_serdes, 1);
    EXPECT_EQ(c.kc_common.kc_pcie_wa, 0x00ABC000u);
    EXPECT_EQ(c.kc_common.kc_pcie_phy, 0x17000001u);
    EXPECT_EQ(c.kc_common.kc_rx_mitigation, 0x00020003u);
    EXPECT_EQ(c.kc_common.kc_fast_clock, 1);
    EXPECT_EQ(c.kc_common.kc_msi, 1);
    EXPECT_EQ(c.kc_common.kc_ani_enable, 1);
    EXPECT_EQ(c.kc_common.kc_aifs_override, 7);
    EXPECT_EQ(c.kc_common.kc_txpower_per_desc, 1);
    EXPECT_EQ(c.kc_common.kc_rssi_tx_power_thr1, -40);
    EXPECT_EQ(c.kc_common.kc_rssi_tx_power_thr2, 20);
    EXPECT_EQ(c.kc_common.kc_ctl_edge_disable, 1);
    EXPECT_EQ(c.kc_common.kc_gpio_mask_240, 0x600u);
    EXPECT_EQ(c.kc_common.kc_ant_switch_common2, 0xABCDEFu);
    EXPECT_EQ(c.kc_common.kc_atten_margin_force, 1);
    EXPECT_EQ(c.kc_common.kc_wow_watchdog, 0xF0000000u);
    EXPECT_EQ(c.kc_common.kc_wow_handshake_timeout, 7);
    EXPECT_EQ(c.kc_common.kc_strong_rssi, 0x80001E28u);
    EXPECT_EQ(c.kc_common.kc_wow_engine_param0, 0x11);
    EXPECT_EQ(c.kc_common.kc_wow_engine_param1, 0x22222222u);
    EXPECT_EQ(c.kc_common.kc_wow_engine_param2, 0x33333333u);
    EXPECT_EQ(c.kc_common.kc_wow_engine_param3, 0x44444444u);
    EXPECT_EQ(c.kc_common.kc_wow_engine_param4, 0x55);
    EXPECT_EQ(c.kc_common.kc_pcie_cfg_000, 0x0030AA55u);
    EXPECT_EQ(c.kc_common.kc_pcie_cfg_008, 0x02800001u);
    EXPECT_EQ(c.kc_common.kc_pcie_cfg_02c, 0x30AA55AAu);
    EXPECT_EQ(c.kc_common.kc_pcie_cfg_70c, 0x0F0F0F0Fu);
    EXPECT_EQ(c.kc_common.kc_pcie_cfg_040, 0x08000100u);
    // The antenna-switch setting arrives in two places: as antennaSwitch in the configuration and
    // as the mode the state starts with. Both have to show the 2 given above.
    EXPECT_EQ(kr->kh_ant_switch_mode, 2u) << "the antenna-switch default";
    free_state(kr);

    // A null configuration block is accepted: creation still succeeds, and the antenna-switch
    // mode, which follows the setting, is 0 as well.
    kr = new_state(nullptr, &status);
    ASSERT_NE(kr, nullptr);
    EXPECT_EQ(kr->kh.kh_config.htEnable, 0u) << "no block: the settings stay 0";
    EXPECT_EQ(kr->kh_ant_switch_mode, 0u);
    free_state(kr);
}

TEST_F(Kr7300NewState, CalibrationIntervalTableStartsFromTheDefaults)
{
    make();
    // The two members are compared separately for each interval, so a failure names the one that
    // differs and padding between them plays no part.
    for (uint32_t i = 0; i < KR7300_CAL_INTERVALS; i++) {
        EXPECT_EQ(kr_->kh_cal_intervals[i].cal_types, kr7300_cal_interval_defaults[i].cal_types);
        EXPECT_EQ(kr_->kh_cal_intervals[i].interval_ms, kr7300_cal_interval_defaults[i].interval_ms);
    }
}

TEST_F(Kr7300NewState, AllocationFailureGivesStatusTwoAndNoBlock)
{
    // Capturing has to be on before the call, since the message is printed while creation is
    // failing.
    plat::capture_debug_prints(true);
    plat::fail_allocations_with_tag(KEL_POOL_TAG("KelH"), true);
    // The status starts at 0, so the failure code found later must have been written by new_state.
    uint32_t status = 0;
    kel_hal_kr7300* kr = new_state(nullptr, &status);
    // The injected failure is lifted straight after the one call and before any check, so it
    // cannot affect allocations made later, whatever the checks find.
    plat::fail_allocations_with_tag(KEL_POOL_TAG("KelH"), false);
    EXPECT_EQ(kr, nullptr);
    EXPECT_EQ(status, KH_STATUS_NO_MEMORY);
    bool seen = false;
    // The whole text is compared, function name and line end included, so a reworded message needs
    // a change here too.
    for (const plat::DebugPrint& p : plat::debug_prints())
        seen |= p.text == "kr7300_new_state: cannot allocate memory for state block\n";
    EXPECT_TRUE(seen);
}

// The template test compares only addresses. Here the operations are called through the block's
// own pointers, so a stub with an unsuitable answer is noticed even when it sits in the slot the
// tables name.
TEST_F(Kr7300NewState, SharedStubsAnswerThroughTheirSlots)
{
    make();
    kel_hal* h = kh();
    EXPECT_TRUE(h->kh_start_tx_dma(h, 3));
    EXPECT_EQ(h->kh_get_rf_gain(h), 0u);
    EXPECT_TRUE(h->kh_is_multi_stream(h));
    EXPECT_EQ(h->kh_get_bt_active_gpio(h, 0, 7, 9), 0u);
    // Both GPIO queries get the same arguments, yet this one hands back the last of them, 9, while
    // the Bluetooth one above answers 0; the two slots cannot share a stub.
    EXPECT_EQ(h->kh_get_wlan_active_gpio(h, 0, 7, 9), 9u) << "the pin passed in";
    EXPECT_EQ(h->kh_reserved_253(h, nullptr), 0);
    // These two return nothing and have no result to look at; the calls need only come back.
    h->kh_set_extra_param(h, 1, 2);
    h->kh_set_coverage_class(h, 3, 4);
    // This slot is not a stub: the word is stored and must be returned unchanged by the matching
    // read.
    h->kh_set_aux_word(h, 0xCAFEF00D);
    EXPECT_EQ(h->kh_get_aux_word(h), 0xCAFEF00Du);
    // The size is answered from the capability field, so the test sets the field by hand and
    // expects the same number back.
    h->kh_caps.hc_keycache_size = 128;
    EXPECT_EQ(h->kh_get_key_cache_size(h), 128);
}

/* ---- register self-test ---------------------------------------------------- */

class Kr7300ChipTest : public Kr7300Test {
protected:
    // Builds the writes in the order the self-test makes them: 256 address patterns with the index
    // in both halves, so index 1 gives 0x00010001 and index 255 gives 0x00FF00FF, then four data
    // patterns. That is 260 in all, and the stuck cases below count on this order.
    std::vector<uint32_t> expected_patterns() const
    {
        std::vector<uint32_t> p;
        for (uint32_t i = 0; i < 256; i++)
            p.push_back((i << 16) | i);
        for (uint32_t v : {0x55555555u, 0xAAAAAAAAu, 0x66666666u, 0x99999999u})
            p.push_back(v);
        return p;
    }
};

TEST_F(Kr7300ChipTest, WalksEveryPatternThenRestoresTheRegister)
{
    make();
    // This is the value the self-test has to save and put back. It is none of the patterns, so it
    // cannot be mistaken for one of them at the end.
    chip().bus().poke(0x8000, 0x12345678);
    chip().bus().set_logging(true);
    plat::record_stalls(true);
    EXPECT_TRUE(kr7300_chip_test(kh()));

    std::vector<uint32_t> expect = expected_patterns();
    // The restore is the last write, which makes 261 in a run that passes.
    expect.push_back(0x12345678);
    EXPECT_EQ(chip().bus().writes_to(0x8000), expect);
    EXPECT_EQ(chip().bus().peek(0x8000), 0x12345678u);
    // The delay must add up to exactly 100, with no single stall above 25; one stall of 100 would
    // give the right total and still fail, while four of 25 pass.
    uint32_t total = 0;
    for (ULONG s : plat::stalls()) {
        EXPECT_LE(s, 25u);
        total += s;
    }
    EXPECT_EQ(total, 100u);
}

struct StuckCase {
    const char* desc;
    uint32_t bad_pattern;   // the read of this pattern comes back wrong
    // The count includes the failing pattern itself, because the mismatch is seen only when that
    // pattern is read back.
    size_t writes;          // patterns written before the test stops
};

// Deriving from Kr7300ChipTest brings in expected_patterns(), and the parameter interface supplies
// one StuckCase for each run.
class Kr7300ChipTestStuck : public Kr7300ChipTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(Kr7300ChipTestStuck, StopsAtTheFirstMismatchAndLeavesThePattern)
{
    const StuckCase& c = GetParam();
    make();
    chip().bus().poke(0x8000, 0x12345678);
    // The hook changes only what a read returns: 0 when the register holds the chosen pattern, and
    // the stored value otherwise. The first read, which saves 0x12345678, is therefore not
    // disturbed.
    chip().bus().on_read(0x8000, [&](uint32_t, uint32_t stored) { return stored == c.bad_pattern ? 0 : stored; });
    chip().bus().set_logging(true);
    capture_prints();
    EXPECT_FALSE(kr7300_chip_test(kh()));

    std::vector<uint32_t> expect = expected_patterns();
    // Cutting the full list to the count leaves the writes made before the stop. For the first
    // case, 2 leaves 0x00000000 and 0x00010001, with no restoring write after them.
    expect.resize(c.writes);
    EXPECT_EQ(chip().bus().writes_to(0x8000), expect);
    // peek shows the stored value and not the hook's 0, so it can tell that the failing pattern is
    // still in the register.
    EXPECT_EQ(chip().bus().peek(0x8000), c.bad_pattern) << "the saved value is not restored";
    char text[128];
    // The value read is fixed at 0x00000000 in the text because the hook returns 0 for the failing
    // pattern.
    snprintf(text, sizeof text, "kr7300_chip_test: address test failed addr: 0x00008000 - wr:0x%08x != rd:0x00000000",
             c.bad_pattern);
    EXPECT_TRUE(printed(text)) << text;
}

// Index i is write number i + 1, so the last address pattern is number 256 and the data patterns
// are 257 to 260. The very first pattern cannot be a case: it is 0 itself, so a read of 0 would
// match it.
const StuckCase kStuckCases[] = {
    {"second address pattern", 0x00010001, 2},
    {"last address pattern", 0x00FF00FF, 256},
    {"third data pattern", 0x66666666, 259},
    {"last data pattern", 0x99999999, 260},
};
// The array has to be defined before this line, which makes one test from each of its rows.
INSTANTIATE_TEST_SUITE_P(Table, Kr7300ChipTestStuck, ::testing::ValuesIn(kStuckCases));

}  // namespace
