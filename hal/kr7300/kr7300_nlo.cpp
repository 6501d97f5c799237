// kr7300 network-list offload: building the configuration records and
// handing them to the offload engine through the MAC memory window.
#include "hal/kr7300/kr7300_nlo.h"

#include <cstring>

#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_wow.h"
#include "platform/kernel_api.h"

using namespace kr7300_reg;

namespace {

// Builds the offload engine's configuration records from hardware-layer state and passes them
// through the register window one by one. kr7300_nlo_offload_info drives the sequence: it fills
// the information record, gathers the INI arrays, saves the head of the window, then calls
// send_record for ids 1 to 5 or 6 and puts the window back. Record 3 comes from what
// kr7300_nlo_prep stored, so the profile has to be prepared first. Both sides signal through two
// bits of the handshake register, and a record that is not acknowledged ends the sequence. The
// feature words and the PAPRD switch work independently of this path.
constexpr uint32_t KR_NLO_HANDSHAKE = 0xFFF4;   // bit 0 host hands a record over, bit 1 engine took it
constexpr uint32_t KR_NLO_RECORD_ID = 0xFFF8;   // bits 31-24 record id, 15-0 time unit
constexpr uint32_t KR_NLO_RECORD_LEN = 0xFFFC;  // bits 31-16 length, 15-0 word offset of the data
constexpr uint32_t KR_ENGINE_CONTROL = kr7300_wow_regs::KR_SW_WOW_HANDSHAKE;
constexpr uint32_t KR_ENGINE_BUSY = 1u << 8;

constexpr uint32_t WF_OFFLOAD_MODE = 1u << 0;

/* Offsets in the offload information record. */
namespace info {
constexpr uint32_t mac_version = 0;
constexpr uint32_t mac_rev = 4;
constexpr uint32_t mac2040_switch = 8;
constexpr uint32_t fast_clock = 12;
constexpr uint32_t diag_switches = 16;
constexpr uint32_t power_limit = 20;
constexpr uint32_t max_power_level = 22;
constexpr uint32_t tp_scale = 24;
constexpr uint32_t regdomain0 = 28;
constexpr uint32_t regdomain1 = 30;
constexpr uint32_t current_rd = 32;
constexpr uint32_t chan_flags = 40;
constexpr uint32_t chan_max_reg_power = 44;
constexpr uint32_t chan_priv_flags = 45;
constexpr uint32_t chan_freq = 46;
constexpr uint32_t chan_ctl = 48;
constexpr uint32_t image = 52;
constexpr uint32_t ini_mode_index = 1144;
constexpr uint32_t beacon_rssi_threshold = 1148;
constexpr uint32_t misc_mode = 1152;
constexpr uint32_t rx_sel_evm_off = 1156;
constexpr uint32_t slot_time = 1160;
constexpr uint32_t ack_timeout = 1164;
constexpr uint32_t ext_prot_spacing = 1168;
constexpr uint32_t tx_chainmask = 1172;
constexpr uint32_t rx_chainmask = 1173;
constexpr uint32_t cal_tx_chainmask = 1174;
constexpr uint32_t cal_rx_chainmask = 1175;
constexpr uint32_t rtc_reset_done = 1176;
constexpr uint32_t ini_summaries = 1180;   // 8 x 12 bytes: arrays 7, 6, 8, 5, 2, 3, 4, 1
constexpr uint32_t wa_saved = 1276;
constexpr uint32_t clk_25mhz = 1280;
constexpr uint32_t one = 1281;
}  // namespace info
// The image copy fills bytes 52 to 1139; bytes 1140 to 1143 are written by no field and stay zero
// from the memset in kr7300_nlo_offload_info.
static_assert(info::image + KR7300_IMAGE_SIZE == 1140, "the image copy ends before the mode index");
static_assert(info::ini_summaries + 8 * 12 == info::wa_saved, "eight INI summaries");
static_assert(KR7300_NLO_INI_OFFSET + 2900 == KR7300_NLO_INFO_BYTES, "INI data fill the record");

/* 2.4 and 5 GHz rate elements (record 4). */
const uint8_t kr7300_nlo_rates[KR7300_NLO_RATES_BYTES] = {
    11,   16,   0,    0,    0x01, 0x08, 0x02, 0x04, 0x0B, 0x16, 0x0C, 0x12, 0x18, 0x24,
    0x32, 0x04, 0x30, 0x48, 0x60, 0x6C, 0,    0,    0,    0,    0,    0,    0,    0,
    11,   10,   0,    0,    0x01, 0x08, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
};

void put8(uint8_t* rec, uint32_t off, uint32_t v) { rec[off] = (uint8_t)v; }
void put16(uint8_t* rec, uint32_t off, uint32_t v)
{
    rec[off] = (uint8_t)v;
    rec[off + 1] = (uint8_t)(v >> 8);
}
// Goes through put16 so the bytes come out low first whatever the host's byte order, and off needs
// no alignment.
void put32(uint8_t* rec, uint32_t off, uint32_t v)
{
    put16(rec, off, v & 0xFFFF);
    put16(rec, off + 2, v >> 16);
}

// An absent table counts as 0 bytes even if rows and cols are set, which lets copy_inis add up
// optional arrays without testing each one.
uint32_t ini_bytes(const kr7300_ini_array* ini) { return ini->table ? ini->rows * ini->cols * 4 : 0; }

// Expects rec to be zeroed already: the gaps between fields, and the channel fields when there is
// no current channel, are left as they are. The image and the INI summaries are added by the
// caller.
void fill_info(kel_hal* kh, uint8_t* rec)
{
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    put32(rec, info::mac_version, kh->kh_mac_version);
    put16(rec, info::mac_rev, kh->kh_mac_rev);
    put32(rec, info::mac2040_switch, kh->kh_config.kc_mac2040_disable);
    put32(rec, info::fast_clock, kh->kh_config.kc_common.kc_fast_clock);
    put32(rec, info::diag_switches, kh->kh_caps.hc_cap11);
    put16(rec, info::power_limit, (uint16_t)kh->kh_power_limit);
    put16(rec, info::max_power_level, kh->kh_max_power_level);
    put32(rec, info::tp_scale, kh->kh_tp_scale);
    put16(rec, info::regdomain0, kr7300_image_param_get(kh, KR7300_PARAM_REGDMN_0));
    // The low five bits are forced to 1 in the record; the image parameter itself is not changed.
    put16(rec, info::regdomain1, kr7300_image_param_get(kh, KR7300_PARAM_REGDMN_1) | 0x1F);
    put16(rec, info::current_rd, kh->kh_current_rd);
    if (const kel_hal_chan_entry* c = kh->kh_curchan) {
        put32(rec, info::chan_flags, c->channel_flags);
        put8(rec, info::chan_max_reg_power, (uint8_t)c->max_reg_tx_power);
        put8(rec, info::chan_priv_flags, c->priv_flags);
        put16(rec, info::chan_freq, c->channel);
        put32(rec, info::chan_ctl, c->ctl);
    }
    put32(rec, info::ini_mode_index, kr->kh_ini_mode_index);
    put32(rec, info::beacon_rssi_threshold, kr->kh_hw_beacon_rssi_threshold);
    put32(rec, info::misc_mode, kr->kh_misc_mode);
    put32(rec, info::rx_sel_evm_off, kr->kh_rx_sel_evm_off);
    put32(rec, info::slot_time, kr->kh_slot_time);
    put32(rec, info::ack_timeout, kr->kh_ack_timeout);
    put32(rec, info::ext_prot_spacing, kr->kh_ext_prot_spacing);
    put8(rec, info::tx_chainmask, kr->kh_tx_chainmask);
    put8(rec, info::rx_chainmask, kr->kh_rx_chainmask);
    put8(rec, info::cal_tx_chainmask, kr->kh_cal_tx_chainmask);
    put8(rec, info::cal_rx_chainmask, kr->kh_cal_rx_chainmask);
    put32(rec, info::rtc_reset_done, kr->kh_rtc_reset_done);
    put32(rec, info::wa_saved, kr->kh_wa_saved);
    put8(rec, info::clk_25mhz, kr->kh_clk_25mhz);
    put8(rec, info::one, 1);
}

/* Copies arrays one after the other into dest (limit bytes); the summaries
   go to their slots of the information record. Returns the bytes the arrays
   hold, copying nothing when that is more than the record takes. */
struct ini_slot {
    const kr7300_ini_array* ini;
    uint32_t summary;   // offset of its summary in the information record
};

// Works in two passes. The first adds up the sizes, so an oversized set is refused before any cell
// or summary is written; the second copies. The caller has to compare the result with limit to
// learn whether the copy took place.
uint32_t copy_inis(uint8_t* rec, const ini_slot* slots, uint32_t n, uint8_t* dest, uint32_t limit)
{
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; i++)
        total += ini_bytes(slots[i].ini);
    if (total > limit)
        return total;
    uint32_t off = 0;
    // The next array starts right behind the previous one. Cells are 4 bytes, so the mask leaves
    // the sizes as they are and dest + off stays on a word boundary.
    for (uint32_t i = 0; i < n; i++)
        off += kr7300_nlo_ini_copy(slots[i].ini, rec + slots[i].summary, dest + off) & ~3u;
    return total;
}

