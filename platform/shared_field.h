// Accesses of fields shared between execution contexts, annotated where the
// driver reads or writes them outside a platform call. A concurrent test
// marks the fields it drives (plat::mark_shared_field); in the stress mode
// the scheduler may then switch processors at each annotated access of a
// marked field, so that a read-modify-write or a list splice whose lock is
// missing is split and loses an update under some seed. Unmarked, or
// outside the stress mode, an annotation costs one test of a flag.
#pragma once

#include <cstddef>

extern "C" int kel_plat_stress_flag;
extern "C" void kel_plat_shared_access(const volatile void* field, void* site);

#define KEL_SHARED_ACCESS(field)                                                   \
    do {                                                                           \
        if (__builtin_expect(kel_plat_stress_flag, 0))                             \
            kel_plat_shared_access((const volatile void*)&(field), nullptr);       \
    } while (0)

namespace plat {
// Marks [field, field + size) as shared for the stress mode's finer
// interleaving; the marks go with the world.
void mark_shared_field(const volatile void* field, size_t size);
}  // namespace plat
