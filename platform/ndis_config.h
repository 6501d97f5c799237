// NDIS configuration access (the adapter's parameters) and the counted-string
// conversions the driver uses with it. The host keeps the parameter table.
#pragma once

#include "platform/ndis_api.h"

typedef UNICODE_STRING NDIS_STRING, *PNDIS_STRING;
typedef CHAR* PCHAR;
typedef UINT* PUINT;

typedef struct _STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PCHAR Buffer;
} ANSI_STRING, *PANSI_STRING;

// Converts; with allocate the destination buffer comes from the pool
// (RtlFreeAnsiString / RtlFreeUnicodeString release it). Characters above
// 0x7F become '?'. 0, STATUS_BUFFER_OVERFLOW or STATUS_INVALID_PARAMETER.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate);
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, const ANSI_STRING* source, BOOLEAN allocate);
void RtlFreeAnsiString(PANSI_STRING string);
void RtlFreeUnicodeString(PUNICODE_STRING string);
void RtlInitAnsiString(PANSI_STRING destination, const char* source);
// Leading blanks, an optional sign, then digits of base (0: a 0x/0o/0b
// prefix chooses, else 10). STATUS_INVALID_PARAMETER without a digit.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value);

#define NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT 0xA9
#define NDIS_CONFIGURATION_OBJECT_REVISION_1 1

typedef struct _NDIS_CONFIGURATION_OBJECT {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE NdisHandle;
    ULONG Flags;
} NDIS_CONFIGURATION_OBJECT, *PNDIS_CONFIGURATION_OBJECT;
static_assert(sizeof(NDIS_CONFIGURATION_OBJECT) == 24, "configuration object size");

typedef enum _NDIS_PARAMETER_TYPE {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4,
} NDIS_PARAMETER_TYPE;

typedef struct _BINARY_DATA {
    USHORT Length;
    PVOID Buffer;
} BINARY_DATA;

typedef struct _NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
        BINARY_DATA BinaryData;
    } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

// Opens the adapter's parameters (PASSIVE). 0 or NDIS_STATUS_FAILURE.
NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT object, PNDIS_HANDLE configuration_handle);
void NdisCloseConfiguration(NDIS_HANDLE configuration_handle);
// The value lives until the configuration is closed. A stored integer is
// answered as NdisParameterInteger whatever was asked; a stored string is
// converted when an integer type is asked (base 10 or 16) and answered as
// the type asked.
void NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* parameter,
                           NDIS_HANDLE configuration_handle, PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type);
void NdisWriteConfiguration(PNDIS_STATUS status, NDIS_HANDLE configuration_handle, PNDIS_STRING keyword,
                            PNDIS_CONFIGURATION_PARAMETER parameter);
// The "NetworkAddress" parameter as bytes (twelve hexadecimal digits); the
// buffer lives until the configuration is closed.
void NdisReadNetworkAddress(PNDIS_STATUS status, PVOID* network_address, PUINT network_address_length,
                            NDIS_HANDLE configuration_handle);
