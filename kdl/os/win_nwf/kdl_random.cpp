/*
 * Fills a buffer with random bytes from the system's preferred generator, zeroing it on failure.
 */
#include "kdl/os/win_nwf/kdl_random.h"

#include <cstring>

#include "platform/kernel_api.h"

int pal_get_random_bytes(void* buf, uint32_t len)
{
    if (BCryptGenRandom(nullptr, (PUCHAR)buf, len, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == STATUS_SUCCESS)
        return 0;
    if (buf && len)
        memset(buf, 0, len);
    return -1;
}
