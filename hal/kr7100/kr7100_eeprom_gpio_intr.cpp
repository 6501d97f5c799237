// The kr7100 family's lowest register services: single EEPROM words through
// the chip's EEPROM controller (with the board's write protection opened
// for a write and closed after it), the GPIO pins, and the interrupt path
// between the chip's status and mask registers and the HAL_INT bits.
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"
#include "kdl/os/win_nwf/kdl.h"

namespace {

constexpr uint32_t REG_EEP_ADDR = 0x6000;
constexpr uint32_t REG_EEP_DATA = 0x6004;
constexpr uint32_t REG_EEP_CMD = 0x6008;
constexpr uint32_t REG_EEP_STS = 0x600C;
constexpr uint32_t EEP_CMD_READ = 1;
constexpr uint32_t EEP_CMD_WRITE = 2;
constexpr uint32_t EEP_STS_READ_DONE = 2;      // bits 0-1
constexpr uint32_t EEP_STS_WRITE_ERR = 1u << 2;
constexpr uint32_t EEP_STS_WRITE_DONE = 1u << 3;
constexpr uint32_t EEP_READ_TIMEOUT_US = 100000;
constexpr uint32_t EEP_WRITE_TRIES = 15000;

constexpr uint32_t REG_GPIOCR = 0x4014;
constexpr uint32_t REG_GPIODO = 0x4018;
constexpr uint32_t REG_GPIODI = 0x401C;
constexpr uint32_t GPIO_PINS = 6;              // pins 0-5

constexpr uint32_t REG_IER = 0x0024;
constexpr uint32_t REG_ISR = 0x0080;
constexpr uint32_t REG_ISR_S0 = 0x0084;
constexpr uint32_t REG_ISR_S1 = 0x0088;
constexpr uint32_t REG_ISR_S2 = 0x008C;
constexpr uint32_t REG_IMR = 0x00A0;
constexpr uint32_t REG_IMR_S0 = 0x00A4;
constexpr uint32_t REG_IMR_S1 = 0x00A8;
constexpr uint32_t REG_IMR_S2 = 0x00AC;
constexpr uint32_t REG_ISR_S2_S = 0x00CC;
constexpr uint32_t REG_INTPEND = 0x4008;

constexpr uint32_t ISR_RXOK = 1u << 0, ISR_RXERR = 1u << 2, ISR_RXORN = 1u << 5;
constexpr uint32_t ISR_TXOK = 1u << 6, ISR_TXDESC = 1u << 7, ISR_TXERR = 1u << 8, ISR_TXEOL = 1u << 10;
constexpr uint32_t ISR_HIUERR = 1u << 19, ISR_BCNMISC = 1u << 23;

/* Secondary status 2 bit <-> HAL_INT bit. */
struct s2_map {
    uint32_t s2_bit, hal_bit;
};
constexpr s2_map S2_MAP[] = {{24, 21}, {29, 22}, {26, 23}, {25, 25}, {30, 26}};
constexpr uint32_t S2_HAL_BITS = (1u << 21) | (1u << 22) | (1u << 23) | (1u << 25) | (1u << 26);

/* How the board keeps its EEPROM from being written. */
struct protection {
    enum { NONE, REGISTER, PIN } kind;
    uint32_t pin;
    uint32_t saved;
};

protection open_protection(kel_hal* kh)
{
    protection p{protection::NONE, 0, 0};
    const uint32_t mac = kh->kh_mac_version;
    if (kr7100_from_hal(kh)->kh_isPciExpress) {
        if (mac == 14)
            p = {protection::REGISTER, 0, 0};
        else
            p = {protection::PIN, 3, 0};
    } else if (mac == 7 || mac == 11 || mac == 10 || mac == 9) {
        p = {protection::PIN, 4, 0};
    } else if (mac == 15) {
        p = {protection::REGISTER, 0, 0};
    }
    if (p.kind == protection::REGISTER) {
        p.saved = KH_REG_READ(kh, REG_GPIOCR);
        KH_REG_WRITE(kh, REG_GPIOCR, 0xFFFF);
    } else if (p.kind == protection::PIN) {
        kr7100GpioCfgOutput(kh, p.pin, 0);
        kr7100GpioSet(kh, p.pin, 0);
    }
    return p;
}

void close_protection(kel_hal* kh, const protection& p)
{
    if (p.kind == protection::REGISTER)
        KH_REG_WRITE(kh, REG_GPIOCR, p.saved);
    else if (p.kind == protection::PIN)
        kr7100GpioSet(kh, p.pin, 1);
}

uint32_t s2_to_hal(uint32_t s2)
{
    uint32_t out = 0;
    for (const s2_map& m : S2_MAP)
        if (s2 & (1u << m.s2_bit))
            out |= 1u << m.hal_bit;
    return out;
}

uint32_t hal_to_s2(uint32_t ints)
{
    uint32_t out = 0;
    for (const s2_map& m : S2_MAP)
        if (ints & (1u << m.hal_bit))
            out |= 1u << m.s2_bit;
    return out;
}

}  // namespace

