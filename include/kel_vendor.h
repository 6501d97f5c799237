// Project constants standing for the chip maker's identifiers.
#pragma once

#include <cstdint>

// The chip maker's PCI vendor id (descriptor tags, PCI configuration space).
constexpr uint16_t KEL_PCI_VENDOR_ID = 0x4B45;

// The chip maker's organisationally unique identifier, 0A-4B-45.
constexpr uint8_t KEL_OUI[3] = {0x0A, 0x4B, 0x45};
