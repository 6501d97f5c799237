// The device's category print, in a unit of its own so that the units that
// print do not pull the attach unit in beside a test's recording device.
#include <cstdarg>

#include "kdl/os/win_nwf/kdl_print.h"
#include "lmac/kel_dev_core.h"

void kel_debug_print(kel_dev* sc, uint32_t category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kdl_print_category_v(&sc->sc_print, category, format, args);
    va_end(args);
}
