// Antenna isolation post-processing over arbitrary SRAM words, as a
// misbehaving or malicious chip could leave them: any valid bits, signs,
// magnitudes and gain indices (the upper bits too). The table the
// post-processing rebuilds must be whole: every channel valid, magnitudes
// within 0-37, gain indices within 0-5, and no read outside its tables.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "hal/kr7300/kr7300_aic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Input in{data, size};
    kel_hal_kr7300* kr = kel_fuzz::kr7300_state();
    if (!kr)
        return 0;
    kel_hal* kh = &kr->kh;
    const size_t before = kel_fuzz::allocations();
    /* Mostly sparse tables: a byte per channel says whether it was measured. */
    const uint8_t density = in.u8();
    for (uint32_t i = 0; i < KR7300_AIC_BT_CHANNELS; i++) {
        uint32_t w = in.u32();
        if (in.u8() >= density)
            w &= ~KR7300_AIC_VALID;
        kr->kh_mci.aic_results[i] = w;
    }
    kr7300_aic_post_process(kh);
    for (uint32_t i = 0; i < KR7300_AIC_BT_CHANNELS; i++) {
        const uint32_t w = kr->kh_mci.aic_results[i];
        const uint32_t m1 = (w >> KR7300_AIC_MAG1_SHIFT) & KR7300_AIC_MAG_MASK;
        const uint32_t m2 = (w >> KR7300_AIC_MAG2_SHIFT) & KR7300_AIC_MAG_MASK;
        const uint32_t gain = (w >> KR7300_AIC_GAIN_SHIFT) & 7;
        if (!(w & KR7300_AIC_VALID) || m1 > KR7300_AIC_MAG_MAX || m2 > KR7300_AIC_MAG_MAX || gain > 5 ||
            (w >> 18) != 0) {
            std::fprintf(stderr, "channel %u: bad result word 0x%08x\n", i, w);
            std::abort();
        }
    }
    kel_fuzz::kr7300_free(kr);
    kel_fuzz::check_no_leak(before);
    return 0;
}
