// The system's cryptographic random source: OpenSSL's generator stands in
// for the kernel's.
#include <openssl/rand.h>

#include <climits>

#include "platform/kernel_api.h"

NTSTATUS BCryptGenRandom(PVOID algorithm, PUCHAR buffer, ULONG length, ULONG flags)
{
    if (algorithm || !(flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) || (length && !buffer) || length > INT_MAX)
        return STATUS_INVALID_PARAMETER;
    if (length == 0)
        return STATUS_SUCCESS;
    return RAND_bytes(buffer, (int)length) == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
