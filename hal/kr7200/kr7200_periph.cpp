// GPIO pins, generic timers with the second TSF, and spectral scan with the
// radar switch of the kr7200 family.
#include "hal/kr7200/kr7200_periph.h"

#include "hal/kr7200/kr7200_interrupt.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_state.h"

using namespace kr7200_reg;

namespace {

constexpr uint32_t REG_GPIO_INOUT = 0x4048;
constexpr uint32_t REG_GPIO_OE = 0x404C;
constexpr uint32_t REG_GPIO_POLARITY = 0x4050;
constexpr uint32_t GPIO_POLARITY_BITS = 0x1FFF;
constexpr uint32_t REG_GPIO_MUX[3] = {0x4060, 0x4064, 0x4068};
constexpr uint32_t GPIO_CAUSE_SHIFT = 18;
constexpr uint32_t GPIO_CAUSE_FIELD = 0xFFFC0000;
// kr7200GpioSetIntr changes the pin's bit in all four together, so that enable and mask agree.
constexpr uint32_t GPIO_CAUSE_REGS[4] = {KR7200_ASYNC_ENABLE, KR7200_ASYNC_MASK, KR7200_SYNC_ENABLE, KR7200_SYNC_MASK};
constexpr uint32_t KR7250_NO_INPUTS = 0x3FFFFFFF;
/* multiplexer value of each output source type */
constexpr uint32_t MUX_OF_TYPE[KR7200_GPIO_OUT_TYPES] = {0, 1, 2, 5, 6, 4, 3};

constexpr uint32_t REG_S5_MASK = 0x00B8;
constexpr uint32_t REG_TIMER7_NEXT = 0x821C, REG_TIMER7_PERIOD = 0x823C, REG_TIMER7_MODE = 0x8240;
constexpr uint32_t TIMER7_ENABLE = 0x80;
constexpr uint32_t REG_TIMER8_NEXT = 0x8180, REG_TIMER8_PERIOD = 0x81A0, REG_TIMER8_MODE = 0x81C0;
constexpr uint32_t REG_TSF2_CONTROL = 0x83A0, REG_RESET_TSF = 0x8020;
constexpr uint32_t TSF2_ENABLE = 0x1, RESET_TSF_TSF2 = 0x02000000;

constexpr uint32_t REG_SPECTRAL = 0x9910;
constexpr uint32_t SPECTRAL_ENABLE = 0x1, SPECTRAL_ACTIVE = 0x2;
constexpr uint32_t SPECTRAL_SHORT_KR7220 = 1u << 24, SPECTRAL_SHORT = 1u << 28, SPECTRAL_NEW_FORMAT = 1u << 30;
constexpr uint32_t SPECTRAL_RESTORE = 0x01000000;
constexpr uint32_t REG_RADAR = 0x9954, RADAR_ENABLE = 0x1, RADAR_OFF_BITS = 0x80FFF000;
constexpr uint32_t REG_RADAR_PARAM = 0x9958;
constexpr uint32_t REG_RADAR_EXT = 0x9940, RADAR_EXT_BIT = 1u << 14;
constexpr uint32_t REG_RX_FILTER = 0x803C, RX_FILTER_PHY_RADAR = 0x2000;
constexpr uint32_t REG_PHY_ERR_MASK = 0x810C;

bool pin_ok(kel_hal* kh, uint32_t pin) { return pin < kh->kh_caps.hc_num_gpio_pins; }

/* Newer multiplexers take the field as it reads; the first register of
   older ones reads its bits 4-8 one place too low. */
void set_mux(kel_hal* kh, uint32_t pin, uint32_t type)
{
    // Six pins share a register at five bits each: pin 8 is in the second register at bit 10.
    const uint32_t reg = REG_GPIO_MUX[pin < 6 ? 0 : pin < 12 ? 1 : 2];
    const uint32_t shift = (pin % 6) * 5;
    uint32_t v = rd(kh, reg);
    const bool newer = kh->kh_mac_version > KR7200_MAC_KR7220 ||
                       (kr7200_is_mac(kh, KR7200_MAC_KR7220) && kh->kh_mac_rev >= 1);
    // Without this, writing back the value just read would shift the fields of pins that are not
    // being changed, such as pin 1's at bits 5-9.
    if (!newer && reg == REG_GPIO_MUX[0])
        v = ((v & 0x1F0) << 1) | (v & ~0x1F0u);
    // Type indexes the table unchecked here; cfg_output has tested it by then.
    v = (v & ~(0x1Fu << shift)) | (MUX_OF_TYPE[type] << shift);
    wr(kh, reg, v);
}

bool cfg_output(kel_hal* kh, uint32_t pin, uint32_t type, bool driven)
{
    if (type >= KR7200_GPIO_OUT_TYPES || !pin_ok(kh, pin))
        return false;
    // The source is selected before the pin is driven, so that the pin does not briefly put out
    // the signal of its former source. With driven false the source is still selected but both
    // drive bits are cleared.
    set_mux(kh, pin, type);
    rmw(kh, REG_GPIO_OE, 3u << (2 * pin), driven ? 3u << (2 * pin) : 0);
    return true;
}

// Bit of REG_GPIO_INOUT at which the input levels start, pin 0 first: on a KR7240 pin 3 is read at
// bit 14. The KR7250 has its own position in kr7200GpioGet.
uint32_t gpio_input_shift(const kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    if (mac < KR7200_MAC_KR7220)
        return 14;
    if (mac < KR7200_MAC_KR7230)
        return 10;
    if (mac < KR7200_MAC_KR7240)
        return 12;
    return 11;
}

/* The GPIO field of a cause-enable or mask register, other bits kept. */
void gpio_field(kel_hal* kh, uint32_t reg, uint32_t bit, bool on)
{
    const uint32_t v = rd(kh, reg);
    // The bits below 18 belong to other causes and are written back as read, whatever bit was
    // passed.
    const uint32_t field = on ? (v | bit) : (v & ~bit);
    wr(kh, reg, (v & ~GPIO_CAUSE_FIELD) | (field & GPIO_CAUSE_FIELD));
}

bool timer_ok(uint32_t t) { return t >= KR7200_TIMER_FIRST && t <= KR7200_TIMER_LAST; }

// Timer 7 has registers of its own; timers 8-15 sit in arrays and share one mode register. Timer
// 10 gives k = 2: next at 0x8188, period at 0x81A8, enable bit 0x4. The number must have passed
// timer_ok, since k would wrap for anything below 7.
void timer_regs(uint32_t t, uint32_t* next, uint32_t* period, uint32_t* mode, uint32_t* enable)
{
    if (t == KR7200_TIMER_FIRST) {
        *next = REG_TIMER7_NEXT;
        *period = REG_TIMER7_PERIOD;
        *mode = REG_TIMER7_MODE;
        *enable = TIMER7_ENABLE;
        return;
    }
    const uint32_t k = t - 8;
    *next = REG_TIMER8_NEXT + 4 * k;
    *period = REG_TIMER8_PERIOD + 4 * k;
    *mode = REG_TIMER8_MODE;
    *enable = 1u << k;
}

/* Radar off and every PHY error to the host before spectral scan runs. */
void spectral_prepare(kel_hal* kh)
{
    // Runs ahead of configuring, starting and restoring a scan, so none of them depends on an
    // earlier call having switched the radar off.
    rmw(kh, REG_RADAR, RADAR_ENABLE, RADAR_OFF_BITS);
    rmw(kh, REG_RADAR_EXT, RADAR_EXT_BIT, 0);
    rmw(kh, REG_RX_FILTER, 0, RX_FILTER_PHY_RADAR);
    wr(kh, REG_PHY_ERR_MASK, 0xFFFFFFFF);
}

bool kr7220_layout(const kel_hal* kh) { return kr7200_is_mac(kh, KR7200_MAC_KR7220); }

void set_bits(uint32_t* v, uint32_t shift, uint32_t width, uint16_t value)
{
    // KH_SPECTRAL_KEEP leaves the field as it was read. Other values are cut to the field's width
    // and cannot spill into the neighbouring fields.
    if (value == KH_SPECTRAL_KEEP)
        return;
    const uint32_t mask = bits(shift, width);
    *v = (*v & ~mask) | (((uint32_t)value << shift) & mask);
}

}  // namespace

