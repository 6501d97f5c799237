// Routines the device core's units call among themselves: the power-save
// hold and power states, PCI configuration and PCIe link power save, the
// channel list, wireless modes, rate maps and transmit power, open and stop,
// and the routines of the reset, channel-change, radio-switch, generic-timer,
// antenna and diagnostic units.
#pragma once

#include <cstdint>

#include "lmac/kel_dev.h"
#include "lmac/kel_os_glue.h"

/* ---- hardware-layer capability queries ---------------------------------------------- */

/* Whether the hardware layer answers yes to capability id (sub_id); value,
   when given, takes its answer. */
inline bool kel_dev_hal_cap(kel_hal* kh, uint32_t id, uint32_t sub_id = 0, uint32_t* value = nullptr)
{
    return kh->kh_get_capability(kh, id, sub_id, value) == KH_CAP_YES;
}

/* The answer of capability id (sub_id), 0 when the hardware layer wrote none. */
inline uint32_t kel_dev_hal_cap_value(kel_hal* kh, uint32_t id, uint32_t sub_id = 0)
{
    uint32_t value = 0;
    kh->kh_get_capability(kh, id, sub_id, &value);
    return value;
}

/* ---- operations of this unit set (also reachable through sc_ops) ------------------- */

uint32_t kel_get_device_info(kel_dev* sc, uint32_t type);
uint32_t kel_get_caps(kel_dev* sc, uint32_t id);
/* Brings the chip up on the channel (frequency and flags are used). 0 or
   STATUS_UNSUCCESSFUL. init_hold 0 also clears the power-save hold count. PASSIVE. */
NTSTATUS kel_open(kel_dev* sc, const kel_channel* chan, uint32_t init_hold);
/* 0, or STATUS_UNSUCCESSFUL when the device was already invalid. PASSIVE. */
NTSTATUS kel_stop(kel_dev* sc);
/* The quiescing core of open, stop and free; 0. PASSIVE. */
NTSTATUS kel_stop_locked(kel_dev* sc);
uintptr_t kel_return_arg(kel_dev* sc, uintptr_t value, void* unused);

uint32_t kel_get_sw_phystate(kel_dev* sc);
uint32_t kel_get_hw_phystate(kel_dev* sc);
void kel_set_sw_phystate(kel_dev* sc, uint32_t on);
NTSTATUS kel_radio_enable(kel_dev* sc);
NTSTATUS kel_radio_disable(kel_dev* sc);
void kel_notify_device_removal(kel_dev* sc);
uint32_t kel_detect_card_present_op(kel_dev* sc);
void kel_update_sm_pwrsave(kel_dev* sc, kel_node* an, uint32_t mode, uint32_t notify);

/* ---- power states and the power-save hold --------------------------------------------- */

/* Brackets chip access: the first hold wakes the chip, the last restores the
   state from before the first. PASSIVE or DISPATCH. */
void kel_ps_wakeup(kel_dev* sc);
void kel_ps_restore(kel_dev* sc);

void kel_pwrsave_awake(kel_dev* sc);
void kel_pwrsave_netsleep(kel_dev* sc);
void kel_pwrsave_fullsleep(kel_dev* sc);
uint32_t kel_pwrsave_get_state(kel_dev* sc);
/* The state change; the caller holds sc_pwrsave_lock. */
void kel_pwrsave_set_state(kel_dev* sc, uint32_t state);
/* Operation forms (89..93): the same under the lock. */
void kel_pwrsave_awake_op(kel_dev* sc);
void kel_pwrsave_netsleep_op(kel_dev* sc);
void kel_pwrsave_fullsleep_op(kel_dev* sc);
uint32_t kel_pwrsave_get_state_op(kel_dev* sc);
void kel_pwrsave_set_state_op(kel_dev* sc, uint32_t state);
/* At open: the chip awake, the hold count cleared unless init_hold. */
void kel_pwrsave_init(kel_dev* sc, uint32_t init_hold);
/* Stops the C3 work-around timer when it runs. Any level up to DISPATCH. */
void kel_c3_war_stop(kel_dev* sc);

/* PCI configuration space of the adapter: bytes moved. */
uint32_t kel_pci_read_config(HW_BUS_INFO* osdev, uint32_t offset, void* buffer, uint32_t length);
uint32_t kel_pci_write_config(HW_BUS_INFO* osdev, uint32_t offset, const void* buffer, uint32_t length);
/* The hardware layer's PCI-configuration read callback. */
int kel_pci_read_config_cb(kel_dev* sc, uint32_t offset, void* buffer, uint32_t length);

