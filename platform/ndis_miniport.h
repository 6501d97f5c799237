// NDIS miniport-driver services of the platform stand-in: the version,
// miniport registration, the adapter attributes, resources and register
// mapping, the error log, removal and the control device. The operating
// system's side of each call is the host (platform/host/); every record has
// the layout and size the miniport fills.
#pragma once

#include "platform/ndis_api.h"

// Declares the calls a miniport driver makes into NDIS and the records that pass between the two,
// laid out byte for byte as a 64-bit driver fills them. Control starts with
// NdisMRegisterMiniportDriver, which hands over a table of handlers. The system then calls the
// initialize handler, which reads its translated resources, sets the adapter attributes and maps
// the registers. OID requests, port events and status indications follow on the running adapter.
// Records that open with an NDIS_OBJECT_HEADER carry type, revision and size there, and newer
// revisions only append fields, so the static asserts pin both the total sizes and the offsets
// where revisions end.
typedef ULONG NDIS_ERROR_CODE;
typedef int NDIS_INTERFACE_TYPE;
#define NdisInterfacePci 5

// ---- NDIS version ------------------------------------------------------------------
// Major version in the high 16 bits, minor in the low 16 bits (0x6001E = 6.30).
ULONG NdisGetVersion(void);

// ---- object types ----------------------------------------------------------------------
#define NDIS_OBJECT_TYPE_DEFAULT 0x80
#define NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS 0x8A
#define NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS 0x81
// The three attribute types 0x9E, 0x9F and 0xA1 tell NdisMSetMiniportAttributes which arm of
// NDIS_MINIPORT_ADAPTER_ATTRIBUTES it was given.
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES 0x9E
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES 0x9F
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES 0xA1
#define NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES 0x85

// ---- resources ---------------------------------------------------------------------------
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3

#pragma pack(push, 4)
// One translated resource: 20 bytes.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    // Selects the arm of u: 1 is Port, 2 is Interrupt and 3 is Memory. Reading another arm gives
    // nonsense, because all three share the same bytes.
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    // Four-byte packing puts the union at offset 4, straight after the two bytes and the USHORT.
    // Its widest arm, Interrupt, takes 4 + 4 + 8 = 16 bytes, which gives 20. With natural
    // alignment the 8-byte members would move the union to offset 8 and grow the record to 24, so
    // array indexing would drift.
    union {
        struct {
            LARGE_INTEGER Start;
            ULONG Length;
        } Port;
        struct {
            ULONG Level;
            ULONG Vector;
            ULONGLONG Affinity;
        } Interrupt;
        struct {
            LARGE_INTEGER Start;
            ULONG Length;
        } Memory;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 20, "translated resources are 20 bytes");

// Variable-length record: the array is declared with one element, but Count says how many really
// follow. The descriptors start at offset 8, so a list of three takes 8 + 3 * 20 = 68 bytes, while
// sizeof gives only 28. Allocate and copy by Count, not by sizeof.
typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, NDIS_RESOURCE_LIST, *PNDIS_RESOURCE_LIST;

// ---- handlers of a miniport driver -------------------------------------------------------
typedef struct _NDIS_MINIPORT_INIT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    PNDIS_RESOURCE_LIST AllocatedResources;
    NDIS_HANDLE IMDeviceInstanceContext;
    NDIS_HANDLE MiniportAddDeviceContext;
    ULONG IfIndex;
} NDIS_MINIPORT_INIT_PARAMETERS, *PNDIS_MINIPORT_INIT_PARAMETERS;

// The values are spelled out because they are part of the interface: the halt handler receives
// them as plain numbers from the system's side.
typedef enum _NDIS_HALT_ACTION { NdisHaltDeviceDisabled = 0, NdisHaltDeviceInstanceDeInitialized = 1,
                                 NdisHaltDevicePoweredDown = 2, NdisHaltDeviceSurpriseRemoved = 3,
                                 NdisHaltDeviceFailed = 4 } NDIS_HALT_ACTION;
typedef enum _NDIS_SHUTDOWN_ACTION { NdisShutdownPowerOff = 0, NdisShutdownBugCheck = 1 } NDIS_SHUTDOWN_ACTION;

// The handler types below need only pointers to these records, so incomplete declarations are
// enough. The OID request is completed further down; the pause, restart and device PnP records are
// completed in platform/ndis_data_path.h, which therefore need not be included here.
struct _NDIS_OID_REQUEST;
struct _NET_BUFFER_LIST;
struct _NET_DEVICE_PNP_EVENT;
struct _NDIS_MINIPORT_PAUSE_PARAMETERS;
struct _NDIS_MINIPORT_RESTART_PARAMETERS;

