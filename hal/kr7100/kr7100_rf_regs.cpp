// The kr7100 radios' RF bank programming: the bank tables' mode column into
// the shadow words, the fields the image, the gain ladder and the channel
// give, then every bank shifted into the radio.
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100_image.h"
#include "hal/kr7100/kr7100_radio.h"
#include "hal/kr7100/kr7100_state.h"
#include "hal/kr7200/kr7200_ini_writer.h"
#include "kdl/os/win_nwf/kdl.h"

namespace {

// Builds the radio's bank contents for a channel and shifts them in. Each SetRfRegs function
// follows the same path: check the channel flags, collect the image values for the mode, copy the
// tables' column into the shadow words, overwrite single bit fields there, then write the banks
// out. The order is fixed, since the copy replaces whole words and would undo earlier field edits.
// The shadow array and table row must already be in place from the attach.
constexpr uint32_t FLAGS_MODE = 0x701F0;

/* The mode values a radio's fields take for one channel. */
struct mode_values {
    uint32_t m;                // 0 11a, 1 11b, 2 11g
    // p1 and p2 come from the 2 GHz or the sub-band part of the image; q1 and q2 are filled for
    // 11b and 11g only.
    uint16_t p1, p2, q1, q2;
    uint16_t x, f, v;
    bool two_ghz, ofdm, half, quarter;
};

// kr7110 refuses 0xD0, while kr7130 and kr7150 refuse the two values that values_of treats as 11a.
// It is asked before the banks are touched, so a refusal leaves the shadow words and the radio as
// they were.
bool flags_ok(kel_hal* kh, uint32_t radio, uint32_t flags)
{
    const uint32_t f = flags & FLAGS_MODE;
    bool ok = f == 0xA0 || f == 0xC0 || f == 0xD0 || f == 0x140 || f == 0x150;
    if ((radio == KR7130 || radio == KR7150) && (f == 0x140 || f == 0x150))
        ok = false;
    if (radio == KR7110 && f == 0xD0)
        ok = false;
    if (!ok)
        kel_hal_debug_print(kh, KH_DBG_RF_PARAM, "%s: invalid channel flags 0x%x\n", __func__, flags);
    return ok;
}

// Each limit belongs to the upper band: 5259 gives 0 and 5260 gives 1.
uint32_t sub_band(uint32_t f)
{
    if (f >= 5725)
        return 3;
    if (f >= 5500)
        return 2;
    if (f >= 5260)
        return 1;
    return 0;
}

mode_values values_of(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    const kel_hal_legacy_eeprom& ee = kr7100_from_hal(kh)->kh_eeImage;
    const uint32_t fl = chan->channel_flags;
    // Zeroing matters: an 11a channel is given no q1 or q2, and one below 4001 MHz no p1 or p2
    // either, so those fields are programmed as 0.
    mode_values mv{};
    mv.two_ghz = (fl & CHANNEL_2GHZ) != 0;
    mv.ofdm = (fl & CHANNEL_OFDM) != 0;
    mv.half = (fl & CHANNEL_HALF) != 0;
    mv.quarter = (fl & CHANNEL_QUARTER) != 0;
    const uint32_t f = fl & FLAGS_MODE;
    if (f == 0xA0 || f == 0xC0 || f == 0xD0) {
        const bool g = f != 0xA0;
        mv.m = g ? 2 : 1;
        mv.p1 = kr7100Ee::rf2gA(ee, g);
        mv.p2 = kr7100Ee::rf2gB(ee, g);
        mv.q1 = kr7100Ee::rf2gC(ee, g);
        mv.q2 = kr7100Ee::rf2gD(ee, g);
    } else {
        mv.m = 0;
        if (chan->channel >= 4001) {
            const uint32_t sb = sub_band(chan->channel);
            mv.p1 = kr7100Ee::rf5gA(ee, sb);
            mv.p2 = kr7100Ee::rf5gB(ee, sb);
        }
    }
    // These lookups are indexed by mode, so mv.m has to be settled first.
    mv.x = kr7100Ee::xpdGainMask(ee, mv.m);
    mv.f = kr7100Ee::rfXpdFlag(ee, mv.m);
    mv.v = kr7100Ee::rfB7Value(ee, mv.m);
    return mv;
}

/* The tables' column of the modes index into the shadow banks. */
void copy_banks(kel_hal* kh, uint32_t modes_index)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    const kr7100_radio_ini* ini = k->kh_radioIni;
    // modes_index counts from 1; 0 or a number above KR7100_MODES reads the first column.
    const uint32_t col = (modes_index >= 1 && modes_index <= KR7100_MODES) ? modes_index - 1 : 0;
    for (uint32_t b = 0; b < KR7100_RF_BANKS; b++) {
        if (!ini->bank_count[b])
            continue;
        // Every word of the bank is replaced, which also removes the fields set for the previous
        // channel. Bank 1 uses its first column whatever the mode.
        for (uint32_t i = 0; i < ini->bank_count[b]; i++)
            k->kh_rfBanks[ini->bank_first[b] + i] = ini->bank_rows[b][i].val[b == 1 ? 0 : col];
    }
}

