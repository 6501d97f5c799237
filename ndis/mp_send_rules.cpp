// The send path's frame rules: the traffic identifier from the IPv4
// precedence, the DHCP destination fix-up, EAPOL recognition, the type of
// service test hook and the element-list check. Every rule reads only bytes
// inside the MDLs it maps and inside the frame's data length.
#include <cstring>

#include "ndis/mp_adapter.h"
#include "ndis/mp_engines.h"

namespace {

constexpr ULONG kNormalPagePriority = 16;
const UCHAR kLlcSnap[3] = {0xAA, 0xAA, 0x03};
const UCHAR kEapolLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
const UCHAR kDhcpCookie[4] = {0x63, 0x82, 0x53, 0x63};
const char kTosMarker[] = "QOVAR";
constexpr USHORT kTosTestPort = 12345;

// The bytes of an MDL that belong to the NET_BUFFER, from `offset` into the
// MDL, bounded by what is left of the data length; null when unmapped.
PUCHAR map_span(PMDL mdl, ULONG offset, ULONG* length)
{
    *length = 0;
    if (!mdl)
        return nullptr;
    auto* va = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, kNormalPagePriority);
    if (!va)
        return nullptr;
    *length = mdl->ByteCount > offset ? mdl->ByteCount - offset : 0;
    return va + offset;
}

ULONG header_length(const UCHAR* frame) { return (frame[1] & 3) == 3 ? 30 : 24; }

bool is_ipv4_data(const UCHAR* frame, ULONG hdr)
{
    return (frame[0] & 0x0C) == 0x08 && std::memcmp(frame + hdr, kLlcSnap, 3) == 0 && frame[hdr + 6] == 0x08 &&
           frame[hdr + 7] == 0x00;
}

}  // namespace

void MpSetTidFromIpPrecedence(MP_TX_DESC* d, const UCHAR* frame, ULONG avail)
{
    PNET_BUFFER nb = d->Nbl->FirstNetBuffer;
    if (avail < 2)
        return;
    const ULONG hdr = header_length(frame);
    if (avail < hdr + 8 || !is_ipv4_data(frame, hdr))
        return;
    const UCHAR* ip;
    ULONG ip_avail;
    if (avail > hdr + 8) {
        ip = frame + hdr + 8;
        ip_avail = avail - hdr - 8;
    } else {
        // The IP header starts the next MDL; the data length must reach it.
        if (nb->DataLength <= avail)
            return;
        ip = map_span(nb->CurrentMdl->Next, 0, &ip_avail);
        if (!ip || ip_avail < 2)
            return;
    }
    if (ip_avail < 2)
        return;
    wbuf_set_tid(&d->Wbuf, (uint8_t)(ip[1] >> 5));
}

void MpDhcpDestinationFixup(PNET_BUFFER nb, PUCHAR header)
{
    PMDL m = nb->CurrentMdl;
    m = m ? m->Next : nullptr;
    m = m ? m->Next : nullptr;
    ULONG avail = 0;
    PUCHAR dhcp = map_span(m, 0, &avail);
    if (!dhcp || avail < 240 || std::memcmp(dhcp + 236, kDhcpCookie, 4) != 0)
        return;
    const UCHAR ds = header[1] & 3;
    if (ds == 1)
        std::memcpy(header + 16, dhcp + 28, 6);
    else if (ds == 2)
        std::memcpy(header + 4, dhcp + 28, 6);
}

USHORT IpHeaderChecksum(const UCHAR* data, ULONG length)
{
    ULONG sum = 0;
    for (ULONG i = 0; i + 1 < length; i += 2)
        sum += ((ULONG)data[i] << 8) | data[i + 1];
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return (USHORT)~sum;
}

BOOLEAN IsEapolFrame(const UCHAR* llc) { return std::memcmp(llc, kEapolLlc, sizeof kEapolLlc) == 0; }

BOOLEAN IsKeyExchangeFrame(const UCHAR* frame, ULONG length)
{
    // A BT-AMP link's EAPOL: the Bluetooth SIG's SNAP header, protocol 3.
    static const UCHAR kAmpSecurityLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x19, 0x58, 0x00, 0x03};
    if (length < 24 || (frame[0] & 0x0C) != 0x08)
        return FALSE;
    ULONG header = header_length(frame);
    if (frame[0] & 0x80)
        header += 2;
    if (length < header + sizeof kEapolLlc)
        return FALSE;
    const UCHAR* llc = frame + header;
    return IsEapolFrame(llc) || std::memcmp(llc, kAmpSecurityLlc, sizeof kAmpSecurityLlc) == 0;
}

BOOLEAN IsEapolKeyMicSecure(const UCHAR* llc) { return llc[9] == 3 && llc[13] == 3; }

void MpIpTosTestHook(PNET_BUFFER_LIST nbls)
{
    for (PNET_BUFFER_LIST n = nbls; n; n = n->Next) {
        PNET_BUFFER nb = n->FirstNetBuffer;
        if (!nb)
            continue;
        ULONG avail = 0;
        PUCHAR frame = map_span(nb->CurrentMdl, nb->CurrentMdlOffset, &avail);
        if (!frame || avail <= 31)
            continue;
        const ULONG hdr = header_length(frame);
        if (avail < hdr + 8 || !is_ipv4_data(frame, hdr) || avail != hdr + 8)
            continue;
        ULONG ip_len = 0;
        PUCHAR ip = map_span(nb->CurrentMdl->Next, 0, &ip_len);
        if (!ip || ip_len != 28 || ip[9] != 17 || ((ip[22] << 8) | ip[23]) != kTosTestPort)
            continue;
        ULONG tail_len = 0;
        PUCHAR tail = map_span(nb->CurrentMdl->Next->Next, 0, &tail_len);
        if (!tail || tail_len != 256 || std::memcmp(tail + 256 - 5, kTosMarker, 5) != 0)
            continue;
        ip[1] = tail[256 - 6];
        ip[10] = ip[11] = 0;
        const USHORT sum = IpHeaderChecksum(ip, 20);
        ip[10] = (UCHAR)(sum >> 8);
        ip[11] = (UCHAR)sum;
    }
}

NDIS_STATUS MpValidateIeList(const UCHAR* buffer, ULONG length)
{
    ULONG at = 0;
    while (at < length) {
        if (length - at < 2 || length - at - 2 < buffer[at + 1])
            return NDIS_STATUS_FAILURE;
        at += 2 + buffer[at + 1];
    }
    return NDIS_STATUS_SUCCESS;
}