// The first argument changes along the driver's life. This handler gets the driver handle and
// initialize gets the adapter handle, both with the driver context given at registration. The
// adapter handlers after them get the adapter context that the miniport supplied as
// MiniportAdapterContext, so that attribute has to be set during initialization.
typedef NDIS_STATUS (*SET_OPTIONS_HANDLER)(NDIS_HANDLE driver_handle, NDIS_HANDLE driver_context);
typedef NDIS_STATUS (*MINIPORT_INITIALIZE_HANDLER)(NDIS_HANDLE adapter_handle, NDIS_HANDLE driver_context,
                                                  PNDIS_MINIPORT_INIT_PARAMETERS init_parameters);
typedef void (*MINIPORT_HALT_HANDLER)(NDIS_HANDLE adapter_context, NDIS_HALT_ACTION halt_action);
typedef void (*MINIPORT_UNLOAD_HANDLER)(PDRIVER_OBJECT driver_object);
typedef NDIS_STATUS (*MINIPORT_PAUSE_HANDLER)(NDIS_HANDLE adapter_context,
                                             struct _NDIS_MINIPORT_PAUSE_PARAMETERS* parameters);
typedef NDIS_STATUS (*MINIPORT_RESTART_HANDLER)(NDIS_HANDLE adapter_context,
                                               struct _NDIS_MINIPORT_RESTART_PARAMETERS* parameters);
// A return of 0x103 keeps the request with the miniport until it calls NdisMOidRequestComplete;
// another status finishes the request on return, and completing it again would be a second
// completion.
typedef NDIS_STATUS (*MINIPORT_OID_REQUEST_HANDLER)(NDIS_HANDLE adapter_context, struct _NDIS_OID_REQUEST* request);
// nbls may be a chain of several lists. The miniport owns them from this call until it gives them
// back through NdisMSendNetBufferListsComplete.
typedef void (*MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER)(NDIS_HANDLE adapter_context, struct _NET_BUFFER_LIST* nbls,
                                                      ULONG port_number, ULONG send_flags);
// Brings back lists the miniport indicated with NdisMIndicateReceiveNetBufferLists. Those
// indicated with NDIS_RECEIVE_FLAGS_RESOURCES do not come this way, as the miniport has them back
// once the indication returns.
typedef void (*MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER)(NDIS_HANDLE adapter_context, struct _NET_BUFFER_LIST* nbls,
                                                        ULONG return_flags);
typedef void (*MINIPORT_CANCEL_SEND_HANDLER)(NDIS_HANDLE adapter_context, PVOID cancel_id);
typedef BOOLEAN (*MINIPORT_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE adapter_context);
// A reset that returns pending is finished later with NdisMResetComplete, which takes the
// addressing_reset answer as an argument in place of the out-parameter.
typedef NDIS_STATUS (*MINIPORT_RESET_HANDLER)(NDIS_HANDLE adapter_context, PBOOLEAN addressing_reset);
typedef void (*MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER)(NDIS_HANDLE adapter_context,
                                                        struct _NET_DEVICE_PNP_EVENT* event);
typedef void (*MINIPORT_SHUTDOWN_HANDLER)(NDIS_HANDLE adapter_context, NDIS_SHUTDOWN_ACTION action);
typedef void (*MINIPORT_CANCEL_OID_REQUEST_HANDLER)(NDIS_HANDLE adapter_context, PVOID request_id);

#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 1
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 2
// 136 is 4 bytes of header, 4 version bytes, 4 of Flags and 4 of padding, then 15 handler pointers
// of 8 bytes. Revision 2 adds two more pointers: 136 + 16 = 152.
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 136
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 152