/* ---- GPIO ---------------------------------------------------------------------------------- */

bool kr7200GpioCfgInput(kel_hal* kh, uint32_t pin)
{
    if (!pin_ok(kh, pin))
        return false;
    rmw(kh, REG_GPIO_OE, 3u << (2 * pin), 0);
    return true;
}

bool kr7200GpioCfgOutput(kel_hal* kh, uint32_t pin, uint32_t type) { return cfg_output(kh, pin, type, true); }

bool kr7200GpioCfgOutputLEDoff(kel_hal* kh, uint32_t pin, uint32_t type) { return cfg_output(kh, pin, type, false); }

uint32_t kr7200GpioGet(kel_hal* kh, uint32_t pin)
{
    // The refusal value differs from both levels, so a caller can tell a missing pin from a low
    // one.
    if (!pin_ok(kh, pin))
        return KR7200_GPIO_REFUSED;
    const uint32_t v = rd(kh, REG_GPIO_INOUT);
    // On this chip the one value KR7250_NO_INPUTS stands for no input at all and is answered as 0;
    // otherwise the levels start at bit 16.
    if (kr7200_is_mac(kh, KR7200_MAC_KR7250))
        return v == KR7250_NO_INPUTS ? 0 : (v >> (16 + pin)) & 1;
    return (v >> (gpio_input_shift(kh) + pin)) & 1;
}

