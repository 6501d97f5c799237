// Calibration-image access of the kr7200 family: EEPROM words through the
// host interface's window, the image attach, the dispatch by layout, the
// steps of the image check every layout shares, the spur-channel getter
// and the routines that turn calibration tables into per-channel values.
#include "hal/kr7200/kr7200_eeprom.h"

#include "hal/kr7200/kr7200_eeprom_4k.h"
#include "hal/kr7200/kr7200_eeprom_def.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_reset_regs.h"
#include "hal/kr7200/kr7240_eeprom.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;

namespace {

constexpr uint32_t EEPROM_READ_BUSY = 0x50000;   // 0x407C bits 16 and 18
constexpr uint32_t EEPROM_WRITE_BUSY = 0xF0000;  // bits 16-19
constexpr uint32_t EEPROM_READ_TIMEOUT_US = 100000;
constexpr uint32_t EEPROM_WRITE_POLLS = 50000;

/* The EEPROM's write protection hangs on GPIO 3. */
constexpr uint32_t REG_GPIO_OUT = 0x4048;
constexpr uint32_t REG_GPIO_OE = 0x404C;
constexpr uint32_t REG_EEPROM_CTRL = 0x4054;     // bit 17: host access to the EEPROM
constexpr uint32_t REG_GPIO_OUT_MUX1 = 0x4060;   // bits 15-19: GPIO 3's output source
constexpr uint32_t WP_GPIO = 3;

/* Image offsets of the spur lists of the 4k and 7240-type layouts. */
constexpr uint32_t SPURS_4K = 100;
/* Header fields at the same offsets in the default and 4k layouts. */
constexpr uint32_t HEADER_CAPABILITY_FLAGS = 6, HEADER_REGULATORY_DOMAIN = 8, HEADER_MAC_ADDRESS = 12,
                   HEADER_RF_SILENT = 20, HEADER_DEVICE_CAPABILITY = 24;
// This offset is odd, so a 16-bit spur entry here is never aligned. It has to be read through
// kr7200_image16, which joins two single bytes, and not through a uint16_t pointer.
constexpr uint32_t SPURS_7240 = 175;
constexpr uint32_t SPUR_STRIDE = 4;
constexpr uint32_t SPURS = 5;

/* EEPROM word of image word 0, by layout: the regulatory domain is image
   bytes 8-11, words 4 and 5. */
constexpr uint32_t IMAGE_START[] = {kr7200EepromDef::EEPROM_START, 0x40, 0x80};

// Valid words are 0 to 2047. Word 2047 sits at 0x2000 + 4 * 2047 = 0x3FFC, and word 2048 would
// already be register 0x4000.
bool in_window(uint32_t addr) { return addr < KR7200_EEPROM_WINDOW_WORDS; }

void wp_gpio_high(kel_hal* kh) { rmw(kh, REG_GPIO_OUT, 0, 1u << WP_GPIO); }

// Works on a value, whereas kr7200EepromSwap16 exchanges two bytes inside the image buffer.
uint16_t swap16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }

// Shared body of the HT and legacy target-power lookups. It walks the table in rising frequency
// until it meets an exact match, a pair around the channel, or the end of the filled entries.
// Entries must be in ascending order with the empty ones last, because the scan stops at the first
// empty bin.
template <typename Rec>
void get_target_powers(kel_hal* kh, const kel_hal_chan_entry* chan, const Rec* table, uint16_t count, Rec* out,
                       uint16_t rates, bool alt_center, bool alt_is_synth)
{
    kr7200ChanCenters c;
    kr7200GetChannelCenters(kh, chan, &c);
    // With alt_center clear the control centre is looked up. With it set, alt_is_synth decides
    // between the synthesizer centre, which the HT wrapper asks for, and the extension centre,
    // which the legacy wrapper asks for.
    const uint16_t f = alt_center ? (alt_is_synth ? c.synth_center : c.ext_center) : c.ctl_center;
    const bool is_2ghz = (chan->channel_flags & CHANNEL_2GHZ) != 0;
    // This is 8 for HT records and 4 for legacy ones. Clamping to it keeps the interpolation loop
    // inside tPow2x whatever rate count the caller passes.
    constexpr uint16_t max_rates = sizeof(table->tPow2x);
    if (rates > max_rates)
        rates = max_rates;
    // An empty table leaves *out untouched, so the caller must have given it a usable value
    // beforehand.
    if (count == 0)
        return;

    // At or below the first entry there is nothing to interpolate from, so the whole record is
    // copied, bin included.
    if (f <= kr7200FbinToFreq(table[0].bChannel, is_2ghz)) {
        *out = table[0];
        return;
    }
    uint16_t i = 0;
    for (; i < count && table[i].bChannel != KR7200_FBIN_EMPTY; i++) {
        const uint16_t fi = kr7200FbinToFreq(table[i].bChannel, is_2ghz);
        if (f == fi) {
            *out = table[i];
            return;
        }
        // Interpolates each rate between the two neighbours. With 2412 MHz at 40, 2437 MHz at 30
        // and a channel at 2422 MHz, the result is (10 * 30 + 15 * 40) / 25 = 36 half dB. Just the
        // first `rates` powers are written; the others keep what the caller had there.
        if (f < fi && i > 0) {
            const uint16_t fprev = kr7200FbinToFreq(table[i - 1].bChannel, is_2ghz);
            if (fprev < f) {
                for (uint16_t r = 0; r < rates; r++)
                    out->tPow2x[r] = (uint8_t)kr7200Interpolate(f, fprev, fi, table[i - 1].tPow2x[r],
                                                                table[i].tPow2x[r]);
                return;
            }
        }
    }
    /* The last entry scanned; a table whose first entry is already empty
       has none, and gets its first rather than the bytes before it. */
    *out = table[i > 0 ? i - 1 : 0];
}

}  // namespace

