// The kr7100 radios' attaches and detaches, their bank shadow words, their
// register loading and the kr7110's noise-floor adjustment.
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_radio.h"
#include "hal/kr7100/kr7100_state.h"
#include "kdl/os/win_nwf/kdl.h"

namespace {

// Gives each kr7100 radio its buffers, its operations and its register load. An attach stores the
// radio number and table row, allocates zeroed buffers sized by that row, and installs the full
// backend only once they all exist; the matching detach frees them. The WriteRegs functions stream
// the row's tables to the chip under one running write count, with kr7140 and kr7150 adding writes
// that depend on the MAC version. Attach has to come first, because the loading reads kh_radioIni.
void free_ptr(kel_hal* kh, void*& p)
{
    if (p)
        OS_FREE(kh->kh_os_context, p);
    p = nullptr;
}

template <typename T>
void free_buf(kel_hal* kh, T*& p)
{
    // free_ptr takes a void*&, which a T* member cannot bind to, so the pointer travels through a
    // local copy. That call nulls only the copy; the last line clears the caller's own member.
    void* v = p;
    free_ptr(kh, v);
    p = nullptr;
}

// On failure, status is set, buffers already allocated stay where they are, and detach is the only
// backend entry this call has installed, so the caller's cleanup has to go through it.
bool rf_attach(kel_hal* kh, uint32_t radio, const kr7100_rf_backend& backend, uint32_t* status)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    // The row is null for a number outside the radio table and is dereferenced below, so radio
    // must be a known one.
    const kr7100_radio_ini* ini = kr7100RadioIni(radio);
    k->kh_radio = radio;
    k->kh_radioIni = ini;
    /* The detach first: whatever the allocations below leave, the family
       detach frees. */
    k->kh_rfBackend.detach = backend.detach;

    k->kh_rfBanks = static_cast<uint32_t*>(
        OS_MALLOC(kh->kh_os_context, ini->bank_words * (uint32_t)sizeof(uint32_t), kdl_os_mem_zero_cb));
    if (!k->kh_rfBanks) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: cannot allocate RF banks\n", __func__);
        *status = KH_STATUS_NO_MEMORY;
        return false;
    }
    // Kept in bytes, not entries: kr7110's 64 entries give 128.
    k->kh_powerTableSize = ini->power_entries * (uint32_t)sizeof(uint16_t);
    k->kh_powerTable = static_cast<uint16_t*>(OS_MALLOC(kh->kh_os_context, k->kh_powerTableSize, kdl_os_mem_zero_cb));
    if (!k->kh_powerTable) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: cannot allocate PCDAC table\n", __func__);
        *status = KH_STATUS_NO_MEMORY;
        return false;
    }
    // kr7110's row asks for 0 scratch bytes, which is why its detach has no scratch buffer to
    // free.
    if (ini->scratch_bytes) {
        k->kh_pwrScratch = OS_MALLOC(kh->kh_os_context, ini->scratch_bytes, kdl_os_mem_zero_cb);
        if (!k->kh_pwrScratch) {
            kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: cannot allocate VPD table\n", __func__);
            *status = KH_STATUS_NO_MEMORY;
            return false;
        }
    }
    k->kh_rfBackend = backend;
    return true;
}

/* Rows of a table, pausing 1 us whenever the running count reaches 0x3F. */
void put(kel_hal* kh, uint32_t reg, uint32_t val, uint32_t* n)
{
    KH_REG_WRITE(kh, reg, val);
    // The test comes before the increment, so from a count of 0 the pause follows the 64th write,
    // then the 128th.
    if ((*n & 0x3F) == 0x3F)
        OS_DELAY(1);
    (*n)++;
}

// n is the count carried in from earlier writes and handed back for later ones, which keeps the
// pauses evenly spaced across calls. A register listed in two tables ends with the value of the
// later one.
uint32_t write_tables(kel_hal* kh, uint32_t m, uint32_t f, uint32_t n)
{
    const kr7100_radio_ini* ini = kr7100_from_hal(kh)->kh_radioIni;
    // m counts from 1, so 3 reads val[2]; 0 or a number above KR7100_MODES falls back to the first
    // column instead of reading outside the row.
    const uint32_t mc = (m >= 1 && m <= KR7100_MODES) ? m - 1 : 0;
    const uint32_t fc = f == 2 ? 1 : 0;
    for (uint32_t i = 0; i < ini->n_modes; i++)
        put(kh, ini->modes[i].reg, ini->modes[i].val[mc], &n);
    for (uint32_t i = 0; i < ini->n_common; i++)
        put(kh, ini->common[i].reg, ini->common[i].val, &n);
    for (uint32_t i = 0; i < KR7100_BB_GAIN_ROWS; i++)
        put(kh, ini->gain[i].reg, ini->gain[i].val[fc], &n);
    return n;
}

/* MAC 9, or the PCI Express variant of MAC 10 (revision up to 3). */
bool mac9_or_variant(kel_hal* kh)
{
    return kh->kh_mac_version == 9 ||
           (kh->kh_mac_version == 10 && kh->kh_mac_rev <= 3 && kr7100_from_hal(kh)->kh_isPciExpress);
}

/* Configuration value 8 (a flag byte). */
bool config8(kel_hal* kh) { return kh->kh_config.kc_common.kc_cfg8 != 0; }

// Entries match the struct by position. kr7110 has its own detach, bank lookup and noise-floor
// hook; the other four radios share the kr7100 ones.
const kr7100_rf_backend kr7110_backend = {kr7110RfDetach, kr7110WriteRegs, kr7110GetRfBank,
                                          kr7110SetChannel, kr7110SetRfRegs, kr7110SetPowerTable,
                                          kr7110GetChipPowerLimits, kr7110GetNfAdjust};