void kel_pcie_aspm_update(kel_dev* sc, uint32_t enable);
void kel_pcie_aspm_set(kel_dev* sc, uint32_t enable);
void kel_pcie_aspm_control(kel_dev* sc, uint32_t disable);

/* ---- channel list, modes, rate tables, transmit power ------------------------------------ */

NTSTATUS kel_getchannels(kel_dev* sc, uint32_t cc, uint32_t outdoor, uint32_t xchanmode);
/* The list builder behind it: builds for country cc with the configured
   modes and hands the list up with cb_arg and cb_cc as the callback's first
   and last values. 0, STATUS_INSUFFICIENT_RESOURCES or STATUS_INVALID_PARAMETER. */
NTSTATUS kel_build_channel_list(kel_dev* sc, uint32_t cc, uint32_t outdoor, uint32_t xchanmode, uint32_t cb_arg,
                                uint32_t cb_cc);
uint32_t kel_halchan2mode(const kel_channel* chan);
int kel_rate_setup(kel_dev* sc, uint32_t mode);
void kel_setup_subrates(kel_dev* sc);
void kel_setcurmode(kel_dev* sc, uint32_t mode);
void kel_update_txpow(kel_dev* sc, uint16_t txpowlimit);
void kel_update_txpow_setting(kel_dev* sc);
uint64_t kel_rx_extend_tsf(kel_dev* sc, uint32_t rstamp);
const char* kel_hal_opmode_name(uint32_t opmode);
const char* kel_mac_to_string(const uint8_t* mac);
void kel_notify_upper(kel_dev* sc, void* a, uint32_t b);
uint32_t kel_osnetif_flowcntrl_enabled(kel_dev* sc);

/* Hardware-layer mode bit of a wireless mode 0..10. */
uint32_t kel_mode_to_hal_mode(uint32_t mode);

/* ---- reset protocol ---------------------------------------------------------------------- */

/* Operations 24..26, called in this order (PASSIVE). reset_start quiesces and
   drains the device and keeps sc_reset_mutex and the reset hold until
   reset_end; with no_flush it keeps the frames and resets the chip itself.
   reset answers STATUS_UNSUCCESSFUL when the hardware layer's reset failed;
   reset_end restarts receive, beacons, interrupts and (restart_queues) the
   transmit queues whatever happened before. */
NTSTATUS kel_reset_start(kel_dev* sc, uint32_t no_flush, uint32_t tx_stop_arg, uint32_t rx_stop_arg);
NTSTATUS kel_reset(kel_dev* sc);
NTSTATUS kel_reset_end(kel_dev* sc, uint32_t restart_queues);
/* Spins until no transmit queueing or receive return is in flight. The
   caller holds sc_txrx_lock. */
void kel_reset_wait_tx_rx_finished(kel_dev* sc);
/* Raises sc_hold_reset under sc_txrx_lock and waits as above: the
   transmit paths then keep what they are offered for later. */
void kel_reset_hold_and_wait(kel_dev* sc);
/* Waits for the interrupt routines, then (about 10 ms at most) for the
   deferred routine; 0. */
int kel_reset_wait_intr_dpc_finished(kel_dev* sc);
/* Waits up to ms for sc_inuse_cnt to drain: 0, or STATUS_UNSUCCESSFUL. */
NTSTATUS kel_wait_sc_inuse_cnt(kel_dev* sc, uint32_t ms);
/* The steps reset start and a channel set share: interrupts masked, the
   reset hold raised with frames kept (sc_reset_queue), in-flight work
   drained. who names the caller in the reports. */
void kel_reset_quiesce(kel_dev* sc, const char* who, uint32_t no_flush);
/* The other half: sc_reset_queue cleared, the hold lowered and, on legacy
   chips, the frames kept meanwhile handed to their queues in order. */
void kel_reset_release_hold(kel_dev* sc);

/* ---- channel change and calibration --------------------------------------------------------- */

/* Operation 28: a channel set when the device runs with both PHYs on. */
NTSTATUS kel_set_channel(kel_dev* sc, const kel_channel* chan, uint32_t tx_stop_arg, uint32_t rx_stop_arg);
/* Resets the chip onto the channel (fast when it can): 0 or
   STATUS_UNSUCCESSFUL, which leaves the old channel with interrupts masked. */
