// The CCX companion's frames: received frames looked at for it (all of them
// while it asks for every frame, with the protection check of
// disassociations, deauthentications and action frames).
#include <cstring>

#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_ccx_rm.h"

namespace {

constexpr UCHAR kTypeMask = 0x0C;
constexpr UCHAR kTypeManagement = 0x00;
constexpr UCHAR kSubtypeDisassoc = 10;
constexpr UCHAR kSubtypeDeauth = 12;
constexpr UCHAR kSubtypeAction = 13;

bool protected_subtype(UCHAR fc0)
{
    const UCHAR subtype = fc0 >> 4;
    return (fc0 & kTypeMask) == kTypeManagement &&
           (subtype == kSubtypeDisassoc || subtype == kSubtypeDeauth || subtype == kSubtypeAction);
}

}  // namespace

NDIS_STATUS StaCcxReceiveHook(MP_PORT* port, wbuf* frame, PVOID rx_status)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx || !frame)
        return NDIS_STATUS_SUCCESS;
    const UCHAR* f = wbuf_get_data_ptr(frame);
    const ULONG length = wbuf_get_pktlen(frame);
    if (!f || length < 2)
        return NDIS_STATUS_SUCCESS;
    const bool check = protected_subtype(f[0]);
    if (InterlockedCompareExchange(&ccx->ReportAllFrames, 0, 0)) {
        // Forwarding a frame to the companion is no reason to let a forged one through.
        StaCcxForwardReceivedFrame(port, f, length, rx_status);
        return check ? StaCcxProtectionCheck(port, f, length) : NDIS_STATUS_SUCCESS;
    }
    if (check)
        return StaCcxProtectionCheck(port, f, length);
    StaCcxMeasurementReceive(port, f, length, rx_status);
    return NDIS_STATUS_SUCCESS;
}
