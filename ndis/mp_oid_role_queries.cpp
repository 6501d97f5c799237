// The private queries of the Wi-Fi Direct service, the connection manager
// and the Bluetooth high-speed PAL: each checks the buffer and forwards to
// the owner of the state (the Wi-Fi Direct and AMP ports, the protocol layer).
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw_object.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_role_queries.h"
#include "ndis/mp_oid_role_sets.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr NDIS_STATUS kRadioOff = (NDIS_STATUS)0xC0232002;

constexpr ULONG kWfdDeviceRecord = 5;
constexpr ULONG kWfdDeviceAnswer = 6;
// The device-port search covers slots 0 to 5 at most, and fewer when MP_MAX_PORTS is smaller.
constexpr ULONG kFirstSlots = 6;
constexpr ULONG kByteArrayHead = 12;        // header, byte count, total
constexpr ULONG kListenChannelAnswer = 6;
constexpr ULONG kCountWord = 4;
constexpr ULONG kPhyRatesAnswer = 16;
constexpr ULONG kRegulatoryAnswer = 5;      // country string, then class and channel at 3 and 4

// Native 802.11 PHY types the rate answer looks for.
constexpr ULONG kPhyOfdm = 4, kPhyErp = 6, kPhyHt = 7;
// Highest rates in Mbit/s: one HT stream, a stream more at 150 each, else OFDM or DSSS.
constexpr ULONG kHtOneStream = 130, kHtPerStream = 150, kOfdmRate = 54, kDsssRate = 11;

constexpr UCHAR kRsnElement = 48;
constexpr ULONG kRsnShortestRoom = 20;

// An extra-element record: {word, frame-type mask, word, data length}, data.
constexpr ULONG kExtraRecordHead = 16;

ieee80211_radio* radio_of(MP_PORT* port) { return (ieee80211_radio*)port->DeviceHandle; }

// The exchange swaps 0 for 0, so it never changes Flags; it serves as an atomic read of a word
// that other threads may be updating.
bool radio_off(MP_ADAPTER* a) { return (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_RADIO_OFF) != 0; }

// One stream gives 130, two give 300 and three give 450. A count of 0 gives 0, because only the
// single-stream case is special.
ULONG best_rate(ULONG streams) { return streams == 1 ? kHtOneStream : streams * kHtPerStream; }

// The frame builders walk the block record by record: every head and its
// data must lie inside it.
bool extra_records_inside(const UCHAR* b, ULONG length)
{
    ULONG at = 0;
    while (at < length) {
        // The loop condition keeps at below length, so this subtraction cannot wrap. A tail
        // shorter than one 16-byte head fails the whole block.
        if (length - at < kExtraRecordHead)
            return false;
        const ULONG data = Dot11U32(b, at + 12);
        // The data length is compared with what is left after the head instead of being added to
        // at first, so a huge value cannot wrap the sum. With length 40, a record with 8 data
        // bytes moves at from 0 to 24; the remaining 16 bytes then hold exactly one head with no
        // data.
        if (data > length - at - kExtraRecordHead)
            return false;
        at += kExtraRecordHead + data;
    }
    // Reached only when the records end exactly at length. An empty block passes too, which the
    // setter relies on to clear the stored one.
    return true;
}

// The AMP port's answers with a length in-out word: the length back as
// bytes written on success, as bytes needed on 0x80000005.
NDIS_STATUS amp_in_out(NDIS_STATUS (*answer)(MP_PORT*, PVOID, PULONG), MP_PORT* port, PVOID buffer, ULONG length,
                       PULONG written, PULONG needed)
{
    // The callee overwrites this word, so it goes in as the buffer's size and comes out as the
    // answer's. On any status other than the two tested below, written and needed keep the zeros
    // the callers put there.
    ULONG size = length;
    const NDIS_STATUS status = answer(port, buffer, &size);
    if (status == NDIS_STATUS_SUCCESS)
        *written = size;
    else if (status == NDIS_STATUS_BUFFER_OVERFLOW)
        *needed = size;
    return status;
}

}  // namespace

