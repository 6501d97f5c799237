// The maker's diagnostic and device queries: private query OIDs that read
// the radio, the device's statistics and the BSS node, or poke the device
// (antenna, coexistence events, register dumps, switch words) although they
// arrive as queries. The dispatcher has checked each row's shortest length.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_status.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_stats.h"
#include "ndis/mp_registry.h"
#include "ndis/port_main.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/power/ieee80211_power.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

// Serves a port's private query OIDs by reading the vap, the radio, the adapter's records or the
// hardware object and writing the answer straight into the caller's buffer. Small helpers shape
// the common replies (a single word, a channel record, a coexistence event, a headed channel
// list), while the larger records are zeroed and then filled by byte offset. Several handlers take
// their argument from the same buffer that later carries the reply, so the argument has to be read
// first. Some requests leave state behind: the radio's diagnostic fields, the port's BSS list
// flag, and the node report, which is emptied once it has been copied out.
constexpr NDIS_STATUS kOverflow = (NDIS_STATUS)0x80000005;
constexpr NDIS_STATUS kInvalidLength = (NDIS_STATUS)0xC0010014;
constexpr NDIS_STATUS kUnsuccessful = (NDIS_STATUS)0xC0000001;
constexpr NDIS_STATUS kInvalidDeviceState = (NDIS_STATUS)0xC0000184;
// Lies below 0xC0000000, the bound from which the request path's failed() drops a query's byte
// count, so this refusal is not treated there as a failure.
constexpr NDIS_STATUS kAntennaRefused = (NDIS_STATUS)0x00010003;

constexpr ULONG kChannelListHead = 12;     // header, list length, needed length
constexpr ULONG kGpioRegister = 0x4088;
constexpr ULONG kSmartantFixedMode = 15;
constexpr ULONG kRegistryChannelWord = 31 * 4;   // group 0's 32nd word: the width base's addend

// Coexistence events of the 0xFF7000xx queries.
constexpr ULONG kCoexUp = 20, kCoexDown = 21, kCoexA2dp = 22, kCoexProfile = 23, kCoexSco = 24, kCoexInquiry = 25,
                kCoexAfh = 27;

// Placeholder picks from the device's statistics block (the reply formats
// leave the fields open): the reset-like count of the four-counter reply and
// the single value of the 16-byte one.
inline ULONG device_reset_value(const kel_dev_stats* s) { return s->ast_bbpanic_resets; }
inline ULONG device_single_value(const kel_dev_stats* s) { return s->ast_tx_xretries; }

// The cast is unchecked: DeviceHandle must already hold the radio when a handler that uses it
// runs.
ieee80211_radio* radio_of(MP_PORT* port) { return (ieee80211_radio*)port->DeviceHandle; }

NDIS_STATUS put_u32(PVOID buffer, ULONG value, PULONG written)
{
    Dot11PutU32(buffer, 0, value);
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

// A null pointer and the any-channel marker both mean there is no channel to describe, so neither
// may reach MpPutChannelRecord. On that path the byte count is left as the caller set it.
NDIS_STATUS channel_record(const ieee80211_chan* c, PVOID buffer, PULONG written)
{
    if (!c || c == IEEE80211_CHAN_ANYC)
        return kUnsuccessful;
    MpPutChannelRecord(c, (UCHAR*)buffer);
    *written = 8;
    return NDIS_STATUS_SUCCESS;
}

// The reply has no bytes; the buffer goes to the hardware layer as the event's input. Success is
// returned once the event has been handed over.
NDIS_STATUS coex_event(MP_PORT* port, ULONG event, PVOID buffer, PULONG written)
{
    *written = 0;
    HwBtCoexEvent(port->Adapter->Hw, event, buffer);
    return NDIS_STATUS_SUCCESS;
}

// The header words of the private channel lists around a builder's record.
NDIS_STATUS channel_list(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed,
                         NDIS_STATUS (*builder)(MP_PORT*, PVOID, ULONG, PULONG, PULONG))
{
    // The builder counts only its own bytes, so both totals grow by the 12-byte head before they
    // go back to the caller. The words inside the head keep the builder's counts without that
    // addition.
    ULONG list_written = 0, list_needed = 0;
    std::memset(buffer, 0, kChannelListHead);
    Dot11PutHeader(buffer, 1, 16);
    // The length is unsigned, so this relies on the dispatcher having refused anything shorter
    // than the head. A 100-byte buffer leaves the builder 88 bytes starting at offset 12.
    NDIS_STATUS s =
        builder(port, (UCHAR*)buffer + kChannelListHead, length - kChannelListHead, &list_written, &list_needed);
    Dot11PutU32(buffer, 4, list_written);
    Dot11PutU32(buffer, 8, list_needed);
    *written = list_written + kChannelListHead;
    *needed = 0;
    // A partly filled list is passed on as success, with the full size in the needed count: a
    // builder asking for 200 bytes gives 212. Callers therefore learn of the cut from that count
    // or from the third word, not from the status.
    if (s == kOverflow) {
        *needed = list_needed + kChannelListHead;
        s = NDIS_STATUS_SUCCESS;
    } else if (s == NDIS_STATUS_INVALID_LENGTH && list_needed) {
        // A list that does not fit: the caller asks again with the bytes it
        // needs, as for any short query (the third word says it too).
        *needed = list_needed + kChannelListHead;
    }
    return s;
}

}  // namespace

