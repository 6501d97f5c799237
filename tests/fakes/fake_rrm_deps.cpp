/*
 * Answers the two statistics reads from settings a test can change, and appends each indicated
 * report to a list that lasts until the next reset.
 */
#include "tests/fakes/fake_rrm_deps.h"

#include "ndis/kel_hw.h"
#include "ndis/mp_status.h"

namespace kel_fake {

RrmDeps& rrm_deps()
{
    static RrmDeps d;
    return d;
}

void reset_rrm_deps() { rrm_deps() = RrmDeps(); }

}  // namespace kel_fake

__attribute__((weak)) uint8_t HwGetRrmStatA(void*) { return kel_fake::rrm_deps().stat_a; }
__attribute__((weak)) uint8_t HwGetRrmStatB(void*) { return kel_fake::rrm_deps().stat_b; }

__attribute__((weak)) void MpIndicateRrmReport(MP_PORT* port, ULONG type_word, PVOID, const void* data, ULONG length)
{
    // The bytes are copied, so the record does not depend on the caller's buffer after the call.
    const auto* p = static_cast<const uint8_t*>(data);
    kel_fake::rrm_deps().indications.push_back({port, type_word, std::vector<uint8_t>(p, p + length)});
}