/* ---- the Wi-Fi Direct device ------------------------------------------------------------------------ */

NDIS_STATUS MpQueryWfdDevicePrivate(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = kWfdDeviceRecord;
    if (length < kWfdDeviceRecord)
        return NDIS_STATUS_INVALID_LENGTH;
    // The callee's own count goes to a local, so needed keeps the 5 set above whatever the
    // outcome.
    ULONG unused = 0;
    const NDIS_STATUS answer = WfdPrivateQuery13(port, buffer, 0, &unused);
    // The answer is six bytes; a five-byte buffer is told only what it holds.
    if (answer == NDIS_STATUS_SUCCESS)
        *written = length < kWfdDeviceAnswer ? length : kWfdDeviceAnswer;
    return answer;
}

// Any port may ask: the adapter's ports are searched and each device port found answers through
// MpQueryWfdDevicePrivate. If several slots match, the later one's status and counts replace the
// earlier ones; if none matches, the answer is success.
NDIS_STATUS MpQueryWfdDevicePorts(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    MP_ADAPTER* a = port->Adapter;
    NDIS_STATUS answer = NDIS_STATUS_SUCCESS;
    for (ULONG i = 0; i < kFirstSlots && i < MP_MAX_PORTS; i++) {
        MP_PORT* p = MpPortAt(a, i);
        if (p && (p->PortType == MP_PORT_TYPE_WFD_DEVICE || p->PortType == MP_PORT_TYPE_P2P_DEVICE))
            answer = MpQueryWfdDevicePrivate(p, buffer, length, written, needed);
    }
    return answer;
}

NDIS_STATUS MpQueryWfdDeviceList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    auto* b = (UCHAR*)buffer;
    // The header and both counts are set before the enumeration, so the words read back below are
    // defined even if WfdEnumBssList leaves them alone. The word at 4 is the byte count present,
    // the word at 8 the total available.
    Dot11PutHeader(b, 1, 16);
    Dot11PutU32(b, 4, 0);
    Dot11PutU32(b, 8, 0);
    const NDIS_STATUS status = WfdEnumBssList(port, buffer, length);
    ULONG count = Dot11U32(b, 4);
    const ULONG total = Dot11U32(b, 8);
    // The reported count is capped at what fits behind the 12-byte head, so written never goes
    // past the buffer.
    if (count > length - kByteArrayHead)
        count = length - kByteArrayHead;
    *written = count + kByteArrayHead;
    // A partial list reports both sizes. With 200 bytes present out of 500, written is 212 and
    // needed is 512. The status is still the enumerator's own.
    if (count < total)
        MpSafeAddU32(total, kByteArrayHead, needed);
    return status;
}

NDIS_STATUS MpQueryWfdDialogToken(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    const NDIS_STATUS status = WfdQueryDialogToken(port, (PUCHAR)buffer);
    if (status == NDIS_STATUS_SUCCESS)
        *written = 1;
    return status;
}

NDIS_STATUS MpQueryWfdListenChannel(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    const NDIS_STATUS status = WfdQueryListenChannel(port, buffer);
    if (status == NDIS_STATUS_SUCCESS)
        *written = kListenChannelAnswer;
    return status;
}

NDIS_STATUS MpQueryWfdPeer(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    return WfdQueryPeer(port, buffer, length, length, written, needed);
}

/* ---- the radio's channels and the captured vendor element -------------------------------------------- */

