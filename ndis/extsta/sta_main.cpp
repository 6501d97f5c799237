// The station port: its object and vap, the station steps of the port
// manager's switches, the station defaults and the station indication.
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_ft.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/extsta/sta_nlo.h"
#include "ndis/extsta/sta_wol.h"
#include "ndis/extsta/sta_connect_internal.h"

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/mp_workitem.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_glue.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oids.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/port_roles.h"
#include "umac/frame/ieee80211_txrx_state.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/power/ieee80211_power.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr ULONG kTagStation = KEL_POOL_TAG("RtlS");
constexpr ULONG kUnreachableDefaultMs = 3000;
// The registry's RSSI adjustment is a signed dB offset written as 32 bits;
// beyond a byte's range it means nothing, and near 2^31 it would overflow
// the sums it goes into.
constexpr LONG kRssiAdjustLimit = 255;
constexpr ULONG kAutoConfigDefault = 3;
constexpr USHORT kAssociationValueDefault = 3;
// Not read from the registry: StaInitDefaults stores this policy itself when the registry's roam
// parameters count as customized.
constexpr ULONG kRoamPolicyCustom = 6;
constexpr uint32_t kVapParam22 = 22;
constexpr uint32_t kVapParam23 = 23;
// Reason codes handed to PortStopBss: 4 comes from the beacon-loss work item, 12 from surprise
// removal.
constexpr ULONG kBssStopReasonBeaconLost = 4;
constexpr ULONG kBssStopReasonRemoval = 12;

const UCHAR* group2_of(MP_PORT* port) { return MpGetRegistryGroup(port->Adapter, 2); }

// Reads one 32-bit setting at a byte offset into registry group 2. A missing group gives 0, so a
// caller can't tell it from a stored 0, and the defaults taken through here are then all zero.
ULONG g2(MP_PORT* port, uint32_t offset)
{
    const UCHAR* g = group2_of(port);
    return g ? MpRegU32(g, offset) : 0;
}

void sta_mic_failure(void* context, const uint8_t* frame, uint32_t keyix)
{
    StaOnMicFailure((MP_PORT*)context, frame, keyix);
}

// The hardware's beacon-RSSI threshold fired: the next link-quality check
// judges the BSS node's RSSI.
void sta_beacon_rssi(void* context, wlan_if_t)
{
    // The context is the port that StaCreateVap registered with the handler table. Only a flag is
    // set here, under the connection lock; without a connect context there is nothing to mark and
    // the event is dropped.
    auto* port = (MP_PORT*)context;
    STA_CONNECT_CONTEXT* c = StaConnectContext(port);
    if (!c)
        return;
    sta_conn::lock(port);
    c->RssiThresholdHit = 1;
    sta_conn::unlock(port);
}

// The AP's beacons stopped: the BSS is stopped on a work item and the
// periodic decision asked to roam or reconnect.
void sta_beacon_miss(void* context, wlan_if_t) { StaQueueBssStop((MP_PORT*)context); }

// A beacon or probe response entered the scan table: the offload list looks at it.
void sta_scan_entry_update(void* context, ieee80211_scan_entry* se, int created, wlan_if_t)
{
    StaNloBeaconMatch((MP_PORT*)context, se, created);
}

// The port's vap callbacks: the MIC failure of the ciphers, beacon miss and
// the beacon-RSSI threshold.
const ieee80211_vap_misc_handler_table kStaMiscHandlers = {
    .wlan_channel_change = nullptr,
    .wlan_country_changed = nullptr,
    .wlan_linkrate_notify = nullptr,
    .wlan_michael_failure = sta_mic_failure,
    .wlan_replay_failure = nullptr,
    .wlan_beacon_miss_indication = sta_beacon_miss,
    .wlan_beacon_rssi_indication = sta_beacon_rssi,
    .wlan_reset_request = nullptr,
    .wlan_misc_entry8 = nullptr,
    .misc_scan_entry_update = sta_scan_entry_update,
    .wlan_ap_stopped = nullptr,
};

