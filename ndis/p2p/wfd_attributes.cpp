// The Wi-Fi Direct attributes of the adapter's registration and the
// configuration OIDs of the Wi-Fi Direct ports: each setting goes to the
// port type's own object (the device port's P2P protocol object, the group
// owner, the client), the additional elements with the adapter's vendor
// elements merged in, and the private peer-element query.
#include "ndis/p2p/wfd_attributes.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/extap/ap_main.h"
#include "ndis/kel_hw.h"
#include "ndis/kel_hw_object.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/p2p/wfd_action.h"
#include "ndis/p2p/wfd_port.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr ULONG kTagWfd = KEL_POOL_TAG("QwlA");
const char kWfdOidsFile[] = "..\\p2p\\p2p_wfd_oids";

constexpr ULONG kAttributesSize = 72;
constexpr ULONG kOpModesWfd = 0x70;           // device 0x10, group owner 0x20, client 0x40
constexpr ULONG kDeviceTypeSize = 8;
constexpr ULONG kNameMax = 32;

// Parameter ids of the three objects (device port / group owner / client).
struct ParamIds {
    // The three tables below fill these fields by position, so a field moved or inserted here
    // shifts each later id without any compile error.
    uint32_t device_capability, wps_versions, config_methods, primary_type, name, group_capability, group_limit,
        secondary_types;
};
constexpr ParamIds kDeviceIds{3, 17, 2, 0, 19, 10, 18, 1};
constexpr ParamIds kGoIds{9, 11, 8, 6, 13, 10, 12, 7};
// The two zeros only fill the places of the group capability and group limit, which a client
// lacks. Zero is no general marker for a missing id: in kDeviceIds it is the primary type's real
// one.
constexpr ParamIds kClientIds{5, 6, 4, 2, 7, 0, 0, 3};
constexpr uint32_t kClientDeviceAddress = 8;
constexpr uint32_t kGoGroupDeviceAddress = 14;
constexpr uint32_t kClientGroupId = 10;

// Application-element slots.
constexpr uint32_t kSlotProbeRequest = IEEE80211_FRAME_TYPE_PROBEREQ;   // 0
constexpr uint32_t kSlotBeacon = 1, kSlotProbeResponse = 2, kSlotDeviceVendor = 3, kSlotAssocResponse = 4;

// The peer-element query's buffer.
constexpr ULONG kPeerHead = 14, kPeerLeast = 16, kPeerOverhead = 15;

// A secondary access point carries a group owner object too and takes the same ids. Null stands
// both for another port type and for an object that is not set.
ieee80211_p2p_go* go_of(MP_PORT* port)
{
    if (port->PortType != MP_PORT_TYPE_WFD_GO && port->PortType != MP_PORT_TYPE_SECONDARY_AP)
        return nullptr;
    return ApOf(port)->GroupOwner;
}

ieee80211_p2p_client* client_of(MP_PORT* port)
{
    if (port->PortType != MP_PORT_TYPE_WFD_CLIENT)
        return nullptr;
    return (ieee80211_p2p_client*)P2pPortProtocolObject(port);
}

// Tests the port in the same order as store and store_array, so an id from the returned table
// reaches the object it belongs to. The table's address doubles as a type test: callers compare it
// with &kClientIds.
const ParamIds* ids_of(MP_PORT* port)
{
    if (WfdProtocolOf(port))
        return &kDeviceIds;
    if (go_of(port))
        return &kGoIds;
    if (client_of(port))
        return &kClientIds;
    return nullptr;
}

// The port type's object takes the setting: its status, or 0xC0000001 on
// a type without one.
int store(MP_PORT* port, uint32_t id, uint32_t value)
{
    if (ieee80211_p2p_prot* prot = WfdProtocolOf(port))
        return wlan_p2p_prot_set_param(prot, id, value);
    if (ieee80211_p2p_go* go = go_of(port))
        return wlan_p2p_go_set_param(go, id, value);
    if (ieee80211_p2p_client* client = client_of(port))
        return wlan_p2p_client_set_param(client, id, value);
    return (int)NDIS_STATUS_FAILURE;
}

