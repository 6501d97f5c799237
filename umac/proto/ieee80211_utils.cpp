/*
 * Helpers shared by the protocol code: sizing and reading 802.11 headers, calling a packet
 * buffer's optional methods, deferring work, choosing the channel width and dumping a frame as
 * text. The header functions build on one another, from the plain size through the variant that
 * accepts control frames to the padded forms, and the dump uses them to find the fields behind the
 * header. Deferred work comes in two kinds: a one-time call that allocates its work item when
 * asked, and a reserved one that holds its item from creation and guards it with a queued flag.
 * None of the header functions gets a frame length, so callers must check it themselves.
 */
#include "umac/proto/ieee80211_utils.h"

#include <cstdarg>
#include <cstdio>

#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/mp_services.h"
#include "kdl/os/win_nwf/mp_workitem.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/node/ieee80211_node.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_radio.h"

/* ---- header sizes ---------------------------------------------------------------------- */

uint32_t ieee80211_hdrsize(const uint8_t* hdr)
{
    // A control frame is only reported and then sized like the rest; callers that may meet one use
    // ieee80211_hdrsize_any.
    if ((hdr[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_CTL)
        kel_assert_noop("%s: control frame", __func__);
    uint32_t size = (hdr[1] & IEEE80211_FC1_DIR_MASK) == IEEE80211_FC1_DIR_DSTODS ? IEEE80211_HDR4_LEN
                                                                                    : IEEE80211_HDR_LEN;
    // The mask keeps the two type bits and the QoS bit of the subtype, so QoS data (0x88) and QoS
    // null (0xC8) both match, while plain data (0x08) does not. The order bit adds the HT control
    // field only for these frames.
    if ((hdr[0] & 0x8C) == (IEEE80211_FC0_TYPE_DATA | IEEE80211_FC0_SUBTYPE_QOS)) {
        size += 2;
        if (hdr[1] & IEEE80211_FC1_ORDER)
            size += IEEE80211_HTC_LEN;
    }
    return size;
}

static uint32_t pad_for(const ieee80211_radio* ic, uint32_t size)
{
    // Rounds up to a multiple of four when the radio pads headers: a QoS header of 26 bytes
    // becomes 28, and one of 24 stays 24.
    return (ieee80211_ic_flags_get(ic) & IEEE80211_F_DATAPAD) ? (size + 3) & ~3u : size;
}

uint32_t ieee80211_hdrsize_padded(const ieee80211_radio* ic, const uint8_t* hdr)
{
    return pad_for(ic, ieee80211_hdrsize(hdr));
}

uint32_t ieee80211_hdrsize_any(const uint8_t* hdr)
{
    if ((hdr[0] & IEEE80211_FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_CTL)
        return ieee80211_hdrsize(hdr);
    uint8_t subtype = hdr[0] & IEEE80211_FC0_SUBTYPE_MASK;
    // CTS and ACK carry a single address, which gives 10 bytes; the other control frames are taken
    // as having two, which gives 16.
    return subtype == IEEE80211_FC0_SUBTYPE_CTS || subtype == IEEE80211_FC0_SUBTYPE_ACK ? 10 : 16;
}

uint32_t ieee80211_hdrsize_any_padded(const ieee80211_radio* ic, const uint8_t* hdr)
{
    return pad_for(ic, ieee80211_hdrsize_any(hdr));
}

void ieee80211_frame_da_sa(const uint8_t* hdr, const uint8_t** da, const uint8_t** sa)
{
    // The two DS bits decide which address fields hold the destination and the source. The results
    // point into the header and live only as long as it does. With both bits set the source is the
    // fourth address, so the frame must be long enough for a four-address header.
    switch (hdr[1] & IEEE80211_FC1_DIR_MASK) {
    case IEEE80211_FC1_DIR_NODS:
        *da = hdr + IEEE80211_HDR_ADDR1;
        *sa = hdr + IEEE80211_HDR_ADDR2;
        break;
    case IEEE80211_FC1_DIR_TODS:
        *da = hdr + IEEE80211_HDR_ADDR3;
        *sa = hdr + IEEE80211_HDR_ADDR2;
        break;
    case IEEE80211_FC1_DIR_FROMDS:
        *da = hdr + IEEE80211_HDR_ADDR1;
        *sa = hdr + IEEE80211_HDR_ADDR3;
        break;
    default:
        *da = hdr + IEEE80211_HDR_ADDR3;
        *sa = hdr + IEEE80211_HDR_ADDR4;
        break;
    }
}

/* ---- packet-buffer primitives ---------------------------------------------------------------- */

uint8_t* ieee80211_wbuf_push(wbuf* buf, uint16_t n)
{
    // A buffer may come without methods, or without this one; push and pull then give null, and
    // the two tail calls give 1.
    return buf->methods && buf->methods->push ? buf->methods->push(buf, n) : nullptr;
}

uint8_t* ieee80211_wbuf_pull(wbuf* buf, uint16_t n)
{
    return buf->methods && buf->methods->pull ? buf->methods->pull(buf, n) : nullptr;
}

int ieee80211_wbuf_extend_tail(wbuf* buf, uint16_t n)
{
    return buf->methods && buf->methods->extend_tail ? buf->methods->extend_tail(buf, n) : 1;
}

int ieee80211_wbuf_trim_tail(wbuf* buf, uint16_t n)
{
    return buf->methods && buf->methods->trim_tail ? buf->methods->trim_tail(buf, n) : 1;
}

uint32_t ieee80211_wbuf_tailroom(const wbuf* buf)
{
    if (!buf->data || !buf->buf_start)
        return 0;
    // Used space is the headroom plus the packet: with data 32 bytes into a buffer of 256 and a
    // packet of 100, 132 are used and 124 are left. An overfull buffer gives 0 instead of wrapping
    // round.
    uint32_t used = (uint32_t)(buf->data - buf->buf_start) + buf->pktlen;
    return used < buf->buf_size ? buf->buf_size - used : 0;
}

void ieee80211_xor_block(uint8_t* dst, const uint8_t* src, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++)
        dst[i] ^= src[i];
}

uint8_t* ieee80211_wbuf_peek(wbuf* buf, uint16_t offset) { return MpWbufOffsetPtr(buf, offset); }

/* ---- deferred calls --------------------------------------------------------------------------- */

namespace {

/* Allocated from the OS device's own pool (not a memory handle, which may be
   gone before the work item runs). */
struct deferred_call {
    ieee80211_deferred_fn fn;
    void* arg;
};

void deferred_routine(PVOID context, MP_WORKITEM* item)
{
    auto* call = static_cast<deferred_call*>(context);
    // Both values are copied out because the call's memory is freed before fn runs.
    ieee80211_deferred_fn fn = call->fn;
    void* arg = call->arg;
    kdl_os_mem_free_cb(call);
    MpFreeWorkitem(item);
    /* The work item is gone already: the function gets none to free. */
    fn(arg, nullptr);
}

}  // namespace

int32_t ieee80211_run_or_defer(void* osdev, ieee80211_deferred_fn fn, void* arg)
{
    auto* bus = static_cast<HW_BUS_INFO*>(osdev);
    // While the adapter is halting nothing is queued: fn runs right here, in the caller's context,
    // so a caller must not hold a lock that fn takes.
    if (MpIsHalting(bus->Adapter)) {
        fn(arg, nullptr);
        return 0;
    }
    MP_WORKITEM* item = MpAllocateWorkitem(bus->MiniportAdapterHandle);
    if (!item)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    auto* call = static_cast<deferred_call*>(kdl_os_mem_alloc_cb(bus, sizeof(deferred_call)));
    if (!call) {
        MpFreeWorkitem(item);
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    }
    call->fn = fn;
    call->arg = arg;
    // Once queued, the call and the item belong to deferred_routine, which frees them. On a
    // refusal the routine does not run, so both are released here.
    if (MpQueueWorkitem(item, deferred_routine, call, 1, 0) == MP_WORKITEM_REFUSED) {
        kdl_os_mem_free_cb(call);
        MpFreeWorkitem(item);
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    }
    return 0;
}

struct ieee80211_reserved_call {
    // Kept for the life of the call and used again for each run, which is why queueing allocates
    // nothing.
    MP_WORKITEM* item;
    ieee80211_deferred_fn fn;
    void* arg;
    volatile LONG queued;   /* 1 from a queueing until its routine starts */
};

namespace {

void reserved_routine(PVOID context, MP_WORKITEM*)
{
    auto* call = static_cast<ieee80211_reserved_call*>(context);
    // Copied before the flag is cleared, because fn may free the call. Clearing the flag ahead of
    // fn means that a queueing made while fn runs leads to another run and is not lost.
    ieee80211_deferred_fn fn = call->fn;
    void* arg = call->arg;
    /* From here a queueing runs it again; fn may free the call. */
    InterlockedExchange(&call->queued, 0);
    fn(arg, nullptr);
}

}  // namespace

struct ieee80211_reserved_call* ieee80211_reserved_call_create(void* osdev, ieee80211_deferred_fn fn, void* arg)
{
    auto* bus = static_cast<HW_BUS_INFO*>(osdev);
    auto* call = static_cast<ieee80211_reserved_call*>(kdl_os_mem_alloc_cb(bus, sizeof(ieee80211_reserved_call)));
    if (!call)
        return nullptr;
    // Without a work item the call could not be queued, so it is given back and the caller gets
    // null.
    call->item = MpAllocateWorkitem(bus->MiniportAdapterHandle);
    if (!call->item) {
        kdl_os_mem_free_cb(call);
        return nullptr;
    }
    call->fn = fn;
    call->arg = arg;
    call->queued = 0;
    return call;
}

int32_t ieee80211_reserved_call_queue(struct ieee80211_reserved_call* call)
{
    if (!call)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    // Only the caller that turns the flag from 0 to 1 queues the item. The others return 0 as
    // well, since the run still to come covers their work too.
    if (InterlockedCompareExchange(&call->queued, 1, 0) != 0)
        return 0;
    if (MpQueueWorkitem(call->item, reserved_routine, call, 1, 0) == MP_WORKITEM_REFUSED) {
        // Without this reset the flag would stay 1 with no run to clear it, and later queueings
        // would report success without anything running.
        InterlockedExchange(&call->queued, 0);
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    }
    return 0;
}

void ieee80211_reserved_call_free(struct ieee80211_reserved_call* call)
{
    if (!call)
        return;
    MpFreeWorkitem(call->item);
    kdl_os_mem_free_cb(call);
}

// Accepts null, which is what the functions deferred here receive as their work item, so they can
// pass it on without a check.
void ieee80211_free_work_item(void* work_item)
{
    if (work_item)
        MpFreeWorkitem(static_cast<MP_WORKITEM*>(work_item));
}

/* ---- channel width by nodes ------------------------------------------------------------------ */

namespace {

void count_intolerant(void* arg, ieee80211_node* ni)
{
    // Counts a node only if it is associated, is HT, and either does not tolerate 40 MHz or asks
    // for 20 MHz.
    if (ni->ni_associd != 0 && (ni->ni_flags & IEEE80211_NODE_HT) &&
        (ni->ni_flags & (IEEE80211_NODE_40_INTOLERANT | IEEE80211_NODE_REQ_20MHZ)))
        (*static_cast<uint32_t*>(arg))++;
}

}  // namespace

void ieee80211_update_chwidth_by_nodes(wlan_dev_t ic)
{
    if (!ic->ic_cwm_get_width)
        return;
    int width = ic->ic_cwm_get_width(ic);
    if (ieee80211_ic_flags_get(ic) & IEEE80211_F_NO_CHWIDTH_RULE)
        return;
    uint32_t count = 0;
    ieee80211_for_each_node(ic, count_intolerant, &count);
    // One such node is enough to leave 40 MHz (width 1), and the way back from 20 MHz (width 0)
    // needs a count of zero. With width 0 and one such node left, neither branch is taken and the
    // width stays. Either switch method may be missing.
    if (width == 1 && count >= 1) {
        if (ic->ic_cwm_switch_to20)
            ic->ic_cwm_switch_to20(ic);
    } else if (width == 0 && count == 0) {
        if (ic->ic_cwm_switch_to40)
            ic->ic_cwm_switch_to40(ic);
    }
}

/* ---- frame dump ------------------------------------------------------------------------------- */

namespace {

// One line of output in a fixed buffer. The text is cut when full, and len never passes 511, which
// leaves room for the closing zero.
struct line_buf {
    char text[512];
    size_t len = 0;

    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (len >= sizeof(text) - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(text + len, sizeof(text) - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the full text would have had, not what fitted. With len at
        // 500 and 40 more characters, the sum of 540 is too long, so len becomes 511 and later
        // calls return at once.
        if (n > 0)
            len = len + (size_t)n < sizeof(text) ? len + (size_t)n : sizeof(text) - 1;
    }
};

// Indexed by the upper four bits of the first header byte, so it needs all 16 entries: 0x80 gives
// index 8, the beacon.
const char* const kMgtNames[16] = {"assoc_req", "assoc_resp", "reassoc_req", "reassoc_resp", "probe_req",
                                   "probe_resp", "reserved#6", "reserved#7", "beacon", "atim", "disassoc",
                                   "auth", "deauth", "action", "reserved#14", "reserved#15"};

}  // namespace

void ieee80211_dump_pkt(ieee80211_radio* ic, const uint8_t* frame, uint32_t len, int rate, int rssi)
{
    // The three addresses below are read without further checks, so anything shorter than a basic
    // header is dropped.
    if (len < IEEE80211_HDR_LEN)
        return;
    line_buf line;
    line.add("%llu ", (unsigned long long)os_get_timestamp_ms());
    const uint8_t* a1 = frame + IEEE80211_HDR_ADDR1;
    const uint8_t* a2 = frame + IEEE80211_HDR_ADDR2;
    const uint8_t* a3 = frame + IEEE80211_HDR_ADDR3;
    // Each form prints source, destination and then the remaining address in brackets; which field
    // holds which depends on the DS bits.
    switch (frame[1] & IEEE80211_FC1_DIR_MASK) {
    case IEEE80211_FC1_DIR_NODS:
        line.add("NODS %s", os_mac_to_text(a2).text);
        line.add("->%s", os_mac_to_text(a1).text);
        line.add("(%s)", os_mac_to_text(a3).text);
        break;
    case IEEE80211_FC1_DIR_TODS:
        line.add("TODS %s", os_mac_to_text(a2).text);
        line.add("->%s", os_mac_to_text(a3).text);
        line.add("(%s)", os_mac_to_text(a1).text);
        break;
    case IEEE80211_FC1_DIR_FROMDS:
        line.add("FRDS %s", os_mac_to_text(a3).text);
        line.add("->%s", os_mac_to_text(a1).text);
        line.add("(%s)", os_mac_to_text(a2).text);
        break;
    default:
        // The check at the top covers three addresses only, so the fourth needs its own.
        if (len >= IEEE80211_HDR4_LEN) {
            line.add("DSDS %s", os_mac_to_text(frame + IEEE80211_HDR_ADDR4).text);
            line.add("->%s", os_mac_to_text(a3).text);
            line.add("(%s", os_mac_to_text(a2).text);
            line.add("->%s)", os_mac_to_text(a1).text);
        }
        break;
    }
    switch (frame[0] & IEEE80211_FC0_TYPE_MASK) {
    case IEEE80211_FC0_TYPE_DATA:
        line.add(" data");
        break;
    case IEEE80211_FC0_TYPE_MGT:
        line.add(" %s", kMgtNames[frame[0] >> 4]);
        break;
    default:
        line.add(" type#%d", frame[0] & IEEE80211_FC0_TYPE_MASK);
        break;
    }
    uint32_t hdrlen = ieee80211_hdrsize_any(frame);
    if ((frame[0] & 0x8C) == (IEEE80211_FC0_TYPE_DATA | IEEE80211_FC0_SUBTYPE_QOS) && hdrlen <= len) {
        const uint8_t* qos = frame + hdrlen - 2;
        line.add(" QoS [TID %u%s]", qos[0] & IEEE80211_QOS_TID_MASK,
                 (qos[0] & IEEE80211_QOS_ACKPOLICY_NOACK) ? " NoAck" : "");
    }
    uint32_t padded = ieee80211_hdrsize_any_padded(ic, frame);
    // The IV follows the padded header, and at least four bytes of it must be in the frame before
    // any are read.
    if ((frame[1] & IEEE80211_FC1_PROTECTED) && padded + 4 <= len) {
        const uint8_t* iv = frame + padded;
        line.add(" WEP [IV %.02x %.02x %.02x", iv[0], iv[1], iv[2]);
        // Bit 0x20 of the fourth byte marks an extended IV of eight bytes, so the longer form is
        // printed only if those are present too. The key number is in the top two bits of the same
        // byte: 0x60 gives 1.
        if ((iv[3] & 0x20) && padded + 8 <= len)
            line.add(" %.02x %.02x %.02x", iv[4], iv[5], iv[6]);
        line.add(" KID %u]", iv[3] >> 6);
    }
    // The rate comes in halves of a megabit, so 108 prints as 54M and 11 as 5M. A negative rate or
    // rssi leaves the field out.
    if (rate >= 0)
        line.add(" %dM", rate / 2);
    if (rssi >= 0)
        line.add(" +%d", rssi);
    // Prints the bytes in pairs, with a space before those at even offsets. A long frame is cut
    // off where the line buffer ends.
    for (uint32_t i = 0; i < len; i++)
        line.add((i & 1) ? "%02x" : " %02x", frame[i]);
    kel_assert_noop("%s", line.text);
}
