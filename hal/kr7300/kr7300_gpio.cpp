// kr7300 GPIO and small radio services.
#include "hal/kr7300/kr7300_gpio.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_panic.h"
#include "hal/kr7300/kr7300_radio.h"
#include "kdl/os/win_nwf/kdl.h"

using namespace kr7300_reg;

namespace {

/* Multiplexer values by signal type. */
const uint8_t kr7300_gpio_mux_output[KR7300_GPIO_SIGNAL_TYPES] = {0,  1,  2,  5,  6,  4, 3,  22, 23,
                                                                  24, 25, 20, 19, 9, 8, 29, 30};
// These are the codes of the first seven output types. The LED-off call differs from the output
// call in the direction bits, not in the multiplexer value.
const uint8_t kr7300_gpio_mux_led_off[KR7300_GPIO_LED_OFF_TYPES] = {0, 1, 2, 5, 6, 4, 3};

constexpr uint32_t KR_GPIO_PIN_16 = 16;     // the one pin whose direction is in the second register
constexpr uint32_t KR_GPIO_DRIVEN = 3;
// Seventeen bits, one for each of pins 0-16.
constexpr uint32_t KR_GPIO_IN_MASK = 0x1FFFF;
constexpr uint16_t KR7300_DEVID_GPIO_FFF4 = 0x30;
constexpr uint32_t KR_PHY_RADAR_1 = 0x9834;


uint32_t pin_count(const kel_hal* kh) { return kh->kh_caps.hc_num_gpio_pins; }

uint32_t pins_mask(const kel_hal* kh)
{
    const uint32_t n = pin_count(kh);
    // Shifting a 32-bit value by 32 is undefined in C++, so a count of 32 or more takes the full
    // mask directly. A count of 17 gives 0x1FFFF.
    return n >= 32 ? 0xFFFFFFFF : (1u << n) - 1;
}

/* Both direction bits of the pin := value (3 driven, 0 not driven). Pins
   0-15 sit in the first direction register, pin 16 in the second. */
void set_direction(kel_hal* kh, uint32_t pin, uint32_t value)
{
    // Pin 5 uses bits 10 and 11. Pin 16 would need a shift by 32, hence the second register.
    if (pin < KR_GPIO_PIN_16)
        rmw(kh, hostif(kh, KR_HOSTIF_GPIO_OE), 3u << (2 * pin), value << (2 * pin));
    else
        rmw(kh, hostif(kh, KR_HOSTIF_GPIO_OE2), 3u, value);
}

}  // namespace

// The pin is not checked against the pin count here; the two output calls below do that first.
void kr7300_gpio_cfg_output_mux(kel_hal* kh, uint32_t pin, uint32_t value)
{
    const uint32_t role = pin < 6 ? KR_HOSTIF_GPIO_OUT_MUX1 : pin < 12 ? KR_HOSTIF_GPIO_OUT_MUX2
                                                                      : KR_HOSTIF_GPIO_OUT_MUX3;
    // Six pins share a register, five bits each: pin 8 is in the second one at shift 10.
    const uint32_t shift = (pin % 6) * 5;
    rmw(kh, hostif(kh, role), 0x1Fu << shift, (value & 0x1F) << shift);
}

bool kr7300_gpio_cfg_input(kel_hal* kh, uint32_t pin)
{
    if (pin >= pin_count(kh))
        return false;
    // Clearing the direction bits stops the pin from being driven; its multiplexer field keeps the
    // old value.
    set_direction(kh, pin, 0);
    return true;
}

bool kr7300_gpio_cfg_output(kel_hal* kh, uint32_t pin, uint32_t type)
{
    // The type check also guards the table index below, which has 17 entries.
    if (type >= KR7300_GPIO_SIGNAL_TYPES || pin >= pin_count(kh))
        return false;
    // The signal is selected before the pin is driven; in the other order the pin would briefly
    // put out whatever was selected before.
    kr7300_gpio_cfg_output_mux(kh, pin, kr7300_gpio_mux_output[type]);
    set_direction(kh, pin, KR_GPIO_DRIVEN);
    return true;
}

bool kr7300_gpio_cfg_output_led_off(kel_hal* kh, uint32_t pin, uint32_t type)
{
    if (type >= KR7300_GPIO_LED_OFF_TYPES || pin >= pin_count(kh))
        return false;
    kr7300_gpio_cfg_output_mux(kh, pin, kr7300_gpio_mux_led_off[type]);
    // The pin is released instead of being driven to a level, so this works without knowing the
    // LED's polarity.
    set_direction(kh, pin, 0);
    return true;
}

uint32_t kr7300_gpio_get(kel_hal* kh, uint32_t pin)
{
    if (pin >= pin_count(kh))
        return 0xFFFFFFFF;
    // A valid pin gives 0 or 1, so the all-ones answer above cannot be mistaken for a level.
    return ((rd(kh, hostif(kh, KR_HOSTIF_GPIO_IN)) & KR_GPIO_IN_MASK) >> pin) & 1;
}

bool kr7300_gpio_set(kel_hal* kh, uint32_t pin, uint32_t value)
{
    if (pin >= pin_count(kh))
        return false;
    // Only the low bit of the value counts, so 2 writes 0. The direction is not touched: the pin
    // must have been configured as an output for the level to appear on it.
    rmw(kh, hostif(kh, KR_HOSTIF_GPIO_OUT), 1u << pin, (value & 1) << pin);
    return true;
}