/* ---- word access ------------------------------------------------------------------------- */

bool kr7200EepromRead(kel_hal* kh, uint32_t addr, uint16_t* data)
{
    /* Past the window lies the rest of the host interface. */
    if (!in_window(addr))
        return false;
    (void)rd(kh, KR7200_EEPROM_WINDOW + 4 * addr);  // the read starts the access
    // Both busy bits must read 0 before the low half of the same register holds the word. On a
    // timeout *data is not written, so callers must test the result before using it.
    if (!kel_hal_wait(kh, KR7200_EEPROM_STATUS, EEPROM_READ_BUSY, 0, EEPROM_READ_TIMEOUT_US))
        return false;
    *data = (uint16_t)rd(kh, KR7200_EEPROM_STATUS);
    return true;
}

// The order matters: host access is enabled, GPIO 3 is made a plain output and driven low, and
// only then is the word written. The delays give each pin change time to take effect. An address
// outside the window returns before any register is touched.
bool kr7200EepromWrite(kel_hal* kh, uint32_t addr, uint16_t data)
{
    if (!in_window(addr))
        return false;
    rmw(kh, REG_EEPROM_CTRL, 0, 1u << 17);
    rmw(kh, REG_GPIO_OUT_MUX1, bits(15, 5), 0);  // GPIO 3 a plain output
    OS_DELAY(1);
    // The output-enable register has two bits per pin, so GPIO 3 owns bits 6 and 7.
    field(kh, REG_GPIO_OE, 2 * WP_GPIO, 2, 3);
    OS_DELAY(1);
    rmw(kh, REG_GPIO_OUT, 1u << WP_GPIO, 0);     // write protection off
    OS_DELAY(1);
    wr(kh, KR7200_EEPROM_WINDOW + 4 * addr, data);
    // Polls once per microsecond, so a write that never completes holds the caller for at least 50
    // ms.
    for (uint32_t i = 0; i < EEPROM_WRITE_POLLS; i++) {
        if ((rd(kh, KR7200_EEPROM_STATUS) & EEPROM_WRITE_BUSY) == 0) {
            // The pin goes high again on this path and on the timeout path below. A new exit added
            // after the pin is lowered has to do the same, or the EEPROM stays writable.
            wp_gpio_high(kh);
            return true;
        }
        OS_DELAY(1);
    }
    wp_gpio_high(kh);
    return false;
}

uint32_t kr7200GetEepromImage(kel_hal* kh, void** image)
{
    // A null image asks for the size alone. Otherwise the caller gets the live buffer and not a
    // copy, so writing through the pointer changes what the later lookups read.
    if (image)
        *image = kr7200_from_hal(kh)->kh_image;
    return KR7200_IMAGE_BYTES;
}

/* ---- attach -------------------------------------------------------------------------------- */

uint32_t kr7200EepromLayoutOf(uint32_t mac_version)
{
    switch (mac_version) {
    case KR7200_MAC_KR7240:
        return KR7200_LAYOUT_7240;
    case KR7200_MAC_KR7230:
    case KR7200_MAC_KR7250:
        return KR7200_LAYOUT_4K;
    default:
        return KR7200_LAYOUT_DEFAULT;
    }
}