NTSTATUS kel_chan_set(kel_dev* sc, const kel_channel* chan, uint32_t tx_stop_arg, uint32_t rx_stop_arg);
/* Follow-up of a chip reset onto a channel: mode, rate maps, spectral scan. */
void kel_chan_change(kel_dev* sc, const kel_channel* chan);
/* Operations 30 and 31. */
void kel_scan_start(kel_dev* sc);
void kel_scan_end(kel_dev* sc);
/* The calibration work. PASSIVE. */
void kel_calibrate(kel_dev* sc);
/* The calibration timer's next period, ms. */
uint32_t kel_cal_interval(uint32_t cal_done, uint32_t ani_interval, uint32_t olpc, uint32_t min_interval);
/* Programs sc_slottime when both PHYs are on. */
void kel_setslottime(kel_dev* sc);

/* One entry of the hardware layer's periodic-calibration table. */
struct kel_cal_interval_entry {
    uint32_t cal_types;
    uint32_t interval_ms;
    uint64_t last_run;          // ms up-time
};
static_assert(sizeof(kel_cal_interval_entry) == 16, "calibration interval entries are 16 bytes");
inline kel_cal_interval_entry* kel_cal_entries(kel_dev* sc)
{
    return reinterpret_cast<kel_cal_interval_entry*>(sc->sc_cal_intervals);
}

/* The flag word read as one atomic load: vap attach and join change bits
   interlocked at PASSIVE while the interrupt, deferred and timer routines
   read it. */
inline uint32_t kel_dev_flags(const kel_dev* sc) { return (uint32_t)ReadAcquire((const volatile LONG*)&sc->sc_flags); }

/* The third flag word likewise: the Bluetooth-side transport sets and
   clears its bit interlocked from PnP and work-item threads while the power
   and coexistence paths read it. */
inline uint32_t kel_dev_flags3(const kel_dev* sc) { return (uint32_t)ReadAcquire((const volatile LONG*)&sc->sc_flags3); }

/* The second flag word likewise: wake-on-wireless arming and wake-up, the
   scan hooks and the configuration change it at PASSIVE while the interrupt
   routine clears its own bit. */
inline uint32_t kel_dev_flags2(const kel_dev* sc) { return (uint32_t)ReadAcquire((const volatile LONG*)&sc->sc_flags2); }

/* Sets (on) or clears bits of a flag word after attach. Other processors
   change other bits of the same word, so a plain read-modify-write could
   write back a stale copy of theirs. Returns the word before. */
inline uint32_t kel_dev_word_set(uint32_t* word, uint32_t bits, bool on)
{
    if (on)
        return (uint32_t)InterlockedOr((volatile LONG*)word, (LONG)bits);
    return (uint32_t)InterlockedAnd((volatile LONG*)word, (LONG)~bits);
}

/* Clears and sets bits of a word in one interlocked step (a field of
   several bits, or a mask seen whole by the interrupt routine). Returns
   the word after. */
inline uint32_t kel_dev_word_change(uint32_t* word, uint32_t clear, uint32_t set)
{
    LONG old = ReadAcquire((const volatile LONG*)word);
    for (;;) {
        const LONG next = (LONG)(((uint32_t)old & ~clear) | set);
        const LONG seen = InterlockedCompareExchange((volatile LONG*)word, next, old);
        if (seen == old)
            return (uint32_t)next;
        old = seen;
    }
}

/* The interrupt mask: the interrupt routines read it and take causes out
   of it at device level while PASSIVE paths and the deferred routine
   change it. */
inline uint32_t kel_dev_imask(const kel_dev* sc) { return (uint32_t)ReadAcquire((const volatile LONG*)&sc->sc_imask); }
inline uint32_t kel_dev_imask_change(kel_dev* sc, uint32_t clear, uint32_t set)
{
    return kel_dev_word_change(&sc->sc_imask, clear, set);
}
inline void kel_dev_set_imask(kel_dev* sc, uint32_t mask)
{
    InterlockedExchange((volatile LONG*)&sc->sc_imask, (LONG)mask);
}

/* Bit 0 of the wake-on-wireless state: the chip is in the wake process.
   Arming and wake-up change it at PASSIVE; the deferred routine and the
   MCI interrupt work read it. */
