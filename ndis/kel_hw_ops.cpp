// The hardware object's forwarders: one device-layer operation each, called
// through the operations table with the device handle first. A missing slot
// (or a detached object) answers as the operation's absence is reported.
#include <cstring>

#include "hal/kel_hal_capability.h"
#include "kdl/os/win_nwf/kdl.h"
#include "lmac/kel_features.h"
#include "lmac/kel_smartant.h"
#include "lmac/kel_spectral.h"
#include "ndis/kel_hw_internal.h"
#include "ndis/mp_dot11_records.h"
#include "umac/adapter/kel_cwm.h"
#include "umac/adapter/kel_tx.h"

namespace {

constexpr LONG kNoiseFloorDbm = -95;
constexpr ULONG kDefaultKeyCount = 4;
constexpr ULONG kRetryLimit = 13;
constexpr ULONG kRfUsage = 10;
constexpr ULONG kMaxMpduLength = 2346;
constexpr ULONG kMacVersion280 = 0x280;

constexpr ULONG kAntennaCount = 2;

// The board's antennas, each {32-bit index from 1, 8-bit on flag} in 8 bytes
// after the list's count and total words; when they do not fit, the count
// word is short_count and nothing else is stored.
NDIS_STATUS antenna_entries(ULONG capacity, PVOID list, ULONG short_count)
{
    UCHAR* b = (UCHAR*)list;
    // The total is stored before the capacity test, so a caller with too short a list still learns
    // how many entries exist. The list must hold at least the two leading words even then.
    Dot11PutU32(b, 4, kAntennaCount);
    // capacity counts entries, not bytes: with the leading words the two entries take 8 + 2 * 8 =
    // 24 bytes.
    if (capacity < kAntennaCount) {
        Dot11PutU32(b, 0, short_count);
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    for (ULONG i = 0; i < kAntennaCount; i++) {
        // Clearing the whole entry also zeroes the three bytes after the on flag, so no old buffer
        // contents are returned.
        std::memset(b + 8 + 8 * i, 0, 8);
        Dot11PutU32(b + 8 + 8 * i, 0, i + 1);
        b[8 + 8 * i + 4] = 1;
    }
    Dot11PutU32(b, 0, kAntennaCount);
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Calls the slot when the object is attached and the slot filled, else
// answers the fallback.
#define HW_CALL(hw, slot, fallback, ...)                                                    \
    ((HwOps(hw) && HwOps(hw)->slot) ? HwOps(hw)->slot(HwDev(hw) __VA_OPT__(, ) __VA_ARGS__) \
                                    : (fallback))
// The do/while (0) makes the expansion one statement, usable in an unbraced if. __VA_OPT__ drops
// the comma when the slot takes only the device handle. hw is expanded several times, so pass an
// argument without side effects.
#define HW_CALL_VOID(hw, slot, ...)                                   \
    do {                                                              \
        if (HwOps(hw) && HwOps(hw)->slot)                             \
            HwOps(hw)->slot(HwDev(hw) __VA_OPT__(, ) __VA_ARGS__);    \
    } while (0)

/* ---- interrupts and deferred work ------------------------------------------------ */

BOOLEAN HwIntr(KEL_HW* hw, PBOOLEAN queue_dpc)
{
    // The device answers 2 for an interrupt that is not its own, 1 for its own with deferred work
    // to queue, and anything else for its own with nothing to queue. The fallback 2 makes a
    // detached object disown the interrupt, leaving it for another device on a shared line.
    uint32_t answer = HW_CALL(hw, intr, 2u);
    *queue_dpc = answer == 1 ? TRUE : FALSE;
    return answer != 2 ? TRUE : FALSE;
}

// No ownership answer is returned here; any answer but 1, including the fallback 2, just queues no
// DPC.
void HwMesgIntr(KEL_HW* hw, ULONG message_id, PBOOLEAN queue_dpc)
{
    *queue_dpc = HW_CALL(hw, mesg_intr, 2u, message_id) == 1 ? TRUE : FALSE;
}

void HwHandleIntr(KEL_HW* hw) { HW_CALL_VOID(hw, handle_intr); }
void HwEnableInterrupts(KEL_HW* hw) { HW_CALL_VOID(hw, enable_interrupts); }
void HwDisableInterrupts(KEL_HW* hw) { HW_CALL_VOID(hw, disable_interrupts); }
NDIS_STATUS HwRxInit(KEL_HW* hw, ULONG buffers) { return HW_CALL(hw, rx_init, NDIS_STATUS_FAILURE, buffers); }
NDIS_STATUS HwTxInit(KEL_HW* hw, ULONG buffers) { return HW_CALL(hw, tx_init, NDIS_STATUS_FAILURE, buffers); }
void HwRxCleanup(KEL_HW* hw) { HW_CALL_VOID(hw, rx_cleanup); }
void HwTxCleanup(KEL_HW* hw) { HW_CALL_VOID(hw, tx_cleanup); }

// The device reports success as 0, so the fallback is 1 and a missing slot comes out as a failure.
NDIS_STATUS HwRxTasklet(KEL_HW* hw)
{
    return HW_CALL(hw, rx_tasklet, 1u, 0u) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

void HwTxTasklet(KEL_HW* hw) { HW_CALL_VOID(hw, tx_tasklet); }
void HwRxRequeue(KEL_HW* hw, wbuf* buf) { HW_CALL_VOID(hw, rx_requeue, buf); }
void HwTxFlush(KEL_HW* hw) { HW_CALL_VOID(hw, tx_flush); }
kel_dev_stats* HwGetStats(KEL_HW* hw) { return HW_CALL(hw, get_stats, (kel_dev_stats*)nullptr); }
void HwClearModeCounters(KEL_HW* hw)
{
    // The mode indexes the per-mode records, so a value outside them is dropped before the device
    // is asked. Only the current mode's record is touched; counters 10 and 11 are two of those
    // HwGetStatsRecord sums over the modes, so those sums shrink by what this mode had counted.
    const uint32_t mode = hw->Radio.radio.ic_curmode;
    if (mode >= KEL_NUM_MODE_STATS)
        return;
    kel_dev_mode_stats* m = HW_CALL(hw, get_stats_record, (kel_dev_mode_stats*)nullptr, mode);
    if (m)
        m->counters[10] = m->counters[11] = 0;
}
NTSTATUS HwTxSend(wbuf* buf, uint32_t a, uint32_t b) { return kel_tx_send(buf, a, b); }

/* ---- radio ---------------------------------------------------------------------------- */

NDIS_STATUS HwRadioEnable(KEL_HW* hw)
{
    // The device operation comes first and kel_cwm_radio_enable second; HwRadioDisable runs its
    // pair the other way round. The second call depends on an attached device, not on status, and
    // the caller gets the device operation's status.
    NDIS_STATUS status = HW_CALL(hw, radio_enable, NDIS_STATUS_FAILURE);
    if (HwDev(hw))
        kel_cwm_radio_enable(&hw->Radio);
    return status;
}

void HwRadioDisable(KEL_HW* hw)
{
    if (HwDev(hw))
        kel_cwm_radio_disable(&hw->Radio);
    HW_CALL_VOID(hw, radio_disable);
}

ULONG HwGetHwPhystate(KEL_HW* hw) { return HW_CALL(hw, get_hw_phystate, 0u); }
ULONG HwGetSwPhystate(KEL_HW* hw) { return HW_CALL(hw, get_sw_phystate, 0u); }
// Only the low byte is passed on: 0x101 arrives as 1 and 0x100 as 0.
void HwSetSwPhystate(KEL_HW* hw, ULONG on) { HW_CALL_VOID(hw, set_sw_phystate, on & 0xFF); }
ULONG HwUpdateHwPhystate(KEL_HW* hw) { return HW_CALL(hw, update_hw_phystate, 0u); }

void HwNotifyDeviceRemoval(KEL_HW* hw)
{
    HW_CALL_VOID(hw, notify_device_removal);
    HW_CALL_VOID(hw, rfkill_poll_control, 0u);
}

/* ---- filters, ciphers, capabilities ---------------------------------------------------- */

NDIS_STATUS HwSetMcastList(KEL_HW* hw)
{
    // The device operation's outcome is not reported, so this succeeds even when the slot is
    // missing; HwSetRxFilter does the same.
    HW_CALL_VOID(hw, set_mcastlist);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwSetRxFilter(KEL_HW* hw)
{
    HW_CALL_VOID(hw, set_rxfilter);
    return NDIS_STATUS_SUCCESS;
}

void HwSetRxFilterAndBeaconFlag(KEL_HW* hw)
{
    // The flag operation goes first so that its effect is in place when the filter is set.
    HW_CALL_VOID(hw, set_beacon_flag);
    HW_CALL_VOID(hw, set_rxfilter);
}

// These pass the device's cipher numbers; 0 means unsupported, which is also the answer of a
// detached object. HwIsMfpSupported differs in asking the capability operation.
ULONG HwIsWepSupported(KEL_HW* hw) { return HW_CALL(hw, has_cipher, 0u, 0u); }
ULONG HwIsTkipSupported(KEL_HW* hw) { return HW_CALL(hw, has_cipher, 0u, 4u); }
ULONG HwIsAesCcmSupported(KEL_HW* hw) { return HW_CALL(hw, has_cipher, 0u, 2u); }
ULONG HwIsWapiSupported(KEL_HW* hw) { return HW_CALL(hw, has_cipher, 0u, 6u); }
ULONG HwIsMfpSupported(KEL_HW* hw) { return HW_CALL(hw, get_caps, 0u, 38u); }

ULONG HwGetKeyMappingTableSize(KEL_HW* hw)
{
    // Four default keys per group of entries; a small cache would wrap.
    ULONG groups = HW_CALL(hw, get_keycache_size, 0u) / 4;
    // With 128 cache entries this gives 32 - 4 = 28; with 19 or fewer the answer is 0.
    return groups > 4 ? groups - 4 : 0;
}

ULONG HwGetCaps(KEL_HW* hw) { return HW_CALL(hw, get_caps, 0u, 6u) ? 3 : 2; }
ULONG HwGetDefaultKeyCount(KEL_HW*) { return kDefaultKeyCount; }
LONG HwGetNoiseFloor(KEL_HW*) { return kNoiseFloorDbm; }
ULONG HwGetRetryLimit(KEL_HW*) { return kRetryLimit; }

NDIS_STATUS HwGetSupportedAntennas(KEL_HW*, ULONG capacity, PVOID list) { return antenna_entries(capacity, list, 0); }
NDIS_STATUS HwGetSupportedRxAntennas(KEL_HW*, ULONG capacity, PVOID list) { return antenna_entries(capacity, list, 0); }

NDIS_STATUS HwGetDiversitySelectionRx(KEL_HW*, ULONG capacity, PVOID list)
{
    // On a short list the count word repeats the caller's capacity where the two antenna queries
    // above store 0: for capacity 1 the words are 1 and 2, and no entry follows.
    return antenna_entries(capacity, list, capacity);
}

ULONG HwGetRfUsage(KEL_HW*) { return kRfUsage; }
ULONG HwGetMaxMpduLength(KEL_HW*) { return kMaxMpduLength; }

BOOLEAN HwIsChannelWidth40(KEL_HW* hw)
{
    ieee80211_radio* ic = &hw->Radio.radio;
    return ic->ic_cwm_get_width && ic->ic_cwm_get_width(ic) ? TRUE : FALSE;
}

BOOLEAN HwIsMacVersion280(KEL_HW* hw)
{
    kel_dev* dev = HwDev(hw);
    // Both the device and its HAL handle must exist before the version can be read; before the
    // attach the answer is FALSE.
    if (!dev || !dev->sc_hal)
        return FALSE;
    uint32_t version = kel_hal_get_device_info(dev->sc_hal, 1);
    (void)kel_hal_get_device_info(dev->sc_hal, 2);
    return version == kMacVersion280 ? TRUE : FALSE;
}

PVOID HwSpinLockInit(kdl_os_spinlock* lock)
{
    kdl_os_spin_lock_init(lock);
    return nullptr;
}

/* ---- transmit power, antennas, LED ------------------------------------------------------- */

NDIS_STATUS HwEnableTpc(KEL_HW* hw)
{
    HW_CALL_VOID(hw, enable_tpc);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwSetTxPowerUser(KEL_HW* hw, SHORT value, ULONG is_2ghz)
{
    // Unlike in HwEnableTpc, a missing slot is reported here, and otherwise the device's own
    // status is passed through.
    return HW_CALL(hw, set_txpower_user, NDIS_STATUS_NOT_SUPPORTED, value, is_2ghz);
}

NDIS_STATUS HwSetTxPowerLimit2(KEL_HW* hw, ULONG value, USHORT limit, ULONG is_2ghz)
{
    return HW_CALL(hw, set_txpower_limit2, NDIS_STATUS_NOT_SUPPORTED, value, limit, is_2ghz);
}

NDIS_STATUS HwSetTxAntennaSelect(KEL_HW* hw, ULONG antenna)
{
    return HW_CALL(hw, set_tx_antenna_select, NDIS_STATUS_NOT_SUPPORTED, antenna);
}

ULONG HwGetDefaultAntenna(KEL_HW* hw) { return HW_CALL(hw, get_default_antenna, 0u); }
ULONG HwGetCurrentTxAntenna(KEL_HW* hw) { return HW_CALL(hw, get_current_tx_antenna, 0u); }

// The link measurement report's receive and transmit antenna ids: the
// device's receive (default) antenna and the antenna its last frame went on.
uint8_t HwGetRrmStatA(void* hw) { return (uint8_t)HwGetDefaultAntenna((KEL_HW*)hw); }
uint8_t HwGetRrmStatB(void* hw) { return (uint8_t)HwGetCurrentTxAntenna((KEL_HW*)hw); }

NDIS_STATUS HwLedSetCustom(KEL_HW* hw, ULONG on)
{
    // Tested by hand because the result of led_set_custom is not used, yet the caller must learn
    // whether the operation exists.
    if (!HwOps(hw) || !HwOps(hw)->led_set_custom)
        return NDIS_STATUS_NOT_SUPPORTED;
    HwOps(hw)->led_set_custom(HwDev(hw), on, 0);
    return NDIS_STATUS_SUCCESS;
}

void HwLedSuspend(KEL_HW* hw) { HW_CALL_VOID(hw, led_suspend); }
void HwLedSetState(KEL_HW* hw, ULONG state)
{
    if (kel_dev* dev = HwDev(hw))
        kel_led_state_transition_locked(&dev->sc_led_control, state);
}
void HwLedControl(KEL_HW* hw) { HW_CALL_VOID(hw, led_control); }
int HwLedGetField(KEL_HW* hw) { return (int)HW_CALL(hw, led_get_field, 0u); }
int HwLedIsActive(KEL_HW* hw) { return (int)HW_CALL(hw, led_is_active, 0u); }

/* ---- coexistence, smart antenna, spectral, diagnostics ------------------------------------- */

NDIS_STATUS HwBtCoexEvent(KEL_HW* hw, ULONG event, PVOID parameter)
{
    // Non-zero means the device took the event, the reverse of HwRxTasklet's convention; the
    // fallback 0 therefore reads as not supported.
    return HW_CALL(hw, bt_coex_event, 0u, event, parameter) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_SUPPORTED;
}

ULONG HwGetBtActiveGpio(KEL_HW* hw, ULONG value) { return HW_CALL(hw, get_bt_active_gpio, 0u, value); }
ULONG HwGetWlanActiveGpio(KEL_HW* hw, ULONG a, ULONG b) { return HW_CALL(hw, get_wlan_active_gpio, 0u, a, b); }

NDIS_STATUS HwSmartantSetMode(KEL_HW* hw, const ULONG* mode, ULONG* result)
{
    HW_CALL_VOID(hw, smartant_set_mode, mode);
    *result = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwSmartantGetStatus(KEL_HW* hw, PVOID status, ULONG length, ULONG* result, ULONG* needed)
{
    // The device writes its record without a length: only a buffer that
    // holds the largest one is handed down.
    *result = 0;
    if (length < KEL_SMARTANT_STATUS_MAX) {
        *needed = KEL_SMARTANT_STATUS_MAX;
        return (NDIS_STATUS)0x80000005;
    }
    *result = HW_CALL(hw, smartant_get_status, 0u, status);
    return NDIS_STATUS_SUCCESS;
}

ULONG HwSpectralControl(KEL_HW* hw, ULONG command, PVOID in, ULONG in_length, PVOID out, ULONG* out_length)
{
    return HW_CALL(hw, spectral_control, (ULONG)NDIS_STATUS_NOT_SUPPORTED, command, in, in_length, out,
                   (uint32_t*)out_length);
}

ULONG HwSpectralControl2(KEL_HW* hw, BOOLEAN on)
{
    const ULONG command = on ? KEL_SPECTRAL_CHANSEL_START : KEL_SPECTRAL_CHANSEL_STOP;
    // Start and stop carry no data, so both buffers and the length pointer are null.
    return HwSpectralControl(hw, command, nullptr, 0, nullptr, nullptr);
}

LONG HwStartPcieErrorMonitor(KEL_HW* hw, UCHAR mode)
{
    return HW_CALL(hw, start_pcie_error_monitor, (LONG)NDIS_STATUS_NOT_SUPPORTED, mode);
}

LONG HwReadPcieErrorMonitor(KEL_HW* hw, UCHAR record[5])
{
    return HW_CALL(hw, read_pcie_error_monitor, (LONG)NDIS_STATUS_NOT_SUPPORTED, record);
}

LONG HwStopPcieErrorMonitor(KEL_HW* hw)
{
    return HW_CALL(hw, stop_pcie_error_monitor, (LONG)NDIS_STATUS_NOT_SUPPORTED);
}

NDIS_STATUS HwPrintReg(KEL_HW* hw, ULONG selector)
{
    if (!HwOps(hw) || !HwOps(hw)->printreg)
        return NDIS_STATUS_NOT_SUPPORTED;
    HwOps(hw)->printreg(HwDev(hw), selector);
    return NDIS_STATUS_SUCCESS;
}

UCHAR HwModuleQueryByChip(KEL_HW* hw, ieee80211_node* bss_node, ULONG value)
{
    // A null bss_node is allowed and reaches the device as a null node. 100 is the answer when the
    // operation is missing.
    kel_node* an = bss_node ? KEL_NODE(bss_node)->an : nullptr;
    return (UCHAR)HW_CALL(hw, module_query_by_chip, 100u, an, value);
}

ULONG HwDiagHookA(KEL_HW* hw) { return HW_CALL(hw, pktlog_hook_query, 0u, 0u); }

ULONG HwDiagHookB(KEL_HW* hw, PVOID buffer, ULONG length, ULONG* written, ULONG* needed)
{
    // The device takes needed before written, the reverse of this function's own order; mixing
    // them up would still compile, as both are pointers to the same type.
    return HW_CALL(hw, pktlog_hook_request_a, 0u, buffer, length, (uint32_t*)needed, (uint32_t*)written);
}

ULONG HwDiagHookC(KEL_HW* hw, PVOID buffer, ULONG length, ULONG* written, ULONG* needed)
{
    return HW_CALL(hw, pktlog_hook_request_b, 0u, buffer, length, (uint32_t*)needed, (uint32_t*)written);
}

ULONG HwDiagReadLog(KEL_HW* hw, PUCHAR buffer, ULONG length, ULONG* written, ULONG* needed)
{
    // Two reads fill one buffer: with length 1000 and 600 bytes from the first, the second gets
    // buffer + 600 and 400 bytes. The clamp keeps length - written1 from wrapping to a huge size.
    // The totals are added to the caller's words, so these must be initialised beforehand, and a
    // failing first read leaves them alone.
    ULONG written1 = 0, needed1 = 0;
    ULONG answer = HwDiagHookC(hw, buffer, length, &written1, &needed1);
    if (answer != 0)
        return answer;
    // The first read never reports more than it was given.
    if (written1 > length)
        written1 = length;
    ULONG written2 = 0, needed2 = 0;
    answer = HwDiagHookC(hw, buffer + written1, length - written1, &written2, &needed2);
    if (answer == 0)
        *written += written1 + written2;
    else
        *needed += needed1 + needed2;
    return answer;
}

/* ---- wake-on-wireless feature ----------------------------------------------------------- */

void HwSetWowFeature(KEL_HW* hw, ULONG feature, ULONG value)
{
    kel_dev* dev = HwDev(hw);
    // The request goes straight to the HAL and is dropped silently when there is no device, HAL or
    // method.
    if (dev && dev->sc_hal && dev->sc_hal->kh_wow_set_feature)
        dev->sc_hal->kh_wow_set_feature(dev->sc_hal, feature, value);
}