/* Banks 0 (kr7110), 1, 2, 3, 6, 7, each word to its register, pausing 1 us
   at every 64th write; bank 6 through bank6_rows when given. */
void write_banks(kel_hal* kh, const kr7100_ini_modes* bank6_rows)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    const kr7100_radio_ini* ini = k->kh_radioIni;
    static const uint32_t order[] = {0, 1, 2, 3, 6, 7};
    uint32_t n = 0;
    for (uint32_t b : order) {
        if (!ini->bank_count[b])
            continue;
        // Only register numbers are taken from the rows; the data come from the shadow words. A
        // substitute table therefore needs at least as many rows as the radio's bank 6 has words.
        const kr7100_ini_modes* rows = (b == 6 && bank6_rows) ? bank6_rows : ini->bank_rows[b];
        for (uint32_t i = 0; i < ini->bank_count[b]; i++) {
            KH_REG_WRITE(kh, rows[i].reg, k->kh_rfBanks[ini->bank_first[b] + i]);
            if (++n % 64 == 0)
                OS_DELAY(1);
        }
    }
    // A full bank load replaces any gain setting made earlier, so the recorded state starts again
    // from 0.
    k->kh_rfGainState = 0;
}

// Makes no check, unlike kr7100GetRfBank, so callers may name only banks their radio has. Asking
// for kr7120's absent bank 0 would return bank 1's word, as both start at 0.
uint32_t* bank(kel_hal* kh, uint32_t b)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    return &k->kh_rfBanks[k->kh_radioIni->bank_first[b]];
}

/* Fields: value, width, first bit (from 1), lane. */
void field(uint32_t* words, uint32_t value, uint32_t width, uint32_t first, uint32_t lane = 0)
{
    kr7200ModifyRfBits(words, value, width, first, lane);
}

bool mac9_14_or_variant(kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    return mac == 9 || mac == 14 || (mac == 10 && kh->kh_mac_rev <= 3 && kr7100_from_hal(kh)->kh_isPciExpress);
}

}  // namespace

bool kr7110SetRfRegs(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t modes_index, uint16_t*)
{
    if (!flags_ok(kh, KR7110, chan->channel_flags))
        return false;
    const kel_hal_legacy_eeprom& ee = kr7100_from_hal(kh)->kh_eeImage;
    const mode_values mv = values_of(kh, chan);
    copy_banks(kh, modes_index);
    uint32_t* b0 = bank(kh, 0);
    uint32_t* b6 = bank(kh, 6);
    uint32_t* b7 = bank(kh, 7);
    // On 5 GHz these bank 0 bits keep the table's values.
    if (mv.two_ghz) {
        field(b0, mv.q1, 3, 119);
        field(b0, mv.q2, 3, 122);
    }
    if (!mv.two_ghz && mv.ofdm) {
        field(b6, kr7100Ee::rf5gFlagA(ee), 1, 51, 3);
        field(b6, kr7100Ee::rf5gFlagB(ee), 1, 45, 3);
    }
    // The same flag goes in twice with opposite sense: an mv.f of 0 sets bit 95 of bank 6 and
    // clears bit 4 of bank 7.
    field(b6, mv.f == 0 ? 1 : 0, 1, 95);
    field(b6, mv.x, 4, 96);
    field(b6, mv.p1, 3, 104);
    field(b6, mv.p2, 3, 107);
    field(b7, mv.v, 6, 29);
    field(b7, mv.f, 1, 4);
    // Full-width channels keep the table's values here. If both flags were set, half would win and
    // give 16.
    if (mv.half || mv.quarter) {
        field(b7, 31, 5, 19);
        field(b7, mv.half ? 16 : 31, 5, 24);
        field(b7, 3, 2, 49);
    }
    write_banks(kh, nullptr);
    return true;
}