bool kr7200GpioSet(kel_hal* kh, uint32_t pin, uint32_t value)
{
    if (!pin_ok(kh, pin))
        return false;
    // Bit 0 of the value alone counts, so 2 means low. The KR7250 takes the level inverted: asking
    // for 1 clears the pin's bit.
    uint32_t level = value & 1;
    if (kr7200_is_mac(kh, KR7200_MAC_KR7250))
        level ^= 1;
    rmw(kh, REG_GPIO_INOUT, 1u << pin, level << pin);
    return true;
}

void kr7200GpioSetIntr(kel_hal* kh, uint32_t pin, uint32_t type)
{
    /* the cause registers have bits 18-31: pins 0-13 */
    if (!pin_ok(kh, pin) || GPIO_CAUSE_SHIFT + pin > 31)
        return;
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const uint32_t bit = 1u << (GPIO_CAUSE_SHIFT + pin);
    const bool arm = type != KR7200_GPIO_INTR_OFF;
    if (arm) {
        // The polarity is settled before the cause is enabled below, or the pin could interrupt on
        // the wrong level. A type other than low, high or off arms the pin with the polarity it
        // already has.
        uint32_t pol = rd(kh, REG_GPIO_POLARITY);
        if (type == KR7200_GPIO_INTR_LOW)
            pol |= 1u << pin;
        else if (type == KR7200_GPIO_INTR_HIGH)
            pol &= ~(1u << pin);
        wr(kh, REG_GPIO_POLARITY, pol & GPIO_POLARITY_BITS);
    }
    for (uint32_t reg : GPIO_CAUSE_REGS)
        gpio_field(kh, reg, bit, arm);
    /* Only the pin's own cause is dropped: writing the register's value back
       would clear every pending cause of this write-1-to-clear register. */
    if (!arm)
        wr(kh, KR7200_SYNC_CAUSE, bit);
    // Read back from the chip, so the copy shows what the mask register really holds. Shifted
    // down, pin 0 is bit 0.
    kr->kh_gpio_intr_mask = (rd(kh, KR7200_SYNC_MASK) & GPIO_CAUSE_FIELD) >> GPIO_CAUSE_SHIFT;
}

