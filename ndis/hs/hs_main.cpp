// The hotspot on a station port: the companion's element and query action
// frames, and the access points' responses handed back to it.
#include "ndis/hs/hs_main.h"

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/mp_adapter.h"
#include "ndis/p2p/p2p_private_tags.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_hotspot.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");
constexpr ULONG kActionHeader = 24;   // frequency, then the three addresses
constexpr ULONG kAddress1 = 4;
constexpr ULONG kAddress2 = 10;
constexpr ULONG kAddress3 = 16;
constexpr ULONG kLongestElement = 0xFFFF;

bool hotspot_on(MP_PORT* port)
{
    const ieee80211_radio* radio = (const ieee80211_radio*)port->DeviceHandle;
    return radio && radio->ic_config.rp_hotspot;
}

// The vap's listener table keeps whatever it is given: registering the port
// again would hand every later response to it twice.
bool listener_registered(MP_PORT* port)
{
    ieee80211_vap* vap = port->Vap;
    bool found = false;
    kdl_os_spin_lock(&vap->iv_lock);
    for (const auto& l : vap->iv_hs_listeners) {
        if (l.handler == HsActionComplete && l.arg == port) {
            found = true;
            break;
        }
    }
    os_spin_unlock(&vap->iv_lock);
    return found;
}

}  // namespace

NDIS_STATUS HsSetHotspotIe(MP_PORT* port, PVOID element, ULONG length)
{
    if (port->PortType != MP_PORT_TYPE_STA || !hotspot_on(port) || !port->Vap)
        return NDIS_STATUS_SUCCESS;
    // The element's length travels as 16 bits: a longer one would be stored cut.
    if (length > kLongestElement || wlan_mlme_set_hsie(port->Vap, 0, (const uint8_t*)element, length) != 0)
        return NDIS_STATUS_RESOURCES;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpKelHSSendAction(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    if (!hotspot_on(port))
        return NDIS_STATUS_SUCCESS;
    if (!buffer)
        return NDIS_STATUS_FAILURE;
    *read = 0;
    *needed = 0;
    if (length <= kActionHeader) {
        *needed = kActionHeader;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (port->PortType != MP_PORT_TYPE_STA || !port->Vap)
        return NDIS_STATUS_NOT_SUPPORTED;
    const UCHAR* request = (const UCHAR*)buffer;
    const uint32_t frequency = kdl_le32(request);
    ieee80211_vap* vap = port->Vap;
    DbgPrintEx(0, 0, "MpKelHSSendAction: chan=%d\n", wlan_freq_to_chan_number(vap->iv_ic, frequency, 0));
    // A full table refuses the registration; the frame still goes.
    if (!listener_registered(port))
        (void)wlan_hs_register_event_handler(vap, port, HsActionComplete);
    if (wlan_hs_send_action_frame(vap, frequency, nullptr, port, request + kAddress1, request + kAddress2,
                                  request + kAddress3, request + kActionHeader, length - kActionHeader) != 0)
        return NDIS_STATUS_FAILURE;
    *read = kActionHeader;
    return NDIS_STATUS_SUCCESS;
}

void HsActionComplete(ieee80211_vap*, const ieee80211_hs_event* event, void* arg)
{
    MP_PORT* port = (MP_PORT*)arg;
    if (!port || !event || event->type != 0)
        return;
    // The frame's kind (action, or action without acknowledgement) comes first.
    UCHAR kind[4];
    kdl_put_le32(kind, event->subtype);
    DbgPrintEx(0, 0, "size1=%x,size2=%x\n", (unsigned)sizeof kind, (unsigned)event->frame_len);
    HSSendIndication(port, HS_INDICATION_ACTION_FRAME, kind, sizeof kind, event->frame, event->frame_len);
}

void HSSendIndication(MP_PORT* port, ULONG indication_type, const void* first, ULONG first_length,
                      const void* second, ULONG second_length)
{
    MpIndicatePrivatePayload(port, port->PortNumber, HS_RELAY_SIGNATURE, indication_type, first, first_length,
                             second, second_length, kTagKelM, __FILE__);
}
