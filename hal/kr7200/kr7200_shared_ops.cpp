// kr7200 operations that the kr7300 family borrows for its method template,
// its reset and its calibration-image code.
#include <cstring>

#include "hal/kel_hal_channels.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7200/kr7200.h"

// Small independent helpers: handlers with a fixed answer, conversions, and setters for registers
// or handle fields. They do not call one another and meet only in the handle they are given.
bool kel_stub_true_b(kel_hal*, uint32_t) { return true; }

void kel_stub_void_cw(kel_hal*, uint8_t, uint32_t) {}

void kel_stub_void_b(kel_hal*, uint32_t) {}

bool kr7200CheckChannel(kel_hal* kh, const kel_channel* chan) { return kel_hal_checkchannel(kh, chan) != nullptr; }

// The result is 1 for a difference and 0 for a match, so it must not be read as "equal". A len of
// 0 counts as a match.
uint32_t kr7200CompareKeyMac(const uint8_t* a, const uint8_t* b, uint32_t len)
{
    return std::memcmp(a, b, len) != 0 ? 1 : 0;
}

// An empty bin comes back unchanged, so callers must test for it before using the result as MHz.
// Otherwise 2 GHz bin 112 is 2412 and 5 GHz bin 76 is 5180.
uint16_t kr7200FbinToFreq(uint8_t bin, bool is_2ghz)
{
    if (bin == KR7200_FBIN_EMPTY)
        return bin;
    return is_2ghz ? (uint16_t)(2300 + bin) : (uint16_t)(4800 + 5 * bin);
}

// With both band flags set, 5 GHz wins. With neither, low and high are left unwritten.
bool kr7200GetChannelEdges(kel_hal* kh, uint16_t flags, uint16_t* low, uint16_t* high)
{
    const kel_hal_caps* caps = &kh->kh_caps;
    if (flags & CHANNEL_5GHZ) {
        *low = caps->hc_low_5ghz_chan;
        *high = caps->hc_high_5ghz_chan;
        return true;
    }
    if (flags & CHANNEL_2GHZ) {
        *low = caps->hc_low_2ghz_chan;
        *high = caps->hc_high_2ghz_chan;
        return true;
    }
    return false;
}

// Finds the highest set bit n and rounds the coefficient to its top 15 bits. For 695572 n is 19,
// so 16 is added, the sum is shifted right by 5, and the exponent is 22 - 19 = 3.
void kr7200GetMantissaExp(kel_hal*, uint32_t coef, uint32_t* mantissa, int32_t* exponent)
{
    int32_t n = 0;
    for (int32_t bit = 31; bit >= 1; bit--) {
        if (coef & (1u << bit)) {
            n = bit;
            break;
        }
    }
    /* The shifts wrap modulo 32 for small coefficients (delta-slope callers
       always have n >= 15); the rounding sum keeps its carry. */
    uint64_t round = 1ull << ((uint32_t)(n - 15) & 31);
    *mantissa = (uint32_t)(((uint64_t)coef + round) >> ((uint32_t)(n - 14) & 31));
    *exponent = 22 - n;
}

void kr7200InitQosRegs(kel_hal* kh)
{
    KH_REG_WRITE(kh, 0x8118, 0x100AA);
    KH_REG_WRITE(kh, 0x811C, 0x3210);
    KH_REG_WRITE(kh, 0x8108, 0x52);
    KH_REG_WRITE(kh, 0x81EC, 0xFF);
    KH_REG_WRITE(kh, 0x81F0, 0xFFFFFFFF);
    KH_REG_WRITE(kh, 0x81F4, 0xFFFFFFFF);
    KH_REG_WRITE(kh, 0x81F8, 0xFFFFFFFF);
    KH_REG_WRITE(kh, 0x81FC, 0xFFFFFFFF);
}

void kr7200SetDefAntenna(kel_hal* kh, uint32_t antenna) { KH_REG_WRITE(kh, 0x8058, antenna & 7); }

// The domain can be set only while the stored one is 0, so a second call fails even with the same
// value. On success status is not written.
bool kr7200SetRegulatoryDomain(kel_hal* kh, uint16_t regdomain, uint32_t* status)
{
    if (kh->kh_regdomain == 0) {
        kh->kh_regdomain = regdomain;
        return true;
    }
    if (status)
        *status = KH_STATUS_RESET_FAILED;
    return false;
}

// Only records the switch, with any nonzero value stored as 1; no register changes here.
void kr7200SetSingleRxChain(kel_hal* kh, uint16_t single) { kr7200_shared(kh)->kh_single_rx_chain = single ? 1 : 0; }

void kr7200SetTsf64(kel_hal* kh, uint64_t tsf)
{
    KH_REG_WRITE(kh, 0x804C, (uint32_t)tsf);
    KH_REG_WRITE(kh, 0x8050, (uint32_t)(tsf >> 32));
}