inline uint32_t kel_dev_in_wow(const kel_dev* sc)
{
    return (uint32_t)ReadAcquire((const volatile LONG*)&sc->sc_wow_state) & 1;
}

/* ---- vaps (operations 5..12, 27) ------------------------------------------------------------- */

NTSTATUS kel_vap_attach(kel_dev* sc, uint32_t if_id, void* if_data, uint32_t opmode, uint32_t vap_opmode,
                        uint32_t no_sta_beacons);
NTSTATUS kel_vap_detach(kel_dev* sc, uint32_t if_id);
NTSTATUS kel_vap_config(kel_dev* sc, uint32_t if_id, const uint8_t* config);
NTSTATUS kel_vap_down(kel_dev* sc, uint32_t if_id, uint32_t flags);
NTSTATUS kel_vap_listen(kel_dev* sc, uint32_t if_id);
NTSTATUS kel_vap_join(kel_dev* sc, uint32_t if_id, const uint8_t* bssid, uint32_t flags);
NTSTATUS kel_vap_up(kel_dev* sc, uint32_t if_id, const uint8_t* bssid, uint32_t aid, uint32_t flags);
NTSTATUS kel_vap_stopping(kel_dev* sc, uint32_t if_id);
NTSTATUS kel_switch_opmode(kel_dev* sc, uint32_t opmode);

/* vap_up and vap_join flags */
constexpr uint32_t KEL_IF_HW_ON = 0x02;
constexpr uint32_t KEL_IF_HT = 0x04;
constexpr uint32_t KEL_IF_KEY_BSSID = 0x08;
constexpr uint32_t KEL_IF_STA_OPTION = 0x40;

/* ---- nodes (operations 13..18, 260..263, 266, 267) ------------------------------------------- */

kel_node* kel_node_attach(kel_dev* sc, uint32_t if_id, void* node, uint32_t tmp_node);
void kel_node_detach(kel_dev* sc, kel_node* an);
kel_node* kel_node_cleanup(kel_dev* sc, kel_node* an);
void kel_node_teardown(kel_dev* sc, kel_node* an, uint32_t keep_aggr, uint32_t uapsd_clean);
void kel_node_set_pwrsave(kel_dev* sc, kel_node* an, uint32_t asleep);
uint32_t kel_node_sched_tx(kel_dev* sc, kel_node* an, uint32_t more_data);
void kel_node_pause_control(kel_dev* sc, kel_node* an, uint32_t pause);
NTSTATUS kel_vap_traffic_pause_control(kel_dev* sc, kel_node* an, uint32_t pause, uint32_t tid);
void kel_vap_pause_control(kel_dev* sc, uint32_t if_id, uint32_t pause, uint32_t ocs);
int8_t kel_get_noderssi(kel_node* an, int32_t chain, uint32_t selector);
uint32_t kel_get_node_rate_by_type(kel_node* an, uint32_t type);
uint32_t kel_node_get_rate_info(kel_dev* sc, kel_node* an);

/* ---- key cache (operations 2, 77..82) ---------------------------------------------------------- */

constexpr uint16_t KEL_KEYIX_NONE = 0xFFFF;
uint16_t kel_key_alloc_single(kel_dev* sc);
uint16_t kel_key_alloc_pair(kel_dev* sc);
uint16_t kel_key_alloc_2pair(kel_dev* sc);
void kel_key_reset(kel_dev* sc, uint16_t keyix, uint32_t free_slot);
uint32_t kel_keyset(kel_dev* sc, uint16_t keyix, const kel_hal_keyval* key, const uint8_t* mac);
uint32_t kel_get_keycache_size(kel_dev* sc);
// A frame the chip will seal with slot keyix counts itself in while it is
// inside the device layer: false when no key is written there or the slot is
// being retired (the frame must not go). kel_key_tx_release at its completion.
bool kel_key_tx_hold(kel_dev* sc, uint32_t keyix);
void kel_key_tx_release(kel_dev* sc, uint32_t keyix);
// The slot's key was removed while frames naming it were still held: none of
// them may be handed to the hardware any more.
bool kel_key_retiring(const kel_dev* sc, uint32_t keyix);
uint32_t kel_has_cipher(kel_dev* sc, uint32_t cipher);

/* ---- interrupt service ----------------------------------------------------------------------- */

