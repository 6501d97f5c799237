// Reading a family template's method slots by number, for the tests that
// check which operation each slot holds.
#pragma once

#include <cstdint>
#include <cstring>

#include "hal/kel_hal.h"

namespace kel_test {

using Slot = void (*)();

/* Slot n of a handle or template, as an untyped function pointer. */
inline Slot slot(const kel_hal* kh, uint32_t n)
{
    Slot s;
    std::memcpy(&s, reinterpret_cast<const uint8_t*>(kh) + n * sizeof(Slot), sizeof s);
    return s;
}

template <typename F>
Slot as_slot(F* f)
{
    return reinterpret_cast<Slot>(f);
}

/* A slot a template fills, with the operation in it. */
struct FilledSlot {
    uint32_t n;
    Slot op;
};

}  // namespace kel_test