uint32_t kr7200EepromAttach(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // Must come first: the layout indexes IMAGE_START below and selects the branch in the fill and
    // check calls at the end.
    kr->kh_eep_layout = kr7200EepromLayoutOf(kh->kh_mac_version);
    kh->kh_get_spur_chan = kr7200EepromGetSpurChan;

    /* Diagnostic image writes leave the regulatory domain alone. */
    const uint32_t start = IMAGE_START[kr->kh_eep_layout];
    // For the 4k layout the image starts at EEPROM word 0x40, so the two protected words are 0x44
    // and 0x45.
    kh->kh_regdomain_word[0] = (uint16_t)(start + kr7200EepromDef::regulatoryDomain / 2);
    kh->kh_regdomain_word[1] = (uint16_t)(start + kr7200EepromDef::regulatoryDomain / 2 + 1);
    kh->kh_regdomain_word_count = 2;
    kh->kh_regdomain_words_named = 1;

    // Running without an image is accepted only when the read fails. An image that was read but
    // does not pass the check still fails the attach, whatever the configuration says.
    if (!kr7200FillEeprom(kh)) {
        if (kh->kh_config.kc_common.kc_run_without_image) {
            kr->kh_emulated_image = 1;
            return KH_OK;
        }
        return KH_STATUS_RESET_FAILED;
    }
    return kr7200CheckEeprom(kh);
}

/* ---- dispatch by layout ---------------------------------------------------------------------- */

uint32_t kr7200CheckEeprom(kel_hal* kh)
{
    // As in the other dispatchers here, the default branch serves KR7200_LAYOUT_DEFAULT. A new
    // layout needs its own case in each of them, and its own IMAGE_START entry, or it will be
    // handled as the default one.
    switch (kr7200_from_hal(kh)->kh_eep_layout) {
    case KR7200_LAYOUT_4K:
        return kr7200CheckEeprom4k(kh);
    case KR7200_LAYOUT_7240:
        return kr7240CheckEeprom(kh);
    default:
        return kr7200CheckEepromDef(kh);
    }
}

bool kr7200FillEeprom(kel_hal* kh)
{
    switch (kr7200_from_hal(kh)->kh_eep_layout) {
    case KR7200_LAYOUT_4K:
        return kr7200FillEeprom4k(kh);
    case KR7200_LAYOUT_7240:
        return kr7240FillEeprom(kh);
    default:
        return kr7200FillEepromDef(kh);
    }
}

uint32_t kr7200EepromGetParam(kel_hal* kh, uint32_t param)
{
    switch (kr7200_from_hal(kh)->kh_eep_layout) {
    case KR7200_LAYOUT_4K:
        return kr7200Eeprom4kGetParam(kh, param);
    case KR7200_LAYOUT_7240:
        return kr7240EepromGetParam(kh, param);
    default:
        return kr7200EepromDefGetParam(kh, param);
    }
}

uint32_t kr7200EepromGetAntCfg(kel_hal* kh, const kel_hal_chan_entry* chan, uint8_t index, uint32_t* config)
{
    switch (kr7200_from_hal(kh)->kh_eep_layout) {
    case KR7200_LAYOUT_4K:
        return kr7200Eeprom4kGetAntCfg(kh, chan, index, config);
    case KR7200_LAYOUT_7240:
        return kr7240EepromGetAntCfg(kh, chan, index, config);
    default:
        return kr7200EepromDefGetAntCfg(kh, chan, index, config);
    }
}

uint8_t kr7200EepromGetNumAntConfig(kel_hal* kh, bool is_2ghz)
{
    // The 4k and 7240 layouts report one configuration without looking at the image.
    if (kr7200_from_hal(kh)->kh_eep_layout != KR7200_LAYOUT_DEFAULT)
        return 1;
    return kr7200EepromDefGetNumAntConfig(kh, is_2ghz);
}

const uint8_t* kr7200EepromGetCustomerData(kel_hal* kh)
{
    // The result points into the image buffer, at byte 32 for the 4k layout and byte 64 for the
    // other two.
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    return kr->kh_image + (kr->kh_eep_layout == KR7200_LAYOUT_4K ? 32 : 64);
}

void kr7200EepromSetAddac(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    switch (kr7200_from_hal(kh)->kh_eep_layout) {
    case KR7200_LAYOUT_4K:
        kr7200Eeprom4kSetAddac(kh, chan);
        break;
    // Nothing is programmed for this layout.
    case KR7200_LAYOUT_7240:
        break;
    default:
        kr7200EepromDefSetAddac(kh, chan);
        break;
    }
}