// Whether the object keeps the pointer depends on the id: the secondary types are kept once
// accepted, while WfdSetDeviceInfo passes an array on its stack as the primary type.
int store_array(MP_PORT* port, uint32_t id, uint8_t* bytes, uint32_t length)
{
    if (ieee80211_p2p_prot* prot = WfdProtocolOf(port))
        return wlan_p2p_prot_set_param_array(prot, id, bytes, length);
    if (ieee80211_p2p_go* go = go_of(port))
        return wlan_p2p_go_set_param_array(go, id, bytes, length);
    if (ieee80211_p2p_client* client = client_of(port))
        return wlan_p2p_client_set_param_array(client, id, bytes, length);
    return (int)NDIS_STATUS_FAILURE;
}

kdl_mem_handle* radio_mem(MP_PORT* port) { return ieee80211_ic_mem((ieee80211_radio*)port->DeviceHandle); }

// Merges the elements at (offset, length) of the record with the vendor
// elements of the mask and hands them to `put`: 0, or 0xC000009A for no
// memory or a failed store.
template <typename Put>
NDIS_STATUS merged_store(MP_PORT* port, const UCHAR* record, ULONG offset_at, ULONG mask, Put put, bool counts)
{
    // The offset counts from the start of the record, and the length is the word after it: with
    // offset_at 12 they are read at 12 and 16.
    const ULONG offset = kdl_le32(record + offset_at);
    const ULONG length = kdl_le32(record + offset_at + 4);
    PUCHAR ies = nullptr;
    ULONG total = 0;
    WfdMergeAdditionalIe(port, length ? record + offset : nullptr, length, mask, &ies, &total);
    // A null buffer alone is no error, since there may be no elements at all; null with a nonzero
    // total means that the merge got no memory. An empty result still goes to put, as null and 0.
    if (!ies && total)
        return NDIS_STATUS_RESOURCES;
    const int s = put(ies, total);
    // The merged buffer lives only for the call to put, so a put may not keep the pointer.
    WfdFreeIeBuffer(port, ies);
    // With counts false a refused store still yields success, as WfdSetAdditionalIe wants for the
    // beacon slot; running out of memory is reported either way.
    return counts && s != 0 ? NDIS_STATUS_RESOURCES : NDIS_STATUS_SUCCESS;
}

struct PeerWalk {
    MP_PORT* port;
    const UCHAR* peer;
    UCHAR subtype;
    UCHAR* out;
    ULONG room;
    ULONG found;
    ULONG copied;
};

int WfdPeerIeCallback(void* arg, ieee80211_scan_entry* se)
{
    auto* w = static_cast<PeerWalk*>(arg);
    // Returning 0 lets the walk go on, so the first entry with elements of the wanted frame wins
    // and later ones are passed over before they are locked.
    if (w->found)
        return 0;
    wlan_scan_entry_lock(se);
    uint16_t len = 0;
    if (std::memcmp(wlan_scan_entry_macaddr(se), w->peer, 6) == 0 &&
        wlan_scan_specific_frame_ie_len(se, w->subtype, &len) == 0 && len) {
        // Set before the copy is tried: if the allocation or the copy fails, the caller still
        // learns the size, with copied left at 0.
        w->found = len;
        // The whole, then as much as the room holds.
        auto* all = (UCHAR*)OS_MALLOC(radio_mem(w->port), len, nullptr);
        // The length goes in as the buffer's size and comes back as the bytes copied. With 120
        // bytes stored and room for 85, the first 85 reach the output.
        uint16_t copied = len;
        if (all && wlan_scan_specific_frame_copy_ie_data(se, w->subtype, all, &copied) == 0) {
            w->copied = copied < w->room ? copied : w->room;
            std::memcpy(w->out, all, w->copied);
        }
        if (all)
            OS_FREE(radio_mem(w->port), all);
    }
    wlan_scan_entry_unlock(se);
    return 0;
}

}  // namespace

/* ---- the attributes ---- */