// The order of the handlers is the interface, since the host keeps the table by size and offset. A
// new handler can only go at the end, with a new revision and size. A driver that registers
// revision 1 passes 136 bytes, so the last two members must not be read from its table.
typedef struct _NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UCHAR MajorDriverVersion;
    UCHAR MinorDriverVersion;
    ULONG Flags;
    SET_OPTIONS_HANDLER SetOptionsHandler;
    MINIPORT_INITIALIZE_HANDLER InitializeHandlerEx;
    MINIPORT_HALT_HANDLER HaltHandlerEx;
    MINIPORT_UNLOAD_HANDLER UnloadHandler;
    MINIPORT_PAUSE_HANDLER PauseHandler;
    MINIPORT_RESTART_HANDLER RestartHandler;
    MINIPORT_OID_REQUEST_HANDLER OidRequestHandler;
    MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER SendNetBufferListsHandler;
    MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER ReturnNetBufferListsHandler;
    MINIPORT_CANCEL_SEND_HANDLER CancelSendHandler;
    MINIPORT_CHECK_FOR_HANG_HANDLER CheckForHangHandlerEx;
    MINIPORT_RESET_HANDLER ResetHandlerEx;
    MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER DevicePnPEventNotifyHandler;
    MINIPORT_SHUTDOWN_HANDLER ShutdownHandlerEx;
    MINIPORT_CANCEL_OID_REQUEST_HANDLER CancelOidRequestHandler;
    // revision 2 from here
    MINIPORT_OID_REQUEST_HANDLER DirectOidRequestHandler;
    MINIPORT_CANCEL_OID_REQUEST_HANDLER CancelDirectOidRequestHandler;
} NDIS_MINIPORT_DRIVER_CHARACTERISTICS, *PNDIS_MINIPORT_DRIVER_CHARACTERISTICS;
static_assert(sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS) == NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2);
// Ties the end of revision 1 to the first revision 2 member. A field added or widened above it
// fails the build here instead of shifting the handlers of a driver that was built for the old
// layout.
static_assert(offsetof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, DirectOidRequestHandler) ==
              NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1);

// The host checks the header (type 0x8A, a known revision with its size) and
// keeps the first Header.Size bytes. Refusal is the host's choice.
NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path,
                                        NDIS_HANDLE driver_context,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics,
                                        PNDIS_HANDLE driver_handle);
// Takes the handle that registration wrote to driver_handle and ends that registration, so the
// handle must not be used afterwards.
void NdisMDeregisterMiniportDriver(NDIS_HANDLE driver_handle);

// ---- adapter attributes -----------------------------------------------------------------
#define NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER 0x00000040
// These attributes are single bits that are ORed into AttributeFlags: bus master, no pause on
// suspend and surprise removal together give 0x40 | 0x100 | 0x4 = 0x144.
#define NDIS_MINIPORT_ATTRIBUTES_NO_PAUSE_ON_SUSPEND 0x00000100
#define NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK 0x00000004

typedef struct _NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    // The miniport's own pointer for this adapter, handed back as the first argument of the
    // adapter handlers. The memory behind it has to outlive the last of those calls.
    NDIS_HANDLE MiniportAdapterContext;
    ULONG AttributeFlags;
    UINT CheckForHangTimeInSeconds;
    NDIS_INTERFACE_TYPE InterfaceType;
} NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) == 32);

#define NDIS_MAX_PHYS_ADDRESS_LENGTH 32

// Power-management capabilities: revision 1 is 52 bytes, revision 2 60.
typedef struct _NDIS_PM_CAPABILITIES {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG SupportedWoLPacketPatterns;
    ULONG NumTotalWoLPatterns;
    ULONG MaxWoLPatternSize;
    ULONG MaxWoLPatternOffset;
    ULONG MaxWoLPacketSaveBuffer;
    ULONG SupportedProtocolOffloads;
    ULONG NumArpOffloadIPv4Addresses;
    ULONG NumNSOffloadIPv6Addresses;
    ULONG MinMagicPacketWakeUp;         // device power states
    ULONG MinPatternWakeUp;
    ULONG MinLinkChangeWakeUp;
    // Revision 2 starts here: the header and the twelve ULONGs above make 4 + 48 = 52 bytes. With
    // a revision 1 record this field and the next lie past the end of the data.
    ULONG SupportedWakeUpEvents;
    ULONG MediaSpecificWakeUpEvents;
} NDIS_PM_CAPABILITIES, *PNDIS_PM_CAPABILITIES;
static_assert(sizeof(NDIS_PM_CAPABILITIES) == 60);
static_assert(offsetof(NDIS_PM_CAPABILITIES, SupportedWakeUpEvents) == 52);

// OID_PM_PARAMETERS: the wake-up and offload features to arm.
typedef struct _NDIS_PM_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG EnabledWoLPacketPatterns;     // 0x1 bitmap patterns, 0x2 magic packet
    ULONG EnabledProtocolOffloads;
    ULONG WakeUpFlags;
    ULONG MediaSpecificWakeUpEvents;
} NDIS_PM_PARAMETERS, *PNDIS_PM_PARAMETERS;
static_assert(sizeof(NDIS_PM_PARAMETERS) == 20);