// The argument is the position among the eight 12-byte slots, not the array number listed at
// ini_summaries. Position 7 gives 1180 + 84 = 1264, the last slot before wa_saved.
uint32_t summary_of(uint32_t array) { return info::ini_summaries + 12 * array; }

// step is used as the print format, so it has to take a string, the id, the register offset and
// its value, in that order.
void log_window_reg(kel_hal* kh, const char* step, uint32_t id, uint32_t reg)
{
    KR7300_WOW_PRINT(kh, step, __func__, (int)id, reg, rd(kh, reg));
}

/* Hands one record to the engine; false when it did not take it. */
bool send_record(kel_hal* kh, uint32_t id, const uint8_t* data, uint32_t len, uint32_t timeout_us)
{
    // Rounds up to whole words, so 56 bytes take 14 words and 57 would take 15.
    uint32_t words = (len + 3) / 4;
    if (words > KR7300_NLO_WINDOW_WORDS)
        words = KR7300_NLO_WINDOW_WORDS;
    for (uint32_t i = 0; i < words; i++) {
        uint32_t w = 0;
        // Packs the bytes low first. When len is not a multiple of 4 the missing high bytes of the
        // last word go out as zero, so nothing past the end of data is read.
        for (uint32_t b = 0; b < 4 && 4 * i + b < len; b++)
            w |= (uint32_t)data[4 * i + b] << (8 * b);
        wr(kh, KR7300_NLO_WINDOW + 4 * i, w);
    }
    // Length and id are written after the data and before the handshake bit, so the description is
    // complete when the engine is told to look. Record 1 gives 1444 << 16 | 0x440 = 0x05A40440.
    wr(kh, KR_NLO_RECORD_LEN, (len << 16) | KR7300_NLO_DATA_OFFSET);
    wr(kh, KR_NLO_RECORD_ID, (id << 24) | (kh->kh_config.kc_common.kc_wow_handshake_timeout & 0xFFFF));
    KR7300_WOW_PRINT(kh, "%s: config ID = %d\n", __func__, (int)id);

    // Just the first record has to wait for the engine to drop its busy bit. The handshake
    // register is then zeroed, before bits 7 and 0 of the engine control are set, so the exchange
    // starts without bits left from an earlier one.
    if (id == 1) {
        if (!kel_hal_wait(kh, KR_ENGINE_CONTROL, KR_ENGINE_BUSY, 0, timeout_us)) {
            KR7300_WOW_PRINT(kh, "%s_%d: NLO offload handshake failed. val=0x%08X\n", __func__, __LINE__,
                             rd(kh, KR_ENGINE_CONTROL));
            return false;
        }
        DbgPrint("%s: [8] is cleared", __func__);
        wr(kh, KR_NLO_HANDSHAKE, 0);
        rmw(kh, KR_ENGINE_CONTROL, 0, 1u << 7);
        log_window_reg(kh, "%s: CFG[%d] - b.offset 0x%08X = 0x%08X", id, KR_ENGINE_CONTROL);
        rmw(kh, KR_ENGINE_CONTROL, 0, 1u << 0);
        log_window_reg(kh, "%s: CFG[%d] - c.offset 0x%08X = 0x%08X", id, KR_ENGINE_CONTROL);
    }

    // The acknowledge bit is cleared before the host bit is set. In the other order a leftover
    // acknowledge could satisfy the wait below, and the next record would overwrite data the
    // engine has not taken.
    rmw(kh, KR_NLO_HANDSHAKE, 1u << 1, 0);
    log_window_reg(kh, "%s: CFG[%d] - 1offset 0x%08X = 0x%08X", id, KR_NLO_HANDSHAKE);
    rmw(kh, KR_NLO_HANDSHAKE, 0, 1u << 0);
    log_window_reg(kh, "%s: CFG[%d] - 2offset 0x%08X = 0x%08X", id, KR_NLO_HANDSHAKE);
    if (!kel_hal_wait(kh, KR_NLO_HANDSHAKE, 1u << 1, 1u << 1, timeout_us)) {
        KR7300_WOW_PRINT(kh, "%s_%d: CFG[%d] - NLO offload handshake failed. offset 0x%08X = 0x%08X", __func__,
                         __LINE__, (int)id, KR_NLO_HANDSHAKE, rd(kh, KR_NLO_HANDSHAKE));
        return false;
    }
    // Acknowledge is cleared again once seen, so it does not stand for the record that follows.
    rmw(kh, KR_NLO_HANDSHAKE, 1u << 1, 0);
    KR7300_WOW_PRINT(kh, "%s: CFG[%d] - NLO offload handshake successful", __func__, (int)id);
    log_window_reg(kh, "%s: CFG[%d] - 3offset 0x%08X = 0x%08X", id, KR_NLO_HANDSHAKE);
    return true;
}