// A null vap gives -1, which equals none of the modes 0, 1 and 8, so comparing the result with a
// wanted mode never matches by accident.
int vap_mode_of(ieee80211_vap* vap) { return vap ? (int)wlan_vap_get_opmode(vap) : -1; }

}  // namespace

/* ---- object and vap --------------------------------------------------------------------------- */

NDIS_STATUS StaAllocatePort(MP_ADAPTER* adapter, MP_PORT_TYPE, const UCHAR* address, MP_PORT** out)
{
    NDIS_STATUS status;
    *out = nullptr;
    auto* sta = (STA_PORT*)kdl_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, sizeof(STA_PORT), kTagStation,
                                                   NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!sta)
        return NDIS_STATUS_RESOURCES;
    // The zeroing is what makes the failure path work: StaTerminatePort decides what to release by
    // testing pointers such as Vap, VirtualStationRecord and CcxState, so a step that was not
    // reached must read as null.
    NdisZeroMemory(sta, sizeof *sta);
    MP_PORT* port = &sta->Port;
    // The waits of a failed creation's unwinding need these before the vap.
    kdl_os_spin_lock_init(&port->Lock);
    KeInitializeMutex(&port->PortMutex, 0);
    NdisInitializeEvent(&port->PortEvent);
    kdl_os_spin_lock_init(&sta->Conn.ConnLock);
    KeInitializeMutex(&sta->ConnectMutex, 0);
    port->MiniportAdapterHandle = adapter->MiniportAdapterHandle;
    port->Adapter = adapter;
    port->PortType = MP_PORT_TYPE_STA;
    port->Hw = adapter->Hw;
    // StaCreateVap takes the radio from DeviceHandle and the address from CreationAddress, so both
    // have to be set before it is called.
    port->DeviceHandle = HwGetDevHandle(adapter->Hw);
    NdisMoveMemory(port->CreationAddress, address, 6);

    port->Vap = StaCreateVap(port, nullptr, STA_VAP_MODE_STA);
    if (!port->Vap) {
        status = NDIS_STATUS_RESOURCES;
        goto fail;
    }
    if (adapter->FeatureF5) {
        status = P2pVstaAllocate(port);
        if (status != NDIS_STATUS_SUCCESS)
            goto fail;
    }
    status = StaCcxAllocate(port);
    if (status != NDIS_STATUS_SUCCESS)
        goto fail;
    // A nonzero return means failure. If the first registration fails the second is not tried, yet
    // StaTerminatePort unregisters both handlers whenever there is a vap, so unregistering one
    // that was never registered has to be harmless.
    if (wlan_scan_register_event_handler(port->Vap, StaScanEventHandler, port) != 0 ||
        wlan_scan_register_event_handler(port->Vap, StaCcxScanEvent, port) != 0) {
        status = NDIS_STATUS_FAILURE;
        goto fail;
    }
    *out = port;
    return NDIS_STATUS_SUCCESS;

fail:
    // The port is freed here while *out is still null, so the caller gets only the status and has
    // nothing to release.
    StaTerminatePort(port);
    return status;
}

void StaTerminatePort(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    // The scan handlers go first, because their callbacks take this port as context and the state
    // they work on is freed below.
    if (port->Vap) {
        wlan_scan_unregister_event_handler(port->Vap, StaScanEventHandler, port);
        wlan_scan_unregister_event_handler(port->Vap, StaCcxScanEvent, port);
    }
    // This has to run while the vap still exists: StaFreeNloScan gives its scan requestor id back
    // through port->Vap. It does nothing when the offload state was never created, as after a
    // failed StaAllocatePort.
    StaFreeNloScan(port);
    StaFreePeriodicScan(port);
    StaFreeScanState(port);
    StaFreeConnectContext(port);
    StaAdhocFreeWorkItem(port);
    if (sta->CcxState)
        StaCcxFree(port);
    if (port->VirtualStationRecord)
        P2pVstaFree(port);
    if (port->Vap) {
        // The vap is deleted after the scan and connection state that used it. The pointer is
        // cleared so that the two calls still to come find no vap, and the port's memory is
        // released last because they both take the port.
        PortDeleteVap(port);
        port->Vap = nullptr;
    }
    StaFreeConfigBuffers(port);
    Sta11FreeWolPatterns(port);
    kdl_os_mem_free_tracked(sta);
}