// OID_PM_ADD_PROTOCOL_OFFLOAD: one entry of a chain (240 bytes at revision 1).
typedef struct _NDIS_PM_PROTOCOL_OFFLOAD {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG Priority;
    ULONG ProtocolOffloadType;          // 1 IPv4 ARP, 2 IPv6 NS, 3 802.11 RSN rekey
    ULONG ProtocolOffloadId;
    ULONG NextProtocolOffloadOffset;    // from the start of the OID buffer; 0 ends the chain
    union {
        struct {
            ULONG Flags;
            UCHAR RemoteIPv4Address[4];
            UCHAR HostIPv4Address[4];
            UCHAR MacAddress[6];
        } IPv4ARPParameters;
        struct {
            ULONG Flags;
            UCHAR RemoteIPv6Address[16];
            UCHAR SolicitedNodeIPv6Address[16];
            UCHAR MacAddress[6];
            UCHAR TargetIPv6Addresses[2][16];
        } IPv6NSParameters;
        struct {
            ULONG Flags;
            UCHAR KCK[16];
            UCHAR KEK[16];
            // Needs 8-byte alignment: Flags and the two keys end at 36, so four bytes of padding
            // put the counter at 40 within this arm. Code that builds the record by hand from
            // packed fields would miss that gap.
            ULONGLONG KeyReplayCounter;
        } Dot11RSNRekeyParameters;
        // Sets the size of the union. The largest named arm, IPv6 NS, needs only 76 bytes; the 216
        // reserved ones keep the record at 24 + 216 = 240 whichever arm is used.
        UCHAR Reserved[216];
    } ProtocolOffloadParameters;
} NDIS_PM_PROTOCOL_OFFLOAD, *PNDIS_PM_PROTOCOL_OFFLOAD;
static_assert(sizeof(NDIS_PM_PROTOCOL_OFFLOAD) == 240);
static_assert(offsetof(NDIS_PM_PROTOCOL_OFFLOAD, ProtocolOffloadParameters) == 24);

// A counted name of the power-management records (up to 65 characters).
typedef struct _NDIS_PM_COUNTED_STRING {
    USHORT Length;
    WCHAR String[65];
} NDIS_PM_COUNTED_STRING;
// Holds only with a two-byte WCHAR: 2 + 65 * 2 = 132. A platform whose WCHAR is four bytes would
// fail here rather than misplace PatternId in the pattern record.
static_assert(sizeof(NDIS_PM_COUNTED_STRING) == 132);

// OID_PM_ADD_WOL_PATTERN: one record of a chain (196 bytes); the bitmap
// pattern's mask and bytes lie at their offsets from the record's start.
typedef struct _NDIS_PM_WOL_PATTERN {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG Priority;
    ULONG WoLPacketType;                // 1 bitmap pattern, 2 magic packet
    NDIS_PM_COUNTED_STRING FriendlyName;
    ULONG PatternId;
    ULONG NextWoLPatternOffset;         // from the start of the OID buffer; 0 ends the chain
    union {
        struct {
            ULONG Flags;
            // Two bases are in play: this offset and PatternOffset count from the start of this
            // record, while NextWoLPatternOffset counts from the start of the OID buffer. For a
            // record at buffer offset 200 with MaskOffset 196, the mask lies at 396 in the buffer,
            // right behind the record's fixed part.
            ULONG MaskOffset;
            ULONG MaskSize;
            ULONG PatternOffset;
            ULONG PatternSize;
        } WoLBitMapPattern;
        UCHAR Reserved[40];
    } WoLPattern;
} NDIS_PM_WOL_PATTERN, *PNDIS_PM_WOL_PATTERN;
static_assert(sizeof(NDIS_PM_WOL_PATTERN) == 196);
static_assert(offsetof(NDIS_PM_WOL_PATTERN, PatternId) == 148);

