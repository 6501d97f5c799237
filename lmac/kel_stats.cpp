// Counters, hardware diagnostics, the packet-log forwarding operations, the
// PCI power-save work-around, transmit-flush marks and the flags the NDIS
// layer sets.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hal/kel_hal_records.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_settings.h"

namespace {

// Serves counters, diagnostics and flags of one device, largely by passing calls on. Hardware
// requests go through sc_hal, some of them between kel_ps_wakeup and kel_ps_restore, which must
// stay paired. Packet-log calls go through kel_pktlog_hook_table, and a missing table or hook
// gives 0. The device structure holds the state: counters in sc_stats, flag words changed through
// kel_dev_word_set, and the power-save state under sc_pwrsave_lock.
constexpr uint32_t kLogTextSize = 256;

// Only bit 0 of the value counts: 1 and 3 set the flag, 0 and 2 clear it.
void set_flag3(kel_dev* sc, uint32_t bit, uint32_t on)
{
    kel_dev_word_set(&sc->sc_flags3, bit, (on & 1) != 0);
}

}  // namespace

/* ---- statistics ------------------------------------------------------------------------- */

kel_dev_stats* kel_get_stats(kel_dev* sc) { return &sc->sc_stats; }

/* The PHY-error counters are the per-code counters of the mode records. */
void* kel_get_phy_stats(kel_dev* sc) { return &sc->sc_stats.ast_mode[0].counters[KEL_MS_RX_PHY_CODES]; }

// The index is used as given, so the caller must keep mode within ast_mode.
kel_dev_mode_stats* kel_get_stats_record(kel_dev* sc, uint32_t mode) { return &sc->sc_stats.ast_mode[mode]; }

// Clears the mode records, and with them the PHY-error counters, which lie in record 0. The flush
// marks are outside ast_mode and keep their values.
NTSTATUS kel_clear_stats(kel_dev* sc)
{
    std::memset(sc->sc_stats.ast_mode, 0, sizeof sc->sc_stats.ast_mode);
    return STATUS_SUCCESS;
}

NTSTATUS kel_update_mib_macstats(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kel_ps_wakeup(sc);
    kh->kh_update_mib_mac_stats(kh);
    kel_ps_restore(sc);
    return STATUS_SUCCESS;
}

NTSTATUS kel_get_mib_macstats(kel_dev* sc, kel_hal_mib_stats* stats)
{
    if (!stats)
        return STATUS_INVALID_PARAMETER;
    kel_hal* kh = sc->sc_hal;
    kh->kh_get_mib_mac_stats(kh, stats);
    return STATUS_SUCCESS;
}

NTSTATUS kel_get_mib_cycle_counts(kel_dev* sc, kel_hal_cycle_counts* counts)
{
    if (!counts)
        return STATUS_INVALID_PARAMETER;
    kel_hal* kh = sc->sc_hal;
    kh->kh_get_mib_cycle_counts(kh, counts);
    return STATUS_SUCCESS;
}

void kel_clear_mib_counters(kel_dev* sc)
{
    kel_hal* kh = sc->sc_hal;
    kh->kh_clear_mib_counters(kh);
}

// The caller provides room for two words: the receive-clear count, then the cycle count. Zeroing
// the record first makes both 0 if the hardware layer fills nothing in.
void kel_get_vow_stats(kel_dev* sc, uint32_t* stats)
{
    kel_hal_vow_stats vow;
    std::memset(&vow, 0, sizeof vow);
    kel_hal* kh = sc->sc_hal;
    kh->kh_get_vow_stats(kh, &vow, KH_VOW_RX_CLEAR | KH_VOW_CYCLES);
    stats[0] = vow.rx_clear_count;
    stats[1] = vow.cycle_count;
}

/* ---- diagnostics -------------------------------------------------------------------------- */

