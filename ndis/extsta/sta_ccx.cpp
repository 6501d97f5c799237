// The station's CCX state object, its framed reports to the CCX companion,
// the private OIDs and the companion's framed requests in the NIC-specific
// extension (tunnelled OIDs, CCX sets, IAPP frames to send).
#include "ndis/extsta/sta_ccx.h"

#include <cstring>

#include "include/kel_ccx.h"
#include "ndis/extsta/sta_ccx_iapp.h"
#include "ndis/extsta/sta_ccx_internal.h"
#include "ndis/extsta/sta_ccx_rm.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_record.h"
#include "ndis/mp_nic_extension.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_oids.h"
#include "ndis/mp_status.h"
#include "ndis/port_main.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

// Builds and takes apart the framed messages exchanged with the CCX companion and owns the
// station's CCX state object. StaCcxAllocate creates that object and hangs it on the port, where
// the other routines find it again through StaCcxOf. Outgoing reports are packed into one buffer
// and leave as a status indication. Incoming frames enter at StaCcxNicSpecificRequest, which picks
// a command by its word and lets for_each_record walk the records; results are written back into
// the same buffer. Private OIDs arrive either directly or inside such records and end in the same
// set handlers.
constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr const char* kSource = "..\\Sta_ccx.c";
constexpr ULONG kTunnelHeader = 16;          // {OID, count, needed, buffer length}
constexpr ULONG kTunnelMethodHeader = 24;    // {OID, written, needed, read, input, output}
constexpr ULONG kReportRecordSpare = 12;     // 8-byte record header, 3-byte gap, one spare byte
// Two count bytes plus 35 one-byte channel numbers make the 37 bytes of STA_CCX_CHANNEL_LIST_SIZE,
// so the two constants must change together.
constexpr ULONG kMaxChannels = 35;
constexpr NDIS_STATUS kAdapterNotReady = (NDIS_STATUS)0xC0010011;

using sta_ccx::radio;
using sta_conn::lock;
using sta_conn::unlock;
using sta_record::put16;
using sta_record::put32;


// The copy allows an offset that is not aligned to 8 bytes.
void put64(UCHAR* b, ULONG off, ULONGLONG v) { std::memcpy(b + off, &v, 8); }


/* ---- query values ------------------------------------------------------------------------------------------ */

constexpr ULONG kSecurityWords = 17;
constexpr char kVersion[] = "10.0.0.274";

// Counters are numbered from 1, so counter 4 is Counters[3]; n must stay within 1 to
// STA_CCX_MFP_COUNTERS. Without a state object the count reads as 0.
ULONG mfp_counter(STA_CCX* ccx, ULONG n) { return ccx ? (ULONG)sta_ccx::read(&ccx->Mfp.Counters[n - 1]) : 0; }

// Fills v with kSecurityWords words, 68 bytes, which the caller must have room for. Without a vap
// its statistics stay zero, and the reply keeps its full size.
void security_counters(MP_PORT* port, UCHAR* v)
{
    STA_CCX* ccx = StaCcxOf(port);
    ieee80211_vap_stats s{};
    if (ieee80211_vap* vap = port->Vap) {
        // The statistics are copied out as a block under their lock, so the counts in one reply
        // belong to the same moment and the lock is not held while the reply is built.
        kdl_os_spin_lock(&vap->iv_stats_lock);
        s = vap->iv_stats[IEEE80211_STATS_UCAST];
        os_spin_unlock(&vap->iv_stats_lock);
    }
    // The position of a word is the reply's format, so the counter numbers are deliberately out of
    // sequence. As StaCcxProtectionCheck counts them, 5 and 7 are replayed and unprotected frames
    // under ciphers other than CCMP, 6 and 8 the same under CCMP, and 4 is a failed header
    // element. Counters 9 to 11, the group-addressed frames, are not part of this reply.
    const ULONG words[kSecurityWords] = {
        StaGetUnicastCipher(port),
        (ULONG)s.ivs_rx_tkip_icv,
        (ULONG)s.ivs_rx_tkip_mic,
        (ULONG)s.ivs_rx_tkip_replay,
        mfp_counter(ccx, 1),
        mfp_counter(ccx, 2),
        mfp_counter(ccx, 5),
        mfp_counter(ccx, 4),
        mfp_counter(ccx, 7),
        (ULONG)s.ivs_rx_ccmp_replay,
        (ULONG)s.ivs_rx_ccmp_mic,
        mfp_counter(ccx, 6),
        mfp_counter(ccx, 3),
        mfp_counter(ccx, 8),
        0,   // two words of the vap that nothing maintains
        0,
        0,   // received action frames: the vap keeps no such count
    };
    std::memcpy(v, words, sizeof words);
}