// OID_PNP_ADD/REMOVE_WAKE_UP_PATTERN: the header; the mask follows it and the
// pattern lies at PatternOffset from the record's start.
typedef struct _NDIS_PM_PACKET_PATTERN {
    // This older record has no object header, so nothing in it states a revision or size. The mask
    // begins at byte 24; with a MaskSize of 4 it ends at 28, and a pattern that does not overlap
    // it has a PatternOffset of at least 28.
    ULONG Priority;
    ULONG Reserved;
    ULONG MaskSize;
    ULONG PatternOffset;
    ULONG PatternSize;
    ULONG PatternFlags;
} NDIS_PM_PACKET_PATTERN, *PNDIS_PM_PACKET_PATTERN;
static_assert(sizeof(NDIS_PM_PACKET_PATTERN) == 24);

typedef struct _NDIS_PNP_CAPABILITIES {
    ULONG Flags;
    ULONG WakeUpMagicPacket;
    ULONG WakeUpPattern;
    ULONG WakeUpLinkChange;
} NDIS_PNP_CAPABILITIES, *PNDIS_PNP_CAPABILITIES;
static_assert(sizeof(NDIS_PNP_CAPABILITIES) == 16);

// Two pointer fields carry the wake-up abilities: revision 1 has only the 16-byte PnP record, and
// revision 2 appends the extended one at offset 216. Check Header.Revision or Header.Size before
// reading the last member, because a revision 1 caller supplies 216 bytes.
typedef struct _NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG MediaType;
    ULONG PhysicalMediumType;
    ULONG MtuSize;
    ULONG64 MaxXmitLinkSpeed;
    ULONG64 XmitLinkSpeed;
    ULONG64 MaxRcvLinkSpeed;
    ULONG64 RcvLinkSpeed;
    ULONG MediaConnectState;
    ULONG MediaDuplexState;
    ULONG LookaheadSize;
    PNDIS_PNP_CAPABILITIES PowerManagementCapabilities;  // revision 1
    ULONG MacOptions;
    ULONG SupportedPacketFilters;
    ULONG MaxMulticastListSize;
    // Says how many leading bytes of the two 32-byte address arrays count; for a 6-byte MAC
    // address the other 26 carry nothing.
    USHORT MacAddressLength;
    UCHAR PermanentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    UCHAR CurrentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    PVOID RecvScaleCapabilities;
    ULONG AccessType;
    ULONG DirectionType;
    ULONG ConnectionType;
    USHORT IfType;
    BOOLEAN IfConnectorPresent;
    ULONG SupportedStatistics;
    ULONG SupportedPauseFunctions;
    ULONG DataBackFillSize;
    ULONG ContextBackFillSize;
    const ULONG* SupportedOidList;
    // NDIS counts this length in bytes, not entries: a list of ten OIDs gives 40.
    ULONG SupportedOidListLength;
    ULONG AutoNegotiationFlags;
    // revision 2 from here
    PNDIS_PM_CAPABILITIES PowerManagementCapabilitiesEx;
} NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, PowerManagementCapabilitiesEx) == 216,
              "revision 1 is 216 bytes");
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES) == 224, "revision 2 is 224 bytes");

// One PHY of the native 802.11 attributes: 1092 bytes.
#define DOT11_RATE_SET_MAX_LENGTH 126
#define MAX_NUM_SUPPORTED_RATES_V2 255
#define DOT11_MAX_NUM_DEFAULT_POWER_LEVELS 8

typedef struct _DOT11_DATA_RATE_MAPPING_ENTRY {
    UCHAR ucDataRateIndex;
    UCHAR ucDataRateFlag;
    USHORT usDataRateValue;
} DOT11_DATA_RATE_MAPPING_ENTRY;

