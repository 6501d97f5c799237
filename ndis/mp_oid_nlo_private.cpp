// The connection manager's private network list: installed as the station's
// network-list offload (0xFF500010), and the match the offload reported read
// back (0xFF500011).
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_named_events.h"
#include "ndis/mp_oid_handlers.h"
#include "umac/radio/ieee80211_radio.h"

namespace {

constexpr ULONG kListBytes = 9752;          // the NDIS list with room for 128 networks
constexpr ULONG kListHeader = 24;
constexpr ULONG kEntry = 76;
constexpr ULONG kMaxEntries = 128;
constexpr ULONG kInputShortest = 4 + kEntry;
constexpr ULONG kReportBytes = 556;
constexpr ULONG kReportBody = 8;            // the report from its SSID-length word on

// The schedule the companion's lists run on: 60 s fast, 30 times, then 30 min.
constexpr ULONG kFlagsMatchDriven = 0x4;
constexpr ULONG kFastSeconds = 60;
constexpr ULONG kFastIterations = 30;
constexpr ULONG kSlowSeconds = 1800;


}  // namespace

NDIS_STATUS MpQueryInstallOffloadList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (!HwWowOffloadSupported(port->Hw))
        return NDIS_STATUS_SUCCESS;
    if (length < kInputShortest)
        return (NDIS_STATUS)0xC0010014;   // the dispatcher's row says so first
    ieee80211_radio* ic = (ieee80211_radio*)port->DeviceHandle;
    auto* list = (UCHAR*)OS_MALLOC(ieee80211_ic_mem(ic), kListBytes, nullptr);
    if (!list)
        return NDIS_STATUS_RESOURCES;
    MpCreateNamedEvents(port);
    NdisZeroMemory(port->NotificationReport, sizeof port->NotificationReport);

    NdisZeroMemory(list, kListBytes);
    const NDIS_OBJECT_HEADER h{NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)kListHeader};
    std::memcpy(list, &h, sizeof h);
    kdl_put_le32(list + 4, kFlagsMatchDriven);
    kdl_put_le32(list + 8, kFastSeconds);
    kdl_put_le32(list + 12, kFastIterations);
    kdl_put_le32(list + 16, kSlowSeconds);
    ULONG count;
    std::memcpy(&count, buffer, 4);
    const ULONG whole = (length - 4) / kEntry;
    if (count > kMaxEntries)
        count = kMaxEntries;
    if (count > whole)
        count = whole;
    kdl_put_le32(list + 20, count);
    std::memcpy(list + kListHeader, (const UCHAR*)buffer + 4, (size_t)count * kEntry);

    const NDIS_STATUS status = MpOidSetOffloadNetworkList(port, list, kListBytes, written, needed);
    OS_FREE(ieee80211_ic_mem(ic), list);
    // Those counts are of the driver's own list: nothing went into the caller's buffer.
    *written = 0;
    *needed = 0;
    return status;
}

NDIS_STATUS MpQueryOffloadMatchReport(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < kReportBytes)
        return (NDIS_STATUS)0xC0010014;
    auto* b = (UCHAR*)buffer;
    std::memcpy(b, port->NotificationReport, 4);
    kdl_put_le32(b + 4, 1);
    std::memcpy(b + kReportBody, port->NotificationReport + kReportBody, kReportBytes - kReportBody);
    return NDIS_STATUS_SUCCESS;
}
