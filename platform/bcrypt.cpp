// The cryptographic random source of the stand-in: OpenSSL's generator.
#include "platform/bcrypt_api.h"

#include <openssl/rand.h>

#include <climits>

NTSTATUS BCryptGenRandom(void* algorithm, PUCHAR buffer, ULONG length, ULONG flags)
{
    if (algorithm || flags != BCRYPT_USE_SYSTEM_PREFERRED_RNG || (!buffer && length) || length > INT_MAX)
        return STATUS_INVALID_PARAMETER;
    if (length && RAND_bytes(buffer, (int)length) != 1)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}