/* ---- generic timers ------------------------------------------------------------------------ */

void kr7200StartTsf2(kel_hal* kh)
{
    rmw(kh, REG_TSF2_CONTROL, 0, TSF2_ENABLE);
    rmw(kh, REG_RESET_TSF, 0, RESET_TSF_TSF2);
}

// Hands out the lowest free timer that can run on the wanted TSF. The KR7240 splits them: timer 7
// for the main TSF, 8-15 for the second. On other chips 7-15 all follow the main TSF and a request
// for the second is refused.
uint32_t kr7200AllocGenericTimer(kel_hal* kh, uint32_t tsf)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    uint32_t first = KR7200_TIMER_FIRST, last = KR7200_TIMER_LAST;
    if (kr7200_is_mac(kh, KR7200_MAC_KR7240)) {
        if (tsf == 0)
            last = KR7200_TIMER_FIRST;
        else
            first = KR7200_TIMER_FIRST + 1;
    } else if (tsf != 0) {
        return KR7200_TIMER_NONE;
    }
    for (uint32_t t = first; t <= last; t++) {
        // A set bit in this mask means free; kr7200FreeGenericTimer sets it again.
        if (!(kr->kh_gentimer_free_mask & (1u << t)))
            continue;
        kr->kh_gentimer_free_mask &= ~(1u << t);
        // The second TSF is started with its first timer. The flag then stays set even after
        // timers are freed, so a later allocation does not reset a clock that other timers are
        // counting on.
        if (tsf == 1 && !kr->kh_tsf2_used) {
            kr->kh_tsf2_used = 1;
            kr7200StartTsf2(kh);
        }
        return t;
    }
    return KR7200_TIMER_NONE;
}

void kr7200StartGenericTimer(kel_hal* kh, uint32_t timer, uint32_t next, uint32_t period)
{
    if (!timer_ok(timer))
        return;
    uint32_t rnext, rperiod, rmode, enable;
    timer_regs(timer, &rnext, &rperiod, &rmode, &enable);
    // Next and period are written before the enable bit, so the timer does not run on the values
    // of its previous user.
    wr(kh, rnext, next);
    wr(kh, rperiod, period);
    rmw(kh, rmode, 0, enable);
    // Each timer owns two interrupt bits 16 apart: timer 9 has bits 9 and 25.
    rmw(kh, REG_S5_MASK, 0, (1u << timer) | (1u << (timer + 16)));
}

void kr7200StopGenericTimer(kel_hal* kh, uint32_t timer)
{
    if (!timer_ok(timer))
        return;
    uint32_t rnext, rperiod, rmode, enable;
    timer_regs(timer, &rnext, &rperiod, &rmode, &enable);
    // Stopped first and masked afterwards, the reverse of nothing being left running behind a
    // masked interrupt.
    rmw(kh, rmode, enable, 0);
    rmw(kh, REG_S5_MASK, (1u << timer) | (1u << (timer + 16)), 0);
}

void kr7200FreeGenericTimer(kel_hal* kh, uint32_t timer)
{
    if (!timer_ok(timer))
        return;
    // Stopped before it goes back to the pool, so the next owner does not receive interrupts from
    // the old setting.
    kr7200StopGenericTimer(kh, timer);
    kr7200_from_hal(kh)->kh_gentimer_free_mask |= 1u << timer;
}

void kr7200GetGenTimerInterrupts(kel_hal* kh, uint32_t* trigger, uint32_t* thresh)
{
    // Answers the causes held in the driver's state without reading a register. Either pointer may
    // be null.
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (trigger)
        *trigger = kr->kh_gentimer_trigger;
    if (thresh)
        *thresh = kr->kh_gentimer_thresh;
}

/* ---- spectral scan ------------------------------------------------------------------------- */