// The size adds up as 36 bytes up to the end of the union, 4 + 32 for the power levels, 4 + 126 *
// 4 = 508 for the rate mapping and 2 * 255 = 510 for the rate values. That is 1090, rounded up to
// 1092 by the ULONG alignment. Adapters pass these records as an array, so the two tail bytes
// matter for finding the second PHY.
typedef struct _DOT11_PHY_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    ULONG PhyType;
    BOOLEAN bHardwarePhyState;
    BOOLEAN bSoftwarePhyState;
    BOOLEAN bCFPollable;
    ULONG uMPDUMaxLength;
    ULONG TempType;
    ULONG DiversitySupport;
    // PhyType decides which arm applies. The ERP arm repeats the HRDSSS fields at the same offsets
    // and adds three flags, which makes it the largest at 12 bytes and so fixes the offset of all
    // that follows.
    union {
        struct {
            BOOLEAN bShortPreambleOptionImplemented;
            BOOLEAN bPBCCOptionImplemented;
            BOOLEAN bChannelAgilityPresent;
            ULONG uHRCCAModeSupported;
        } HRDSSSAttributes;
        struct {
            ULONG uFrequencyBandsSupported;
        } OFDMAttributes;
        struct {
            BOOLEAN bShortPreambleOptionImplemented;
            BOOLEAN bPBCCOptionImplemented;
            BOOLEAN bChannelAgilityPresent;
            ULONG uHRCCAModeSupported;
            BOOLEAN bERPPBCCOptionImplemented;
            BOOLEAN bDSSSOFDMOptionImplemented;
            BOOLEAN bShortSlotTimeOptionImplemented;
        } ERPAttributes;
    } PhySpecificAttributes;
    // Only this many leading entries of TxPowerLevels are meaningful, so it must not exceed 8.
    // uNumDataRateMappingEntries bounds its own array of 126 in the same way.
    ULONG uNumberSupportedPowerLevels;
    ULONG TxPowerLevels[DOT11_MAX_NUM_DEFAULT_POWER_LEVELS];
    ULONG uNumDataRateMappingEntries;
    DOT11_DATA_RATE_MAPPING_ENTRY DataRateMappingEntries[DOT11_RATE_SET_MAX_LENGTH];
    struct {
        UCHAR ucSupportedTxDataRatesValue[MAX_NUM_SUPPORTED_RATES_V2];
        UCHAR ucSupportedRxDataRatesValue[MAX_NUM_SUPPORTED_RATES_V2];
    } SupportedDataRatesValue;
} DOT11_PHY_ATTRIBUTES, *PDOT11_PHY_ATTRIBUTES;
static_assert(sizeof(DOT11_PHY_ATTRIBUTES) == 1092, "a PHY's attributes are 1092 bytes");

typedef struct _NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    ULONG OpModeCapability;
    ULONG NumOfTXBuffers;
    ULONG NumOfRXBuffers;
    BOOLEAN MultiDomainCapabilityImplemented;
    // Must match the array behind SupportedPhyAttributes, since that array is copied along with
    // this record: a count of 3 covers 3 * 1092 = 3276 bytes.
    ULONG NumSupportedPhys;
    PDOT11_PHY_ATTRIBUTES SupportedPhyAttributes;
    PVOID ExtStaAttributes;
    // revision 2 from here
    PVOID VWiFiAttributes;
    PVOID ExtAPAttributes;
    // revision 3 from here
    PVOID WFDAttributes;
} NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES;
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, VWiFiAttributes) == 40, "revision 1: 40");
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, WFDAttributes) == 56, "revision 2: 56");
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES) == 64, "revision 3: 64");

// The arms share their header at offset 0, so Header.Type can be read before the arm is known.
// sizeof of the union is that of its largest arm, 224, and says nothing about the record passed;
// Header.Size does.
typedef union _NDIS_MINIPORT_ADAPTER_ATTRIBUTES {
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES RegistrationAttributes;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES GeneralAttributes;
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Native_802_11_Attributes;
} NDIS_MINIPORT_ADAPTER_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_ATTRIBUTES;

// The host checks the header against its type's revisions and sizes and
// records a copy (with the PHY array of the native 802.11 attributes).
NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE adapter_handle, PNDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes);

// ---- registers, error log, removal ---------------------------------------------------------
// Maps the adapter's memory resource that starts at the physical address onto
// its simulated registers. PASSIVE.
NDIS_STATUS NdisMMapIoSpace(PVOID* virtual_address, NDIS_HANDLE adapter_handle,
                            NDIS_PHYSICAL_ADDRESS physical_address, UINT length);
// Undoes NdisMMapIoSpace: pass the address it returned and the same length. Register accesses
// through that address must have stopped before.
void NdisMUnmapIoSpace(NDIS_HANDLE adapter_handle, PVOID virtual_address, UINT length);

// The top bits hold the severity and the low 16 bits the event number: 0xC0001388 is error 5000,
// while 0x80001396 below is a warning, number 5014.
#define NDIS_ERROR_CODE_RESOURCE_CONFLICT 0xC0001388
#define NDIS_ERROR_CODE_HARDWARE_FAILURE 0xC000138A
#define NDIS_ERROR_CODE_ADAPTER_NOT_FOUND 0xC000138B
#define NDIS_ERROR_CODE_INTERRUPT_CONNECT 0xC000138C
#define NDIS_ERROR_CODE_ADAPTER_DISABLED 0x80001396