/* Operations 21 and 22: 2 not this device's (or a reset runs), 0
   recognised, 1 queue the deferred routine. Device level. */
uint32_t kel_intr(kel_dev* sc);
uint32_t kel_mesg_intr(kel_dev* sc, uint32_t message_id);
/* Operation 23: the deferred routine. DISPATCH. */
void kel_handle_intr(kel_dev* sc);
/* Classification shared by both interrupt routines: 0 or 1. */
uint32_t kel_common_intr(kel_dev* sc, uint32_t status);
void kel_filter_mib_intr(kel_dev* sc, int is_mib);
void kel_enable_interrupts(kel_dev* sc);
void kel_disable_interrupts(kel_dev* sc);
void kel_wait_handle_intr_completed(kel_dev* sc);
void kel_gpio_intr_dispatch(kel_dev* sc);
/* Runs fn(context) synchronised with the interrupt routine, or directly
   before the interrupt is registered. */
void kel_sync_with_intr(kel_dev* sc, BOOLEAN (*fn)(NDIS_HANDLE), void* context);

/* ---- receive helpers shared by the bottom halves ------------------------------------------------ */

/* The statistics record of the current wireless mode. */
inline kel_dev_mode_stats* kel_mode_stats(kel_dev* sc)
{
    return &sc->sc_stats.ast_mode[sc->sc_curmode < KEL_NUM_MODE_STATS ? sc->sc_curmode : 0];
}
/* Counts an errored frame in the mode's record: errors, CRC (indication flag
   0x001), FIFO overrun, PHY error and its code. */
void kel_rx_count_errors(kel_dev* sc, const kel_rx_status* rs, kel_rx_ind* ind);
/* Spectral data of a PHY error, under the spectral lock. */
void kel_rx_spectral(kel_dev* sc, kel_buf* bf, kel_rx_status* rs, uint64_t tsf);
/* Enhanced DMA: refills records of sc_rxfreebuf onto sc_rxbuf; the caller holds sc_rxbuflock. */
void kel_edma_refill_locked(kel_dev* sc);

/* ---- beacons (hardware beacon processing) ------------------------------------------------------- */

uint32_t kel_get_hwbeaconproc_active(kel_dev* sc);
void kel_hwbeaconproc_on(kel_dev* sc);
void kel_hwbeaconproc_off(kel_dev* sc);

/* ---- radio switch ----------------------------------------------------------------------------- */

int kel_rfkill_attach(kel_dev* sc);
void kel_rfkill_detach(kel_dev* sc);
void kel_rfkill_delay_detect(kel_dev* sc);
/* 1 when the switch changed and the deferred routine must report it. Device level. */
uint32_t kel_rfkill_gpio_intr(kel_dev* sc);
void kel_rfkill_intr_dpc(kel_dev* sc);

/* ---- generic hardware timers -------------------------------------------------------------------- */

int kel_gen_timer_attach(kel_dev* sc);
void kel_gen_timer_detach(kel_dev* sc);
kel_gen_timer* kel_gen_timer_alloc(kel_dev* sc, uint32_t tsf, kel_gen_timer_fn trigger, kel_gen_timer_fn overflow,
                                   kel_gen_timer_fn tsf_changed, void* arg);
void kel_gen_timer_free(kel_dev* sc, kel_gen_timer* timer);
void kel_gen_timer_stop(kel_dev* sc, kel_gen_timer* timer);
void kel_gen_timer_start(kel_dev* sc, kel_gen_timer* timer, uint32_t next, uint32_t period);
uint32_t kel_gen_timer_read_tsf(kel_dev* sc, kel_gen_timer* timer);
/* Deferred-routine service and the TSF-changed notice. */
void kel_gen_timer_isr(kel_dev* sc);
void kel_gen_timer_tsf_changed(kel_dev* sc);
/* Programs every started timer again (after a chip reset). */
void kel_gen_timer_rearm(kel_dev* sc);

/* ---- antennas and diagnostics ---------------------------------------------------------------------- */

void kel_set_def_antenna(kel_dev* sc, uint32_t antenna);
void kel_tx_flush_start_mark(kel_dev* sc);

/* ---- the operations template ----------------------------------------------------------------------- */

extern const kel_dev_ops kel_dev_ops_template;
/* Mask-to-chains table handed to sc_chain_table. */
extern const uint8_t kel_chain_table[256];