bool kr7200EepromSetBoardValues(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    switch (kr7200_from_hal(kh)->kh_eep_layout) {
    case KR7200_LAYOUT_4K:
        return kr7200Eeprom4kSetBoardValues(kh, chan);
    case KR7200_LAYOUT_7240:
        return kr7240EepromSetBoardValues(kh, chan);
    default:
        return kr7200EepromDefSetBoardValues(kh, chan);
    }
}

uint32_t kr7200EepromSetTransmitPower(kel_hal* kh, const uint8_t* image, kel_hal_chan_entry* chan, uint16_t ctl,
                                      uint16_t ant_reduction, uint16_t reg_max, uint16_t limit)
{
    switch (kr7200_from_hal(kh)->kh_eep_layout) {
    case KR7200_LAYOUT_4K:
        return kr7200Eeprom4kSetTransmitPower(kh, image, chan, ctl, ant_reduction, reg_max, limit);
    case KR7200_LAYOUT_7240:
        return kr7200EepromKr7240SetTransmitPower(kh, image, chan, ctl, ant_reduction, reg_max, limit);
    default:
        return kr7200EepromDefSetTransmitPower(kh, image, chan, ctl, ant_reduction, reg_max, limit);
    }
}

uint32_t kr7200EepromIniFixup(kel_hal* kh, const uint8_t* image, uint32_t reg, uint32_t value)
{
    if (kr7200_from_hal(kh)->kh_eep_layout == KR7200_LAYOUT_DEFAULT)
        return kr7200EepromDefIniFixup(kh, image, reg, value);
    return kr7200EepromIniFixupNone(kh, image, reg, value);
}

uint16_t kr7200EepromGetSpurChan(kel_hal* kh, uint16_t index, bool is_2ghz)
{
    /* Five spurs per band; no index past them reads anything. */
    if (index >= SPURS)
        return KR7200_NO_SPUR;
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // Mode 1 takes the configured list, whose second index is 1 for 2 GHz and 0 for 5 GHz. Mode 2
    // takes the image, and other values mean no spur.
    switch (kh->kh_config.kc_spur_enable) {
    case 1:
        return (uint16_t)kh->kh_config.kc_spur_chans[index][is_2ghz ? 1 : 0];
    case 2:
        // Only the default layout keeps a list per band; the other two ignore is_2ghz. Index 2 in
        // the 7240 layout reads bytes 175 + 4 * 2 = 183 and 184.
        switch (kr->kh_eep_layout) {
        case KR7200_LAYOUT_4K:
            return kr7200_image16(kr, SPURS_4K + SPUR_STRIDE * index);
        case KR7200_LAYOUT_7240:
            return kr7200_image16(kr, SPURS_7240 + SPUR_STRIDE * index);
        default:
            return kr7200_image16(kr, (is_2ghz ? kr7200EepromDef::MODAL_2G : kr7200EepromDef::MODAL_5G) +
                                          kr7200EepromDefModal::spurChannels +
                                          kr7200EepromDefModal::SPUR_STRIDE * index);
        }
    default:
        return KR7200_NO_SPUR;
    }
}

bool kr7200EepromFillWords(kel_hal* kh, uint32_t start, uint32_t words)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // The second condition caps the fill at the buffer: the last word is 1627, in bytes 3254 and
    // 3255. A larger request is cut short there and still returns true.
    for (uint32_t w = 0; w < words && 2 * w + 1 < KR7200_IMAGE_BYTES; w++) {
        uint16_t word;
        // A missing read method counts as a read failure. Words stored before a failure stay in
        // the buffer, so a false result means its contents are incomplete.
        if (!kh->kh_eeprom_read || !kh->kh_eeprom_read(kh, start + w, &word)) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: Unable to read eeprom region \n", __func__);
            return false;
        }
        // Low byte first, whatever the host's byte order, which is the order kr7200_image16
        // expects.
        kr->kh_image[2 * w] = (uint8_t)word;
        kr->kh_image[2 * w + 1] = (uint8_t)(word >> 8);
    }
    return true;
}