/* ---- EEPROM ------------------------------------------------------------------- */

bool kr7100EepromRead(kel_hal* kh, uint32_t off, uint16_t* data)
{
    KH_REG_WRITE(kh, REG_EEP_ADDR, off);
    KH_REG_WRITE(kh, REG_EEP_CMD, EEP_CMD_READ);
    if (!kel_hal_wait(kh, REG_EEP_STS, 3, EEP_STS_READ_DONE, EEP_READ_TIMEOUT_US)) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: read failed for entry 0x%x\n", __func__, off);
        return false;
    }
    *data = static_cast<uint16_t>(KH_REG_READ(kh, REG_EEP_DATA));
    return true;
}

bool kr7100EepromWrite(kel_hal* kh, uint32_t off, uint16_t data)
{
    const protection p = open_protection(kh);
    KH_REG_WRITE(kh, REG_EEP_ADDR, off);
    KH_REG_WRITE(kh, REG_EEP_DATA, data);
    KH_REG_WRITE(kh, REG_EEP_CMD, EEP_CMD_WRITE);
    for (uint32_t i = 0; i < EEP_WRITE_TRIES; i++) {
        OS_DELAY(1);
        const uint32_t sts = KH_REG_READ(kh, REG_EEP_STS);
        if (sts & EEP_STS_WRITE_DONE) {
            close_protection(kh, p);
            return true;
        }
        if (sts & EEP_STS_WRITE_ERR) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: write failed for entry 0x%x, data 0x%x\n", __func__, off,
                                data);
            close_protection(kh, p);
            return false;
        }
    }
    kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: write timeout for entry 0x%x, data 0x%x\n", __func__, off, data);
    close_protection(kh, p);
    return false;
}

/* ---- GPIO: pins 0-5; others are refused everywhere, as a read refuses them ---- */

bool kr7100GpioCfgInput(kel_hal* kh, uint32_t pin)
{
    if (pin >= GPIO_PINS)
        return false;
    KH_REG_WRITE(kh, REG_GPIOCR, KH_REG_READ(kh, REG_GPIOCR) & ~(3u << (pin * 2)));
    return true;
}

bool kr7100GpioCfgOutput(kel_hal* kh, uint32_t pin, uint32_t type)
{
    if (type != 0 || pin >= GPIO_PINS)
        return false;
    KH_REG_WRITE(kh, REG_GPIOCR, KH_REG_READ(kh, REG_GPIOCR) | (3u << (pin * 2)));
    return true;
}

bool kr7100GpioCfgOutputLEDoff(kel_hal* kh, uint32_t pin, uint32_t type)
{
    return kr7100GpioCfgOutput(kh, pin, type);
}

uint32_t kr7100GpioGet(kel_hal* kh, uint32_t pin)
{
    if (pin >= GPIO_PINS)
        return 0xFFFFFFFF;
    return ((KH_REG_READ(kh, REG_GPIODI) & 0x2F) >> pin) & 1;
}

bool kr7100GpioSet(kel_hal* kh, uint32_t pin, uint32_t value)
{
    if (pin >= GPIO_PINS)
        return false;
    const uint32_t v = KH_REG_READ(kh, REG_GPIODO);
    KH_REG_WRITE(kh, REG_GPIODO, (v & ~(1u << pin)) | ((value & 1) << pin));
    return true;
}

void kr7100GpioSetIntr(kel_hal* kh, uint32_t pin, uint32_t level)
{
    if (pin >= GPIO_PINS)
        return;
    uint32_t v = KH_REG_READ(kh, REG_GPIOCR) & ~(3u << (pin * 2)) & ~0x1F000u;
    v |= (pin << 12) | 0x8000 | (level ? 0x10000 : 0);
    KH_REG_WRITE(kh, REG_GPIOCR, v);
    kr7100SetInterrupts(kh, kr7100_from_hal(kh)->kh_imask | KR7100_INT_GPIO, false);
}

/* ---- interrupts ---------------------------------------------------------------- */

bool kr7100IsInterruptPending(kel_hal* kh) { return KH_REG_READ(kh, REG_INTPEND) == 1; }