namespace {

// The station's members of the protocol layer's hook table (context: the
// port); the CCX companion's roam list filters the candidates it builds.
const ieee80211_vap_qos_hooks kStaQosHooks = {nullptr, nullptr, nullptr, nullptr, StaCcxBssVerify,
                                                nullptr, nullptr, nullptr, nullptr};

}  // namespace

ieee80211_vap* StaCreateVap(MP_PORT* port, PVOID, int vap_mode)
{
    // Creates a vap on the port's radio and wires its callbacks. The result is only returned, not
    // stored: the caller puts it in port->Vap and later deletes it with PortDeleteVap. Null means
    // the creation failed and nothing was wired.
    ieee80211_radio* ic = (ieee80211_radio*)port->DeviceHandle;
    ieee80211_vap* vap = wlan_vap_create(ic, vap_mode, 0, 0, port->CreationAddress);
    if (!vap)
        return nullptr;
    wlan_set_debug_flags(vap, MpGetVapDebugMask());
    wlan_vap_set_os_port(vap, port);
    wlan_vap_set_os_ctx(vap, (void*)&PortVapOsOps);
    // The port is passed as the context of both handler tables; sta_mic_failure, sta_beacon_rssi
    // and the other misc callbacks cast that context straight back to MP_PORT, so it must stay the
    // port.
    wlan_vap_register_mlme_event_handlers(vap, port, &StaMlmeHandlers);
    wlan_vap_register_misc_handler(vap, port, &kStaMiscHandlers);
    wlan_vap_set_os_handles(vap, port, (void*)&kStaQosHooks);
    wlan_set_powersave_timeout(vap, wlan_get_powersave_timeout_setting(ic));
    wlan_vap_param_set(vap, kVapParam23, 1);
    wlan_vap_param_set(vap, kVapParam22, 1);
    return vap;
}