uint32_t kel_get_diag_state(kel_dev* sc, uint16_t arg, uint32_t length, void* buf, uint32_t* size)
{
    kel_hal* kh = sc->sc_hal;
    // The hardware layer gets the address of this local, so a pointer it stores there does not
    // reach the caller; only data written into buf does.
    void* result = buf;
    return kh->kh_get_diag_state(kh, KEL_DIAG_REQ_STATE, &arg, length, &result, size) ? 1 : 0;
}

// Types 1 and 2 issue a request and mark it pending; type 3 polls for the answer. Another type
// just wakes the device and restores it.
void kel_printreg(kel_dev* sc, uint32_t type)
{
    kel_hal* kh = sc->sc_hal;
    uint32_t& flags = sc->sc_mci.mci_flags;
    kel_ps_wakeup(sc);
    if (type == 1 || type == 2) {
        if (type == 1) {
            uint32_t arg = 0x80000000;
            void* result = nullptr;
            uint32_t result_size = 0;
            // The returned pointer and size are ignored; the request is made for its effect alone.
            kh->kh_get_diag_state(kh, KEL_DIAG_REQ_REGDUMP, &arg, sizeof arg, &result, &result_size);
        } else if (flags & KEL_MCI_IF_READY) {
            kh->kh_mci_state(kh, KEL_MCI_STATE_REQ_B, nullptr);
        }
        flags |= KEL_MCI_REQ_PENDING;
    } else if (type == 3) {
        // An answer of 2 ends the pending state and marks the interface ready, which is what lets
        // a later type 2 send its request.
        if (kh->kh_mci_state(kh, KEL_MCI_STATE_QUERY, nullptr) == 2) {
            flags &= ~KEL_MCI_REQ_PENDING;
            flags |= KEL_MCI_IF_READY;
            kh->kh_mci_state(kh, KEL_MCI_STATE_REQ_A, nullptr);
        }
    }
    kel_ps_restore(sc);
}

/* ---- packet log ------------------------------------------------------------------------------- */

uint32_t kel_log_text(kel_dev* sc, uint32_t category, const char* format, ...)
{
    // Read once into a local, so the test and the call use the same table.
    const kel_pktlog_hooks* hooks = kel_pktlog_hook_table;
    if (!hooks || !hooks->pktlog_log_text)
        return 0;
    char text[kLogTextSize];
    va_list args;
    va_start(args, format);
    // Text beyond 255 characters is cut off, and the buffer stays terminated. Nothing is formatted
    // when no hook is set.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    hooks->pktlog_log_text(sc, text, category);
    return 0;
}

// The text is passed on without formatting, so percent signs in it have no effect. The last
// argument becomes the category; the third is ignored.
uint32_t kel_pktlog_hook_text(kel_dev* sc, const char* text, uint32_t, uint32_t arg)
{
    const kel_pktlog_hooks* hooks = kel_pktlog_hook_table;
    if (hooks && hooks->pktlog_log_text)
        hooks->pktlog_log_text(sc, text, arg);
    return 0;
}

// A user's start: every record kind (mask 0).
uint32_t kel_pktlog_hook_query(kel_dev* sc, uint32_t)
{
    const kel_pktlog_hooks* hooks = kel_pktlog_hook_table;
    return hooks && hooks->pktlog_start_logging ? (uint32_t)hooks->pktlog_start_logging(sc, 0) : 0;
}

// Without a hook the result is 0 and neither needed nor written is touched, so the caller should
// set them beforehand.
uint32_t kel_pktlog_hook_request_a(kel_dev* sc, void* buf, uint32_t length, uint32_t* needed, uint32_t* written)
{
    const kel_pktlog_hooks* hooks = kel_pktlog_hook_table;
    return hooks && hooks->pktlog_read_header ? (uint32_t)hooks->pktlog_read_header(sc, buf, length, needed, written)
                                              : 0;
}