// The time stamp of the current BSS's entry; false without one.
bool bss_timestamp(MP_PORT* port, UCHAR* v)
{
    // The reference is taken while the connection lock still pins CurrentBss. After the unlock the
    // station may move to another BSS, and only the reference then keeps this entry in existence.
    lock(port);
    auto* bss = (ieee80211_scan_entry*)StaOf(port)->Conn.CurrentBss;
    if (bss)
        wlan_scan_entry_reference_inc(bss, "StaCcxQueryOid", __LINE__);
    unlock(port);
    if (!bss)
        return false;
    // The entry has its own lock, taken after the connection lock is dropped so that the two are
    // not nested here.
    wlan_scan_entry_lock(bss);
    std::memcpy(v, wlan_scan_entry_tsf(bss), 8);
    wlan_scan_entry_unlock(bss);
    // The reference is given up after the entry's unlock, since the entry may be gone once it is
    // dropped.
    wlan_scan_entry_reference_dec(bss, "StaCcxQueryOid", __LINE__);
    return true;
}

/* ---- the companion's framed requests ------------------------------------------------------------------------ */

struct Request {
    MP_PORT* port;
    UCHAR* buffer;
    ULONG length;
    // A running total that the records add to; the frame header is already counted when the walk
    // begins.
    PULONG written;
    // Also a running total, of the room that records lacked. StaCcxNicSpecificRequest adds the
    // frame header to it at the end when it is not zero.
    PULONG needed;
};

// The port's query, set or method dispatcher behind the permission gate.
NDIS_STATUS gated(MP_PORT* port, NDIS_OID_REQUEST& r, ULONG type, UCHAR* payload, UCHAR* data, PULONG counted,
                  PULONG needed)
{
    // The request structure serves this check only; the dispatchers below get their arguments from
    // the payload. A refused request therefore reaches no OID handler.
    NDIS_STATUS s = PortValidateOid(port, &r);
    if (s != NDIS_STATUS_SUCCESS) {
        *needed = r.DATA.QUERY_INFORMATION.BytesNeeded;
        // DATA is a union, so the needed count has to be read from the member that matches the
        // request type.
        if (r.RequestType == NdisRequestSetInformation)
            *needed = r.DATA.SET_INFORMATION.BytesNeeded;
        else if (r.RequestType == NdisRequestMethod)
            *needed = r.DATA.METHOD_INFORMATION.BytesNeeded;
        return s;
    }
    // The lengths read below were checked against the record by tunnel_record, which has to run
    // first.
    const ULONG oid = kdl_le32(payload);
    if (type == KEL_CCX_TUNNEL_QUERY)
        return MpQueryOidDispatch(port, oid, data, kdl_le32(payload + 12), counted, needed);
    if (type == KEL_CCX_TUNNEL_SET)
        return MpSetOidDispatch(port, oid, data, kdl_le32(payload + 12), counted, needed);
    ULONG written = 0;
    ULONG read = 0;
    // Input and output share the one data buffer, so a method's result overwrites its input.
    s = MpMethodOidDispatch(port, oid, data, kdl_le32(payload + 16), kdl_le32(payload + 20), 0, &written, &read, needed);
    // A method header has separate words for bytes written and bytes read. The caller stores the
    // written count at 4, and the read count goes to 12 here, the only place that knows it.
    put32(payload, 12, read);
    *counted = written;
    return s;
}