NDIS_STATUS StaRecreateVap(MP_PORT* port, int vap_mode)
{
    // Changes the mode by deleting the old vap and creating a new one. A vap already in the wanted
    // mode is kept with all its state. If the creation fails, the old vap is gone and port->Vap
    // stays null.
    STA_PORT* sta = StaOf(port);
    ieee80211_radio* ic = (ieee80211_radio*)port->DeviceHandle;
    if (port->Vap && vap_mode_of(port->Vap) == vap_mode)
        return NDIS_STATUS_SUCCESS;
    if (port->Vap) {
        PortDeleteVap(port);
        port->Vap = nullptr;
    } else {
        // With no old vap to replace, the radio's flag is cleared, which also overrides the value
        // StaApplyBssType may have written just before.
        ic->ic_keep_scan_table = 0;
    }
    port->Vap = StaCreateVap(port, nullptr, vap_mode);
    if (!port->Vap)
        return NDIS_STATUS_RESOURCES;
    // A monitor vap has no network to join and is started at once. A station or ad hoc vap is not
    // started here; it only gets back the desired SSID, which the deleted vap took with it.
    if (vap_mode == STA_VAP_MODE_MONITOR) {
        wlan_mlme_start_vap(port->Vap);
    } else if (sta->Config.DesiredSsidLength) {
        wlan_ssid_entry ssid{};
        ssid.len = sta->Config.DesiredSsidLength;
        // The entry's whole SSID array is filled; len alone tells how many of its bytes count.
        NdisMoveMemory(ssid.ssid, sta->Config.DesiredSsid, sizeof ssid.ssid);
        wlan_set_desired_ssidlist(port->Vap, 1, &ssid);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaApplyBssType(MP_PORT* port, ULONG bss_type)
{
    // Maps the BSS type to a vap mode: 1 and 3 give station mode 1, 2 gives ad hoc mode 0. For
    // example, type 2 on a port whose vap is in mode 1 replaces the vap. Any other value succeeds
    // and changes nothing.
    int mode;
    if (bss_type == STA_BSS_TYPE_INFRASTRUCTURE || bss_type == STA_BSS_TYPE_ANY)
        mode = STA_VAP_MODE_STA;
    else if (bss_type == STA_BSS_TYPE_INDEPENDENT)
        mode = STA_VAP_MODE_IBSS;
    else
        return NDIS_STATUS_SUCCESS;
    if (port->Vap && vap_mode_of(port->Vap) == mode)
        return NDIS_STATUS_SUCCESS;
    // The flag belongs to the radio, which other ports may share, so only port 0 writes it. It is
    // left alone when the mode already fits, because of the return above.
    if (port->PortNumber == 0) {
        ieee80211_radio* ic = (ieee80211_radio*)port->DeviceHandle;
        ic->ic_keep_scan_table = g2(port, MP_G2_RESERVE_SCAN_TABLE);
    }
    return StaRecreateVap(port, mode);
}

NDIS_STATUS StaSetOperationMode(MP_PORT* port, const DOT11_CURRENT_OPERATION_MODE* mode)
{
    int vap_mode;
    if (mode->uCurrentOpMode == DOT11_OPERATION_MODE_EXTENSIBLE_STATION)
        vap_mode = STA_VAP_MODE_STA;
    else if (mode->uCurrentOpMode == DOT11_OPERATION_MODE_NETWORK_MONITOR)
        vap_mode = STA_VAP_MODE_MONITOR;
    else
        return MP_STATUS_NOT_ACCEPTED;
    if (port->Vap && vap_mode_of(port->Vap) == vap_mode)
        return NDIS_STATUS_SUCCESS;
    // Scans run on the vap that is about to be deleted, so they are stopped first, with the wait
    // flag set.
    StaStopScans(port, nullptr, TRUE);
    NDIS_STATUS status = StaRecreateVap(port, vap_mode);
    // Monitor mode leaves the periodic scan off; only the return to station mode starts its timer
    // again.
    if (vap_mode != STA_VAP_MODE_MONITOR)
        StaStartPeriodicScanTimer(port, 0);
    return status;
}

/* ---- defaults ---------------------------------------------------------------------------------- */

void StaInitDefaults(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    STA_CONFIG* c = &sta->Config;
    // Everything in the block that is not set below ends up zero, including the desired SSID, the
    // excluded addresses and the power save mode. A setting that must survive a stop or a reset
    // therefore can't live in STA_CONFIG.
    NdisZeroMemory(c, sizeof *c);
    c->DesiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
    Sta11SetUnreachableThreshold(port, kUnreachableDefaultMs);
    c->UnicastUseGroup = 1;
    c->AutoConfigFlags = kAutoConfigDefault;
    c->AssociationValue = kAssociationValueDefault;
    c->MediaStreaming = 0;
    // The byte-sized fields keep only the low eight bits of the 32-bit registry value: 1 stays 1,
    // but 256 would be stored as 0.
    c->BackgroundScan = (UCHAR)g2(port, MP_G2_BK_SCAN_ENABLE);
    c->ScanTimeStamp = (UCHAR)g2(port, MP_G2_LAST_SCAN_TS);
    c->BackgroundScanDeferral = (UCHAR)g2(port, MP_G2_BK_SCAN_MAX_DEFERRAL);
    c->InternalScanMode = g2(port, MP_G2_INTERNAL_SCAN_MODE);
    c->InternalScanFlags = g2(port, MP_G2_INTERNAL_SCAN_FLAGS);
    c->InternalScanMaxTime = g2(port, MP_G2_INTERNAL_SCAN_MAX_TIME);
    c->InternalScanMaxOffChannel = g2(port, MP_G2_INTERNAL_SCAN_MAX_OFFCHANNEL);
    c->InternalScanMaxChannels = (USHORT)g2(port, MP_G2_INTERNAL_SCAN_MAX_CHANNELS);
    c->ExternalScanWithOthers = (UCHAR)g2(port, MP_G2_WFD_ALLOW_EXTERNAL_SCAN);
    c->BssListSizeLimit = g2(port, MP_G2_MAX_BSS_LIST_SIZE);
    c->AdhocAiacci = g2(port, MP_G2_DISABLE_ADHOC_AIACCI);
    sta->PeriodicScanInterval = g2(port, MP_G2_MAX_SCAN_INTERVAL);
    // Converts to milliseconds: a setting of 60 gives 60000. The 64-bit constant keeps the product
    // from wrapping, since anything above 4294967 times 1000 no longer fits in 32 bits.
    sta->ScanResultValidity = 1000ull * g2(port, MP_G2_PERIODIC_SCAN_ENABLE);
    sta->ScanIdleTime = g2(port, MP_G2_SCAN_DATA_IDLE_TIME);
    sta->RoamPolicy = g2(port, MP_G2_ROAM_POLICY);
    sta->RoamingEnabled = (UCHAR)g2(port, MP_G2_ROAM_ENABLE);
    sta->RoamTimeCap = g2(port, MP_G2_MAX_ROAM_DURATION);
    // The cast brings the sign back before clamping: 0xFFFFFFF6 becomes -10 and is kept, 1000
    // becomes 255, and 0x80000000 becomes -255.
    const LONG adjust = (LONG)g2(port, MP_G2_RSSI_ADJUST);
    sta->RssiAdjust = adjust > kRssiAdjustLimit    ? kRssiAdjustLimit
                      : adjust < -kRssiAdjustLimit ? -kRssiAdjustLimit
                                                   : adjust;
    const UCHAR* group2 = group2_of(port);
    // Comes after RoamPolicy was read from the registry, because customized parameters override
    // that value; in the other order the registry value would win.
    if (group2 && StaRoamParamsCustomized(group2)) {
        StaSetCustomRoamThresholds(port, group2);
        sta->RoamPolicy = kRoamPolicyCustom;
    }
    // Records whether a vap exists at this moment only. StaRecreateVap does not update it when it
    // adds or loses the vap later.
    c->NoVap = port->Vap ? 0 : 1;
    c->HiddenNetwork = 0;
    sta->PeriodicScanSsidFlag = 1;
}

void StaResetDefaults(MP_PORT* port) { StaInitDefaults(port); }

/* ---- station steps ---------------------------------------------------------------------------------- */

NDIS_STATUS StaStartPort(MP_PORT* port)
{
    // Defaults come first, since the steps below may read the configuration. Each later step runs
    // only if the one before it succeeded, so status holds the first failure.
    StaInitDefaults(port);
    NDIS_STATUS status = StaAdhocInitialize(port);
    if (status != NDIS_STATUS_SUCCESS)
        goto fail_scans;
    status = StaInitScanState(port);
    if (status == NDIS_STATUS_SUCCESS)
        status = StaInitPeriodicScan(port);
    if (status == NDIS_STATUS_SUCCESS)
        status = StaInitConnectContext(port);
    if (status == NDIS_STATUS_SUCCESS)
        status = StaInitNloScan(port);
    if (status == NDIS_STATUS_SUCCESS)
        return status;
    StaAdhocFreeWorkItem(port);
fail_scans:
    // This point is also reached when StaAdhocInitialize failed and no scan state was made yet, so
    // both calls have to accept state that is absent.
    StaFreePeriodicScan(port);
    StaFreeScanState(port);
    return status;
}

void StaStopPort(MP_PORT* port)
{
    StaStopScans(port, nullptr, TRUE);
    Sta11FlushBssList(port);
    // The BSS type must be read before StaInitDefaults, which sets it back to infrastructure; with
    // the defaults first, an ad hoc port would be torn down as an infrastructure one.
    if (StaOf(port)->Config.DesiredBssType == STA_BSS_TYPE_INDEPENDENT)
        StaAdhocStop(port);
    else
        StaResetConnection(port, 0, 1, 0);
    StaInitDefaults(port);
}

NDIS_STATUS StaResetStartPort(MP_PORT* port, ULONG)
{
    STA_PORT* sta = StaOf(port);
    // Taken once at the start because both halves of the teardown depend on it and
    // StaResetDefaults overwrites the type. The ad hoc network is disconnected, then stopped,
    // before the defaults are restored.
    const bool adhoc = sta->Config.DesiredBssType == STA_BSS_TYPE_INDEPENDENT;
    if (adhoc)
        StaAdhocDisconnect(port);
    else
        StaResetConnection(port, port->RadioOffByRequest ? 0 : 1, 1, 1);
    StaResetRoamContext(port);
    if (adhoc)
        StaAdhocStop(port);
    StaResetDefaults(port);
    // The PMKID candidates are outside STA_CONFIG, so the defaults don't touch them. Setting the
    // count to 0 is enough to drop them; the array itself keeps its old bytes.
    sta->PmkidListTime = 0;
    sta->PmkidCandidateCount = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaResetEndPort(MP_PORT* port, ULONG)
{
    // Completes what StaResetStartPort began. The reset left the type at infrastructure, so unless
    // it was changed since, a port that was ad hoc gets its mode 0 vap replaced by a mode 1 one
    // here.
    NDIS_STATUS status = StaApplyBssType(port, StaOf(port)->Config.DesiredBssType);
    StaStartPeriodicScanTimer(port, 0);
    return status;
}

NDIS_STATUS StaReleasePort(MP_PORT* port)
{
    StaStartPeriodicScanTimer(port, 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaRestartPort(MP_PORT* port)
{
    StaStartPeriodicScanTimer(port, StaOf(port)->AfterWake);
    StaRestartNoOp(port, 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaSurpriseRemoval(MP_PORT* port)
{
    // Takes the connection down, then stops the scans, then the BSS. Only the outcome of the BSS
    // stop is returned.
    wlan_mlme_connection_down(port->Vap);
    StaStopScans(port, nullptr, TRUE);
    return PortStopBss(port, kBssStopReasonRemoval, FALSE);
}

NDIS_STATUS StaCancelActivity(MP_PORT* port, PVOID scan_id, BOOLEAN wait) { return StaStopScans(port, scan_id, wait); }

/* ---- indications ---------------------------------------------------------------------------------------- */

void StaIndicateStatus(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size)
{
    NDIS_STATUS_INDICATION ind;
    NdisZeroMemory(&ind, sizeof ind);
    ind.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    ind.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    ind.Header.Size = sizeof ind;
    ind.SourceHandle = port->MiniportAdapterHandle;
    ind.PortNumber = port->PortNumber;
    ind.StatusCode = code;
    ind.RequestId = request_id;
    ind.StatusBuffer = buffer;
    ind.StatusBufferSize = size;

    // The station's record carries more than NDIS's 56-byte one: only that is
    // indicated, the caller's own size restored afterwards.
    auto* header = (NDIS_OBJECT_HEADER*)buffer;
    USHORT saved = 0;
    // An example: a start record of 80 bytes is indicated with both its header size and the buffer
    // size set to 56, and the header then goes back to 80. Other codes, null buffers and buffers
    // too short for a header pass through unchanged.
    const bool start = code == NDIS_STATUS_DOT11_ASSOCIATION_START && buffer && size >= sizeof(NDIS_OBJECT_HEADER);
    if (start) {
        saved = header->Size;
        header->Size = STA_ASSOCIATION_START_SIZE;
        ind.StatusBufferSize = STA_ASSOCIATION_START_SIZE;
    }
    // Exactly one of the two routes carries the indication. The virtual station route takes the
    // caller's size rather than the shortened one in ind, though the header in the buffer is
    // already patched.
    if (port->VirtualStation)
        P2pVstaIndicateStatus(port, code, request_id, buffer, size);
    else
        MpIndicateStatusRaw(port, &ind);
    // Must come before the calls below, so that the companion's mirror and the 802.11r vendor
    // indication see the header with its full size.
    if (start)
        header->Size = saved;

    StaCcxMirrorIndication(port, code, request_id, buffer, size);
    ieee80211_radio* ic = (ieee80211_radio*)port->DeviceHandle;
    if (ic && ic->ic_mobility_domain)
        StaIndicateFtVendor(port, code, request_id, buffer, size);
}

void StaIndicateTkipMicFailure(MP_PORT* port, const UCHAR* frame_header, ULONG key_index, BOOLEAN default_key)
{
    DOT11_TKIPMIC_FAILURE_PARAMETERS p;
    NdisZeroMemory(&p, sizeof p);
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = 1;
    p.Header.Size = sizeof p;
    p.bDefaultKeyFailure = default_key ? 1 : 0;
    p.uKeyIndex = key_index;
    // In an 802.11 header the transmitter's address follows frame control (2 bytes), duration (2)
    // and the receiver's address (6), hence offset 10. Without a header PeerMac stays zero from
    // the clearing above.
    if (frame_header)
        NdisMoveMemory(p.PeerMac, frame_header + 10, 6);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_TKIPMIC_FAILURE, nullptr, &p, sizeof p);
}

void StaOnMicFailure(MP_PORT* port, const UCHAR* frame_header, ULONG key_index)
{
    // Indexes 0 to 3 are the default key slots and are reported as they are: 2 gives a default-key
    // failure with index 2. Anything higher is a pairwise key and is reported as index 0 with the
    // default-key flag clear.
    const bool group = key_index < 4;
    StaIndicateTkipMicFailure(port, frame_header, group ? key_index : 0, group);
}

void StaQueueBssStop(MP_PORT* port)
{
    // The item carries the bare port pointer, so the port has to outlive it. If no item can be
    // allocated, this beacon miss has no effect.
    MP_WORKITEM* item = MpAllocateWorkitem(port->MiniportAdapterHandle);
    if (!item)
        return;
    MpQueueWorkitem(item, StaBssStopWorkItem, port, 0, 0);
}

void StaBssStopWorkItem(PVOID context, MP_WORKITEM* item)
{
    auto* port = (MP_PORT*)context;
    STA_PORT* sta = StaOf(port);
    PortStopBss(port, kBssStopReasonBeaconLost, FALSE);
    // Set before StaScheduleScanNow, so that the scan decision that follows can already find the
    // loss recorded.
    sta->Conn.BeaconLost = 1;
    if (sta->Conn.CurrentBss) {
        // The timestamps are changed under the scan entry's own lock. The connection's reference
        // on CurrentBss keeps the entry in memory meanwhile.
        wlan_scan_entry_lock((ieee80211_scan_entry*)sta->Conn.CurrentBss);
        wlan_scan_entry_clear_timestamps((ieee80211_scan_entry*)sta->Conn.CurrentBss);
        wlan_scan_entry_unlock((ieee80211_scan_entry*)sta->Conn.CurrentBss);
    }
    StaScheduleScanNow(port, 1);
    // The work item is owned by this routine once it runs, and is freed as the last step.
    MpFreeWorkitem(item);
}

MP_PORT* StaSetLinkFlag(MP_PORT* port)
{
    StaOf(port)->Conn.LinkFlag = 1;
    return port;
}

void StaNopHandler(void) {}

int32_t StaRxMgmtHook(MP_PORT* port, wbuf* frame, PVOID rx_status)
{
    // The CCX companion sees each frame first. If it returns anything but success the frame is
    // dropped and radio measurement never sees it; 0 lets the frame go on, whether or not
    // measurement looked at it.
    if (StaCcxReceiveHook(port, frame, rx_status) != NDIS_STATUS_SUCCESS)
        return 1;   // dropped
    ieee80211_radio* ic = (ieee80211_radio*)port->DeviceHandle;
    if (ic && wlan_get_rrm_enabled(ic))
        StaRrmRxFrameHook(port, frame, rx_status);
    return 0;
}