/* Lowers the chosen target columns of the image copy. A target below the
   reduction goes to 0 instead of wrapping to a high power. */
void reduce_targets(uint8_t* image, const kr7300_nlo_reduction* table, uint32_t n)
{
    namespace L = kr7300_image_layout;
    // Column counts are also the row stride of each table: 4 for legacy, 14 for HT20 and HT40. The
    // entry's kind is the index here.
    const struct {
        uint32_t t5, t2, cols;
    } kinds[3] = {
        {L::target_5g, L::target_2g, 4},
        {L::target_5g_ht20, L::target_2g_ht20, 14},
        {L::target_5g_ht40, L::target_2g_ht40, 14},
    };
    for (uint32_t e = 0; e < n; e++) {
        const kr7300_nlo_reduction& r = table[e];
        // kind is tested first because it indexes kinds; a column past the row would hit the next
        // bin's targets.
        if (r.kind > 2 || r.column >= kinds[r.kind].cols)
            continue;
        // Targets count in half dB, so a reduction of 3 dB takes off 6: a target of 30 becomes 24,
        // and a target of 5 becomes 0.
        const uint32_t by = 2u * r.reduction_db;
        // Each entry lowers its column in both bands, over 8 frequency bins at 5 GHz and 3 at 2.4
        // GHz. For HT20 column 4, bin 2 lies at base + 2 * 14 + 4 = base + 32.
        const struct {
            uint32_t base, bins;
        } bands[2] = {{kinds[r.kind].t5, 8}, {kinds[r.kind].t2, 3}};
        for (const auto& b : bands) {
            for (uint32_t bin = 0; bin < b.bins; bin++) {
                uint8_t& t = image[b.base + bin * kinds[r.kind].cols + r.column];
                if (t)
                    t = t > by ? (uint8_t)(t - by) : 0;
            }
        }
    }
}

}  // namespace