uint32_t kr7300_gpio_get_intr(kel_hal* kh)
{
    const uint32_t sync_cause = rd(kh, hostif(kh, KR_HOSTIF_SYNC_CAUSE));
    const uint32_t async_cause = rd(kh, hostif(kh, KR_HOSTIF_ASYNC_CAUSE));
    // A pin pending in either cause register is reported, moved down to its own number: bit 21
    // becomes bit 3. Nothing is acknowledged here.
    return ((sync_cause >> KR7300_GPIO_INTR_SHIFT) | (async_cause >> KR7300_GPIO_INTR_SHIFT)) & 0x3FFF;
}

void kr7300_gpio_set_intr(kel_hal* kh, uint32_t pin, uint32_t level)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // Pin 14 would need bit 32, which these registers do not have. Such a pin is ignored without
    // any report to the caller.
    if (pin >= pin_count(kh) || pin >= KR7300_GPIO_INTR_PINS)
        return;
    // Both branches walk this list. The synchronous mask comes last, and the value written to it
    // is kept for the handle's copy.
    static const uint32_t order[] = {KR_HOSTIF_ASYNC_ENABLE, KR_HOSTIF_ASYNC_MASK, KR_HOSTIF_SYNC_ENABLE,
                                     KR_HOSTIF_SYNC_MASK};
    const uint32_t bit = 1u << (pin + KR7300_GPIO_INTR_SHIFT);
    uint32_t sync_mask = 0;

    if (level == KR7300_GPIO_INTR_DISABLE) {
        for (uint32_t role : order) {
            const uint32_t v = rd(kh, hostif(kh, role)) & ~bit;
            wr(kh, hostif(kh, role), v);
            if (role == KR_HOSTIF_SYNC_MASK)
                sync_mask = v;
        }
        /* The cause register is write-one-to-clear: writing back what was
           read would also acknowledge every other pending cause. */
        wr(kh, hostif(kh, KR_HOSTIF_SYNC_CAUSE_CLR), bit);
    } else {
        // Polarity is set before the enables, so the interrupt is not opened with the previous
        // level still selected. A clear bit means active high, a set bit active low; any other
        // level value enables the pin with its polarity unchanged.
        if (level == KR7300_GPIO_INTR_LEVEL_HIGH)
            rmw(kh, hostif(kh, KR_HOSTIF_GPIO_INTR_POL), 1u << pin, 0);
        else if (level == KR7300_GPIO_INTR_LEVEL_LOW)
            rmw(kh, hostif(kh, KR_HOSTIF_GPIO_INTR_POL), 0, 1u << pin);
        for (uint32_t role : order) {
            const uint32_t v = rd(kh, hostif(kh, role)) | bit;
            wr(kh, hostif(kh, role), v);
            if (role == KR_HOSTIF_SYNC_MASK)
                sync_mask = v;
        }
    }
    // The copy covers all pins, not just this one, with pin p at bit p: if pins 2 and 5 are
    // enabled in the synchronous mask, it holds 0x24.
    kr->kh_gpio_intr_mask = (sync_mask >> KR7300_GPIO_INTR_SHIFT) & pins_mask(kh);
}

uint32_t kr7300_gpio_get_mask(kel_hal* kh)
{
    // On this device id the mask is fixed whatever the pin count: 0xFFF4 leaves out pins 0, 1 and
    // 3 and everything from 16 up.
    if (kh->kh_devid == KR7300_DEVID_GPIO_FFF4)
        return 0xFFF4;
    return pins_mask(kh);
}

/* ---- small radio services ---------------------------------------------------------- */

kel_hal_chan_entry* kr7300_get_extension_channel(kel_hal* kh)
{
    kel_hal_chan_entry* cur = kh->kh_curchan;
    if (!cur)
        return nullptr;
    kr7300_chan_centers c;
    kr7300_get_channel_centers(kh, cur, &c);
    // Equal control and extension centres mean a 20 MHz channel, which has no extension half.
    if (c.ctl_center == c.ext_center)
        return nullptr;
    kel_hal_chan_entry* found = nullptr;
    kdl_os_spin_lock(&kh->kh_chan_lock);
    // The count is also capped by the array size, so a wrong kh_nchan cannot run the search past
    // the list. With duplicate entries the first one wins.
    for (uint32_t i = 0; i < kh->kh_nchan && i < KH_MAX_CHANNELS; i++) {
        if (kh->kh_channels[i].channel == c.ext_center) {
            found = &kh->kh_channels[i];
            break;
        }
    }
    os_spin_unlock(&kh->kh_chan_lock);
    return found;
}

bool kr7300_is_fast_clock_enabled(kel_hal* kh)
{
    return kh->kh_curchan && (kh->kh_curchan->channel_flags & CHANNEL_5GHZ) && kh->kh_config.kc_common.kc_fast_clock;
}

bool kr7300_handle_radar_bb_panic(kel_hal* kh)
{
    const uint32_t status = kr7300_from_hal(kh)->kh_bb_panic_status;
    if (status == KR7300_BB_PANIC_RADAR) {
        // The seven-bit field at bits 24-30 goes to 0x7F, then a microsecond later to 0x64, where
        // it stays; the register's other bits are preserved.
        rmw(kh, KR_PHY_RADAR_1, 0x7Fu << 24, 0x7Fu << 24);
        OS_DELAY(1);
        rmw(kh, KR_PHY_RADAR_1, 0x7Fu << 24, 0x64u << 24);
        return true;
    }
    // This status counts as handled only on MAC 300 and needs no register work.
    return status == KR7300_BB_PANIC_MAC300_BENIGN && kr7300_is_mac(kh, KR7300_MAC_300);
}
