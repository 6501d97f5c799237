// kr7200 rate tables by mode and the per-rate transmit power table.
#include "hal/kr7200/kr7200_rates.h"

#include <cstdio>

#include "hal/kr7200/kr7200_rate_tables.h"

namespace {

// Hands out the rate table of a wireless mode and keeps the per-rate transmit powers, in half dB,
// in kh_rate_power. kr7200GetRateTable fills the handle's copy of a constant table on first use.
// kr7200InitRateTxPower spreads a target power array over rows numbered like that table's entries,
// in the column for the chain mask; kr7200GetRatePower and kr7200DumpRatePower read them back. The
// rows are not kept per mode, so they describe the modes last initialised, and initialisation has
// to come before reading.
struct mode_table {
    uint32_t mode;
    uint32_t slot;  // index into kh_rate_tables
    const kel_hal_rate_table* fixed;
};

// A slot is filled once, by whichever of its modes is asked for first, so modes sharing a slot
// must name the same constant table.
const mode_table kr7200_mode_tables[] = {
    {KH_MODE_11A, 0, &kr7200_rates_11a},
    {KH_MODE_TURBO, 1, &kr7200_rates_turbo},
    {KH_MODE_108G, 1, &kr7200_rates_turbo},
    {KH_MODE_11B, 2, &kr7200_rates_11b},
    {KH_MODE_11G, 3, &kr7200_rates_11g},
    {0x100, 4, &kr7200_rates_mode100},
    {KH_MODE_11NG_HT20, 5, &kr7200_rates_11ng},
    {KH_MODE_11NG_HT40PLUS, 5, &kr7200_rates_11ng},
    {KH_MODE_11NG_HT40MINUS, 5, &kr7200_rates_11ng},
    {KH_MODE_11NA_HT20, 6, &kr7200_rates_11na},
    {KH_MODE_11NA_HT40PLUS, 6, &kr7200_rates_11na},
    {KH_MODE_11NA_HT40MINUS, 6, &kr7200_rates_11na},
};

/* The column a chain mask writes: -1 for none. */
int write_column(uint8_t chain_mask)
{
    // The column is the number of chains less one, so masks 3 and 5 share column 1. For -1
    // kr7200InitRateTxPower stores no power.
    switch (chain_mask) {
    case 1:
        return 0;
    case 3:
    case 5:
        return 1;
    case 7:
        return 2;
    default:
        return -1;
    }
}

/* The print categories the listing goes out under (mask bits 0x15). */
const uint32_t kr7200_dump_categories[] = {KH_DBG_RESET, KH_DBG_REG_IO, KH_DBG_QUEUE};

/* Half-dB power as "[-]d.d" into a buffer of at least 8 characters. */
const char* half_db_text(int power, char* buf, size_t size)
{
    // The sign is printed apart from the magnitude because -1 / 2 is 0 and would lose it: -1
    // prints as -0.5, 17 as 8.5.
    const unsigned magnitude = (unsigned)(power < 0 ? -power : power);
    snprintf(buf, size, "%s%u.%u", power < 0 ? "-" : "", magnitude / 2, (magnitude % 2) * 5);
    return buf;
}

int16_t min16(int16_t a, int16_t b) { return a < b ? a : b; }

void put(kel_hal_kr7200* kr, uint32_t index, int col, int16_t power)
{
    // A row past the table is dropped silently; the column is not checked and has to be 0 to 2.
    if (index < KR7200_RATE_POWER_ENTRIES)
        kr->kh_rate_power[index][col] = power;
}

void kr7200InitRateTxPowerCCK(kel_hal_kr7200* kr, int col, const int16_t* a)
{
    put(kr, 0, col, a[8]);
    // The array holds two powers for each CCK row after the first. The row keeps the lower, so the
    // one stored value exceeds neither: 30 and 28 store 28.
    put(kr, 1, col, min16(a[9], a[10]));
    put(kr, 2, col, min16(a[11], a[12]));
    put(kr, 3, col, min16(a[13], a[14]));
}

void kr7200InitRateTxPowerOFDM(kel_hal_kr7200* kr, int col, const int16_t* a, uint32_t first)
{
    for (uint32_t i = 0; i < 8; i++)
        put(kr, first + i, col, a[i]);
}

void kr7200InitRateTxPowerHT(kel_hal_kr7200* kr, int col, const int16_t* a, bool ht40, int16_t increment, uint32_t g1,
                             uint32_t g2)
{
    for (uint32_t j = 0; j < 8; j++) {
        // HT20 powers start at a[16] and HT40 powers at a[24]; only the latter get the increment.
        // Both groups take the same value, so on 11ng a[19] fills rows 15 and 23, MCS 3 and MCS
        // 11.
        const int16_t v = ht40 ? (int16_t)(a[24 + j] + increment) : a[16 + j];
        put(kr, g1 + j, col, v);
        put(kr, g2 + j, col, v);
    }
}

}  // namespace