// swap16 and swap32 are lists of image offsets here, and the first hides the helper function of
// that name. The steps depend on their order: the magic check settles the byte order, the checksum
// is taken before single fields are changed, and the version is read after them.
uint32_t kr7200EepromCheckSingleChip(kel_hal* kh, uint32_t bytes, const uint32_t* swap16, uint32_t n16,
                                     const uint32_t* swap32, uint32_t n32)
{
    kr7200ImageOrder order{false};
    /* Only an image from the EEPROM has a magic word and a byte order. */
    if ((kh->kh_config.kc_common.kc_image_source & 1) && !kr7200EepromCheckMagic(kh, bytes, &order))
        return KH_STATUS_BAD_CHECKSUM;
    const uint16_t sum = kr7200EepromChecksum(kh, bytes, &order);
    // Swapping every word put byte fields in their proper places but left multi-byte fields high
    // byte first. The listed 16-bit fields are therefore swapped back and the 32-bit ones fully
    // reversed.
    if (order.swapped) {
        for (uint32_t i = 0; i < n16; i++)
            kr7200EepromSwap16(kh, swap16[i]);
        for (uint32_t i = 0; i < n32; i++)
            kr7200EepromSwap32(kh, swap32[i]);
    }
    return kr7200EepromVersionOk(kh, sum) ? KH_OK : KH_STATUS_BAD_CHECKSUM;
}

bool kr7200EepromHeaderParam(const kel_hal* kh, uint32_t param, uint32_t* answer)
{
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    // The address is packed high byte first, unlike the little-endian header words: bytes 0x02,
    // 0x11 at the start give 0x0211 for KR7200_EEP_MAC_MSW.
    const uint8_t* mac = kr->kh_image + HEADER_MAC_ADDRESS;
    switch (param) {
    case KR7200_EEP_MAC_LSW:
        *answer = (uint32_t)mac[4] << 8 | mac[5];
        return true;
    case KR7200_EEP_MAC_MID:
        *answer = (uint32_t)mac[2] << 8 | mac[3];
        return true;
    case KR7200_EEP_MAC_MSW:
        *answer = (uint32_t)mac[0] << 8 | mac[1];
        return true;
    // The two ids are consecutive, so KR7200_EEP_REG_1 reads offset 8 + 2 * (6 - 5) = 10.
    case KR7200_EEP_REG_0:
    case KR7200_EEP_REG_1:
        *answer = kr7200_image16(kr, HEADER_REGULATORY_DOMAIN + 2 * (param - KR7200_EEP_REG_0));
        return true;
    case KR7200_EEP_OP_CAP:
        *answer = kr7200_image16(kr, HEADER_DEVICE_CAPABILITY);
        return true;
    case KR7200_EEP_OP_MODE:
        *answer = kr->kh_image[HEADER_CAPABILITY_FLAGS];
        return true;
    case KR7200_EEP_RF_SILENT:
        *answer = kr7200_image16(kr, HEADER_RF_SILENT);
        return true;
    default:
        return false;
    }
}

/* ---- the check steps every layout shares --------------------------------------------------- */

void kr7200EepromSwap16(kel_hal* kh, uint32_t off)
{
    // The offset is not checked here; off + 1 must lie inside the image.
    uint8_t* b = kr7200_from_hal(kh)->kh_image + off;
    const uint8_t t = b[0];
    b[0] = b[1];
    b[1] = t;
}

void kr7200EepromSwap32(kel_hal* kh, uint32_t off)
{
    uint8_t* b = kr7200_from_hal(kh)->kh_image + off;
    uint8_t t = b[0];
    b[0] = b[3];
    b[3] = t;
    t = b[1];
    b[1] = b[2];
    b[2] = t;
}

// The magic is read from the EEPROM, but the swap is applied to the buffer, so the buffer must be
// filled first. Call this once per fill: a second call would find the same magic and swap the
// words back.
bool kr7200EepromCheckMagic(kel_hal* kh, uint32_t bytes, kr7200ImageOrder* order)
{
    order->swapped = false;
    uint16_t magic = 0;
    if (!kh->kh_eeprom_read || !kh->kh_eeprom_read(kh, 0, &magic)) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "Reading Magic # failed\n");
        return false;
    }
    // With bit 0 of the image source clear, whatever value was read is accepted and nothing is
    // swapped, though a failed read has already returned false.
    if (!(kh->kh_config.kc_common.kc_image_source & 1) || magic == KR7200_EEPROM_MAGIC)
        return true;
    if (swap16(magic) != KR7200_EEPROM_MAGIC) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "Invalid EEPROM Magic. endianness missmatch.\n");
        return false;
    }
    for (uint32_t off = 0; off + 1 < bytes; off += 2)
        kr7200EepromSwap16(kh, off);
    order->swapped = true;
    return true;
}