// summary must have room for 12 bytes and is cleared first, so an absent table leaves it all zero
// and dest untouched. With a null dest the cells are skipped, but the summary and the size are
// still produced.
uint32_t kr7300_nlo_ini_copy(const kr7300_ini_array* ini, uint8_t* summary, uint8_t* dest)
{
    std::memset(summary, 0, 12);
    if (!ini->table)
        return 0;
    const uint32_t bytes = ini_bytes(ini);
    put32(summary, 4, ini->rows);
    put32(summary, 8, ini->cols);
    if (dest) {
        for (uint32_t i = 0; i < ini->rows * ini->cols; i++)
            put32(dest, 4 * i, ini->table[i]);
    }
    return bytes;
}

// Changes the buffer it is given, so pass a copy and not the live image. Nothing is changed unless
// the image enables PAPRD and the chip passes kr7300_is_morvath21.
void kr7300_nlo_target_power_reduce(kel_hal* kh, uint8_t* image)
{
    if (!kr7300_image_param_get(kh, KR7300_PARAM_PAPRD_ENABLED) || !kr7300_is_morvath21(kh))
        return;
    reduce_targets(image, kr7300_nlo_reduction_table, KR7300_NLO_REDUCTIONS);
}

/* For the tests of the reduction itself: the same walk over a given table. */
void kr7300_nlo_reduce_targets_with(uint8_t* image, const kr7300_nlo_reduction* table, uint32_t n)
{
    reduce_targets(image, table, n);
}