bool kr7120SetRfRegs(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t modes_index, uint16_t* xpd_gains)
{
    if (!flags_ok(kh, KR7120, chan->channel_flags))
        return false;
    const mode_values mv = values_of(kh, chan);
    const kr7100_gain_step* step = kr7100_from_hal(kh)->kh_gainLadder.cur_step;
    copy_banks(kh, modes_index);
    uint32_t* b6 = bank(kh, 6);
    uint32_t* b7 = bank(kh, 7);
    field(b6, mv.f, 1, 302);
    // A null xpd_gains programs both gains as 0; otherwise it must hold two entries.
    field(b6, xpd_gains ? xpd_gains[0] : 0, 2, 270);
    field(b6, xpd_gains ? xpd_gains[1] : 0, 2, 257);
    // The ladder step supplies seven parameters: 1-3 go to bits 168-170, 4-6 to bits 174-176, and
    // 0 to bank 7 further down. Without OFDM or a current step, the table's values stay.
    if (mv.ofdm && step) {
        for (uint32_t i = 0; i < 3; i++) {
            field(b6, step->param[1 + i], 1, 168 + i, 3);
            field(b6, step->param[4 + i], 1, 174 + i, 3);
        }
    }
    // The two bands have separate bit positions, so the fields of the band not in use keep the
    // table's values.
    if (mv.two_ghz) {
        field(b6, mv.q1, 3, 287);
        field(b6, mv.q2, 3, 290);
    } else {
        field(b6, mv.p1, 3, 279);
        field(b6, mv.p2, 3, 282);
    }
    const uint32_t rev = kh->kh_analog_5ghz_rev;
    const uint32_t major = (rev >> 4) & 0xF;
    if (major >= 3 && major <= 6 && (rev == 0x35 || rev == 0x36 || rev == 0x45 || rev == 0x46)) {
        field(b6, 2, 2, 90, 2);
        field(b6, 2, 2, 92, 2);
        field(b6, 2, 2, 94, 2);
        field(b6, 2, 1, 254, 2);
    }
    // Applies on top of the revision-specific fields above; older PHY revisions keep the table's
    // bits.
    if (kh->kh_phy_rev >= 0x42) {
        field(b6, 1, 1, 281, 1);
        field(b6, 1, 2, 1, 3);
        field(b6, 1, 2, 3, 3);
        field(b6, 1, 1, 139, 3);
        field(b6, 1, 1, 140, 3);
    }
    if (mv.ofdm && step)
        field(b7, step->param[0], 2, 37);
    field(b7, mv.v, 6, 14);
    // Half gives 8 and quarter 15 in the second field; the first is 15 for both.
    if (mv.half || mv.quarter) {
        field(b7, 15, 4, 58);
        field(b7, mv.half ? 8 : 15, 4, 70);
    }
    write_banks(kh, nullptr);
    return true;
}

// flags_ok lets only the 11b and 11g values through for this radio, so p1 and p2 are the 2 GHz
// ones here. The fields adjoin, with p2 in bits 165-167 and p1 in 168-170.
bool kr7130SetRfRegs(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t modes_index, uint16_t*)
{
    if (!flags_ok(kh, KR7130, chan->channel_flags))
        return false;
    const mode_values mv = values_of(kh, chan);
    copy_banks(kh, modes_index);
    uint32_t* b6 = bank(kh, 6);
    field(b6, mv.p1, 3, 168);
    field(b6, mv.p2, 3, 165);
    write_banks(kh, nullptr);
    return true;
}

bool kr7140SetRfRegs(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t modes_index, uint16_t*)
{
    if (!flags_ok(kh, KR7140, chan->channel_flags))
        return false;
    const mode_values mv = values_of(kh, chan);
    copy_banks(kh, modes_index);
    uint32_t* b6 = bank(kh, 6);
    // p1 and p2 are used in both bands, but 5 GHz places them six bits higher than 2 GHz does.
    if (mv.two_ghz) {
        field(b6, mv.p1, 3, 241);
        field(b6, mv.p2, 3, 238);
        field(b6, 1, 1, 291, 2);
        // 6 is binary 110, so reversing it over three bits hands 3 to the field.
        if (mac9_14_or_variant(kh))
            field(b6, kel_hal_reverse_bits(6, 3), 3, 131, 3);
    } else {
        field(b6, mv.p1, 3, 247);
        field(b6, mv.p2, 3, 244);
    }
    write_banks(kh, nullptr);
    return true;
}

bool kr7150SetRfRegs(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t modes_index, uint16_t*)
{
    if (!flags_ok(kh, KR7150, chan->channel_flags))
        return false;
    const mode_values mv = values_of(kh, chan);
    copy_banks(kh, modes_index);
    uint32_t* b6 = bank(kh, 6);
    field(b6, mv.p1, 3, 193);
    field(b6, mv.p2, 3, 190);
    const kr7100_radio_ini* ini = kr7100_from_hal(kh)->kh_radioIni;
    // The alternative table differs from the normal bank 6 rows only in its last register, 0x98D4;
    // the data shifted in are the same shadow words.
    write_banks(kh, kh->kh_mac_version == 15 ? ini->bank6_alt : nullptr);
    return true;
}
