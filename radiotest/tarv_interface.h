// What the radio-test device and a manufacturing test tool share: the two
// device-interface classes, the I/O-control codes, the result codes of the
// reply and the layouts of the request data. The interface GUIDs are
// placeholders of this project (fixed values, no meaning beyond telling the
// UART functions from the others).
#pragma once

#include "platform/wdm.h"

// Interface class of the WLAN (and any other non-UART) functions.
constexpr GUID TARV_INTERFACE_GUID_WLAN = {0x4B454C01, 0x7461, 0x7276, {0x80, 0x00, 0x4B, 0x45, 0x4C, 0x00, 0x00, 0x01}};
// Interface class of the UART functions.
constexpr GUID TARV_INTERFACE_GUID_UART = {0x4B454C02, 0x7461, 0x7276, {0x80, 0x00, 0x4B, 0x45, 0x4C, 0x00, 0x00, 0x02}};

// Control codes: device type 0x22, any access, in-direct method.
constexpr ULONG TARV_IOCTL_VERSION = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG TARV_IOCTL_RESOURCES = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG TARV_IOCTL_ACCESS = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG TARV_IOCTL_EVENT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
static_assert(TARV_IOCTL_VERSION == 0x222005 && TARV_IOCTL_RESOURCES == 0x222009);
static_assert(TARV_IOCTL_ACCESS == 0x22200D && TARV_IOCTL_EVENT == 0x222011);

// Input lengths of each code; every code needs this much output.
constexpr ULONG TARV_VERSION_INPUT = 0;
constexpr ULONG TARV_RESOURCES_INPUT = 8;
constexpr ULONG TARV_ACCESS_INPUT = 16;
constexpr ULONG TARV_EVENT_INPUT = 72;
constexpr ULONG TARV_OUTPUT_MIN = 1032;

// Reply: result code, data length, data. The request completes with
// information 8 + data length.
constexpr ULONG TARV_REPLY_HEADER = 8;
enum TarvResult : ULONG {
    TARV_OK = 0,
    TARV_BAD_SIZES = 1,
    TARV_NOT_OPEN = 5,
    TARV_BAD_ACCESS = 7,
    TARV_BAD_EVENT_COMMAND = 8,
    TARV_NOT_ARMED = 9,
};

constexpr ULONG TARV_VERSION_MAJOR = 1;
constexpr ULONG TARV_VERSION_MINOR = 5;

// Resource report (data of TARV_IOCTL_RESOURCES), offsets in the data.
constexpr ULONG TARV_REPORT_SIZE = 128;
constexpr ULONG TARV_REPORT_CONTIG_PHYS = 8;
constexpr ULONG TARV_REPORT_CONTIG_USER = 12;
constexpr ULONG TARV_REPORT_IRQ_LEVEL = 16;
constexpr ULONG TARV_REPORT_CONTIG_SIZE = 24;
constexpr ULONG TARV_REPORT_RANGE_PHYS = 28;    // + 4i
constexpr ULONG TARV_REPORT_RANGE_USER = 52;    // + 4i
constexpr ULONG TARV_REPORT_RANGE_LENGTH = 76;  // + 4i
constexpr ULONG TARV_REPORT_RANGE_COUNT = 100;
constexpr ULONG TARV_REPORT_RANGE_KIND = 104;   // + 4i

// Access commands (first input word of TARV_IOCTL_ACCESS): command, offset
// or port, size, value; data: command, value, 0, 0.
constexpr ULONG TARV_ACCESS_DATA = 16;
enum TarvAccess : ULONG { TARV_CONFIG_READ = 0, TARV_CONFIG_WRITE = 1, TARV_PORT_READ = 2, TARV_PORT_WRITE = 3 };
constexpr ULONG TARV_CONFIG_LIMIT = 512;          // highest configuration offset served
constexpr ULONG TARV_CONFIG_ABOVE = 0xDEAFBEAF;   // value of a read above it
constexpr ULONG TARV_CONFIG_FAILED = 0xDEADBEEF;  // value of a failed read

// Event commands (first input word of TARV_IOCTL_EVENT). Arm: 0, 1, kind,
// repeat flag, mask, word 1, word 2, cookie. Fetch: 1; data: 1, present,
// kind, repeat flag, mask, word 1, word 2, cookie, cause, status 1-5.
constexpr ULONG TARV_EVENT_DATA = 72;
enum TarvEventCommand : ULONG { TARV_EVENT_ARM = 0, TARV_EVENT_FETCH = 1 };
constexpr ULONG TARV_EVENT_KIND_INTERRUPT = 16;

// Range kinds of the report.
constexpr ULONG TARV_RANGE_MEMORY = 2;
constexpr ULONG TARV_RANGE_PORT = 3;