void WfdConvertDeviceType(const UCHAR* oid_type, UCHAR* stored)
{
    // As an example, 01 00 05 00 00 50 F2 04 (category 1, sub-category 5) becomes 00 01 00 50 F2
    // 04 00 05. The two buffers must not overlap, since stored is written while part of oid_type
    // is still to be read.
    const USHORT category = kdl_le16(oid_type);
    const USHORT sub_category = kdl_le16(oid_type + 2);
    stored[0] = (UCHAR)(category >> 8);
    stored[1] = (UCHAR)category;
    std::memcpy(stored + 2, oid_type + 4, 4);
    stored[6] = (UCHAR)(sub_category >> 8);
    stored[7] = (UCHAR)sub_category;
}

NDIS_STATUS WfdBuildAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes)
{
    ieee80211_radio* ic = adapter->Hw ? &adapter->Hw->Radio.radio : nullptr;
    if (!ic || !wlan_get_device_param(ic, IEEE80211_DEVICE_P2P_ENABLE))
        return NDIS_STATUS_SUCCESS;
    attributes->OpModeCapability |= kOpModesWfd;
    auto* b = (UCHAR*)kdl_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, kAttributesSize, kTagWfd,
                                               NormalPoolPriority, kWfdOidsFile, __LINE__, 0);
    if (!b)
        return NDIS_STATUS_RESOURCES;
    std::memset(b, 0, kAttributesSize);
    // Attached before the steps that can still fail, so an error return below leaves a block that
    // WfdFreeAttributes can reach. The zeroing above gives it a null list pointer when the build
    // stopped before the list existed.
    attributes->WFDAttributes = b;
    Dot11PutHeader(b, 1, kAttributesSize);
    kdl_put_le32(b + 4, 1);    // concurrent group-owner roles
    kdl_put_le32(b + 8, 2);    // concurrent client roles
    kdl_put_le32(b + 12, 2);   // WPS versions
    b[16] = b[17] = b[18] = 1;   // service discovery, client discoverability, infrastructure management
    kdl_put_le32(b + 32, 2);   // interface addresses
    kdl_put_le32(b + 64, 2);   // discovery filters
    kdl_put_le32(b + 68, 128); // group-owner client table
    NDIS_STATUS status = HwAllocMacAddress(adapter->Hw, adapter->WfdDeviceAddress);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    std::memcpy(b + 24, adapter->WfdDeviceAddress, 6);
    auto* list = (UCHAR*)kdl_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, 12, kTagWfd, NormalPoolPriority,
                                                  kWfdOidsFile, __LINE__, 0);
    if (!list)
        return NDIS_STATUS_RESOURCES;
    // The block is a plain byte array, so the pointer is written as bytes. It goes in before the
    // addresses are filled, so a failure in the loop has nothing to free by itself.
    std::memcpy(b + 40, &list, sizeof list);
    for (ULONG i = 0; i < 2; i++) {
        status = HwAllocMacAddress(adapter->Hw, adapter->WfdInterfaceAddress[i]);
        if (status != NDIS_STATUS_SUCCESS)
            return status;
        std::memcpy(list + 6 * i, adapter->WfdInterfaceAddress[i], 6);
    }
    return NDIS_STATUS_SUCCESS;
}

void WfdFreeAttributes(MP_ADAPTER* adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attributes)
{
    (void)adapter;
    auto* b = (UCHAR*)attributes->WFDAttributes;
    if (!b)
        return;
    UCHAR* list = nullptr;
    std::memcpy(&list, b + 40, sizeof list);
    if (list)
        kdl_os_mem_free_tracked(list);
    kdl_os_mem_free_tracked(b);
    // A second call then finds null and returns at once instead of freeing the block twice.
    attributes->WFDAttributes = nullptr;
}

/* ---- the configuration OIDs ---- */