bool kr7100GetPendingInterrupts(kel_hal* kh, uint32_t* masked, uint32_t, uint8_t, bool no_rtc)
{
    if (no_rtc)
        return false;
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    uint32_t isr = KH_REG_READ(kh, REG_ISR);
    uint32_t s2_ints = 0;
    if (isr != 0xFFFFFFFF && (isr & ISR_BCNMISC)) {
        const uint32_t s2 = KH_REG_READ(kh, REG_ISR_S2);
        s2_ints = s2_to_hal(s2);
        KH_REG_WRITE(kh, REG_ISR_S2, s2);
        isr &= ~ISR_BCNMISC;
    }
    if (isr == 0xFFFFFFFF) {
        *masked = 0;
        return false;
    }
    uint32_t out = isr & KR7100_INT_COMMON;
    if (isr & ISR_HIUERR) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: fatal error, ISR_RAC=0x%x ISR_S2_S=0x%x\n", __func__, isr,
                            KH_REG_READ(kh, REG_ISR_S2_S));
        out |= KR7100_INT_FATAL;
    }
    if (isr & (ISR_RXOK | ISR_RXERR))
        out |= KR7100_INT_RX;
    if (isr & (ISR_TXOK | ISR_TXDESC | ISR_TXERR | ISR_TXEOL)) {
        out |= KR7100_INT_TX;
        const uint32_t s0 = KH_REG_READ(kh, REG_ISR_S0);
        KH_REG_WRITE(kh, REG_ISR_S0, s0);
        const uint32_t s1 = KH_REG_READ(kh, REG_ISR_S1);
        KH_REG_WRITE(kh, REG_ISR_S1, s1);
        isr &= ~(ISR_TXOK | ISR_TXDESC | ISR_TXERR | ISR_TXEOL);
        InterlockedOr(&k->kh_txIntrPending,
                      (LONG)((s0 & 0x3FF) | ((s0 >> 16) & 0x3FF) | (s1 & 0x3FF) | ((s1 >> 16) & 0x3FF)));
    }
    if (isr & ISR_RXORN) {
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: receive FIFO overrun interrupt\n", __func__);
        out |= KR7100_INT_RXORN;
    }
    out |= s2_ints;
    *masked = out;
    KH_REG_WRITE(kh, REG_ISR, isr);
    (void)KH_REG_READ(kh, REG_ISR);
    return true;
}

uint32_t kr7100GetInterrupts(kel_hal* kh) { return kr7100_from_hal(kh)->kh_imask; }

uint32_t kr7100SetInterrupts(kel_hal* kh, uint32_t ints, bool no_rtc)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    const uint32_t old = k->kh_imask;
    if (no_rtc)
        return old;
    kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: 0x%x => 0x%x\n", __func__, old, ints);
    if (old & KR7100_INT_GLOBAL) {
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: disable IER\n", __func__);
        KH_REG_WRITE(kh, REG_IER, 0);
        (void)KH_REG_READ(kh, REG_IER);
    }
    uint32_t mask = ints & KR7100_INT_COMMON;
    if (ints & KR7100_INT_TX) {
        if (k->kh_txOkMask)
            mask |= ISR_TXOK;
        if (k->kh_txErrMask)
            mask |= ISR_TXERR;
        if (k->kh_txDescMask)
            mask |= ISR_TXDESC;
        if (k->kh_txEolMask)
            mask |= ISR_TXEOL;
    }
    if (ints & KR7100_INT_RX)
        mask |= 0x7;
    if (ints & S2_HAL_BITS)
        mask |= ISR_BCNMISC;
    if (ints & KR7100_INT_FATAL)
        mask |= ISR_HIUERR;
    kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: new IMR 0x%x\n", __func__, mask);
    KH_REG_WRITE(kh, REG_IMR, mask);
    (void)KH_REG_READ(kh, REG_IMR);
    if (ints & S2_HAL_BITS)
        KH_REG_WRITE(kh, REG_IMR_S2, (KH_REG_READ(kh, REG_IMR_S2) & 0x88FFFFFF) | hal_to_s2(ints));
    k->kh_imask = ints;
    if (ints & KR7100_INT_GLOBAL) {
        kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: enable IER\n", __func__);
        KH_REG_WRITE(kh, REG_IER, 1);
        (void)KH_REG_READ(kh, REG_IER);
    }
    return old;
}

void kr7100SetTxQInterrupts(kel_hal* kh)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    kel_hal_debug_print(kh, KH_DBG_INTERRUPT, "%s: tx ok 0x%x err 0x%x desc 0x%x eol 0x%x urn 0x%x\n", __func__,
                        k->kh_txOkMask, k->kh_txErrMask, k->kh_txDescMask, k->kh_txEolMask, k->kh_txUrnMask);
    KH_REG_WRITE(kh, REG_IMR_S0, (k->kh_txOkMask & 0x3FF) | ((k->kh_txDescMask & 0x3FF) << 16));
    KH_REG_WRITE(kh, REG_IMR_S1, (k->kh_txErrMask & 0x3FF) | ((k->kh_txEolMask & 0x3FF) << 16));
    KH_REG_WRITE(kh, REG_IMR_S2, (KH_REG_READ(kh, REG_IMR_S2) & ~0x3FFu) | (k->kh_txUrnMask & 0x3FF));
}
