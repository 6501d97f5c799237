// The kr7200 state block: the method template, creation and its defaults,
// the periodic-calibration list, and the words both 802.11n families share
// (the kr7300 operations the kr7200 borrows, on a kr7200 handle).
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "hal/ieee80211_return_zero.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7210_rf.h"
#include "hal/kr7200/kr7200_cal.h"
#include "hal/kr7200/kr7200_capability.h"
#include "hal/kr7200/kr7200_counters.h"
#include "hal/kr7200/kr7200_mac.h"
#include "hal/kr7200/kr7200_power.h"
#include "hal/kr7200/kr7200_reset.h"
#include "hal/kr7200/kr7200_reset_regs.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_hang.h"
#include "hal/kr7200/kr7200_periph.h"
#include "hal/kr7200/kr7200_interrupt.h"
#include "hal/kr7200/kr7200_txq.h"
#include "hal/kr7200/kr7200_beacon.h"
#include "hal/kr7200/kr7200_desc.h"
#include "hal/kr7200/kr7200_keycache.h"
#include "hal/kr7200/kr7200_rates.h"
#include "hal/kr7200/kr7200_ani.h"
#include "hal/kr7200/kr7200_recv.h"
#include "hal/kr7300/kr7300_recv.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7200/kr7200_spur.h"
#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_capability.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_state.h"
#include "hal/kr7300/kr7300_txq.h"
#include "kdl/os/win_nwf/kdl.h"
#include "tests/hal/kr7200/kr7200_fixture.h"
#include "hal/kr7200/kr7200_btcoex.h"
#include "hal/kr7200/kr7200_olpc.h"
#include "tests/support/hal_slots.h"

