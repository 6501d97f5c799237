// Debug output of the hardware layer: the "HAL" print module's category
// prints, the formatting sink, and the MAC-address text.
#include <cstdarg>
#include <cstdio>

#include "hal/kel_hal.h"

/* Scratch text shared by every adapter without a lock: its contents are
   never read back by the driver. */
static char kel_hal_print_buf[KH_PRINT_BUFFER_SIZE];
static char kel_hal_mac_buf[18];

void kel_hal_debug_print(kel_hal* kh, uint32_t category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (kh)
        kdl_print_category_v(&kh->kh_print_module, category, format, args);
    else
        kdl_os_vprint(format, args);
    va_end(args);
}

void kel_hal_print_cb(void*, const char* format, va_list args)
{
    vsnprintf(kel_hal_print_buf, sizeof kel_hal_print_buf, format, args);
}

void kel_hal_print(kel_hal* kh, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kel_hal_print_cb(kh, format, args);
    va_end(args);
}

const char* kel_hal_print_text(void) { return kel_hal_print_buf; }

const char* kel_hal_mac_to_text(const uint8_t* mac)
{
    snprintf(kel_hal_mac_buf, sizeof kel_hal_mac_buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5]);
    return kel_hal_mac_buf;
}