// The count is the number of ULONG values that follow.
void NdisWriteErrorLogEntry(NDIS_HANDLE adapter_handle, NDIS_ERROR_CODE error_code, ULONG count, ...);
// Asks the system to remove the adapter (it halts it later).
NDIS_STATUS NdisMRemoveMiniport(NDIS_HANDLE adapter_handle);

// ---- NDIS ports ---------------------------------------------------------------------------
typedef struct _NDIS_PORT_CHARACTERISTICS {
    // The size of 64 includes padding: four bytes before the 8-byte link speeds and four at the
    // end, after RcvAuthorizationState. Header.Size has to be sizeof the record, not the sum of
    // its fields, which is 56.
    NDIS_OBJECT_HEADER Header;        // {0x80, 1, 64}
    ULONG PortNumber;
    ULONG Flags;
    ULONG Type;
    ULONG MediaConnectState;
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    ULONG Direction;
    ULONG SendControlState;
    ULONG RcvControlState;
    ULONG SendAuthorizationState;
    ULONG RcvAuthorizationState;
} NDIS_PORT_CHARACTERISTICS, *PNDIS_PORT_CHARACTERISTICS;
static_assert(sizeof(NDIS_PORT_CHARACTERISTICS) == 64, "port characteristics are 64 bytes");

typedef struct _NDIS_PORT {
    // Chains the ports of one activation event; a null Next ends the list. The record is four
    // pointers, 32 bytes, followed by the 64 bytes of characteristics.
    struct _NDIS_PORT* Next;
    PVOID NdisReserved;
    PVOID MiniportReserved;
    PVOID ProtocolReserved;
    NDIS_PORT_CHARACTERISTICS PortCharacteristics;
} NDIS_PORT, *PNDIS_PORT;
static_assert(sizeof(NDIS_PORT) == 96, "an NDIS port record is 96 bytes");

// The event number decides how Buffer is read. Activation passes linked NDIS_PORT records, but
// deactivation passes bare ULONG port numbers, so treating one as the other would follow port
// numbers as pointers.
#define NetEventPortActivation 10
#define NetEventPortDeactivation 11

typedef struct _NET_PNP_EVENT {
    ULONG NetEvent;
    PVOID Buffer;
    ULONG BufferLength;
    ULONG_PTR NdisReserved[4];
    ULONG_PTR TransportReserved[4];
    ULONG_PTR TdiReserved[4];
    ULONG_PTR TdiClientReserved[4];
    ULONG_PTR NdisProtocolReserved;
} NET_PNP_EVENT, *PNET_PNP_EVENT;

typedef struct _NET_PNP_EVENT_NOTIFICATION {
    // Size 168 is 4 bytes of header, 4 of port number and the 160-byte event, whose reserved
    // fields alone take 17 * 8 = 136 and have to be counted in.
    NDIS_OBJECT_HEADER Header;        // {0x80, 1, 168}
    ULONG PortNumber;
    NET_PNP_EVENT NetPnPEvent;
} NET_PNP_EVENT_NOTIFICATION, *PNET_PNP_EVENT_NOTIFICATION;
static_assert(sizeof(NET_PNP_EVENT_NOTIFICATION) == 168, "a PnP event notification is 168 bytes");

// Gives the next free NDIS port number of the adapter (from 1) into the
// characteristics' PortNumber; the header must be {0x80, 1, 64}.
NDIS_STATUS NdisMAllocatePort(NDIS_HANDLE adapter_handle, PNDIS_PORT_CHARACTERISTICS characteristics);
// Frees an allocated port number; an unknown or still active one is a
// verifier report.
NDIS_STATUS NdisMFreePort(NDIS_HANDLE adapter_handle, ULONG port_number);
// Port activation (10: an NDIS_PORT list in the buffer) and deactivation
// (11: an array of port numbers); the host records both.
NDIS_STATUS NdisMNetPnPEvent(NDIS_HANDLE adapter_handle, PNET_PNP_EVENT_NOTIFICATION notification);

// ---- control device -------------------------------------------------------------------------
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _NDIS_DEVICE_OBJECT_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    PUNICODE_STRING DeviceName;
    PUNICODE_STRING SymbolicName;
    // Points to a table of dispatch routines indexed by IRP major function code, not to a single
    // routine.
    PVOID* MajorFunctions;
    ULONG ExtensionSize;
    PVOID DefaultSDDLString;
    PVOID DeviceClassGuid;
} NDIS_DEVICE_OBJECT_ATTRIBUTES, *PNDIS_DEVICE_OBJECT_ATTRIBUTES;