/* ---- node, link and channel --------------------------------------------------------------------------------- */

NDIS_STATUS MpQueryPrivateFF000003(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return put_u32(buffer, (ULONG)HwGetNodeRssiKind2(port->Vap), written);
}

NDIS_STATUS MpQueryPrivateFF000009(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return put_u32(buffer, PortGetTxLinkSpeed(port), written);
}

NDIS_STATUS MpQueryPrivateFF000011(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return put_u32(buffer, PortGetRxLinkSpeed(port), written);
}

NDIS_STATUS MpQueryPrivateFF000013(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return channel_record(port->Vap ? wlan_vap_get_channel(port->Vap, 1) : nullptr, buffer, written);
}

// Gives the same record as FF000013, but for the channel of the BSS instead of the vap's own.
// Without a vap the null pointer makes channel_record fail the query.
NDIS_STATUS MpQueryPrivateFF000083(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return channel_record(port->Vap ? wlan_get_bss_channel(port->Vap) : nullptr, buffer, written);
}

NDIS_STATUS MpQueryPrivateFF000016(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    if (!port->Vap)
        return kUnsuccessful;
    return put_u32(buffer, wlan_get_powersave_state(port->Vap), written);
}

NDIS_STATUS MpQueryPrivateFF00001F(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG needed)
{
    *needed = 4;
    // Starts zeroed, so a code shorter than the buffer goes out padded with zeros and no stack
    // bytes reach the caller.
    char code[4] = {};
    ieee80211_get_country_code(radio_of(port), code);
    // Forces a terminator into the fourth byte whatever the getter stored there, so the reply is a
    // string of at most three characters.
    code[3] = 0;
    std::memcpy(buffer, code, 4);
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFF000023(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    if (!port->Vap)
        return kUnsuccessful;
    // The reply is half the stored parameter. MpFillVendorStatus puts the same parameter at offset
    // 6 of its record without halving it, so the two replies differ by a factor of two.
    return put_u32(buffer, wlan_vap_param_get(port->Vap, 12) >> 1, written);
}

NDIS_STATUS MpQueryPrivateFF000042(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    if (!port->Vap)
        return kUnsuccessful;
    *written = 12;
    // One word per chain. The cast through LONG keeps the sign, so a reading of -95 is sent as
    // 0xFFFFFFA1.
    for (ULONG chain = 0; chain < 3; chain++)
        Dot11PutU32(buffer, 4 * chain, (ULONG)(LONG)wlan_get_current_chain_noise_floor(port->Vap, (int)chain, 0));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFF000047(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    // The field is answered for station ports alone; any other port type gets a device-state error
    // before the buffer is touched.
    if (port->PortType != MP_PORT_TYPE_STA)
        return kInvalidDeviceState;
    return put_u32(buffer, port->Adapter->ModeField, written);
}

NDIS_STATUS MpQueryPrivateFF000061(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    // Zeroed first, so an entry that HwGetBssChainRssi leaves alone is reported as 0. Seven words
    // make the 28 bytes.
    LONG rssi[7] = {};
    HwGetBssChainRssi(port->Vap, rssi);
    for (ULONG i = 0; i < 7; i++)
        Dot11PutU32(buffer, 4 * i, (ULONG)rssi[i]);
    *written = 28;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFF210004(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    ieee80211_node* bss = port->Vap ? port->Vap->iv_bss : nullptr;
    // Adding the noise floor turns the relative RSSI into an absolute level: 40 over a floor of
    // -95 gives -55, sent as 0xFFFFFFC9.
    return put_u32(buffer, (ULONG)(HwGetNodeRssiKind1(bss) + HwGetNoiseFloor(port->Adapter->Hw)), written);
}

/* ---- radio and device settings ------------------------------------------------------------------------------- */

NDIS_STATUS MpQueryPrivateFF000051(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    constexpr ULONG kSize = 40;
    ieee80211_radio* ic = radio_of(port);
    // The handler does not fill the whole record: bytes 5 to 7 and the words at 20, 24 and 36 keep
    // the zeros written here.
    std::memset(buffer, 0, kSize);
    // A radio need not supply every callback; a missing one reads as 0 instead of being called
    // through a null pointer.
    auto get = [ic](int (*getter)(ic_t)) { return getter ? (ULONG)getter(ic) : 0u; };
    Dot11PutU32(buffer, 0, get(ic->ic_cwm_get_mode));
    ((UCHAR*)buffer)[4] = (UCHAR)get(ic->ic_cwm_get_extoffset);
    Dot11PutU32(buffer, 8, get(ic->ic_cwm_get_extprotmode));
    Dot11PutU32(buffer, 12, get(ic->ic_cwm_get_extprotspacing));
    Dot11PutU32(buffer, 16, get(ic->ic_cwm_get_width));
    Dot11PutU32(buffer, 28, get(ic->ic_cwm_get_enable));
    Dot11PutU32(buffer, 32, get(ic->ic_cwm_get_extbusythreshold));
    *written = kSize;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFF100102(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    if (!port->Vap)
        return kUnsuccessful;
    *(UCHAR*)buffer = (UCHAR)wlan_vap_param_get(port->Vap, 28);
    *written = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFF100103(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    if (!port->Vap)
        return kUnsuccessful;
    *(UCHAR*)buffer = (UCHAR)wlan_vap_param_get(port->Vap, 29);
    *written = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFF500005(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    *written = 4;
    // The selector comes in through the reply buffer and is never overwritten, so the four bytes
    // counted as written echo the caller's own word. Values 0 to 2 are accepted, and a higher one
    // returns before the hardware is touched.
    const ULONG antenna = Dot11U32(buffer, 0);
    if (antenna > 2)
        return kAntennaRefused;
    HwSetTxAntennaSelect(port->Adapter->Hw, antenna);
    return NDIS_STATUS_SUCCESS;
}

// Sets the switch that FF500015 clears. Nothing is returned in the buffer, and the setting
// outlives the request.
NDIS_STATUS MpQueryPrivateFF500014(MP_PORT* port, PVOID, ULONG, PULONG written, PULONG)
{
    *written = 0;
    radio_of(port)->ic_diag_switch = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFF500015(MP_PORT* port, PVOID, ULONG, PULONG written, PULONG)
{
    *written = 0;
    radio_of(port)->ic_diag_switch = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFFA3101D(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    // The remainder keeps the shift count within 0 to 31, since shifting a 32-bit word by 32 or
    // more is undefined in C++. Asking for bit 35 reads bit 3.
    const ULONG bit = Dot11U32(buffer, 0) % 32;
    return put_u32(buffer, (radio_of(port)->ic_diag_flags >> bit) & 1, written);
}

NDIS_STATUS MpQueryPrivateFFA3101E(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    // Stores the caller's word on the radio; the buffer is left unchanged, so the four bytes
    // reported are that same word.
    radio_of(port)->ic_diag_word = Dot11U32(buffer, 0);
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

/* ---- device statistics --------------------------------------------------------------------------------------- */

NDIS_STATUS MpQueryPrivateFF000050(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    // The one value sits in the last word, at offset 12, and the first three stay zero. Without a
    // statistics block the reply is all zeros and still succeeds.
    std::memset(buffer, 0, 16);
    if (const kel_dev_stats* s = HwGetStats(port->Adapter->Hw))
        Dot11PutU32(buffer, 12, device_single_value(s));
    *written = 16;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFF500006(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    MP_ADAPTER* a = port->Adapter;
    std::memset(buffer, 0, 16);
    Dot11PutU32(buffer, 0, a->HangCount);
    // If the device has no statistics block, the word at offset 4 stays 0 while the adapter's own
    // three counters are still reported.
    if (const kel_dev_stats* s = HwGetStats(a->Hw))
        Dot11PutU32(buffer, 4, device_reset_value(s));
    Dot11PutU32(buffer, 8, a->ResetSuccesses);
    // Exchanging 0 for 0 never changes the counter; it is used as an atomic read, because the
    // count may be updated on another processor at the same time.
    Dot11PutU32(buffer, 12, (ULONG)InterlockedCompareExchange(&a->SendHandoffCount, 0, 0));
    *written = 16;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFF100018(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    // The fourteen values: the last acknowledgement's RSSI (combined, then six
    // chains) and the last receive RSSI (combined, three control and three
    // extension chains), replied chains first, combined in the middle.
    static constexpr UCHAR kOrder[14] = {1, 2, 3, 0, 4, 5, 6, 8, 9, 10, 7, 11, 12, 13};
    std::memset(buffer, 0, 56);
    if (const kel_dev_stats* s = HwGetStats(port->Adapter->Hw)) {
        // Index 0 holds the combined transmit value, 1 to 6 its chains, and 7 to 13 the receive
        // values with the combined one first. So kOrder[3] = 0 puts the combined transmit RSSI at
        // offset 12, and kOrder[10] = 7 puts the combined receive RSSI at offset 40. Elements are
        // signed bytes so that the widening below keeps negative readings negative.
        int8_t source[14];
        source[0] = s->ast_tx_rssi;
        std::memcpy(source + 1, s->ast_tx_rssi_chain, 6);
        std::memcpy(source + 7, s->ast_rx_rssi, 7);
        for (ULONG i = 0; i < 14; i++)
            Dot11PutU32(buffer, 4 * i, (ULONG)(LONG)source[kOrder[i]]);
    }
    *written = 56;
    return NDIS_STATUS_SUCCESS;
}

/* ---- channel lists, BSS list and nodes ------------------------------------------------------------------------- */

NDIS_STATUS MpQueryChannelRecords(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return channel_list(port, buffer, length, written, needed, MpBuildChannelList);
}

NDIS_STATUS MpQueryChannelRecordsEx(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return channel_list(port, buffer, length, written, needed, MpBuildChannelNoiseList);
}

NDIS_STATUS MpQueryPrivateFF000081(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    ULONG read = 0;
    // The list builder has the shape of a method request, so the single query length is passed for
    // both sizes. Its count of bytes read is dropped, because a query has nowhere to report it.
    return MpMethodEnumBssList(port, buffer, length, length, written, &read, needed);
}

NDIS_STATUS MpQueryPrivateFF500012(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // Set before the list is built so that this very request already runs with it. The flag stays
    // set afterwards; FF500013 clears it and returns the list in the same way.
    port->PrivateBssListFlag = 1;
    return MpQueryPrivateFF000081(port, buffer, length, written, needed);
}

NDIS_STATUS MpQueryPrivateFF500013(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    port->PrivateBssListFlag = 0;
    return MpQueryPrivateFF000081(port, buffer, length, written, needed);
}

NDIS_STATUS MpQueryPrivateFF000082(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    constexpr ULONG kSize = sizeof(((ieee80211_vap*)nullptr)->iv_node_report);
    static_assert(kSize == 48, "eight six-byte slots");
    ieee80211_vap* vap = port->Vap;
    // The pass over the nodes has to finish before the report is copied. If it fails, the buffer
    // and the stored report are both left as they are.
    NDIS_STATUS s = PortIterateNodes(port);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    std::memcpy(buffer, vap->iv_node_report, kSize);
    *written = kSize;
    // The slots and their count are cleared together once copied, so the next request does not
    // return these entries again.
    std::memset(vap->iv_node_report, 0, kSize);
    vap->iv_node_report_count = 0;
    return NDIS_STATUS_SUCCESS;
}

/* ---- operating channel for the Bluetooth side ------------------------------------------------------------------ */

NDIS_STATUS MpQueryPrivateFF700007(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    MP_ADAPTER* a = port->Adapter;
    ULONG word = 0;
    const ieee80211_chan* c = nullptr;
    bool ready = false;
    // The search covers every port, not just the one asked, and stops at the first whose vap is
    // ready. Bit 31 of the reply tells that the channel came from such a vap.
    for (ULONG i = 0; i < MP_MAX_PORTS && !ready; i++) {
        MP_PORT* p = MpPortAt(a, i);
        if (p && p->Vap && wlan_vap_ready_cb(p->Vap)) {
            ready = true;
            word = 0x80000000u;
            c = wlan_get_bss_channel(p->Vap);
        }
    }
    // With no ready vap the asking port's own channel is used and bit 31 stays clear. A ready vap
    // without a usable channel does not fall back here; the query fails below.
    if (!ready)
        c = port->Vap ? wlan_vap_get_channel(port->Vap, 0) : nullptr;
    if (!c || c == IEEE80211_CHAN_ANYC)
        return kUnsuccessful;
    const uint32_t flags = c->ic_flags;
    ULONG freq = c->ic_freq;
    // Either flag marks a 40 MHz pair whose second half lies above or below the primary channel,
    // so the centre moves by 10 MHz that way. If both were set, the upper one would win.
    const bool above = flags & 0x20000, below = flags & 0x40000;
    if (above)
        freq += 10;
    else if (below)
        freq -= 10;
    // A missing registry group counts as an addend of 0, which leaves the plain width of 20 or 40.
    const UCHAR* group0 = MpGetRegistryGroup(a, 0);
    const ULONG addend = group0 ? MpRegU32(group0, kRegistryChannelWord) : 0;
    const ULONG width = (above || below ? 40 : 20) + 2 * addend;
    // Frequency fills the low 16 bits and width starts at bit 16. For 2437 MHz with the upper
    // flag, addend 0 and a ready vap: 2447 is 0x098F, 40 is 0x28, and the word is 0x8028098F. An
    // addend of 1 would make the width 42.
    word |= (freq & 0xFFFF) | (width << 16);
    return put_u32(buffer, word, written);
}

/* ---- coexistence events ---------------------------------------------------------------------------------------- */

NDIS_STATUS MpQueryPrivateFF700001(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return coex_event(port, kCoexUp, buffer, written);
}
NDIS_STATUS MpQueryPrivateFF700002(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return coex_event(port, kCoexDown, buffer, written);
}
// OID numbers do not follow the event numbers: this one sends event 23 and FF700004 sends 22, so
// the mapping must not be derived by counting.
NDIS_STATUS MpQueryPrivateFF700003(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return coex_event(port, kCoexProfile, buffer, written);
}
NDIS_STATUS MpQueryPrivateFF700004(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return coex_event(port, kCoexA2dp, buffer, written);
}
NDIS_STATUS MpQueryPrivateFF700005(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return coex_event(port, kCoexSco, buffer, written);
}
NDIS_STATUS MpQueryPrivateFF700008(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return coex_event(port, kCoexAfh, buffer, written);
}
NDIS_STATUS MpQueryPrivateFF700009(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return coex_event(port, kCoexInquiry, buffer, written);
}

/* ---- device hooks ---------------------------------------------------------------------------------------------- */

NDIS_STATUS MpQueryPrivateFF500000(MP_PORT* port, PVOID, ULONG, PULONG, PULONG)
{
    // Neither byte count is touched here; the hook's result alone is the answer.
    return (NDIS_STATUS)HwDiagHookA(port->Adapter->Hw);
}

NDIS_STATUS MpQueryPrivateFF500001(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // Both conditions below must hold before the status is translated. An invalid-parameter result
    // that does not ask for more room goes back unchanged.
    const NDIS_STATUS s = (NDIS_STATUS)HwDiagHookB(port->Adapter->Hw, buffer, length, written, needed);
    // The log refuses a header it has no room for as a bad parameter; to the
    // host that is a length error with the bytes it needs.
    if (s == NDIS_STATUS_INVALID_PARAMETER && *needed > length) {
        *written = 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    return s;
}

NDIS_STATUS MpQueryPrivateFF500002(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return (NDIS_STATUS)HwDiagHookC(port->Adapter->Hw, buffer, length, written, needed);
}

NDIS_STATUS MpQueryPrivateFF50000B(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    // At least the identity word of the configuration space.
    if (!buffer || length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *written = NdisMGetBusData(port->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, 0, buffer, length);
    // The status does not depend on how much was read; the byte count from the bus read tells the
    // caller that.
    return NDIS_STATUS_SUCCESS;
}

namespace {
// Returns no data to the caller, only the status of the dump. The selector is 1, 2 or 3, one for
// each of the three OIDs below.
NDIS_STATUS print_registers(MP_PORT* port, ULONG selector, PULONG written)
{
    *written = 0;
    return HwPrintReg(port->Adapter->Hw, selector);
}
}  // namespace

NDIS_STATUS MpQueryPrivateFF720001(MP_PORT* port, PVOID, ULONG, PULONG written, PULONG)
{
    return print_registers(port, 1, written);
}
NDIS_STATUS MpQueryPrivateFF720002(MP_PORT* port, PVOID, ULONG, PULONG written, PULONG)
{
    return print_registers(port, 2, written);
}
NDIS_STATUS MpQueryPrivateFF720003(MP_PORT* port, PVOID, ULONG, PULONG written, PULONG)
{
    return print_registers(port, 3, written);
}

NDIS_STATUS MpQueryPrivateFFA30011(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return HwSmartantGetStatus(port->Adapter->Hw, buffer, length, written, needed);
}

// The mode record is four words {mode, code, receive switch, transmit
// switch}; a shorter buffer (the extension's 4-byte short form) carries the
// mode alone, which is all mode 10 reads. Mode 15 applies the other three,
// so it needs the whole record.
NDIS_STATUS MpSetPrivateFFA30012(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    // Words that the caller did not send stay 0, so the short form reaches the hardware layer as a
    // full four-word record.
    ULONG mode[4] = {};
    // The first word is read only once at least four bytes are known to be there. Three bytes are
    // refused with 4 needed, four bytes carrying mode 10 pass, and four bytes carrying mode 15 are
    // refused with 16 needed.
    const ULONG shortest = length >= sizeof(ULONG) && Dot11U32(buffer, 0) == kSmartantFixedMode ? sizeof mode
                                                                                                : sizeof(ULONG);
    if (length < shortest) {
        *needed = shortest;
        return kInvalidLength;
    }
    // The copy is capped at the 16 bytes of the local record, so a longer buffer is accepted and
    // its tail ignored.
    std::memcpy(mode, buffer, length < sizeof mode ? length : sizeof mode);
    return HwSmartantSetMode(port->Adapter->Hw, mode, read);
}

NDIS_STATUS MpQueryPrivateFFB00004(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    // The setting is read from the buffer while the arguments are evaluated, before put_u32
    // replaces that word with the result.
    return put_u32(buffer, (ULONG)HwLedSetCustom(port->Adapter->Hw, Dot11U32(buffer, 0)), written);
}

NDIS_STATUS MpQueryPrivateFFB00005(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return put_u32(buffer, HwUpdateHwPhystate(port->Adapter->Hw), written);
}

NDIS_STATUS MpQueryPrivateFFB00006(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    return put_u32(buffer, HwGetBtActiveGpio(port->Adapter->Hw, kGpioRegister), written);
}

NDIS_STATUS MpQueryPrivateFFB00007(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    // As with FFB00004, the caller's word is consumed before the reply overwrites it. The register
    // is the same one that FFB00006 reads.
    return put_u32(buffer, HwGetWlanActiveGpio(port->Adapter->Hw, kGpioRegister, Dot11U32(buffer, 0)), written);
}

/* ---- the hardware object's identity and radio switch, the station's records ------------------------------------ */

namespace {

// A rate in kbit/s as the companions read it: Mbit/s from 1000 up, else
// kbit/s with bit 31 set.
ULONG link_speed_word(ULONG kbps) { return kbps < 1000 ? kbps | 0x80000000u : kbps / 1000; }

// Stores the low half first and the high half four bytes later, both through the 32-bit writer:
// 0x100000002 becomes the words 2 and 1.
void put64(UCHAR* record, ULONG offset, ULONGLONG value)
{
    Dot11PutU32(record, offset, (ULONG)value);
    Dot11PutU32(record, offset + 4, (ULONG)(value >> 32));
}

constexpr ULONG kVendorStatusHead = 98;
// The modes run from here up to the head's end at 98, which leaves room for (98 - 42) / 4 = 14 of
// them.
constexpr ULONG kVendorPhyModes = 42;
constexpr LONG kDefaultNoiseFloor = -95;
constexpr ULONG kPhyStatsWords = 32;
constexpr ULONG kPhyStatsSize = 188;

// Each channel adds one byte after the head, so 24 channels give 122. A zero or negative channel
// count gives the head alone.
ULONG vendor_status_length(MP_PORT* port)
{
    const int32_t n = radio_of(port)->ic_nchans;
    return kVendorStatusHead + (n > 0 ? (ULONG)n : 0);
}

}  // namespace

NDIS_STATUS MpQueryPrivateFF00000A(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    ieee80211_node* bss = Sta11GetBssNode(port);
    // With no BSS node the reply is the fixed no-reading value and the query still succeeds.
    return put_u32(buffer, bss ? (ULONG)HwGetNodeRssiKind1(bss) : (ULONG)HW_NODE_RSSI_NONE, written);
}

NDIS_STATUS MpQueryPrivateFF00001D(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG)
{
    return HwGetHardwareInfo(port->Adapter->Hw, buffer, length, written);
}

NDIS_STATUS MpQueryPrivateFF000043(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    // Starts at 0, so that is what the caller sees if the state call does not fill the word.
    ULONG word = 0;
    HwGetRadioSwitchState(port->Adapter->Hw, &word);
    return put_u32(buffer, word, written);
}

NDIS_STATUS MpQueryPrivateFF000052(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    // The PHY-error counters of the device's PHY block, in order, into the
    // reply's words but the two kept zero (offsets 100 and 172).
    std::memset(buffer, 0, kPhyStatsSize);
    // With no PHY block the reply stays all zeros and succeeds.
    if (const auto* counters = (const ULONGLONG*)HwGetPhyStats(port->Adapter->Hw)) {
        ULONG word = 0;
        for (ULONG i = 0; i < kPhyStatsWords; i++, word++) {
            // Steps over a reserved word without using up a counter: counter 24 goes to offset 96,
            // counter 25 to 104 and the last, 31, to 128. Each counter is cut to its low 32 bits.
            if (word * 4 == 100 || word * 4 == 172)
                word++;
            Dot11PutU32(buffer, word * 4, (ULONG)counters[i]);
        }
    }
    *written = kPhyStatsSize;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFFB00009(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    if (!port->Vap)
        return kUnsuccessful;
    // Despite being a query, this changes state: the vap's list is cleared, and the reply is just
    // a zero word.
    HwClearVapList(port->Vap);
    return put_u32(buffer, 0, written);
}

NDIS_STATUS MpQueryPrivateFF500009(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG)
{
    if (!port->Vap)
        return kUnsuccessful;
    KEL_HW* hw = port->Adapter->Hw;
    auto* record = (UCHAR*)buffer;
    std::memset(record, 0, HW_LINK_STATS_RECORD_SIZE);
    put64(record, 0, MpVapStatCounter(ieee80211_vap_stats(port->Vap, 0), 7));
    // Works on the same record, so the order matters: the fields stored after this call stand
    // wherever both write, including the two cleared for an unassociated station.
    HwGetStatsRecord(hw, record);
    put64(record, 8, MpSumModeCounter(port, 11));
    put64(record, 16, MpSumModeCounter(port, 12));
    put64(record, 40, MpSumModeCounter(port, 0));
    ULONG mib[5] = {};
    ULONG count = 0;
    if (HwGetMibMacstats(hw, mib, 5, &count) == NDIS_STATUS_SUCCESS) {
        // Widening before the addition keeps the carry: 0xFFFFFFFF + 1 is stored as 0x100000000
        // instead of wrapping to 0. If the MIB read fails, this whole group of fields keeps what
        // the record already held.
        put64(record, 48, (ULONGLONG)mib[2] + mib[1]);
        put64(record, 56, mib[2]);
        put64(record, 64, mib[1]);
        put64(record, 72, mib[1]);
        put64(record, 88, mib[4]);
        put64(record, 104, mib[3]);
    }
    if (Sta11IsAssociated(port)) {
        // The rate passes through link_speed_word: 54000 kbit/s is stored as 54, while 500 kbit/s
        // becomes 0x800001F4.
        Dot11PutU32(record, 196, link_speed_word(HwGetNodeAvgRxRate(port->Vap)));
    } else {
        put64(record, 160, 0);
        put64(record, 168, 0);
    }
    Sta11CopyRoamCounters(port, record);
    *written = HW_LINK_STATS_RECORD_SIZE;
    return NDIS_STATUS_SUCCESS;
}

// Expects a zeroed record of at least 98 bytes, because fields with no value are skipped, not
// cleared; for an unassociated station that covers the address, the current channel and both
// qualities. Fields are packed without alignment, for example a byte at 10 followed by a word at
// 11, so they are written by offset and not through a struct.
void MpFillVendorStatus(MP_PORT* port, UCHAR* record, ULONG length)
{
    MP_ADAPTER* a = port->Adapter;
    ieee80211_radio* ic = radio_of(port);
    Dot11PutU32(record, 38, a->PhyCount);
    // The PHY modes stop where the channel numbers begin.
    for (ULONG i = 0; i < a->PhyCount && kVendorPhyModes + 4 * i + 4 <= kVendorStatusHead; i++) {
        ULONG mode = a->PhyModeOfPhy[i];
        // For this type the stored mode is not used; the mode is looked up backwards from the
        // table that maps modes to PHYs. If several modes point at this PHY the last one wins, and
        // if none does the result is 0.
        if (a->PhyTypes[i] == 7) {
            mode = 0;
            for (ULONG m = 0; m < MP_MAX_PHYS; m++)
                if (a->PhyOfPhyMode[m] == i)
                    mode = m;
        }
        Dot11PutU32(record, kVendorPhyModes + 4 * i, mode);
    }
    if (Sta11IsAssociated(port) && port->Vap) {
        ieee80211_vap* vap = port->Vap;
        STA_BSS_ADDRESS_STATUS bss_status;
        Sta11QueryBssAddress(port, &bss_status);
        std::memcpy(record, bss_status.Bssid, 6);
        Dot11PutU32(record, 6, wlan_vap_param_get(vap, 12));
        ieee80211_chan* cur = ic->ic_curchan;
        if (cur && cur != IEEE80211_CHAN_ANYC) {
            record[10] = cur->ic_ieee;
            Dot11PutU32(record, 11, cur->ic_freq);
        }
        ieee80211_node* bss = Sta11GetBssNode(port);
        const UCHAR v = HwModuleQueryByChip(a->Hw, bss, HwGetNodeTxRateKbps(vap));
        // The module's figure counts against the link: 10 gives a quality of 90, and anything
        // above 99 gives 0.
        LONG link_quality = v > 99 ? 0 : 100 - (LONG)v;
        if (link_quality > 100)
            link_quality = 100;
        Dot11PutU32(record, 23, (ULONG)link_quality);
        ULONG timing[4] = {};
        LONG noise = kDefaultNoiseFloor;
        // The measured noise replaces the default only if the callback exists, a real channel is
        // set and the call returns 0. It is the low 16 bits taken as signed, so 0xFFA1 means -95.
        if (ic->ic_get_mode_timing && cur && cur != IEEE80211_CHAN_ANYC && ic->ic_get_mode_timing(ic, cur, timing) == 0)
            noise = (LONG)(SHORT)(timing[1] & 0xFFFF);
        const LONG rssi = bss ? HwGetNodeRssiKind1(bss) : HW_NODE_RSSI_NONE;
        // At the default noise of -95 the constant cancels the noise term and leaves twice the
        // RSSI: 40 gives 80, and 50 or more gives 100. A noise floor 5 higher raises the result by
        // 10.
        LONG signal_quality = 2 * noise + 2 * rssi + 190;
        if (signal_quality > 99)
            signal_quality = 100;
        Dot11PutU32(record, 19, (ULONG)signal_quality);
    }
    const int32_t n = ic->ic_nchans;
    Dot11PutU32(record, 15, n > 0 ? (ULONG)n : 0);
    // Two limits apply, the radio's channel count and the record's length. With 24 channels and a
    // length of 108, ten numbers are stored although the count at offset 15 still says 24.
    for (int32_t k = 0; k < n && kVendorStatusHead + (ULONG)k < length; k++)
        record[kVendorStatusHead + (ULONG)k] = ic->ic_channels[k].ic_ieee;
}

NDIS_STATUS MpQueryPrivateFF50000A(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // The same size serves the length check, the clearing and the fill, so the channel list fits
    // the record that was checked. A short buffer is left untouched and the caller gets the size
    // to ask with.
    const ULONG size = vendor_status_length(port);
    if (length < size) {
        *needed = size;
        return kOverflow;
    }
    // MpFillVendorStatus skips fields it has no value for, so without this the caller's old bytes
    // would show through as data.
    std::memset(buffer, 0, size);
    MpFillVendorStatus(port, (UCHAR*)buffer, size);
    *written = size;
    return NDIS_STATUS_SUCCESS;
}