NDIS_STATUS MpQueryChannelNumbers(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    ieee80211_radio* ic = radio_of(port);
    // A zero or negative channel count becomes 0, so the cast cannot turn it into a huge size.
    const ULONG all = ic->ic_nchans > 0 ? (ULONG)ic->ic_nchans : 0;
    // Below the count word there is nowhere to put even an empty list.
    if (length < kCountWord) {
        *needed = all + kCountWord;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    auto* b = (UCHAR*)buffer;
    // The list starts behind the count word and takes one byte per channel, so 24 channels give a
    // count of 24 and 28 bytes written. A negative result is handled as a list that does not fit.
    const int32_t count = wlan_get_channel_ieee_list(ic, 0, b + kCountWord, length - kCountWord);
    if (count >= 0) {
        Dot11PutU32(b, 0, (ULONG)count);
        *written = (ULONG)count + kCountWord;
        return NDIS_STATUS_SUCCESS;
    }
    // The count word is cleared so that the buffer reads as an empty list. The size asked for
    // comes from the radio's full channel count, not from the failed call.
    Dot11PutU32(b, 0, 0);
    *needed = all + kCountWord;
    return NDIS_STATUS_BUFFER_OVERFLOW;
}

NDIS_STATUS MpQueryVendorIeCapture(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    MP_ADAPTER* a = port->Adapter;
    ieee80211_vendor_ie_capture* r = nullptr;
    // The search stops at the first port whose vap has a capture record, so the record may belong
    // to a port other than the one asked. MpGetVendorIeRecord accepts a port without a vap.
    for (ULONG i = 0; i < MP_MAX_PORTS && !r; i++)
        if (MP_PORT* p = MpPortAt(a, i))
            r = MpGetVendorIeRecord(p->Vap);
    // A vap gets its record from MpSetVendorIeWatch, so a query made before any watch request ends
    // here.
    if (!r)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // The length is read once, so the size check, the copy and the reported count all use the same
    // value.
    const ULONG n = r->length;
    if (length < n) {
        *needed = n;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (n)
        std::memcpy(buffer, r->data, n);
    *written = n;
    // Reading consumes the capture: the next query returns 0 bytes until something new is
    // recorded. The overflow return above comes before this, so a caller can retry with a larger
    // buffer and lose nothing.
    r->length = 0;
    return NDIS_STATUS_SUCCESS;
}

/* ---- the Wi-Fi Direct extra-element block ------------------------------------------------------------ */

void MpFreeWfdExtraIe(MP_ADAPTER* adapter)
{
    // The free needs the memory context of the radio inside Hw, so this has to run before Hw goes
    // away. Pointer and length are cleared together, and a second call finds nothing to free.
    if (adapter->WfdExtraIe && adapter->Hw)
        OS_FREE(ieee80211_ic_mem(&adapter->Hw->Radio.radio), adapter->WfdExtraIe);
    adapter->WfdExtraIe = nullptr;
    adapter->WfdExtraIeLength = 0;
}

NDIS_STATUS MpQueryPrivateFFA50030(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    MP_ADAPTER* a = port->Adapter;
    // The first word chooses the direction: 1 stores the word at offset 4 in the adapter, 0 copies
    // the stored word back to offset 4. Other values change nothing and still succeed.
    switch (Dot11U32(buffer, 0)) {
    case 1:
        a->WfdExtraIeSwitch = Dot11U32(buffer, 4);
        break;
    case 0:
        Dot11PutU32(buffer, 4, a->WfdExtraIeSwitch);
        *written = length;
        break;
    default: break;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFFA50031(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    MP_ADAPTER* a = port->Adapter;
    auto* b = (const UCHAR*)buffer;
    // The second byte is also held to an element's length rule: with 20 bytes in the buffer it may
    // be at most 18. A one-byte block skips this test but fails the record walk, which needs 16
    // bytes.
    if (length >= 2 && b[1] > length - 2)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (!extra_records_inside(b, length))
        return NDIS_STATUS_INVALID_PARAMETER;
    // The old block is freed only after both checks pass, so a malformed request leaves it in
    // place. An empty request stops after this step and so just clears the block.
    MpFreeWfdExtraIe(a);
    if (!length)
        return NDIS_STATUS_SUCCESS;
    // The adapter keeps its own copy, since the request's buffer belongs to the caller. If the
    // allocation fails, the adapter is left with no block, because the old one is already gone.
    auto* copy = (PUCHAR)OS_MALLOC(ieee80211_ic_mem(radio_of(port)), length, nullptr);
    if (!copy)
        return NDIS_STATUS_RESOURCES;
    std::memcpy(copy, b, length);
    a->WfdExtraIe = copy;
    a->WfdExtraIeLength = length;
    return NDIS_STATUS_SUCCESS;
}

/* ---- what the PAL asks of the 802.11 side ------------------------------------------------------------ */

NDIS_STATUS MpQueryMaxPhyRates(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    MP_ADAPTER* a = port->Adapter;
    bool ht = false, ofdm = false;
    // HT outranks the other types, so finding it ends the search. OFDM and ERP are only noted,
    // because an HT entry may still follow.
    for (ULONG i = 0; i < a->PhyCount && i < MP_MAX_PHYS; i++) {
        if (a->PhyTypes[i] == kPhyHt) {
            ht = true;
            break;
        }
        if (a->PhyTypes[i] == kPhyOfdm || a->PhyTypes[i] == kPhyErp)
            ofdm = true;
    }
    ieee80211_radio* ic = radio_of(port);
    const ULONG tx = wlan_get_device_param(ic, IEEE80211_DEVICE_TX_STREAMS);
    const ULONG rx = wlan_get_device_param(ic, IEEE80211_DEVICE_RX_STREAMS);
    auto* b = (UCHAR*)buffer;
    // Clearing all 16 bytes first also zeroes the three behind the receive stream count, which is
    // a single byte at 12.
    std::memset(b, 0, kPhyRatesAnswer);
    Dot11PutU32(b, 4, tx);
    b[12] = (UCHAR)rx;
    const ULONG legacy = ofdm ? kOfdmRate : kDsssRate;
    // Transmit rate and streams sit at 0 and 4, receive rate and streams at 8 and 12. With HT, two
    // transmit streams and one receive stream give 300, 2, 130 and 1. Without HT the rate ignores
    // the stream counts and is 54 or 11.
    Dot11PutU32(b, 0, ht ? best_rate(tx) : legacy);
    Dot11PutU32(b, 8, ht ? best_rate(rx) : legacy);
    *written = kPhyRatesAnswer;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryAmpLocalAssoc(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    // The radio test comes before the port type, so with the radio off every port gets this error.
    // With it on, a port that is not AMP gets success and no data.
    if (radio_off(port->Adapter))
        return kRadioOff;
    if (port->PortType != MP_PORT_TYPE_AMP)
        return NDIS_STATUS_SUCCESS;
    return amp_in_out(Amp11GetLocalAssocData, port, buffer, length, written, needed);
}

NDIS_STATUS MpQueryAmpRegulatoryInfo(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (port->PortType != MP_PORT_TYPE_AMP)
        return NDIS_STATUS_SUCCESS;
    // The AMP port reads the country string and writes bytes 3 and 4.
    if (length < kRegulatoryAnswer) {
        *needed = kRegulatoryAnswer;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    return amp_in_out(Amp11GetRegulatoryInfo, port, buffer, length, written, needed);
}

NDIS_STATUS MpQueryRsnElement(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    auto* b = (UCHAR*)buffer;
    // The buffer is input as well as output: its first byte must already hold the element id 48.
    // Anything else, an empty buffer included, is returned untouched as a success.
    if (!length || b[0] != kRsnElement) {
        *written = length;
        return NDIS_STATUS_SUCCESS;
    }
    // A single byte has no length field to read, so the smallest usable size is asked for: 2
    // header bytes plus 20, which is 22.
    if (length < 2) {
        *needed = 2 + kRsnShortestRoom;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const ULONG room = b[1];
    if (room < kRsnShortestRoom) {
        *needed = length;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // The element is built up to the room its header claims: that room must
    // be inside the buffer.
    if (room + 2 > length) {
        *needed = room + 2;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!port->Vap)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    const NDIS_STATUS status = (NDIS_STATUS)wlan_fill_rsn_ie(port->Vap, b);
    if (status == NDIS_STATUS_SUCCESS)
        *written = length;
    else if (status == NDIS_STATUS_BUFFER_OVERFLOW)
        *needed = length;
    return status;
}

NDIS_STATUS MpQueryAmpPort(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    // The port that was asked is used only to reach the adapter; the adapter's AMP port gives the
    // answer.
    MP_PORT* amp = MpFindAmpPort(port->Adapter);
    if (!amp)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    return Amp11QueryPort(amp, buffer, length, written, needed);
}
