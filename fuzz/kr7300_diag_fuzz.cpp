// Diagnostic requests as user mode may send them through the device layer's
// pass-through, on the simulated kr7300: random request ids, argument sizes
// and contents (register offsets, range lists, image words), and result
// buffers of random size. Each argument and result buffer is its own heap
// block of exactly the size given, so a read or write past it is a finding;
// so is an answer claiming more bytes than the caller's buffer holds.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hal/kel_hal_capability.h"

namespace {

// Mostly the requests the handler knows, some it does not.
const uint32_t kRequests[] = {KH_DIAG_REVISIONS, KH_DIAG_EEPROM_IMAGE, KH_DIAG_REG_DUMP,  KH_DIAG_EEPROM_READ,
                              KH_DIAG_EEPROM_WRITE, KH_DIAG_REG_READ, KH_DIAG_REG_WRITE, KH_DIAG_REG_BASE,
                              KH_DIAG_SET_REGDOMAIN, KH_DIAG_GET_REGDOMAIN};

// Answers written into the caller's buffer (the others hand out a pointer).
bool writes_into_buffer(uint32_t request)
{
    return request == KH_DIAG_REG_DUMP || request == KH_DIAG_EEPROM_READ || request == KH_DIAG_REG_READ ||
           request == KH_DIAG_GET_REGDOMAIN;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Input in{data, size};
    kel_hal_kr7300* kr = kel_fuzz::kr7300_state();
    if (!kr)
        return 0;
    kel_hal* kh = &kr->kh;
    const size_t before = kel_fuzz::allocations();
    // Whether the family named its domain words, and which.
    kh->kh_regdomain_words_named = in.u8() & 1;
    kh->kh_regdomain_word_count = in.u8() % (KH_REGDOMAIN_WORDS + 2);
    for (uint16_t& w : kh->kh_regdomain_word)
        w = in.u16() & 0x7FF;

    for (int n = 0; n < 16 && !in.empty(); n++) {
        const uint8_t pick = in.u8();
        const uint32_t request = pick < 240 ? kRequests[pick % (sizeof kRequests / sizeof kRequests[0])] : in.u32();
        const uint32_t args_size = in.u8();
        const uint32_t result_size = in.u16() % 4097;
        std::vector<uint8_t> args_bytes(args_size);
        in.take(args_bytes.data(), args_size);
        // Register offsets mostly inside the chip's window, aligned.
        if (in.u8() & 1) {
            for (uint32_t i = 0; i + 4 <= args_size; i += 4) {
                args_bytes[i + 2] &= 0x07;
                args_bytes[i + 3] = 0;
                args_bytes[i] &= 0xFC;
            }
        }
        auto* args = args_size ? (uint8_t*)std::malloc(args_size) : nullptr;
        if (args_size)
            std::copy(args_bytes.begin(), args_bytes.end(), args);
        auto* buf = result_size ? (uint8_t*)std::malloc(result_size) : nullptr;
        void* result = buf;
        uint32_t out_size = result_size;
        const bool answered = kel_hal_getdiagstate(kh, request, args, args_size, &result, &out_size);
        if (answered && writes_into_buffer(request) && (result != buf || out_size > result_size)) {
            std::fprintf(stderr, "request %u answered %u bytes into a %u-byte buffer\n", request, out_size,
                         result_size);
            std::abort();
        }
        std::free(args);
        std::free(buf);
    }
    kel_fuzz::check_no_leak(before);
    kel_fuzz::kr7300_free(kr);
    return 0;
}