// Creates a control device of the driver with a zeroed extension of the
// asked size (the driver's reserved extension).
NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE driver_handle, PNDIS_DEVICE_OBJECT_ATTRIBUTES attributes,
                                 PDEVICE_OBJECT* device_object, PNDIS_HANDLE device_handle);
// Takes the device handle, while NdisGetDeviceReservedExtension takes the device object;
// registration returns the two separately. The extension goes with the device, so pointers into it
// must be dropped first.
void NdisDeregisterDeviceEx(NDIS_HANDLE device_handle);
PVOID NdisGetDeviceReservedExtension(PDEVICE_OBJECT device_object);

// ---- OID requests ------------------------------------------------------------------------
#define NdisRequestQueryInformation 0
#define NdisRequestSetInformation 1
#define NdisRequestQueryStatistics 2
#define NdisRequestMethod 12
#define NDIS_OBJECT_TYPE_OID_REQUEST 0x96
#define NDIS_OID_REQUEST_REVISION_1 1

typedef struct _NDIS_OID_REQUEST {
    NDIS_OBJECT_HEADER Header;
    ULONG RequestType;
    ULONG PortNumber;
    UINT Timeout;
    PVOID RequestId;
    NDIS_HANDLE RequestHandle;
    // RequestType picks the arm: 0 and 2 use the query arm, 1 the set arm and 12 the method arm.
    // Oid and InformationBuffer sit at the same offsets in all three, but the counters do not:
    // BytesNeeded of a query is at 24 in the union, where a method request has MethodId, so
    // writing through the wrong arm corrupts the request.
    union {
        struct {
            ULONG Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesWritten;
            UINT BytesNeeded;
        } QUERY_INFORMATION;
        struct {
            ULONG Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesRead;
            UINT BytesNeeded;
        } SET_INFORMATION;
        struct {
            ULONG Oid;
            PVOID InformationBuffer;
            // A method request uses one buffer in both directions, with this many bytes valid on
            // entry and up to OutputBufferLength written back. Input must be read before output
            // overwrites it.
            ULONG InputBufferLength;
            ULONG OutputBufferLength;
            ULONG MethodId;
            UINT BytesWritten;
            UINT BytesRead;
            UINT BytesNeeded;
        } METHOD_INFORMATION;
    } DATA;
    // Room for two pointers that the miniport may use while it holds the request, for instance to
    // queue it without allocating. SourceReserved belongs to the sender and is left alone.
    UCHAR MiniportReserved[2 * sizeof(PVOID)];
    UCHAR SourceReserved[2 * sizeof(PVOID)];
    UCHAR SupportedRevision;
    UCHAR Reserved1;
    USHORT Reserved2;
} NDIS_OID_REQUEST, *PNDIS_OID_REQUEST;
static_assert(offsetof(NDIS_OID_REQUEST, DATA) == 32);

// Completes a request the miniport answered with 0x103; exactly once.
void NdisMOidRequestComplete(NDIS_HANDLE adapter_handle, PNDIS_OID_REQUEST request, NDIS_STATUS status);

// ---- status indications ------------------------------------------------------------------
#define NDIS_OBJECT_TYPE_STATUS_INDICATION 0x98
#define NDIS_STATUS_INDICATION_REVISION_1 1

typedef struct _NDIS_STATUS_INDICATION {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE SourceHandle;
    ULONG PortNumber;
    NDIS_STATUS StatusCode;
    ULONG Flags;
    NDIS_HANDLE DestinationHandle;
    // Links the indication to the OID request that caused it, by that request's RequestId.
    PVOID RequestId;
    // The buffer's contents are copied during the call, so it may live on the caller's stack;
    // StatusBufferSize gives its length in bytes.
    PVOID StatusBuffer;
    ULONG StatusBufferSize;
    UCHAR Guid[16];
    PVOID NdisReserved[4];
} NDIS_STATUS_INDICATION, *PNDIS_STATUS_INDICATION;
// The 16-byte Guid ends at offset 76, and four bytes of padding align the reserved pointers at 80:
// 80 + 4 * 8 = 112, the size the header must carry.
static_assert(sizeof(NDIS_STATUS_INDICATION) == 112, "a status indication is 112 bytes");

// The host checks the header {0x98, 1, 112} and records a copy of the buffer.
void NdisMIndicateStatusEx(NDIS_HANDLE adapter_handle, PNDIS_STATUS_INDICATION indication);