namespace {

using kr7200_test::Kr7200Test;
using kel_test::as_slot;
using kel_test::FilledSlot;
using kel_test::Slot;
using kel_test::slot;

/* Slots whose operation this build has, and the operation (null: a
   family-private routine, checked by calling it). */
const FilledSlot kFilled[] = {
    {1, as_slot(kr7200Detach)},
    {5, as_slot(kr7200ConfigPciPowerSave)},
    {6, as_slot(kr7200SetPcuConfig)},
    {2, as_slot(kr7200Reset)},
    {3, as_slot(kr7200PhyDisable)},
    {4, as_slot(kr7200Disable)},
    {7, as_slot(kr7200Calibration)},
    {8, as_slot(kr7200ResetCalValid)},
    {9, as_slot(kr7200SetTxPowerLimit)},
    {96, as_slot(kr7200OpenLoopPowerControlTempCompensation)},
    {99, as_slot(kr7200InterferenceIsPresent)},
    {128, as_slot(kel_hal_get_chan_noise)},
    {129, as_slot(kr7200GetChainNoiseFloor)},
    {177, as_slot(kr7200GetSpurInfo)},
    {178, as_slot(kr7200SetSpurInfo)},
    {179, as_slot(kr7200GetMinCCAPwr)},
    {0, as_slot(kr7200GetRateTable)},
    {26, as_slot(kr7200FillTxDesc)},
    {28, as_slot(kr7200GetDescLinkPtr)},
    {29, as_slot(kr7200ClearTxDescStatus)},
    {30, as_slot(kr7200SetClearDestMask)},
    {31, as_slot(kr7200ProcTxDesc)},
    {36, as_slot(kr7200CalcTxAirtime)},
    {38, as_slot(kr7200GetRxDP)},
    {39, as_slot(kr7200SetRxDP)},
    {41, as_slot(kr7200StopDmaReceive)},
    {42, as_slot(kr7200StartPcuReceive)},
    {43, as_slot(kr7200StopPcuReceive)},
    {44, as_slot(kr7300_set_multicast_filter)},
    {45, as_slot(kr7200GetRxFilter)},
    {46, as_slot(kr7200SetRxFilter)},
    {47, as_slot(kr7200SetRxSelEvm)},
    {48, as_slot(kr7200SetRxAbort)},
    {49, as_slot(kr7200SetupRxDesc)},
    {50, as_slot(kr7200ProcRxDesc)},
    {51, as_slot(kr7200GetRxKeyIdx)},
    {52, as_slot(kr7200ProcRxDescFast)},
    {53, as_slot(kr7200AniKrPoll)},
    {54, as_slot(kr7200ProcessMibIntr)},
    {93, as_slot(kr7200GetDescInfo)},
    {98, as_slot(kr7200_enable_keysearch_always)},
    {100, as_slot(kr7100GetKeyCacheSize)},
    {101, as_slot(kr7200ResetKeyCacheEntry)},
    {102, as_slot(kr7200IsKeyCacheEntryValid)},
    {103, as_slot(kr7200SetKeyCacheEntry)},
    {104, as_slot(kr7200SetKeyCacheEntryMac)},
    {130, as_slot(kr7200BeaconInit)},
    {131, as_slot(kr7200SetStaBeaconTimers)},
    {138, as_slot(kr7200Set11nTxDesc)},
    {149, as_slot(kr7200Set11nRateScenario)},
    {150, as_slot(kr7200Set11nAggrFirst)},
    {151, as_slot(kr7200Set11nAggrMiddle)},
    {152, as_slot(kr7200Set11nAggrLast)},
    {153, as_slot(kr7200Clr11nAggr)},
    {154, as_slot(kr7200Set11nRifsBurstMiddle)},
    {155, as_slot(kr7200Clr11nRifsBurst)},
    {156, as_slot(kr7200Set11nRifsBurstLast)},
    {157, as_slot(kr7200Set11nAggrRifsBurst)},
    {163, as_slot(kr7200Set11nBurstDuration)},
    {164, as_slot(kr7200Set11nVirtualMoreFrag)},
    {222, as_slot(kr7200PromiscMode)},
    {223, as_slot(kr7200ReadPktlogReg)},
    {224, as_slot(kr7200WritePktlogReg)},
    {227, as_slot(kr7200FillRadiotapHdr)},
    {11, as_slot(kr7200GetExtensionChannel)},
    {12, as_slot(kr7200IsFastClockEnabled)},
    {13, as_slot(kr7200UpdateTxTrigLevel)},
    {14, as_slot(kr7300_get_tx_trig_level)},
    {15, as_slot(kr7200SetupTxQueue)},
    {16, as_slot(kr7200SetTxQueueProps)},
    {17, as_slot(kr7200GetTxQueueProps)},
    {18, as_slot(kr7200ReleaseTxQueue)},
    {19, as_slot(kr7200ResetTxQueue)},
    {20, as_slot(kr7200GetTxDP)},
    {21, as_slot(kr7100SetTxDP)},
    {22, as_slot(kr7200NumTxPending)},
    {23, as_slot(kr7200StartTxDma)},
    {24, as_slot(kr7200StopTxDma)},
    {25, as_slot(kr7200AbortTxDma)},
    {27, as_slot(kr7100SetDescLink)},
    {34, as_slot(kr7200GetTxIntrQueue)},
    {35, as_slot(kr7100TxReqIntrDesc)},
    {40, as_slot(kr7100EnableReceive)},
    {132, as_slot(kr7200IsInterruptPending)},
    {133, as_slot(kr7200GetPendingInterrupts)},
    {134, as_slot(kr7200GetInterrupts)},
    {135, as_slot(kr7200SetInterrupts)},
    {10, nullptr},
    {55, as_slot(kr7200GetCapability)},
    {56, as_slot(kr7200SetCapability)},
    {58, as_slot(kr7200GetMacAddress)},
    {59, as_slot(kr7200SetMacAddress)},
    {60, as_slot(kr7200GetBssIdMask)},
    {61, as_slot(kr7200SetBssIdMask)},
    {62, as_slot(kr7200SetRegulatoryDomain)},
    {63, as_slot(kr7200SetLedState)},
    {64, as_slot(kr7200SetPowerLedState)},
    {65, as_slot(kr7200SetNetworkLedState)},
    {66, as_slot(kr7200WriteAssocid)},
    {67, as_slot(kr7200ForceTsfSync)},
    {76, as_slot(kr7200GetTsf32)},
    {77, as_slot(kr7200GetTsf64)},
    {78, as_slot(kr7200GetTsf2_32)},
    {79, as_slot(kr7200GetTsf2_64)},
    {80, as_slot(kr7200ResetTsf)},
    {81, as_slot(kr7200DetectCardPresent)},
    {82, as_slot(kr7200UpdateMibMacStats)},
    {83, as_slot(kr7200GetMibMacStats)},
    {84, as_slot(kr7200GetRfGain)},
    {85, as_slot(kr7200GetDefAntenna)},
    {86, as_slot(kr7200SetDefAntenna)},
    {87, as_slot(kr7200SetSlotTime)},
    {88, as_slot(kr7200SetAckTimeout)},
    {89, as_slot(kr7200GetAckTimeout)},
    {90, as_slot(kel_stub_void_cw)},
    {91, as_slot(kr7200SetQuiet)},
    {92, as_slot(kr7200SetAntennaSwitch)},
    {94, as_slot(kr7200SelectAntConfig)},
    {95, as_slot(kr7100EnableTpc)},
    {97, nullptr},
    {105, as_slot(kr7200SetPowerMode)},
    {106, as_slot(kr7200SetSmPowerMode)},
    {107, as_slot(kr7200WowApplyPattern)},
    {108, as_slot(kr7200WowEnable)},
    {109, as_slot(kr7200WowWakeUp)},
    {116, nullptr},
    {123, nullptr},
    {124, nullptr},
    {125, nullptr},
    {126, nullptr},
    {127, nullptr},
    {136, as_slot(kr7200SetExtraParam)},
    {137, as_slot(kr7300_get_extra_param)},
    {158, as_slot(kr7200Set11nRxRifs)},
    {161, as_slot(kr7200SetImmunity)},
    {165, as_slot(kr7200Get11nExtBusy)},
    {166, as_slot(kr7300_set_11n_mac2040)},
    {167, as_slot(kr7200Get11nRxClear)},
    {168, as_slot(kr7200Set11nRxClear)},
    {169, as_slot(kr7200GetMibCycleCountsPct)},
    {171, as_slot(kr7200PpmGetRssiDump)},
    {172, as_slot(kr7200PpmArmTrigger)},
    {173, as_slot(kr7200PpmGetTrigger)},
    {174, as_slot(kr7200PpmForce)},
    {175, as_slot(kr7200PpmUnForce)},
    {176, as_slot(kr7200PpmGetForceState)},
    {180, as_slot(kr7200SetSingleRxChain)},
    {181, as_slot(kr7200IsMultiStream)},
    {182, as_slot(kr7200GetMibCycleCounts)},
    {183, as_slot(kr7200GetVowStats)},
    {184, as_slot(kr7200ClearMibCounters)},
    {185, as_slot(kr7200GetCcaThreshold)},
    {186, as_slot(kr7200GetCurRssi)},
    {204, as_slot(kr7300_set_aux_word)},
    {205, as_slot(kr7300_get_aux_word)},
    {225, as_slot(kr7200SetProxySTA)},
    {226, as_slot(kr7200GetCalIntervals)},
    {241, nullptr},
    {243, as_slot(kr7200CheckChannel)},
    {244, as_slot(kr7200_set_hwmfpsupport)},
    {245, as_slot(kel_stub_void_b)},
    {246, as_slot(kel_stub_void_b)},
    {247, as_slot(kr7200GetChannelEdges)},
    {248, as_slot(kr7300_get_wireless_modes)},
    {249, as_slot(kr7200EepromRead)},
    {250, as_slot(kr7200EepromWrite)},
    {251, as_slot(kr7200GetEepromImage)},
    {252, as_slot(kr7200GetChipPowerLimits)},
    {253, as_slot(ieee80211_return_zero)},
    {57, as_slot(kr7200GetDiagState)},
    {159, as_slot(kr7200DetectBbHang)},
    {160, as_slot(kr7200DetectMacHang)},
    {162, as_slot(kr7200GetCapabilityMask)},
    {170, as_slot(kr7200DmaRegDump)},
    {68, as_slot(kr7200GpioCfgInput)},
    {69, as_slot(kr7200GpioCfgOutput)},
    {70, as_slot(kr7200GpioCfgOutputLEDoff)},
    {71, as_slot(kr7200GpioGet)},
    {72, as_slot(kr7200GpioSet)},
    {73, nullptr},
    {74, as_slot(kr7200GpioSetIntr)},
    {187, as_slot(kr7200SetBtCoexInfo)},
    {188, as_slot(kr7200BtCoexConfig)},
    {189, as_slot(kr7200BtCoexSetQcuThresh)},
    {190, as_slot(kr7200BtCoexSetWeights)},
    {191, as_slot(kr7200BtCoexSetBmissThresh)},
    {192, as_slot(kr7200BtCoexSetParameter)},
    {193, as_slot(kr7200BTCoexDisable)},
    {194, as_slot(kr7200BTCoexEnable)},
    {195, as_slot(kr7200GetBTActiveGpio)},
    {196, as_slot(kr7200GetWlanActiveGpio)},
    {197, nullptr},
    {198, nullptr},
    {206, as_slot(kr7200AntDivCombGetConfig)},
    {207, as_slot(kr7200AntDivCombSetConfig)},
    {228, as_slot(kr7200ChkRSSIUpdateTxPwr)},
    {229, nullptr},
    {242, nullptr},
    {199, as_slot(kr7200AllocGenericTimer)},
    {200, as_slot(kr7200FreeGenericTimer)},
    {201, as_slot(kr7200StartGenericTimer)},
    {202, as_slot(kr7200StopGenericTimer)},
    {203, as_slot(kr7200GetGenTimerInterrupts)},
    {214, as_slot(kr7200ConfigureSpectralScan)},
    {215, as_slot(kr7200GetSpectralParams)},
    {216, as_slot(kr7200StartSpectralScan)},
    {217, as_slot(kr7200StopSpectralScan)},
    {218, as_slot(kr7200IsSpectralEnabled)},
    {219, as_slot(kr7200IsSpectralActive)},
    {220, as_slot(kr7200GetCtlChanNF)},
    {221, as_slot(kr7200GetExtChanNF)},
};

/* Slots the family never fills (the offload, PA pre-distortion, panic,
   error-monitor, green-transmit, message-coexistence and hardware beacon
   slots of the later chips). */
const uint32_t kNeverFilled[] = {32,  33,  37,  75,  110, 111, 112, 113, 114, 115, 117, 118, 119, 120, 121,
                                 122, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 208, 209, 210, 211,
                                 212, 213, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239, 240};

// The test reads the template as a plain array of method slots, indexed by number. Both lists are
// checked against it, then the numbers outside kFilled, then the fields behind the slots, so a
// method put in the wrong slot is reported under its number.
TEST_F(Kr7200Test, TemplateFillsTheBuiltSlotsAndLeavesTheOthersEmpty)
{
    // 43 + 211 = 254 entries, which is the count of the numbers from 0 to 253, the highest slot
    // listed. An entry added to or dropped from a list breaks the build until the count is changed
    // with it.
    static_assert(sizeof kNeverFilled / sizeof kNeverFilled[0] == 43, "43 slots the family never fills");
    static_assert(sizeof kFilled / sizeof kFilled[0] == 211, "211 slots filled");
    std::set<uint32_t> filled;
    for (const FilledSlot& f : kFilled) {
        // The set has two uses below: it shows whether a number stands in both lists, and it marks
        // which slots the last loop must leave out.
        filled.insert(f.n);
        // An empty slot ends the test here, since the comparison below would say nothing more. For
        // an entry without an operation this is the whole check made on the pointer.
        ASSERT_NE(slot(&kr7200_hal_template, f.n), nullptr) << "slot " << f.n;
        if (f.op) {
            EXPECT_EQ(slot(&kr7200_hal_template, f.n), f.op) << "slot " << f.n;
        }
    }
    for (uint32_t n : kNeverFilled) {
        // A number in both lists would contradict itself, as one loop wants the slot filled and
        // the other wants it null. Testing the set first shows that the lists are at odds and not
        // the template.
        EXPECT_EQ(filled.count(n), 0u) << n;
        EXPECT_EQ(slot(&kr7200_hal_template, n), nullptr) << "slot " << n;
    }
    /* Every other slot belongs to a unit of the family built later: empty
       until then, so that nothing half-built answers. */
    for (uint32_t n = 0; n < KH_NUM_SLOTS; n++)
        if (!filled.count(n)) {
            // This repeats the check for the numbers in kNeverFilled and adds those in neither
            // list, so a newly filled slot fails here until it is entered in kFilled.
            EXPECT_EQ(slot(&kr7200_hal_template, n), nullptr) << "slot " << n;
        }

    /* The common fields of the template are zero. */
    const uint8_t* common = reinterpret_cast<const uint8_t*>(&kr7200_hal_template) + KH_NUM_SLOTS * sizeof(Slot);
    // The arithmetic needs the slots to lie at the start of kel_hal without gaps, each of the size
    // of Slot. The remaining bytes are the common part, and padding in it is compared too.
    const size_t n = sizeof(kel_hal) - KH_NUM_SLOTS * sizeof(Slot);
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(common[i], 0) << "common byte " << i;
}

TEST_F(Kr7200Test, TemplateStubsAnswerAsTheFamilyDoes)
{
    // new_state runs without an image or an attach: the stubs must answer on a handle that has
    // only been created.
    new_state();
    kel_channel c{};
    EXPECT_TRUE(kh()->kh_ant_ctrl_set_lna_div_use_bt_ant(kh(), 1, &c));
    EXPECT_EQ(kh()->kh_disable_phy_restart(kh(), true), 0u);
    EXPECT_EQ(kh()->kh_reserved_253(kh(), nullptr), 0);
    // The log starts here, so the check at the end covers the calls from this line on and not the
    // three above.
    log_registers();
    kh()->kh_set_rx_mitigation_value(kh(), 7);
    kh()->kh_set_rx_mitigation_flag(kh(), 1);
    kh()->kh_set_high_phy_flc_pwr_thresh(kh());
    EXPECT_EQ(kh()->kh_gpio_get_intr(kh()), 0u);
    EXPECT_EQ(kh()->kh_bt_coex_get_peakdet(kh()), 0u);
    kh()->kh_bt_coex_set_peakdet(kh(), 5);
    EXPECT_FALSE(kh()->kh_is_rssi_tx_power_reduced(kh()));
    kh()->kh_wait_bt_cal_done(kh());
    // A zero or false answer could also come from a register that reads as zero; the empty bus log
    // rules that out and shows that the setters leave the chip alone.
    EXPECT_TRUE(chip().bus().log().empty());
}

TEST_F(Kr7200Test, NewStateFillsTheHandleAndTheFamilyDefaults)
{
    // The values go into config_ before new_state, which takes them over into the family block. 2
    // and 1 differ from zero, so a field that was not copied shows up.
    config_.kc_common.kc_ant_div_control = 2;
    config_.kc_common.kc_ant_switch_swap = 1;
    config_.kc_flash_cal_data = 0;
    make_chip();
    new_state();
    EXPECT_EQ(kh()->kh_magic, KH_MAGIC_KR7200);
    EXPECT_EQ(kh()->kh_devid, 0x23);
    EXPECT_EQ(kh()->kh_sh, chip().base());
    EXPECT_EQ(kh()->kh_os_context, mem());
    EXPECT_EQ(kh()->kh_power_limit, 63);
    EXPECT_EQ(kh()->kh_flags & 1, 1u);  // no flash calibration data
    // The handle must hold the same routines as slots 249 and 250 of the template, and kh_detach
    // below the one of slot 1, because callers go through the handle and not through the template.
    EXPECT_EQ(kh()->kh_eeprom_read, &kr7200EepromRead);
    EXPECT_EQ(kh()->kh_eeprom_write, &kr7200EepromWrite);
    EXPECT_EQ(kr()->kh_sta_id1_defaults, 0x08000000u);
    EXPECT_EQ(kr()->kh_slot_time, 0xFFFFFFFFu);
    EXPECT_EQ(kr()->kh_ack_timeout, 0xFFFFFFFFu);
    EXPECT_EQ(kr()->kh_ant_div_control, 2u);
    EXPECT_EQ(kr()->kh_ant_switch_swap, 1);
    for (uint8_t b : kr()->kh_bssid_mask)
        EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(kh()->kh_detach, &kr7200Detach);

    config_.kc_flash_cal_data = 1;
    // The second state is built on the same chip with one setting changed, so the difference in
    // the flag comes from the configuration at creation.
    new_state();
    EXPECT_EQ(kh()->kh_flags & 1, 0u);
}

TEST_F(Kr7200Test, DeviceIdZeroBStartsAsMacVersion14UntilTheRevisionsAreRead)
{
    sim::Kr7200ChipConfig c;
    c.devid = 0x0B;
    make_chip(c);
    uint32_t status = 99;
    // The handle is created directly so that it can be looked at before the revisions are read.
    // The test holds the only pointer to it, hence the OS_FREE at the end.
    kel_hal_kr7200* kr = kr7200NewState(0x0B, nullptr, nullptr, nullptr, chip().base(), 0, mem(), &config_, &status);
    ASSERT_NE(kr, nullptr);
    EXPECT_EQ(kr->kh.kh_mac_version, 0x14u);
    // Until this call the version is a preliminary one chosen from the device id. Code that
    // branches on kh_mac_version gets a different answer before and after it, so the order
    // matters.
    kr7200ReadRevisions(&kr->kh);
    EXPECT_EQ(kr->kh.kh_mac_version, 0x80u);
    OS_FREE(mem(), kr);
}

TEST_F(Kr7200Test, NewStateWithoutMemoryGivesStatus2)
{
    make_chip();
    // The failure is armed after make_chip, so that it hits the allocation inside kr7200NewState
    // and not one made while the chip is built.
    plat::fail_nth_allocation(1);
    // Starting at 99 shows that the failure path writes the status: a variable left alone would
    // still read 99.
    uint32_t status = 99;
    EXPECT_EQ(kr7200NewState(0x23, nullptr, nullptr, nullptr, chip().base(), 0, mem(), &config_, &status), nullptr);
    EXPECT_EQ(status, KH_STATUS_NO_MEMORY);
    // The checks above are EXPECT and not ASSERT, so the test runs on after a mismatch and the
    // injection is switched off before the next test starts.
    plat::clear_failure_injection();
}

/* The device layer writes the last-run times into the list it is handed:
   each adapter has its own. */
TEST_F(Kr7200Test, CalibrationIntervalListIsPerHandle)
{
    new_state();
    kel_hal_kr7200* first = kr();
    uint32_t status = 0;
    // Both handles sit on the same registers and the same configuration, so if they handed out one
    // list, it would be storage shared between the handles.
    kel_hal_kr7200* second =
        kr7200NewState(0x23, nullptr, nullptr, nullptr, chip().base(), 0, mem(), &config_, &status);
    ASSERT_NE(second, nullptr);

    kel_hal_cal_interval* a = nullptr;
    kel_hal_cal_interval* b = nullptr;
    // The call returns the number of entries and hands out a pointer to the handle's own list, not
    // a copy, which is why the write to last_run_ms below counts.
    EXPECT_EQ(first->kh.kh_get_cal_intervals(&first->kh, &a, 0), 1u);
    EXPECT_EQ(second->kh.kh_get_cal_intervals(&second->kh, &b, 0), 1u);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a, b);
    EXPECT_EQ(a->cal_types, b->cal_types);
    // The lists agree in cal_types, so the time is what tells them apart: with shared storage b
    // would read 12345 as well, and one adapter's run would count as the other's.
    a->last_run_ms = 12345;
    EXPECT_EQ(b->last_run_ms, 0u);
    /* Query 1 (calibrate everything now): never. */
    EXPECT_EQ(first->kh.kh_get_cal_intervals(&first->kh, &a, 1), 0u);
    OS_FREE(mem(), second);
}