// One tunnelled query, set or method: its payload's counts are written back.
NDIS_STATUS tunnel_record(Request& q, ULONG type, UCHAR* payload, ULONG size)
{
    const bool method = type == KEL_CCX_TUNNEL_METHOD;
    const ULONG header = method ? kTunnelMethodHeader : kTunnelHeader;
    // Has to come before the length words are read, and it also keeps size - header below from
    // wrapping.
    if (size < header) {
        *q.needed += header;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The buffer the payload names must lie inside the record.
    const ULONG in = kdl_le32(payload + (method ? 16 : 12));
    // A query or set has a single length, so both names stand for it and the larger-of-two test
    // covers all three types.
    const ULONG out = method ? kdl_le32(payload + 20) : in;
    // Input and output start at the same place, so the longer one decides. A method record of 40
    // bytes has 40 - 24 = 16 for data: input 8 with output 16 fits, output 17 is refused.
    const ULONG span = in > out ? in : out;
    if (span > size - header) {
        *q.needed += header;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    UCHAR* data = payload + header;
    NDIS_OID_REQUEST r;
    // Fields not set below must read as zero for the permission gate.
    NdisZeroMemory(&r, sizeof r);
    r.PortNumber = q.port->PortNumber;
    if (type == KEL_CCX_TUNNEL_QUERY) {
        r.RequestType = NdisRequestQueryInformation;
        r.DATA.QUERY_INFORMATION.Oid = kdl_le32(payload);
        r.DATA.QUERY_INFORMATION.InformationBuffer = data;
        r.DATA.QUERY_INFORMATION.InformationBufferLength = in;
    } else if (type == KEL_CCX_TUNNEL_SET) {
        r.RequestType = NdisRequestSetInformation;
        r.DATA.SET_INFORMATION.Oid = kdl_le32(payload);
        r.DATA.SET_INFORMATION.InformationBuffer = data;
        r.DATA.SET_INFORMATION.InformationBufferLength = in;
    } else {
        r.RequestType = NdisRequestMethod;
        r.DATA.METHOD_INFORMATION.Oid = kdl_le32(payload);
        r.DATA.METHOD_INFORMATION.InformationBuffer = data;
        r.DATA.METHOD_INFORMATION.InputBufferLength = in;
        r.DATA.METHOD_INFORMATION.OutputBufferLength = out;
    }
    ULONG counted = 0;
    ULONG needed = 0;
    const NDIS_STATUS s = gated(q.port, r, type, payload, data, &counted, &needed);
    // The counts go back on failure too, so the companion can see from the record itself how much
    // room was missing.
    put32(payload, 4, counted);
    put32(payload, 8, needed);
    // A successful query or method counts its whole output buffer, not just the bytes filled,
    // while a set counts the bytes read. A query with a 64-byte buffer that yields 6 bytes adds 64
    // + 16 = 80.
    if (s == NDIS_STATUS_SUCCESS)
        *q.written += (type == KEL_CCX_TUNNEL_QUERY ? in : method ? out : counted) + header;
    if (needed)
        *q.needed += needed + header;
    return s;
}

// Walks the request's records (8 + length apart); each must lie inside the
// request. visit returns the record's result; the last one is the answer.
template <typename Visit>
NDIS_STATUS for_each_record(Request& q, ULONG limit, Visit visit)
{
    // Stays the answer when the request holds no records.
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    // The walk relies on at never exceeding q.length, which keeps the subtractions below from
    // wrapping. StaCcxNicSpecificRequest establishes this by refusing requests shorter than the
    // frame header.
    ULONG at = KEL_CCX_FRAME_HEADER;
    const ULONG count = kdl_le32(q.buffer + 12);
    // The count comes from the request and is not trusted to match its length; the checks in the
    // loop end the walk. A failing visit does not end it, and a later record's result replaces the
    // failure.
    for (ULONG i = 0; i < count && i < limit; i++) {
        if (q.length - at < KEL_CCX_RECORD_HEADER) {
            *q.needed += KEL_CCX_RECORD_HEADER;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        const ULONG type = kdl_le32(q.buffer + at);
        const ULONG size = kdl_le32(q.buffer + at + 4);
        at += KEL_CCX_RECORD_HEADER;
        // Compared by subtraction because at + size could overflow 32 bits. It also keeps the
        // position within the request for the next pass.
        if (size > q.length - at) {
            *q.needed += type == KEL_CCX_TUNNEL_METHOD ? kTunnelMethodHeader : kTunnelHeader;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        s = visit(type, q.buffer + at, size);
        // Records follow each other without padding: with the first header at 16 and a size of 20,
        // the payload starts at 24 and the next header at 44.
        at += size;
    }
    return s;
}

// Runs a single private set OID; records after the first are ignored.
NDIS_STATUS ccx_set(Request& q)
{
    // Ends the wait for association elements before the set runs, so its expiry cannot go on with
    // the association at the same time as StaCcxSetAssociationInfo. The drain may sleep, so this
    // command needs PASSIVE level.
    StaCcxDrainAssociationTimer(q.port);
    return for_each_record(q, 1, [&](ULONG, UCHAR* payload, ULONG size) {
        // The size is tested first, so the subtraction is reached only when it cannot wrap and the
        // word at 12 lies inside the record.
        if (size < kTunnelHeader || kdl_le32(payload + 12) > size - kTunnelHeader) {
            *q.needed += kTunnelHeader;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        ULONG read = 0;
        ULONG needed = 0;
        const NDIS_STATUS s = StaCcxSetOidDispatch(q.port, kdl_le32(payload), payload + kTunnelHeader,
                                                   kdl_le32(payload + 12), &read, &needed);
        put32(payload, 4, read);
        put32(payload, 8, needed);
        if (s == NDIS_STATUS_SUCCESS)
            *q.written += read + kTunnelHeader;
        if (needed)
            *q.needed += needed + kTunnelHeader;
        return s;
    });
}

// Refuses the whole request unless the station is both connected and associated. The state is
// sampled once, before the first record, and not looked at again during the walk.
NDIS_STATUS send_iapp(Request& q)
{
    STA_PORT* sta = StaOf(q.port);
    lock(q.port);
    const bool connected =
        sta->Conn.ConnState == STA_CONN_STATE_CONNECTED && sta->Conn.AssocState == STA_ASSOC_STATE_ASSOCIATED;
    unlock(q.port);
    if (!connected)
        return kAdapterNotReady;
    // Records of other types are skipped without an error, and the send's own result is not passed
    // on. Only a record that does not fit the request makes the command fail.
    return for_each_record(q, 0xFFFFFFFF, [&](ULONG type, UCHAR* data, ULONG size) {
        if (type == KEL_CCX_SEND_IAPP_FRAME)
            StaCcxSendIappFrame(q.port, data, size);
        return NDIS_STATUS_SUCCESS;
    });
}

}  // namespace

/* ---- the state object --------------------------------------------------------------------------------------- */

NDIS_STATUS StaCcxAllocate(MP_PORT* port)
{
    auto* ccx = (STA_CCX*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, sizeof(STA_CCX), kTagRtlS,
                                                  NormalPoolPriority, kSource, __LINE__, 0);
    if (!ccx)
        return NDIS_STATUS_RESOURCES;
    // The zeros are what lets StaCcxFree take an object whose setup stopped halfway: parts not
    // reached have null pointers.
    std::memset(ccx, 0, sizeof *ccx);
    ccx->Enabled = 1;
    // Set before the setup calls because they look the object up through the port;
    // StaCcxAssociationTimerSetup fails without it.
    StaOf(port)->CcxState = ccx;
    StaCcxRoamSetup(port);
    // A failure leaves the object to StaCcxFree, which takes a partial one.
    NDIS_STATUS s = StaCcxAssociationTimerSetup(port);
    // The first failure skips the remaining setups and is the status returned.
    if (s == NDIS_STATUS_SUCCESS)
        s = StaCcxMeasurementSetup(port);
    if (s == NDIS_STATUS_SUCCESS)
        s = StaCcxKeepAliveSetup(port);
    if (s == NDIS_STATUS_SUCCESS)
        s = StaCcxVoiceSetup(port);
    if (s == NDIS_STATUS_SUCCESS)
        s = StaCcxIappSetup(port);
    return s;
}

// Undoes StaCcxAllocate, complete or not. A second call finds no object and does nothing.
void StaCcxFree(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return;
    // The release calls find the object through the port, so they must all run before CcxState is
    // cleared; StaCcxAssociationRelease would otherwise return without freeing its timer and
    // elements.
    StaCcxAssociationRelease(port);
    StaCcxMeasurementRelease(port);
    StaCcxRoamRelease(port);
    StaCcxKeepAliveRelease(port);
    StaCcxVoiceRelease(port);
    StaCcxIappRelease(port);
    StaOf(port)->CcxState = nullptr;
    kdl_os_mem_free_tracked(ccx);
}

// Answers from the stored elements, not from the Enabled flag.
BOOLEAN StaCcxIsActive(MP_PORT* port)
{
    // The hang check asks whatever port is the default one.
    if (!port || port->PortType != MP_PORT_TYPE_STA)
        return FALSE;
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return FALSE;
    // Pointer and length are replaced together under this lock, so the test never sees one without
    // the other.
    lock(port);
    const bool active = ccx->AssocElementsLength && ccx->AssocElements;
    unlock(port);
    return active ? TRUE : FALSE;
}

// Switches the mirrored indications, the framed requests and the wait for association elements.
// Only the low byte of the value counts. Reports sent directly through StaCcxIndicateReport do not
// look at the flag.
void StaCcxSetEnabled(MP_PORT* port, ULONG enabled)
{
    if (STA_CCX* ccx = StaCcxOf(port))
        sta_ccx::write(&ccx->Enabled, (UCHAR)enabled);
}

// Drops what belonged to one association: the companion's elements, the voice watch, frame
// protection and its counters. The companion's own settings, such as AssociationMode and
// ReportAllFrames, are kept.
void StaCcxResetAssociation(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return;
    StaCcxFreeAssociationElements(port);
    StaCcxVoiceReset(port, FALSE);
    sta_ccx::write(&ccx->Mfp.Enabled, 0);
    // FrameCounter belongs to the receive path and is not written from here. StaCcxProtectionCheck
    // takes this flag and clears the packet number itself before its next comparison.
    sta_ccx::write(&ccx->Mfp.CounterReset, 1);
    for (volatile LONG& c : ccx->Mfp.Counters)
        InterlockedExchange(&c, 0);
}

/* ---- reports -------------------------------------------------------------------------------------------------- */

ULONG StaCcxReportSize(ULONG count, const STA_CCX_REPORT_RECORD* records)
{
    // Summed in 64 bits so that large record lengths cannot wrap into a small size. One 4-byte
    // record gives 16 + 4 + 12 = 32.
    ULONGLONG size = KEL_CCX_FRAME_HEADER;
    for (ULONG i = 0; i < count; i++)
        size += (ULONGLONG)records[i].Length + kReportRecordSpare;
    return size > 0xFFFFFFFFull ? 0 : (ULONG)size;
}

// The report's status indication; the port number is stamped on the way out.
static void StaCcxInitStatusIndication(MP_PORT* port, PVOID report, ULONG size)
{
    MpIndicateStatusBufferRaw(port, STA_CCX_REPORT_STATUS, nullptr, report, size);
}

// Returns FALSE for null records, a size beyond 32 bits or a failed allocation, and nothing is
// indicated then. TRUE says only that the report was handed on.
BOOLEAN StaCcxIndicateReport(MP_PORT* port, ULONG report_class, ULONG count, const STA_CCX_REPORT_RECORD* records)
{
    if (!records)
        return FALSE;
    const ULONG size = StaCcxReportSize(count, records);
    if (!size)
        return FALSE;
    auto* b = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagRtlS, NormalPoolPriority,
                                               kSource, __LINE__, 0);
    if (!b)
        return FALSE;
    // Clears the gaps, the spare bytes and the payload of records without data, so no old pool
    // contents leave with the report.
    std::memset(b, 0, size);
    // The length word does not count itself: a 32-byte report carries 28. StaCcxCheckVendorHeader
    // expects the same rule of incoming frames.
    put32(b, 0, size - 4);
    std::memcpy(b + 4, KEL_CCX_SIGNATURE, 4);
    put32(b, 8, report_class);
    put32(b, 12, count);
    ULONG at = KEL_CCX_FRAME_HEADER;
    for (ULONG i = 0; i < count; i++) {
        put32(b, at, records[i].Type);
        put32(b, at + 4, records[i].Length);
        // A record with a length but no data pointer keeps its zeros, which StaCcxSendReport
        // relies on.
        if (records[i].Data && records[i].Length)
            std::memcpy(b + at + KEL_CCX_RECORD_HEADER, records[i].Data, records[i].Length);
        // Report records are spaced by the report stride, gap included, unlike the records of a
        // request, which for_each_record expects back to back.
        at += KEL_CCX_REPORT_STRIDE + records[i].Length;
    }

    StaCcxInitStatusIndication(port, b, size);
    // The buffer lives only for the indication, so a receiver that needs the report later has to
    // copy it.
    kdl_os_mem_free_tracked(b);
    return TRUE;
}

// Wraps an ordinary status indication in a one-record report, with the status code as the record
// type.
void StaCcxMirrorIndication(MP_PORT* port, NDIS_STATUS code, PVOID, PVOID buffer, ULONG size)
{
    STA_CCX* ccx = StaCcxOf(port);
    // A report is itself a status indication; without the last test, mirroring one would create
    // the next without end.
    if (!ccx || !sta_ccx::read(&ccx->Enabled) || code == STA_CCX_REPORT_STATUS)
        return;
    // A null buffer is sent with length 0, since a kept length would turn into that many zero
    // bytes in the report.
    const STA_CCX_REPORT_RECORD r = {(ULONG)code, buffer ? size : 0, buffer};
    StaCcxIndicateReport(port, KEL_CCX_CLASS_STATUS, 1, &r);
}

// The null data with length 4 yields a payload of four zero bytes. It is sent whether or not CCX
// is enabled.
void StaCcxSendReport(MP_PORT* port)
{
    const STA_CCX_REPORT_RECORD r = {KEL_CCX_RECORD_RESET, 4, nullptr};
    StaCcxIndicateReport(port, KEL_CCX_CLASS_STATUS, 1, &r);
}

/* ---- private OIDs ----------------------------------------------------------------------------------------------- */

NDIS_STATUS StaCcxQueryOid(MP_PORT* port, ULONG oid, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    STA_CCX* ccx = StaCcxOf(port);
    // Sized for the largest reply, the 17 security words. Replies are built here first, so a query
    // that fails leaves the caller's buffer untouched.
    UCHAR v[68];
    std::memset(v, 0, sizeof v);
    ULONG n;
    switch (oid) {
    case OID_KEL_CCX_SECURITY_COUNTERS:
        security_counters(port, v);
        n = kSecurityWords * 4;
        break;
    case OID_KEL_CCX_VERSION:
    case OID_KEL_CCX_VERSION_2:
        // A 16-bit length and then the text without its terminator: 10 characters, so 2 + 10 = 12
        // bytes. A version string of another length needs n changed with it.
        put16(v, 0, sizeof kVersion - 1);
        std::memcpy(v + 2, kVersion, sizeof kVersion - 1);
        n = 12;
        break;
    case OID_KEL_CCX_CAPABILITY:
        put32(v, 0, 3);
        v[4] = 5;
        n = 8;
        break;
    case OID_KEL_CCX_CUSTOMER_DATA:
        // The length always says 32; without the radio's hook the 32 bytes stay zero and the query
        // still succeeds.
        put16(v, 0, 32);
        if (radio(port) && radio(port)->ic_get_customer_data)
            radio(port)->ic_get_customer_data(radio(port), v + 2, 32);
        n = 34;
        break;
    case OID_KEL_CCX_CHANNEL_LIST: {
        const NDIS_STATUS s = StaCcxGetChannelList(port, v, STA_CCX_CHANNEL_LIST_SIZE);
        if (s != NDIS_STATUS_SUCCESS)
            return s;
        // Two count bytes, the channel numbers and one zero byte after them: 11 channels give 14.
        n = (ULONG)(v[0] | v[1] << 8) + 3;
        break;
    }
    case OID_KEL_CCX_BSS_TIMESTAMP:
        // Unlike the TSF query below, which answers zero when there is nothing to read, this one
        // fails without a current BSS.
        if (!bss_timestamp(port, v))
            return NDIS_STATUS_FAILURE;
        n = 8;
        break;
    case OID_KEL_CCX_REPORT_ALL_FRAMES:
        v[0] = ccx ? (UCHAR)sta_ccx::read(&ccx->ReportAllFrames) : 0;
        n = 1;
        break;
    case OID_KEL_CCX_TSF:
        // The radio's clock is read only while associated; otherwise the reply is eight zero bytes
        // with success.
        if (StaOf(port)->Conn.AssocState == STA_ASSOC_STATE_ASSOCIATED && radio(port) && radio(port)->ic_gettsf64)
            put64(v, 0, radio(port)->ic_gettsf64(radio(port)));
        n = 8;
        break;
    case OID_KEL_CCX_ASSOCIATION_MODE:
        put32(v, 0, ccx ? (ULONG)sta_ccx::read(&ccx->AssociationMode) : 0);
        n = 4;
        break;
    case OID_KEL_CCX_VERSION_NUMBER:
        put32(v, 0, 5);
        n = 4;
        break;
    default:   // OID_DOT11_AUTO_CONFIG_ENABLED among them: the ordinary dispatcher's
        return NDIS_STATUS_INVALID_OID;
    }
    // A caller can learn the size with a null or short buffer: needed carries it and nothing is
    // copied.
    if (!buffer || n > length) {
        *needed = n;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    std::memcpy(buffer, v, n);
    *written = n;
    return NDIS_STATUS_SUCCESS;
}

// Both counts are cleared before the switch, so an unknown OID returns zeros. Length checks are
// left to the handlers, as each OID has its own minimum.
NDIS_STATUS StaCcxSetOidDispatch(MP_PORT* port, ULONG oid, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    switch (oid) {
    case OID_KEL_CCX_ASSOCIATION_INFO:
        return StaCcxSetAssociationInfo(port, buffer, length, read, needed);
    case OID_KEL_CCX_RADIO_MEASUREMENT:
        return StaCcxRadioMeasurementRequest(port, buffer, length, read, needed);
    case OID_KEL_CCX_ROAM_PARAMETERS:
        return StaCcxSetRoamParameters(port, buffer, length, read, needed);
    case OID_KEL_CCX_REQUEST_ROAM:
        return StaCcxRequestRoam(port, buffer, length, read, needed);
    case OID_KEL_CCX_KEEP_ALIVE_PERIOD:
        return StaCcxSetKeepAlivePeriod(port, buffer, length, read, needed);
    case OID_KEL_CCX_REPORT_ALL_FRAMES:
        return StaCcxSetReportAllFrames(port, buffer, length, read, needed);
    case OID_KEL_CCX_ASSOCIATION_MODE:
        return StaCcxSetAssociationMode(port, buffer, length, read, needed);
    default:
        return NDIS_STATUS_INVALID_OID;
    }
}

// Wants room for the full 37-byte record however few channels there are, and leaves a zeroed
// record when the port has no vap or radio.
NDIS_STATUS StaCcxGetChannelList(MP_PORT* port, UCHAR* record, ULONG size)
{
    if (size < STA_CCX_CHANNEL_LIST_SIZE)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    std::memset(record, 0, STA_CCX_CHANNEL_LIST_SIZE);
    if (!port->Vap || !radio(port))
        return NDIS_STATUS_FAILURE;
    ieee80211_chan* list[kMaxChannels];
    // The array's capacity goes along with it, so the count returned stays within 35 and the last
    // channel number lands at record[36].
    const int32_t n = wlan_get_channel_list(radio(port), wlan_vap_get_desired_phymode(port->Vap), list, kMaxChannels);
    // The radio's own list failed: no larger buffer of the caller's would help.
    if (n < 0)
        return NDIS_STATUS_FAILURE;
    put16(record, 0, (USHORT)n);
    for (int32_t i = 0; i < n; i++)
        record[2 + i] = (UCHAR)wlan_chan_ieee_number(list[i]);
    return NDIS_STATUS_SUCCESS;
}

/* ---- the flags the companion sets ------------------------------------------------------------------------------ */

NDIS_STATUS StaCcxSetReportAllFrames(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (!buffer || !length) {
        *needed = 1;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return NDIS_STATUS_FAILURE;
    // Any nonzero first byte turns reporting on; the rest of the buffer is ignored.
    if (*(const UCHAR*)buffer) {
        // Cleared before the flag goes up, so frames counted after the switch are not wiped.
        // Sending the order again while reporting is on restarts the counts; turning it off leaves
        // them as they are.
        for (volatile LONG& c : ccx->FrameCounters)
            InterlockedExchange(&c, 0);
        sta_ccx::write(&ccx->ReportAllFrames, 1);
    } else {
        sta_ccx::write(&ccx->ReportAllFrames, 0);
    }
    *read = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaCcxSetAssociationMode(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (!buffer || length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return NDIS_STATUS_FAILURE;
    // Stored as 0 or 1, so a query returns 1 whatever nonzero value was set.
    sta_ccx::write(&ccx->AssociationMode, kdl_le32((const UCHAR*)buffer) != 0 ? 1 : 0);
    *read = 4;
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN StaCcxGetAssociationMode(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    return ccx && sta_ccx::read(&ccx->AssociationMode) ? TRUE : FALSE;
}

/* ---- the companion's requests in the NIC-specific extension ----------------------------------------------------- */

BOOLEAN StaCcxCheckVendorHeader(PVOID buffer, ULONG length)
{
    // At least 8 bytes are needed, since the length word and the signature are both read below.
    if (!buffer || length <= 7)
        return FALSE;
    const auto* b = (const UCHAR*)buffer;
    // Added in 64 bits, as a length word near the top of the range would wrap in 32. A 64-byte
    // request must carry 60.
    return (ULONGLONG)kdl_le32(b) + 4 == length && std::memcmp(b + 4, KEL_CCX_SIGNATURE, 4) == 0 ? TRUE : FALSE;
}

// Adds to the written count and may leave the needed count alone, so the caller must have
// initialized both. The request buffer doubles as the reply.
NDIS_STATUS StaCcxNicSpecificRequest(MP_PORT* port, PVOID buffer, ULONG length, ULONG, PULONG written, PULONG read,
                                     PULONG needed)
{
    if (!buffer)
        return NDIS_STATUS_INVALID_DATA;
    *written += KEL_CCX_FRAME_HEADER;
    STA_CCX* ccx = StaCcxOf(port);
    // With CCX absent or switched off the request is accepted without being looked at, and only
    // the frame header is reported as written.
    if (!ccx || !sta_ccx::read(&ccx->Enabled))
        return NDIS_STATUS_SUCCESS;
    *read = length;
    if (length < KEL_CCX_FRAME_HEADER) {
        // The vendor header test lets 8 bytes through; a command needs 16.
        *needed = KEL_CCX_FRAME_HEADER;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    Request q{port, (UCHAR*)buffer, length, written, needed};
    NDIS_STATUS s;
    // The command sits at offset 8, where a report carries its class.
    switch (kdl_le32(q.buffer + 8)) {
    case KEL_CCX_COMMAND_TUNNEL:
        // The record header counts as written even for an unsupported type. One successful query
        // with a 64-byte buffer totals 16 + 8 + 16 + 64 = 104.
        s = for_each_record(q, 0xFFFFFFFF, [&](ULONG type, UCHAR* payload, ULONG size) {
            *q.written += KEL_CCX_RECORD_HEADER;
            if (type != KEL_CCX_TUNNEL_QUERY && type != KEL_CCX_TUNNEL_SET && type != KEL_CCX_TUNNEL_METHOD)
                return NDIS_STATUS_NOT_SUPPORTED;
            return tunnel_record(q, type, payload, size);
        });
        break;
    case KEL_CCX_COMMAND_SET:
        s = ccx_set(q);
        break;
    case KEL_CCX_COMMAND_SEND_IAPP:
        s = send_iapp(q);
        break;
    default:
        s = NDIS_STATUS_FAILURE;
        break;
    }
    // Added once and only when some record lacked room, so zero keeps meaning that nothing more is
    // needed.
    if (*needed)
        *needed += KEL_CCX_FRAME_HEADER;
    return s;
}
