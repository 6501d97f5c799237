// The PCI device ids the miniport accepts: the ids the hardware layer's
// family dispatch attaches, without the three it keeps for laboratory and
// emulation boards (0xF013, 0xFF19, 0xABCD).
#include "ndis/kel_hw_internal.h"

const USHORT kHwSupportedDeviceIds[HW_SUPPORTED_DEVICE_IDS] = {
    // kr7200 family
    0x000B, 0x0023, 0x0024, 0x0027, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E,
    // kr7100 family
    0x0013, 0x001D, 0x1113, 0x001A, 0x001B, 0x001C, 0x1014,
    // kr7300 family
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0036, 0x0037,
};
