// The kernel's cryptographic random number generator (CNG), as the driver
// reaches it: the system-preferred generator only.
#pragma once

#include "platform/nt_types.h"

#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002

// Fills the buffer with cryptographically random bytes: STATUS_SUCCESS, or
// STATUS_INVALID_PARAMETER for an algorithm handle (only the system-preferred
// generator is offered), other flags or a null buffer with a length.
NTSTATUS BCryptGenRandom(void* algorithm, PUCHAR buffer, ULONG length, ULONG flags);