void kr7300_nlo_offload_info(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr7300_nlo_block* nlo = &kr->kh_nlo;
    const kr7300_wow_block* wow = &kr->kh_wow;
    if (!kr7300_is_morvath_or_tesselin(kh))
        return;
    // Goes on when one of the low three bits of halNlo is set or software wake patterns are
    // present; otherwise no register is touched.
    if (!(kh->kh_config.halNlo & 7) && !(wow->flags & KR7300_WOW_FLAG_SW_PATTERNS))
        return;

    KR7300_WOW_PRINT(kh, "\n%s\n", __func__);
    uint8_t* rec = nlo->info;
    // Clears the previous call's data. Record 2 goes out at its fixed size, so the space behind
    // the last INI array has to be zero rather than old cells.
    std::memset(rec, 0, sizeof nlo->info);
    fill_info(kh, rec);
    std::memcpy(rec + info::image, kr->kh_image.bytes, KR7300_IMAGE_SIZE);
    // The reduction works on the copy inside the record, so kh_image keeps its full targets for
    // normal operation.
    kr7300_nlo_target_power_reduce(kh, rec + info::image);

    const kr7300_ini_set& s = kr->kh_ini;
    // The list order sets where the cells land in record 2, while summary_of picks the summary
    // slot; the two orders differ. Cells of soc_post come first, but its summary is the last slot.
    const ini_slot first[6] = {{&s.soc_post, summary_of(7)},  {&s.mac_post, summary_of(4)},
                               {&s.bb_post, summary_of(5)},   {&s.radio_post, summary_of(6)},
                               {&s.radio_post_extra, summary_of(3)}, {&s.tx_gain, summary_of(1)}};
    const uint32_t ini_size = copy_inis(rec, first, 6, rec + KR7300_NLO_INI_OFFSET, KR7300_NLO_INI_BYTES);
    KR7300_WOW_PRINT(kh, "%s total offload hal size = %d, ini size = %d\n", __func__, (int)KR7300_NLO_INFO_BYTES,
                     (int)ini_size);
    if (ini_size > KR7300_NLO_INI_BYTES) {
        /* The engine takes record 2 at its fixed size: larger arrays would
           be cut; the offload goes without the records, as when it does not
           answer. */
        KR7300_WOW_PRINT(kh, "%s WAR NLO offload ini size(%d) > max(%d)\n", __func__, (int)ini_size,
                         (int)KR7300_NLO_INI_BYTES);
        return;
    }
    // Record 5 is also sent at full size, so cells left from an earlier call must not remain
    // behind shorter arrays.
    std::memset(nlo->ini2, 0, sizeof nlo->ini2);
    // The cells of these two arrays go to ini2, but their summaries go into the information
    // record. This has to be finished before record 1 is sent.
    const ini_slot second[2] = {{&s.addl_modes, summary_of(0)}, {&s.cck_filter, summary_of(2)}};
    const uint32_t ini2_size = copy_inis(rec, second, 2, nlo->ini2, KR7300_NLO_INI2_BYTES);
    KR7300_WOW_PRINT(kh, "%s total ini2 size = %d\n", __func__, (int)ini2_size);
    if (ini2_size > KR7300_NLO_INI2_BYTES) {
        KR7300_WOW_PRINT(kh, "%s WAR NLO offload ini 2 size(%d) > max(%d)\n", __func__, (int)ini2_size,
                         (int)KR7300_NLO_INI2_BYTES);
        return;
    }

    // The records overwrite this part of the window, so its words are read before the first send
    // and written back after the last one.
    for (uint32_t i = 0; i < KR7300_NLO_WINDOW_SAVED; i++)
        nlo->window_saved[i] = rd(kh, KR7300_NLO_WINDOW + 4 * i);

    const uint32_t feature = kh->kh_config.kc_common.kc_wow_feature;
    // The sixth record needs an offload-capable chip, the offload mode bit and a swwow_version of
    // at least 0x02000000, that is, a top byte of 2 or more.
    const uint32_t count = (kr7300_wow_offload_capable(kh) && (feature & WF_OFFLOAD_MODE) &&
                            wow->swwow_version >= (2u << 24))
                               ? 6
                               : 5;
    const uint32_t timeout = kr7300_wow_handshake_timeout_us(kh);
    for (uint32_t id = 1; id <= count; id++) {
        const uint8_t* data = nullptr;
        uint32_t len = 0;
        switch (id) {
        // Record 1 is 1444 bytes long and the INI data begin at 1284, so its last 160 bytes are
        // the start of what record 2 sends again.
        case 1: data = rec; len = KR7300_NLO_INFO_RECORD; break;
        case 2: data = rec + KR7300_NLO_INI_OFFSET; len = KR7300_NLO_INI_BYTES; break;
        case 3: data = nlo->profile; len = nlo->profile_len; break;
        case 4: data = kr7300_nlo_rates; len = KR7300_NLO_RATES_BYTES; break;
        case 5: data = nlo->ini2; len = KR7300_NLO_INI2_BYTES; break;
        case 6: data = wow->sw_patterns; len = KR7300_SW_PATTERN_STORE; break;
        default: KR7300_WOW_PRINT(kh, "%s: ERROR !! config ID = %d\n", __func__, (int)id); break;
        }
        // A failure leaves at once, skipping the later records as well as the clearing of the
        // length and id registers below.
        if (!send_record(kh, id, data, len, timeout))
            return;
    }

    for (uint32_t i = 0; i < KR7300_NLO_WINDOW_SAVED; i++)
        wr(kh, KR7300_NLO_WINDOW + 4 * i, nlo->window_saved[i]);
    wr(kh, KR_NLO_RECORD_LEN, 0);
    wr(kh, KR_NLO_RECORD_ID, 0);
}