uint16_t kr7200EepromChecksum(const kel_hal* kh, uint32_t bytes, const kr7200ImageOrder* order)
{
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    /* The length as the EEPROM holds it. */
    uint16_t length = kr7200_image16(kr, 0);
    // After the whole-image swap the length field is still high byte first. A length of 3256
    // (0x0CB8) reads as 0xB80C and is turned back here, without changing the buffer.
    if (order->swapped)
        length = swap16(length);
    // A corrupt length cannot carry the sum past the layout's bytes, and an odd one loses its last
    // byte.
    const uint32_t words = (length < bytes ? length : bytes) / 2;
    uint16_t sum = 0;
    for (uint32_t w = 0; w < words; w++)
        sum ^= kr7200_image16(kr, 2 * w);
    return sum;
}

bool kr7200EepromVersionOk(kel_hal* kh, uint16_t checksum)
{
    const uint16_t version = kr7200_image16(kr7200_from_hal(kh), KR7200_IMAGE_VERSION_OFFSET);
    // An intact image sums to 0xFFFF, which is the same in either byte order. The version holds
    // the major number in its top four bits: 0xE001 is major 14, minor 1 and passes, while 0xE000
    // fails for its minor number.
    if (checksum != 0xFFFF || (version >> 12) != KR7200_IMAGE_MAJOR || (version & 0x0FFF) < 1) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "Bad EEPROM checksum 0x%x or revision 0x%04x\n", checksum, version);
        return false;
    }
    return true;
}

/* ---- the routines every layout shares ----------------------------------------------------------- */

uint8_t kr7200FreqToFbin(uint16_t mhz, bool is_2ghz)
{
    // Bins are 1 MHz steps from 2300 or 5 MHz steps from 4800: 2412 gives 112 and 5180 gives 76.
    // Frequencies between 5 MHz steps round down, and the result fits its byte only up to 2555 or
    // 6075 MHz.
    return is_2ghz ? (uint8_t)(mhz - 2300) : (uint8_t)(((int32_t)mhz - 4800) / 5);
}

int16_t kr7200Interpolate(uint16_t x, uint16_t x1, uint16_t x2, int16_t y1, int16_t y2)
{
    // Equal ends would make the divisor below zero.
    if (x1 == x2)
        return y1;
    // Each end is weighted by the distance to the other one. For x = 12 between (10, 20) and (15,
    // 23) this is (2 * 23 + 3 * 20) / 5 = 106 / 5 = 21. The signed casts let x lie outside the two
    // points, where the line is extended.
    const int32_t num = ((int32_t)x - x1) * y2 + ((int32_t)x2 - x) * y1;
    return (int16_t)(num / ((int32_t)x2 - x1));
}

bool kr7200GetLowerUpperIndex(uint8_t target, const uint8_t* list, uint16_t count, uint16_t* lower,
                              uint16_t* upper)
{
    // The list must be ascending. In {112, 137, 162}, target 137 gives 1 and 1 with true, and 140
    // gives 1 and 2 with false. An empty list also answers index 0 with true, so callers must not
    // index it on that result alone.
    if (count == 0 || target <= list[0]) {
        *lower = *upper = 0;
        return true;
    }
    if (target >= list[count - 1]) {
        *lower = *upper = (uint16_t)(count - 1);
        return true;
    }
    for (uint16_t i = 0; i + 1 < count; i++) {
        if (list[i] == target) {
            *lower = *upper = i;
            return true;
        }
        if (target < list[i + 1]) {
            *lower = i;
            *upper = (uint16_t)(i + 1);
            return false;
        }
    }
    *lower = *upper = (uint16_t)(count - 1);
    return true;
}

void kr7200GetTargetPowers(kel_hal* kh, const kel_hal_chan_entry* chan, const TargetPowerHt* table, uint16_t count,
                           TargetPowerHt* out, uint16_t rates, bool synth_center)
{
    // The final true makes synth_center choose the synthesizer centre instead of the control
    // centre.
    get_target_powers(kh, chan, table, count, out, rates, synth_center, true);
}

void kr7200GetTargetPowersLeg(kel_hal* kh, const kel_hal_chan_entry* chan, const TargetPowerLegacy* table,
                              uint16_t count, TargetPowerLegacy* out, uint16_t rates, bool ext_center)
{
    // Here the final false makes ext_center choose the extension channel's centre.
    get_target_powers(kh, chan, table, count, out, rates, ext_center, false);
}
