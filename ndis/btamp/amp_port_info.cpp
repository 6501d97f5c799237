// What the BT-AMP port answers about itself: the port record of the tools'
// query and the country's regulatory groups for the PAL.
#include <cstring>

#include "ndis/btamp/amp_port.h"
#include "ndis/p2p/port_roles.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/mlme/ieee80211_btamp_conn_sm.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

// Fills two fixed answers in the caller's buffer. The port record is a 12-byte head of
// little-endian words, followed by as many peer addresses as fit; the regulatory answer adds two
// group bytes to a country the caller supplies.
constexpr ULONG kRecordHead = 12;
constexpr ULONG kAddressSize = 6;
constexpr ULONG kRegulatoryAnswer = 5;

void put16(UCHAR* b, ULONG at, USHORT v)
{
    b[at] = (UCHAR)v;
    b[at + 1] = (UCHAR)(v >> 8);
}

}  // namespace

// The buffer must hold at least the 12-byte head. Success is returned even when peers are left
// out, so the caller must compare written with needed.
NDIS_STATUS Amp11QueryPort(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    auto* b = (UCHAR*)buffer;
    // Bytes 10 and 11 are left as they are.
    const ULONG state = Amp11PortState(port);
    put16(b, 0, 1);
    put16(b, 2, (USHORT)state);
    put16(b, 4, 0);
    put16(b, 6, 0);
    put16(b, 8, 0);
    *written = kRecordHead;
    *needed = kRecordHead;
    // A port that is not operational, or has no vap, answers with the head alone: channel, signal
    // and peer count stay 0.
    if (state != MP_PORT_STATE_OP || !port->Vap)
        return NDIS_STATUS_SUCCESS;
    ieee80211_chan* c = wlan_vap_get_channel(port->Vap, 1);
    if (ieee80211_chan_is_real(c))
        put16(b, 4, (USHORT)wlan_chan_ieee_number(c));
    int8_t rssi[8] = {};
    // The signed byte is widened before it is stored, so -60 is sent as 0xFFC4.
    if (wlan_vap_get_bss_node_info(port->Vap, rssi, sizeof rssi) == 0)
        put16(b, 6, (USHORT)(int16_t)rssi[0]);
    AMP_PORT* amp = AmpOf(port);
    UCHAR peers[AMP_PEER_SLOTS][kAddressSize];
    USHORT count = 0;
    // The addresses are copied to the stack under the lock, since a record may leave its slot once
    // it is released. The caller's buffer is filled afterwards.
    kdl_os_spin_lock(&amp->Slots.lock);
    for (BTAMP_CONN* rec : amp->Slots.records)
        if (rec)
            std::memcpy(peers[count++], btamp_conn_get_peer_addr(rec), kAddressSize);
    os_spin_unlock(&amp->Slots.lock);
    put16(b, 8, count);
    for (USHORT i = 0; i < count; i++) {
        // With three peers and a length of 24, two addresses are written, needed becomes 30 and
        // the count word still says 3.
        if (*written + kAddressSize <= length) {
            std::memcpy(b + *written, peers[i], kAddressSize);
            *written += kAddressSize;
        }
        *needed += kAddressSize;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Amp11GetRegulatoryInfo(MP_PORT* port, PVOID buffer, PULONG length)
{
    if (*length < kRegulatoryAnswer) {
        *length = kRegulatoryAnswer;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    auto* b = (UCHAR*)buffer;
    auto* ic = (wlan_dev_t)port->DeviceHandle;
    // Bytes 0 to 2 are input, the caller's country, and stay in place; bytes 3 and 4 receive its
    // 2.4 GHz and 5 GHz groups.
    b[3] = ieee80211_get_ctl_by_country(ic, b, 1);
    b[4] = ieee80211_get_ctl_by_country(ic, b, 0);
    *length = kRegulatoryAnswer;
    return NDIS_STATUS_SUCCESS;
}