// Stores the profile that record 3 later sends. A null profile leaves the stored one and its
// length as they were and, on offload-capable chips, clears a register range instead.
uint32_t kr7300_nlo_prep(kel_hal* kh, const uint8_t* profile, uint32_t count)
{
    kr7300_nlo_block* nlo = &kr7300_from_hal(kh)->kh_nlo;
    KR7300_WOW_PRINT(kh, "(NLO) %s, bytes=%d\n", __func__, (int)count);
    if (profile) {
        // Checked before anything is written, so a refused profile does not disturb the stored
        // one.
        if (count > KR7300_NLO_PROFILE_MAX) {
            KR7300_WOW_PRINT(kh, "(NLO) %s, ahp buffer size =%d is smaller than input size=%d\n", __func__,
                             (int)KR7300_NLO_PROFILE_BYTES, (int)count);
            return 1;
        }
        put32(nlo->profile, 0, KR7300_NLO_PROFILE_WORD);
        std::memcpy(nlo->profile + 4, profile, count);
        // The length covers the leading word too: a 100-byte profile is sent as 104 bytes.
        nlo->profile_len = count + 4;
        // Has to follow the memcpy, which would otherwise put the caller's bytes 4 to 7 back.
        put32(nlo->profile, 8, 0);   // profile bytes 4-7
    } else if (kr7300_wow_offload_capable(kh)) {
        // Both ends are included, which makes 114 registers.
        for (uint32_t reg = 0xED10; reg <= 0xEED4; reg += 4)
            wr(kh, reg, 0);
    }
    return 0;
}