const kr7100_rf_backend kr7120_backend = {kr7100RfDetach, kr7120WriteRegs, kr7100GetRfBank,
                                          kr7120SetChannel, kr7120SetRfRegs, kr7120SetPowerTable,
                                          kr7120GetChipPowerLimits, kr7100GetNfAdjust};
const kr7100_rf_backend kr7130_backend = {kr7100RfDetach, kr7130WriteRegs, kr7100GetRfBank,
                                          kr7130SetChannel, kr7130SetRfRegs, kr7130SetPowerTable,
                                          kr7130GetChipPowerLimits, kr7100GetNfAdjust};
const kr7100_rf_backend kr7140_backend = {kr7100RfDetach, kr7140WriteRegs, kr7100GetRfBank,
                                          kr7140SetChannel, kr7140SetRfRegs, kr7140SetPowerTable,
                                          kr7140GetChipPowerLimits, kr7100GetNfAdjust};
// The chip power limits come from kr7130's function.
const kr7100_rf_backend kr7150_backend = {kr7100RfDetach, kr7150WriteRegs, kr7100GetRfBank,
                                          kr7150SetChannel, kr7150SetRfRegs, kr7150SetPowerTable,
                                          kr7130GetChipPowerLimits, kr7100GetNfAdjust};

}  // namespace

// The constant picks the table row and the backend picks the code that works on it, so both must
// belong to the same radio.
bool kr7110RfAttach(kel_hal* kh, uint32_t* status) { return rf_attach(kh, KR7110, kr7110_backend, status); }
bool kr7120RfAttach(kel_hal* kh, uint32_t* status) { return rf_attach(kh, KR7120, kr7120_backend, status); }
bool kr7130RfAttach(kel_hal* kh, uint32_t* status) { return rf_attach(kh, KR7130, kr7130_backend, status); }
bool kr7140RfAttach(kel_hal* kh, uint32_t* status) { return rf_attach(kh, KR7140, kr7140_backend, status); }
bool kr7150RfAttach(kel_hal* kh, uint32_t* status) { return rf_attach(kh, KR7150, kr7150_backend, status); }

void kr7110RfDetach(kel_hal* kh)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    free_buf(kh, k->kh_powerTable);
    free_buf(kh, k->kh_rfBanks);
}

// free_ptr skips null members and leaves null behind, so a second detach frees nothing.
void kr7100RfDetach(kel_hal* kh)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    free_buf(kh, k->kh_powerTable);
    free_buf(kh, k->kh_rfBanks);
    free_ptr(kh, k->kh_pwrScratch);
}

// The result points into kh_rfBanks itself, so edits through it change the shadow words, and it is
// dead after the detach. For kr7120, bank 6 starts at word 3.
uint32_t* kr7100GetRfBank(kel_hal* kh, uint32_t bank)
{
    const kel_hal_kr7100* k = kr7100_from_hal(kh);
    const kr7100_radio_ini* ini = k->kh_radioIni;
    // An absent bank lists first word 0, just like a bank that really starts there; only its zero
    // count tells them apart.
    if (!ini || !k->kh_rfBanks || bank >= KR7100_RF_BANKS || ini->bank_count[bank] == 0) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: unknown RF Bank %d requested\n", __func__, bank);
        return nullptr;
    }
    return &k->kh_rfBanks[ini->bank_first[bank]];
}

uint32_t* kr7110GetRfBank(kel_hal* kh, uint32_t bank) { return kr7100GetRfBank(kh, bank); }

uint32_t kr7110WriteRegs(kel_hal* kh, uint32_t m, uint32_t f, uint32_t n) { return write_tables(kh, m, f, n); }
uint32_t kr7120WriteRegs(kel_hal* kh, uint32_t m, uint32_t f, uint32_t n) { return write_tables(kh, m, f, n); }
uint32_t kr7130WriteRegs(kel_hal* kh, uint32_t m, uint32_t f, uint32_t n) { return write_tables(kh, m, f, n); }

uint32_t kr7140WriteRegs(kel_hal* kh, uint32_t m, uint32_t f, uint32_t n)
{
    n = write_tables(kh, m, f, n);
    // One of the two values is written on each load, and 9 needs both the MAC match and the flag.
    // This write is not added to n.
    KH_REG_WRITE(kh, 0x4068, mac9_or_variant(kh) && config8(kh) ? 9 : 0x10);
    return n;
}

uint32_t kr7150WriteRegs(kel_hal* kh, uint32_t m, uint32_t f, uint32_t n)
{
    n = write_tables(kh, m, f, n);
    const uint32_t mac = kh->kh_mac_version;
    if (mac == 15)
        KH_REG_WRITE(kh, 0x4010, 0x8080040);
    // Unlike on kr7140, nothing is written when the test fails, so 0x4068 keeps its content.
    if ((mac == 9 || mac == 14 || mac9_or_variant(kh)) && config8(kh))
        KH_REG_WRITE(kh, 0x4068, 9);
    const uint32_t cfg12 = kh->kh_config.kc_common.kc_cfg12;   // configuration value 12
    // Has to follow the write of 9, which would wipe these bits: 9 with a cfg12 of 2 ends as 0xB.
    if (mac != 15 && cfg12 != 0)
        KH_REG_WRITE(kh, 0x4068, KH_REG_READ(kh, 0x4068) | cfg12);
    return n;
}

bool kr7110GetChipPowerLimits(kel_hal*, kel_channel*, uint32_t) { return true; }
