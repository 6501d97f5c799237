// The first-generation calibration-image parser on arbitrary images: the
// input picks the image version and the family's pier counts, the rest is
// the EEPROM's 16-bit words (words past the input fail to read). A read past
// the record's arrays, undefined arithmetic or a block left after detach is
// a finding.
#include <memory>

#include "fuzz/fuzz_support.h"
#include "hal/kel_hal_legacy_eeprom.h"
#include "hal/kr7100/kr7100_state.h"

namespace {

const uint8_t* g_words;
size_t g_count;

bool read_word(kel_hal*, uint32_t off, uint16_t* w)
{
    if (off >= g_count)
        return false;
    *w = static_cast<uint16_t>(g_words[2 * off] | (g_words[2 * off + 1] << 8));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Input in{data, size};
    kdl_mem_handle* mem = kel_fuzz::machine().osdev.MemoryHandle;
    const size_t before = kel_fuzz::allocations();
    auto block = std::make_unique<kel_hal_kr7100>();
    kel_hal* kh = &block->kh;
    kh->kh_eeprom_read = read_word;
    kh->kh_os_context = mem;
    kel_hal_legacy_eeprom& ee = block->kh_eeImage;
    ee.version = in.u16();
    ee.a_pier_count = in.u8();
    ee.g2_pier_count = in.u8();
    const uint16_t count = in.u8();
    for (auto* piers : {ee.raw_a, ee.raw_b, ee.raw_g})
        for (uint32_t i = 0; i < (piers == ee.raw_a ? KH_LEGACY_A_PIERS : KH_LEGACY_G_PIERS); i++)
            piers[i].pcdac_count = count;
    g_words = data + in.pos;
    g_count = (size - in.pos) / 2;
    kel_hal_legacy_eeprom_attach(kh, &ee);
    kel_hal_legacy_eeprom_detach(kh, &ee);
    kel_hal_legacy_free_expn_power(kh, &ee);
    kel_fuzz::check_no_leak(before);
    return 0;
}