uint32_t kr7300_get_nlo_status(kel_hal* kh) { return kr7300_from_hal(kh)->kh_wow.nlo_status; }

// Operations 1 to 4 store one input and then work out the bits of the live kc_wow_feature again
// from all four inputs.
void kr7300_wow_set_feature(kel_hal* kh, uint32_t op, uint32_t value)
{
    kr7300_nlo_block* nlo = &kr7300_from_hal(kh)->kh_nlo;
    uint32_t& f = kh->kh_config.kc_common.kc_wow_feature;
    KR7300_WOW_PRINT(kh, "opcode %d,wow_feature 0x%08x\n", (int)op, f);
    // The value is taken on the first call, whatever the operation, and the mark is not reset
    // here. Operation 5 therefore goes back to the value before the first call, even after several
    // rounds.
    if (!nlo->saved_wow_feature_taken) {
        nlo->saved_wow_feature = f;
        nlo->saved_wow_feature_taken = 1;
    }
    switch (op) {
    case 1: nlo->feature_nlo = value; break;
    case 2: nlo->feature_second = value; break;
    case 3: nlo->feature_wow = value; break;
    case 4: nlo->feature_ap = value; break;
    case 5:
        // Just the NLO word is cleared; the other three keep their values and count again once
        // operation 1 sets NLO.
        nlo->feature_nlo = 0;
        f = nlo->saved_wow_feature;
        return;
    default: return;
    }
    KR7300_WOW_PRINT(kh, "wow_feature NLO %d,WOW %d, AP %d\n", (int)nlo->feature_nlo, (int)nlo->feature_wow,
                     (int)nlo->feature_ap);
    // With NLO off the feature word is left alone, so bits set earlier remain until operation 5
    // restores it.
    if (!nlo->feature_nlo)
        return;
    constexpr uint32_t B10 = 1u << 10, B23 = 1u << 23, B28 = 1u << 28;
    // This branch adds bits and clears none. With second and AP set and WOW not, a word of 0
    // becomes 0x10800000; with WOW set as well, just bit 23 is added.
    if (nlo->feature_second) {
        f |= B23;
        if (!nlo->feature_wow)
            f |= B28 | (nlo->feature_ap ? 0 : B10);
        else if (!nlo->feature_ap)
            f |= B10 | B28;
    } else if (nlo->feature_wow) {
        // Bit 23 is cleared first and comes back when AP is off. From 0 the result is 0x10000000
        // with AP and 0x10800400 without.
        f = (f | B28) & ~B23;
        if (!nlo->feature_ap)
            f |= B10 | B23;
    }
    KR7300_WOW_PRINT(kh, "new wow_feature %x\n", f);
}

void kr7300_NLO_ctrl_PAPRD(kel_hal* kh, uint32_t enable)
{
    if (!kr7300_image_param_get(kh, KR7300_PARAM_PAPRD_ENABLED))
        return;
    const uint32_t m = kr7300_from_hal(kh)->kh_tx_chainmask;
    const uint32_t on = enable ? 1 : 0;
    // A mask of exactly 2 switches the chain 0 register along with that of chain 1. A mask of 4
    // touches 0xB8F0 alone, and 6 touches the last two.
    if ((m & 1) || m == 2)
        field(kh, 0x98F0, 0, 1, on);
    if (m & 2)
        field(kh, 0xA8F0, 0, 1, on);
    if (m & 4)
        field(kh, 0xB8F0, 0, 1, on);
}