uint32_t kr7200GetSpectralParams(kel_hal* kh, kel_hal_spectral_param* params)
{
    const uint32_t v = rd(kh, REG_SPECTRAL);
    if (params) {
        params->fft_period = (uint16_t)((v >> 4) & 0xF);
        params->scan_period = (uint16_t)((v >> 8) & 0xFF);
        // The KR7220 has an 8-bit count with the short-report flag at bit 24. Elsewhere the count
        // is 12 bits wide and covers bit 24, so the flag sits at bit 28; reading with the wrong
        // layout would mix the two.
        if (kr7220_layout(kh)) {
            params->scan_count = (uint16_t)((v >> 16) & 0xFF);
            params->short_report = (v & SPECTRAL_SHORT_KR7220) ? 1 : 0;
        } else {
            params->scan_count = (uint16_t)((v >> 16) & 0xFFF);
            params->short_report = (v & SPECTRAL_SHORT) ? 1 : 0;
        }
    }
    // Answered even when params is null. The three bits are doubled, so a field of 5 returns 10.
    return ((rd(kh, REG_RADAR_PARAM) >> 24) & 7) << 1;
}

// Changes the requested fields and then refills params from the chip. Fields passed as
// KH_SPECTRAL_KEEP come back with their actual values, so the structure is both input and output
// and must not be null.
uint32_t kr7200ConfigureSpectralScan(kel_hal* kh, kel_hal_spectral_param* params)
{
    spectral_prepare(kh);
    uint32_t v = rd(kh, REG_SPECTRAL);
    set_bits(&v, 4, 4, params->fft_period);
    set_bits(&v, 8, 8, params->scan_period);
    const uint32_t short_bit = kr7220_layout(kh) ? SPECTRAL_SHORT_KR7220 : SPECTRAL_SHORT;
    if (kr7220_layout(kh)) {
        set_bits(&v, 16, 8, params->scan_count);
    } else {
        // A count of 128 is written as 0 in this layout, and the caller's structure is changed
        // along with it.
        if (params->scan_count == 128)
            params->scan_count = 0;
        set_bits(&v, 16, 12, params->scan_count);
        v |= SPECTRAL_NEW_FORMAT;
    }
    // There is no keep value for this one: anything but 1, KH_SPECTRAL_KEEP included, turns short
    // reports off.
    v = params->short_report == 1 ? v | short_bit : v & ~short_bit;
    // Enables the unit without setting the active bit; kr7200StartSpectralScan sets both.
    wr(kh, REG_SPECTRAL, v | SPECTRAL_ENABLE);
    return kr7200GetSpectralParams(kh, params);
}

uint32_t kr7200StartSpectralScan(kel_hal* kh)
{
    spectral_prepare(kh);
    // The read that follows pushes the posted write out to the chip before the function returns.
    rmw(kh, REG_SPECTRAL, 0, SPECTRAL_ENABLE | SPECTRAL_ACTIVE);
    (void)rd(kh, REG_SPECTRAL);
    return 0;
}

uint32_t kr7200StopSpectralScan(kel_hal* kh)
{
    rmw(kh, REG_SPECTRAL, SPECTRAL_ENABLE | SPECTRAL_ACTIVE, 0);
    (void)rd(kh, REG_SPECTRAL);
    return 0;
}

uint32_t kr7200IsSpectralEnabled(kel_hal* kh) { return rd(kh, REG_SPECTRAL) & SPECTRAL_ENABLE; }

uint32_t kr7200IsSpectralActive(kel_hal* kh) { return (rd(kh, REG_SPECTRAL) & SPECTRAL_ACTIVE) ? 1 : 0; }

uint32_t kr7200GetSpectralConfig(kel_hal* kh) { return rd(kh, REG_SPECTRAL); }

void kr7200RestoreSpectralConfig(kel_hal* kh, uint32_t saved)
{
    // The preparation is done even if the register already matches, because the radar and filter
    // registers are not part of the saved value.
    spectral_prepare(kh);
    if (rd(kh, REG_SPECTRAL) != saved)
        wr(kh, REG_SPECTRAL, saved | SPECTRAL_RESTORE);
}