NDIS_STATUS WfdSetDeviceCapability(MP_PORT* port, PVOID record, ULONG)
{
    const ParamIds* ids = ids_of(port);
    if (!ids)
        return NDIS_STATUS_FAILURE;
    const auto* b = (const UCHAR*)record;
    ULONG bitmap = 0;
    // Six flag bytes from offset 4 become bits 0 to 5, whatever nonzero value they hold: with only
    // b[4] and b[6] set, the bitmap is 0x05.
    for (ULONG i = 0; i < 6; i++)
        if (b[4 + i])
            bitmap |= 1u << i;
    store(port, ids->device_capability, bitmap);
    store(port, ids->wps_versions, kdl_le32(b + 12));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WfdSetGroupOwnerCapability(MP_PORT* port, PVOID record, ULONG)
{
    const ParamIds* ids = ids_of(port);
    if (!ids || ids == &kClientIds)
        return NDIS_STATUS_FAILURE;
    const auto* b = (const UCHAR*)record;
    // The bits are not consecutive, as 0x01 and 0x04 have no flag in the record. With only b[4]
    // and b[8] set, the bitmap is 0x02 | 0x40 = 0x42.
    static const ULONG bits[5] = {0x02, 0x08, 0x10, 0x20, 0x40};
    ULONG bitmap = 0;
    for (ULONG i = 0; i < 5; i++)
        if (b[4 + i])
            bitmap |= bits[i];
    store(port, ids->group_capability, bitmap);
    store(port, ids->group_limit, kdl_le32(b + 12));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WfdSetDeviceInfo(MP_PORT* port, PVOID record, ULONG)
{
    const ParamIds* ids = ids_of(port);
    if (!ids)
        return NDIS_STATUS_FAILURE;
    auto* b = (UCHAR*)record;
    // The record has the address at 4, config methods at 10, device type at 12, name length at 20
    // and name from 24. The length is checked before the first store, so a record with too long a
    // name changes nothing.
    const ULONG name_length = kdl_le32(b + 20);
    // The name field holds 32 bytes.
    if (name_length > kNameMax)
        return NDIS_STATUS_INVALID_DATA;
    UCHAR type[kDeviceTypeSize];
    WfdConvertDeviceType(b + 12, type);
    store(port, ids->config_methods, kdl_le16(b + 10));
    store_array(port, ids->primary_type, type, kDeviceTypeSize);
    store_array(port, ids->name, b + 24, name_length);
    if (ids == &kClientIds && store_array(port, kClientDeviceAddress, b + 4, 6) != 0)
        return NDIS_STATUS_FAILURE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WfdSetSecondaryDeviceTypes(MP_PORT* port, PVOID list, ULONG)
{
    const auto* b = (const UCHAR*)list;
    const ULONG count = kdl_le32(b + 4);
    // An empty list succeeds before the port type is looked at, and leaves a list stored earlier
    // in place.
    if (!count)
        return NDIS_STATUS_SUCCESS;
    const ParamIds* ids = ids_of(port);
    if (!ids)
        return NDIS_STATUS_FAILURE;
    auto* types = (UCHAR*)OS_MALLOC(radio_mem(port), count * kDeviceTypeSize, nullptr);
    if (!types)
        return NDIS_STATUS_FAILURE;
    for (ULONG i = 0; i < count; i++)
        WfdConvertDeviceType(b + 12 + i * kDeviceTypeSize, types + i * kDeviceTypeSize);
    // The object keeps the list (and frees the one it held) when it takes it.
    if (store_array(port, ids->secondary_types, types, count * kDeviceTypeSize) != 0) {
        OS_FREE(radio_mem(port), types);
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WfdSetDesiredGroupId(MP_PORT* port, PVOID group_id)
{
    auto* b = (UCHAR*)group_id;
    // The group id holds the address at 0, the SSID's length at 8 and its bytes from 12. The bound
    // comes first because both branches below copy that many bytes.
    const ULONG ssid_length = kdl_le32(b + 8);
    if (ssid_length > kNameMax)
        return NDIS_STATUS_INVALID_DATA;
    // On a group owner the id is split: the address goes to the P2P object, then the SSID to the
    // vap as its one desired SSID.
    if (ieee80211_p2p_go* go = go_of(port)) {
        if (wlan_p2p_go_set_param_array(go, kGoGroupDeviceAddress, b, 6) != 0)
            return NDIS_STATUS_FAILURE;
        wlan_ssid_entry ssid{};
        ssid.len = ssid_length;
        std::memcpy(ssid.ssid, b + 12, ssid_length);
        return wlan_set_desired_ssidlist(port->Vap, 1, &ssid) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
    }
    if (ieee80211_p2p_client* client = client_of(port)) {
        // The client protocol's group id: the device address, the SSID's
        // length at 8 and its bytes.
        UCHAR rec[44] = {};
        std::memcpy(rec, b, 6);
        kdl_put_le32(rec + 8, ssid_length);
        std::memcpy(rec + 12, b + 12, ssid_length);
        return wlan_p2p_client_set_param_array(client, kClientGroupId, rec, sizeof rec) == 0 ? NDIS_STATUS_SUCCESS
                                                                                            : NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_FAILURE;
}

NDIS_STATUS WfdSetAdditionalIe(MP_PORT* port, PVOID record)
{
    const auto* b = (const UCHAR*)record;
    constexpr ULONG kBeaconAt = 4, kProbeResponseAt = 12, kRequestAt = 20;
    ieee80211_p2p_prot* prot = WfdProtocolOf(port);
    // A secondary access point does not count as a group owner here, although go_of would accept
    // it; such a port fails the check below.
    ieee80211_p2p_go* go = port->PortType == MP_PORT_TYPE_WFD_GO ? go_of(port) : nullptr;
    const bool client = port->PortType == MP_PORT_TYPE_WFD_CLIENT;
    if ((!prot && !go && !client) || !port->Vap)
        return NDIS_STATUS_FAILURE;
    ieee80211_vap* vap = port->Vap;
    // Carries the first failure through the steps below, each of which runs only while it is
    // success; what earlier steps stored stays stored. A client port passes through to the probe
    // request step alone.
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    if (go) {
        s = merged_store(port, b, kBeaconAt, WFD_VENDOR_IE_BEACON,
                         [&](const UCHAR* ies, ULONG n) { return wlan_mlme_set_appie(vap, kSlotBeacon, ies, n); },
                         false);
        // Association responses have no elements of their own in this record: the beacon's are
        // merged a second time, with the vendor elements of another mask.
        if (s == NDIS_STATUS_SUCCESS)
            s = merged_store(port, b, kBeaconAt, WFD_VENDOR_IE_ASSOC_RESPONSE,
                             [&](const UCHAR* ies, ULONG n) {
                                 return wlan_mlme_set_appie(vap, kSlotAssocResponse, ies, n);
                             },
                             true);
    }
    if (s == NDIS_STATUS_SUCCESS && prot) {
        PUCHAR vendor = nullptr;
        ULONG vendor_length = 0;
        // This slot gets the adapter's vendor elements alone, with nothing from the record, so
        // they are collected rather than merged.
        WfdCollectVendorIe(port, WFD_VENDOR_IE_DEVICE_SLOT, &vendor, &vendor_length);
        if (!vendor && vendor_length)
            return NDIS_STATUS_RESOURCES;
        wlan_p2p_prot_set_appie(prot, kSlotDeviceVendor, vendor, vendor_length);
        WfdFreeIeBuffer(port, vendor);
    }
    if (s == NDIS_STATUS_SUCCESS && (go || prot))
        s = merged_store(port, b, kProbeResponseAt, WFD_VENDOR_IE_PROBE_RESPONSE,
                         [&](const UCHAR* ies, ULONG n) {
                             return prot ? wlan_p2p_prot_set_appie(prot, kSlotProbeResponse, ies, n)
                                         : wlan_mlme_set_appie(vap, kSlotProbeResponse, ies, n);
                         },
                         true);
    if (s == NDIS_STATUS_SUCCESS)
        s = merged_store(port, b, kRequestAt, WFD_VENDOR_IE_PROBE_REQUEST,
                         [&](const UCHAR* ies, ULONG n) {
                             return prot ? wlan_p2p_prot_set_appie(prot, kSlotProbeRequest, ies, n)
                                         : wlan_mlme_set_appie(vap, kSlotProbeRequest, ies, n);
                         },
                         true);
    return s;
}

namespace {

// The response elements go to the group owner's own store on the
// group-owner types (and, in the short form, the secondary AP only).
NDIS_STATUS put_ies(MP_PORT* port, const UCHAR* b, ULONG offset_at, uint32_t slot, bool to_go)
{
    // The offset counts from the buffer's start, and a zero length is passed on as null and 0
    // rather than skipping the store.
    const ULONG offset = kdl_le32(b + offset_at);
    const ULONG length = kdl_le32(b + offset_at + 4);
    const UCHAR* ies = length ? b + offset : nullptr;
    ieee80211_p2p_go* go = go_of(port);
    int s;
    // to_go is only a preference: on a port without a group owner object the elements go to the
    // vap, and without a vap either the call fails.
    if (to_go && go)
        s = wlan_p2p_GO_set_appie(go, slot, ies, length);
    else if (port->Vap)
        s = wlan_mlme_set_appie(port->Vap, slot, ies, length);
    else
        s = -1;
    return s == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

}  // namespace

NDIS_STATUS GoSetAdditionalIe(MP_PORT* port, PVOID buffer, ULONG, PULONG, PULONG)
{
    const auto* b = (const UCHAR*)buffer;
    NDIS_STATUS s = put_ies(port, b, 4, kSlotBeacon, false);
    if (s == NDIS_STATUS_SUCCESS)
        s = put_ies(port, b, 12, kSlotProbeResponse, port->PortType == MP_PORT_TYPE_SECONDARY_AP);
    return s;
}

NDIS_STATUS GoSetAdditionalIeEx(MP_PORT* port, PVOID buffer, ULONG, PULONG, PULONG)
{
    const auto* b = (const UCHAR*)buffer;
    // Here a Wi-Fi Direct group owner also gets its response elements put in the group owner
    // object, where the short form above uses the vap. The association response has its own pair
    // at 20.
    const bool go = port->PortType == MP_PORT_TYPE_WFD_GO || port->PortType == MP_PORT_TYPE_SECONDARY_AP;
    NDIS_STATUS s = put_ies(port, b, 4, kSlotBeacon, false);
    if (s == NDIS_STATUS_SUCCESS)
        s = put_ies(port, b, 12, kSlotProbeResponse, go);
    if (s == NDIS_STATUS_SUCCESS)
        s = put_ies(port, b, 20, kSlotAssocResponse, go);
    return s;
}

/* ---- a peer's stored elements ---- */

// The Wi-Fi Direct device port's stored elements of the peer the buffer
// names, written after its head (room, found and copied set there; the
// caller checked the length against the overhead).
NDIS_STATUS WfdQueryPeerIe(MP_ADAPTER* a, PVOID buffer, ULONG length, PULONG found, PULONG copied)
{
    MP_PORT* device = nullptr;
    for (ULONG i = 1; i <= 5 && i < MP_MAX_PORTS && !device; i++)
        if (MP_PORT* p = MpPortAt(a, i); p && p->PortType == MP_PORT_TYPE_WFD_DEVICE)
            device = p;
    if (!device || !device->Vap)
        return NDIS_STATUS_INVALID_DATA;
    auto* b = (UCHAR*)buffer;
    // The subtraction would wrap below 15; WfdQueryPeer lets nothing under 16 through. A length of
    // 100 gives a room of 85.
    const ULONG room = length - kPeerOverhead;
    kdl_put_le16(b + 8, (USHORT)(room > 0xFFFF ? 0xFFFF : room));
    kdl_put_le16(b + 10, 0);
    kdl_put_le16(b + 12, 0);
    // A nonzero byte at 6 asks for the beacon's elements, zero for the probe response's. The walk
    // reads the address straight from the buffer, which works because the writes begin at 8.
    PeerWalk w{device, b, (UCHAR)(b[6] ? 0x80 : 0x50), b + kPeerHead, room, 0, 0};
    wlan_scan_table_iterate(device->Vap, WfdPeerIeCallback, &w);
    kdl_put_le16(b + 10, (USHORT)w.found);
    kdl_put_le16(b + 12, (USHORT)w.copied);
    *found = w.found;
    *copied = w.copied;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WfdQueryPeer(MP_PORT* port, PVOID buffer, ULONG length, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < kPeerLeast) {
        *needed = kPeerLeast;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG found = 0, copied = 0;
    // Elements that do not fit, or a peer without any, still give success, and the caller compares
    // the sizes: at length 100 with 120 bytes stored, written is 85 + 15 = 100 and needed is 120 +
    // 15 = 135.
    const NDIS_STATUS s = WfdQueryPeerIe(port->Adapter, buffer, length, &found, &copied);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    *written = copied + kPeerOverhead;
    *needed = found + kPeerOverhead;
    return NDIS_STATUS_SUCCESS;
}