kel_hal_rate_table* kr7200GetRateTable(kel_hal* kh, uint32_t mode)
{
    for (const mode_table& m : kr7200_mode_tables) {
        if (m.mode != mode)
            continue;
        kel_hal_rate_table* rt = &kr7200_from_hal(kh)->kh_rate_tables[m.slot];
        // A count of 0 marks a copy not filled yet. Later calls keep the copy but still run the
        // setup on it.
        if (rt->rate_count == 0)
            *rt = *m.fixed;
        kel_hal_setup_rate_table(kh, rt);
        return rt;
    }
    kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid mode 0x%x\n", __func__, mode);
    return nullptr;
}

void kr7200InitRateTxPower(kel_hal* kh, uint32_t mode, const kel_channel* chan, int16_t ht40_increment,
                           const int16_t* a, uint8_t chain_mask)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const bool ht40 = chan && (chan->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS));
    const int col = write_column(chain_mask);
    (void)kr7200GetRateTable(kh, mode);
    // Checked only after the table lookup, so the rate table is prepared even for a mask that has
    // no column.
    if (col < 0)
        return;
    switch (mode) {
    case KH_MODE_11A:
        kr7200InitRateTxPowerOFDM(kr, col, a, 0);
        break;
    case KH_MODE_11G:
        kr7200InitRateTxPowerCCK(kr, col, a);
        kr7200InitRateTxPowerOFDM(kr, col, a, 4);
        break;
    case KH_MODE_11NG_HT20:
    case KH_MODE_11NG_HT40PLUS:
    case KH_MODE_11NG_HT40MINUS:
        kr7200InitRateTxPowerCCK(kr, col, a);
        // The four CCK rates come first in this table, so OFDM starts at row 4; in the 11a and
        // 11na tables it starts at row 0.
        kr7200InitRateTxPowerOFDM(kr, col, a, 4);
        kr7200InitRateTxPowerHT(kr, col, a, ht40, ht40_increment, 12, 20);
        break;
    case KH_MODE_11NA_HT20:
    case KH_MODE_11NA_HT40PLUS:
    case KH_MODE_11NA_HT40MINUS:
        kr7200InitRateTxPowerOFDM(kr, col, a, 0);
        kr7200InitRateTxPowerHT(kr, col, a, ht40, ht40_increment, 8, 16);
        break;
    // The remaining modes, 11b and turbo among them, leave the stored powers as they were.
    default:
        break;
    }
}

uint16_t kr7200GetRatePower(kel_hal* kh, uint32_t, uint32_t rate_index, uint32_t chain_mask)
{
    const uint8_t index = (uint8_t)rate_index;
    if (index >= KR7200_RATE_POWER_ENTRIES)
        return 0;
    // Unlike write_column, this gives each remaining mask the third column.
    const int col = chain_mask == 1 ? 0 : (chain_mask == 3 || chain_mask == 5) ? 1 : 2;
    return (uint16_t)kr7200_from_hal(kh)->kh_rate_power[index][col];
}

void kr7200DumpRatePower(kel_hal* kh, uint32_t mode)
{
    const kel_hal_rate_table* rt = kr7200GetRateTable(kh, mode);
    if (!rt)
        return;
    int category = -1;
    for (uint32_t c : kr7200_dump_categories)
        if (kh->kh_print_module.mask[c / 8] & (1u << (c % 8))) {
            // Stops at the first enabled category, so the listing is printed once even when
            // several are on.
            category = (int)c;
            break;
        }
    if (category < 0)
        return;
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // From KR7200_MAC_KR7220 on, 10 half-dB steps (5 dB) come off the printed value only: a stored
    // 34 prints as 12.0.
    const int offset = kh->kh_mac_version >= KR7200_MAC_KR7220 ? 10 : 0;
    kel_hal_debug_print(kh, (uint32_t)category, "rate power of mode 0x%x: index code kbps 1x 2x 3x (dB)\n", mode);
    for (uint32_t i = 0; i < rt->rate_count && i < KR7200_RATE_POWER_ENTRIES; i++) {
        char p[3][12];
        for (int col = 0; col < 3; col++)
            half_db_text(kr->kh_rate_power[i][col] - offset, p[col], sizeof(p[col]));
        kel_hal_debug_print(kh, (uint32_t)category, "%2u 0x%02x %6u %s %s %s\n", i, rt->info[i].rate_code,
                            rt->info[i].rate_kbps, p[0], p[1], p[2]);
    }
}