/* The kr7300 operations the kr7200 template borrows read the words both
   families keep right behind the handle, not the kr7300 block's layout. */
TEST_F(Kr7200Test, BorrowedKr7300OperationsWorkOnAKr7200Handle)
{
    put_image(sim::kr7200_default_image());
    ASSERT_NE(attach(), nullptr);  // a kr7220: trigger level 8, its noise-floor limits
    // The copy is taken after attach has filled kh_image. A kr7300 routine that wrote at an offset
    // of its own block could land in the image and change a byte, which the comparison at the end
    // would show.
    const std::vector<uint8_t> image_before(kr()->kh_image, kr()->kh_image + KR7200_IMAGE_BYTES);

    EXPECT_EQ(kr7300_get_tx_trig_level(kh()), 8);
    kr7300_set_aux_word(kh(), 0xA5A5F00D);
    EXPECT_EQ(kr7300_get_aux_word(kh()), 0xA5A5F00Du);
    // Reading the field directly shows where the word was stored; a setter and a getter that share
    // a wrong offset would still agree with each other.
    EXPECT_EQ(kr()->kh_11n.kh_aux_word, 0xA5A5F00Du);

    /* kr7220 2 GHz limits {-112, -127, -97} before the first reset. */
    EXPECT_EQ(kr7300_nf_clamp(kh(), -130), -112);
    // The three limits act as nominal, lowest and highest. A value under the lowest becomes the
    // nominal one, not the lowest: -130 is below -127 and gives -112. Above the highest it stops
    // there, so -90 gives -97, while -100 lies between and stays.
    EXPECT_EQ(kr7300_nf_clamp(kh(), -90), -97);
    EXPECT_EQ(kr7300_nf_clamp(kh(), -100), -100);
    // The clamp follows the kh_nf_limits pointer, so moving it is all the change of band takes
    // here. Both values below tell the tables apart: -125 and -101 lie inside the 2 GHz range of
    // -127 to -97 and would pass unchanged there.
    kr()->kh_11n.kh_nf_limits = &kr()->kh_11n.kh_nf_limits_5g;  // {-112, -122, -102}
    EXPECT_EQ(kr7300_nf_clamp(kh(), -125), -112);
    EXPECT_EQ(kr7300_nf_clamp(kh(), -101), -102);

    EXPECT_EQ(std::memcmp(image_before.data(), kr()->kh_image, KR7200_IMAGE_BYTES), 0)
        << "the family's own fields stay as they were";
}

TEST_F(Kr7200Test, ChipPowerLimitsGoToTheRadioBackend)
{
    new_state();
    // The zeroed entries make it visible that the refused call leaves max_tx_power alone.
    kel_channel chans[2]{};
    EXPECT_FALSE(kh()->kh_get_chip_power_limits(kh(), chans, 2));  // no backend attached
    EXPECT_EQ(chans[0].max_tx_power, 0);
    put_image(sim::kr7200_default_image());
    ASSERT_NE(attach(), nullptr);
    EXPECT_TRUE(kh()->kh_get_chip_power_limits(kh(), chans, 2));
    // The second entry is checked, which shows that the routine goes on past the first one. 63 is
    // also the kh_power_limit a new handle starts with.
    EXPECT_EQ(chans[1].max_tx_power, 63);
}

}  // namespace