uint32_t kel_pktlog_hook_request_b(kel_dev* sc, void* buf, uint32_t length, uint32_t* needed, uint32_t* written)
{
    const kel_pktlog_hooks* hooks = kel_pktlog_hook_table;
    return hooks && hooks->pktlog_read_buffer ? (uint32_t)hooks->pktlog_read_buffer(sc, buf, length, needed, written)
                                              : 0;
}

/* ---- work-arounds and flags --------------------------------------------------------------------- */

void kel_do_pwrworkaround(kel_dev* sc, uint16_t freq, uint32_t flags, uint32_t, uint32_t reset_flag)
{
    kel_hal* kh = sc->sc_hal;
    kh->kh_config_pci_power_save(kh, 0, 0);
    // Only the low 16 bits ask for the reset: 0x10000 stops here, after the power-save
    // configuration.
    if (!(reset_flag & 0xFFFF))
        return;

    kdl_os_spin_lock(&sc->sc_pwrsave_lock);
    // The state is saved and forced to awake for the reset, then put back below. The lock covers
    // the two changes, not the reset between them.
    uint32_t saved = sc->sc_pwrsave_state;
    kel_pwrsave_set_state(sc, KEL_PM_AWAKE);
    os_spin_unlock(&sc->sc_pwrsave_lock);

    // Works on a copy, so sc_curchan keeps its channel and flags.
    kel_channel chan = sc->sc_curchan;
    chan.channel = freq;
    chan.channel_flags = flags;
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    uint32_t macmode = cb && cb->get_ht_macmode ? cb->get_ht_macmode(sc->sc_ieee, &chan) : 0;
    uint32_t status = 0;
    // A failed reset is reported and nothing more; the saved power state is restored in either
    // case.
    if (!kh->kh_reset(kh, sc->sc_opmode, &chan, macmode, sc->sc_cur_txchainmask, sc->sc_cur_rxchainmask,
                      sc->sc_ht_macmode, false, &status, (kel_dev_flags(sc) & KEL_F_SCANNING) != 0))
        kel_assert_noop("%s: unable to reset hardware; hal status %u\n", __func__, status);

    kdl_os_spin_lock(&sc->sc_pwrsave_lock);
    kel_pwrsave_set_state(sc, saved);
    os_spin_unlock(&sc->sc_pwrsave_lock);
}

// The test looks at the flag as it was before the change, so a repeated start counts once and, in
// kel_tx_flush_end_mark, an end without a start is not counted.
void kel_tx_flush_start_mark(kel_dev* sc)
{
    if (kel_dev_word_set(&sc->sc_flags, KEL_F_FLUSH, true) & KEL_F_FLUSH)
        return;
    sc->sc_stats.ast_flush_marks[0]++;
}

void kel_tx_flush_end_mark(kel_dev* sc)
{
    if (!(kel_dev_word_set(&sc->sc_flags, KEL_F_FLUSH, false) & KEL_F_FLUSH))
        return;
    sc->sc_stats.ast_flush_marks[1]++;
}

uint32_t kel_get_osnetif_flowcntrl(kel_dev* sc) { return (kel_dev_flags3(sc) & KEL_F3_OSNETIF_FLOWCNTRL) ? 1 : 0; }

// Returns the whole flag word after the change, not just this bit; kel_set_wow_rekey_flag does the
// same.
uint32_t kel_set_legacy_single_chain(kel_dev* sc, uint32_t flag)
{
    set_flag3(sc, KEL_F3_LEGACY_SINGLE_CHAIN, flag);
    return kel_dev_flags3(sc);
}

uint32_t kel_set_wow_rekey_flag(kel_dev* sc, uint32_t flag)
{
    set_flag3(sc, KEL_F3_WOW_REKEY, flag);
    return kel_dev_flags3(sc);
}

// A missing get_caps callback gives 0, which the caller cannot tell from a negative answer.
uint32_t kel_mac_version_ge_0x80(kel_dev* sc) { return sc->sc_ops.get_caps ? sc->sc_ops.get_caps(sc, 38) : 0; }
