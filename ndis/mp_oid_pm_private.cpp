// The maker's private wake controls (magic-packet password, fixed pattern,
// keep-alive frames, wake-up timer, the 256-byte software pattern), the
// mirrors that let tools built for either NDIS revision reach the standard
// power-management OIDs, the wake reason, and the station's keep-link arming.
// None keeps state in the port: everything lives on the hardware object.
#include <cstring>

#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_registry.h"
#include "ndis/port_main.h"

namespace {

// Serves private requests that arrive as queries even when they change something, so one buffer
// often carries the input in and the answer out. The wake controls unpack fixed offsets, call the
// hardware object and fold its failures into one status through answered. The mirrors check the
// record's header, present it to the standard OID as revision 1 where needed, dispatch it, then
// put the caller's revision back and handle the extra words themselves. The last handler stores
// KeepLinkWord on the adapter, which makes the pattern removals of the standard OIDs do nothing
// while the station stays connected.
constexpr NDIS_STATUS kOverflow = NDIS_STATUS_BUFFER_OVERFLOW;
constexpr UCHAR kHeaderType = NDIS_OBJECT_TYPE_DEFAULT;

constexpr ULONG kKeepaliveHeader = 12;           // selector, period, frame length
constexpr ULONG kSwoiMask = 256;
constexpr ULONG kSwoiParameters = 512;
// 256 bytes of pattern, 256 of mask and one parameter word at 512 make up the 516.
constexpr ULONG kSwoiRecord = 516;
constexpr ULONG kReasonWord = 8;                 // in the 20-byte wake reason record

// The mirrors' records as the two revisions size them.
constexpr ULONG kCapabilitiesV1 = 52, kCapabilitiesV2 = 60;
// The revision 2 record is the revision 1 record with one word added at offset 16, which is why
// kParametersV1 also serves as that word's offset.
constexpr ULONG kParametersV1 = 16, kParametersV2 = 20;
// Both revisions of the pattern list have this size, so only the revision byte tells them apart.
constexpr ULONG kPatternList = 196;
constexpr ULONG kOffloadEntry = 240;
constexpr ULONG kWakeReason = 20;

KEL_HW* hw_of(MP_PORT* port) { return port->Adapter->Hw; }

// Copies the word out, so neither the buffer nor the offset has to be aligned. The caller must
// have made sure that offset + 4 bytes exist.
ULONG word_at(const void* buffer, ULONG offset)
{
    ULONG v;
    std::memcpy(&v, (const UCHAR*)buffer + offset, 4);
    return v;
}

void put_word(void* buffer, ULONG offset, ULONG v) { std::memcpy((UCHAR*)buffer + offset, &v, 4); }

NDIS_OBJECT_HEADER header_of(const void* buffer)
{
    NDIS_OBJECT_HEADER h;
    std::memcpy(&h, buffer, sizeof h);
    return h;
}

void put_header(void* buffer, UCHAR revision, USHORT size)
{
    const NDIS_OBJECT_HEADER h{kHeaderType, revision, size};
    std::memcpy(buffer, &h, sizeof h);
}

// Revision and size must both match exactly; a larger record of the same revision does not count.
bool is(const NDIS_OBJECT_HEADER& h, UCHAR revision, USHORT size) { return h.Revision == revision && h.Size == size; }

// A private control's outcome: any failure of the hardware object is "not
// supported"; success reports the given bytes.
NDIS_STATUS answered(NDIS_STATUS s, PULONG written, ULONG bytes)
{
    // On failure the written count is left alone, so callers set it to zero beforehand.
    if (s != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_NOT_SUPPORTED;
    *written = bytes;
    return NDIS_STATUS_SUCCESS;
}

// The mirrors' first test: a record of the power-management kind.
bool pm_record(PVOID buffer, ULONG length) { return buffer && length >= 4 && header_of(buffer).Type == kHeaderType; }

// The revision-2 words of the capabilities: supported events and media events.
void add_supported_events(KEL_HW* hw, PVOID buffer)
{
    HW_WAKE_EVENT_RECORD events;
    HwInitWakeEventRecord(&events, 1);
    HwQueryWakeEvents(hw, &events);
    // The two words land at offsets 52 and 56, directly behind the revision 1 part, and end the
    // record at 60.
    put_word(buffer, kCapabilitiesV1, events.WakeUpEvents);
    put_word(buffer, kCapabilitiesV1 + 4, events.MediaSpecificWakeUpEvents);
}

// Replaces the whole record including the header, so a caller that needs a particular header must
// write it afterwards.
void fill_capabilities(KEL_HW* hw, PVOID buffer)
{
    NDIS_PM_CAPABILITIES pm;
    HwQueryPmCapabilities(hw, &pm);
    std::memcpy(buffer, &pm, sizeof pm);
}

// The parameter mirrors' record: -1 not one, 0 a revision they leave alone,
// else its revision (presented as revision 1 to the standard OID).
int parameters_revision(PVOID buffer, ULONG length)
{
    if (!pm_record(buffer, length))
        return -1;
    // Revision 2 with size 20 gives 2 and revision 1 with size 16 gives 1. A mixed pair such as
    // revision 2 with size 16 gives 0, which the mirrors answer with success and no data.
    const NDIS_OBJECT_HEADER h = header_of(buffer);
    return is(h, 2, kParametersV2) ? 2 : is(h, 1, kParametersV1) ? 1 : 0;
}

// Wake information bits, in the order they are tried, and the reason each gives.
struct ReasonRow {
    ULONG bit;
    ULONG reason;
};
// Order is priority, since the first matching row wins. Information 0x9 has bits 0x8 and 0x1 set;
// the 0x8 row comes first, so the reason is 0x0002 and not 0x0001. Moving rows changes the answer
// when several bits are set.
constexpr ReasonRow kReasons[] = {{0x1000, 0xF001}, {0x8, 0x0002},  {0x20, 0x1001}, {0x40, 0x1002}, {0x80, 0x1003},
                                  {0x1, 0x0001},    {0x2, 0x0001},  {0x10, 0x1000}, {0x4000, 0xF002}};

}  // namespace

/* ---- the private wake controls --------------------------------------------------------------- */

NDIS_STATUS MpQueryPrivateFFA31001(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    KEL_HW* hw = hw_of(port);
    ULONG version = 0;
    // If the version cannot be read it counts as 0, which selects the smaller frame limit.
    if (HwWowOffloadGetSwwowVersion(hw, &version) != NDIS_STATUS_SUCCESS)
        version = 0;
    // The full record is thus 100 bytes from version 1 on and 92 before that. A buffer too short
    // for the header is told this full size, because the real frame length is not known yet.
    const ULONG limit = version >= 1 ? 88 : 80;
    const ULONG record = kKeepaliveHeader + limit;
    if (length < kKeepaliveHeader) {
        *needed = record;
        return kOverflow;
    }
    // Tested against the limit before it is added to the header size, so the sum below cannot
    // wrap. A frame of 40 bytes then needs a buffer of 52.
    const ULONG frame_length = word_at(buffer, 8);
    if (frame_length > limit)
        return NDIS_STATUS_NOT_SUPPORTED;
    // The frame the header announces must follow it.
    if (length < kKeepaliveHeader + frame_length) {
        *needed = kKeepaliveHeader + frame_length;
        return kOverflow;
    }
    // The first word is the selector, the second the period, and the frame starts right behind the
    // header. Nothing is returned, so success reports zero bytes.
    return answered(HwWowSetKeepalive(hw, word_at(buffer, 0), word_at(buffer, 4), frame_length,
                                      (const UCHAR*)buffer + kKeepaliveHeader),
                    written, 0);
}

NDIS_STATUS MpQueryPrivateFFA31002(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    ULONG set = 0;
    // The selector comes in at offset 0 and the answer goes out at offset 4. The selector stays in
    // place, hence 8 bytes on success.
    const NDIS_STATUS s = HwWowGetKeepalive(hw_of(port), word_at(buffer, 0), &set);
    if (s == NDIS_STATUS_SUCCESS)
        put_word(buffer, 4, set);
    return answered(s, written, 8);
}

NDIS_STATUS MpQueryPrivateFFA31003(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    // The six bytes are input that stays in the buffer; the count reports them as the record's
    // size.
    return answered(HwWowEnableMagicPassword(hw_of(port), (const UCHAR*)buffer), written, 6);
}

NDIS_STATUS MpQueryPrivateFFA31004(MP_PORT* port, PVOID, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    // One call covers both the magic password and the fixed pattern, so a tool that wants to keep
    // one of them has to set it again.
    return answered(HwWowDisableMagicAndFixed(hw_of(port)), written, 0);
}

NDIS_STATUS MpQueryPrivateFFA31005(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    ULONG enabled = 0;
    const NDIS_STATUS s = HwWowGetMagicPassword(hw_of(port), &enabled);
    // The buffer is touched only on success, so a failed query leaves the caller's bytes as they
    // were.
    if (s == NDIS_STATUS_SUCCESS)
        put_word(buffer, 0, enabled);
    return answered(s, written, 4);
}

NDIS_STATUS MpQueryPrivateFFA31100(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    return answered(HwWowEnableFixedPattern(hw_of(port), (const UCHAR*)buffer), written, 6);
}

NDIS_STATUS MpQueryPrivateFFA31101(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    // The hardware object writes straight into the caller's buffer, with no local copy between.
    return answered(HwWowGetFixedPattern(hw_of(port), (UCHAR*)buffer), written, 6);
}

NDIS_STATUS MpQueryPrivateFFA31102(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    return answered(HwWowSetWakeupTimer(hw_of(port), word_at(buffer, 0)), written, 4);
}

NDIS_STATUS MpQueryPrivateFFA31103(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    return answered(HwVexaWakePatternSupportQuery(hw_of(port), (PUCHAR)buffer), written, 1);
}

NDIS_STATUS MpQueryPrivateFFA31300(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    KEL_HW* hw = hw_of(port);
    const UCHAR* b = (const UCHAR*)buffer;
    // The parameter word goes both ways: a local copy is passed by address, and whatever the call
    // leaves in it is written back at the same offset.
    ULONG parameters = word_at(buffer, kSwoiParameters);
    const NDIS_STATUS s = HwWowSetSwoiPattern(hw, b, b + kSwoiMask, &parameters);
    if (s != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_NOT_SUPPORTED;
    put_word(buffer, kSwoiParameters, parameters);
    // Set only after the pattern was accepted, so a refused pattern leaves the flags as they were.
    // MpQueryPrivateFFA31301 puts them back to 0.
    HwSetWowExtraFlags(hw, 3);
    *written = kSwoiRecord;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFFA31301(MP_PORT* port, PVOID, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    KEL_HW* hw = hw_of(port);
    const NDIS_STATUS s = HwWowDisableSwoiPattern(hw);
    // Cleared whatever the disable call returned; its status is kept first and decides the answer.
    HwSetWowExtraFlags(hw, 0);
    return answered(s, written, 0);
}

NDIS_STATUS MpQueryPrivateFFA31302(MP_PORT* port, PVOID buffer, ULONG, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    UCHAR* b = (UCHAR*)buffer;
    return answered(HwWowGetSwoiPattern(hw_of(port), b, b + kSwoiMask), written, kSwoiRecord);
}

/* ---- the revision mirrors --------------------------------------------------------------------- */

NDIS_STATUS MpQueryPrivateFFA3100C(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (!pm_record(buffer, length))
        return NDIS_STATUS_INVALID_DATA;
    const NDIS_OBJECT_HEADER h = header_of(buffer);
    KEL_HW* hw = hw_of(port);
    if (is(h, 1, kCapabilitiesV1)) {
        fill_capabilities(hw, buffer);
    } else if (is(h, 2, kCapabilitiesV2)) {
        fill_capabilities(hw, buffer);
        // The fill has just overwritten the header, so revision 2 and its size must be written
        // after it, not before.
        put_header(buffer, 2, kCapabilitiesV2);
        add_supported_events(hw, buffer);
    } else {
        // A valid header of another revision or size is no error: success with zero bytes tells
        // the tool that nothing was filled in.
        return NDIS_STATUS_SUCCESS;
    }
    *written = kCapabilitiesV2;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPrivateFFA3100E(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    // Negative means the buffer is no such record and is an error; zero means an unhandled
    // revision and is a quiet success.
    const int revision = parameters_revision(buffer, length);
    if (revision <= 0)
        return revision < 0 ? NDIS_STATUS_INVALID_DATA : NDIS_STATUS_SUCCESS;
    const bool v2 = revision == 2;
    // The standard OID is shown revision 1 whatever the caller sent, so the caller's revision has
    // to be remembered first.
    put_header(buffer, 1, kParametersV1);
    ULONG w = 0, n = 0;
    // The dispatcher's counts go into locals, because this handler reports its own record size and
    // not the inner one.
    const NDIS_STATUS s = MpQueryOidDispatch(port, OID_PM_PARAMETERS, buffer, length, &w, &n);
    if (v2) {
        // Done before the status is looked at, so a failed call also hands the caller its own
        // header back.
        put_header(buffer, 2, kParametersV2);
        if (s == NDIS_STATUS_SUCCESS) {
            HW_WAKE_EVENT_RECORD enabled;
            HwInitWakeEventRecord(&enabled, 2);
            HwQueryWakeEvents(hw_of(port), &enabled);
            // The standard OID fills only the revision 1 part, so the enabled media events are
            // fetched separately and put at offset 16.
            put_word(buffer, kParametersV1, enabled.MediaSpecificWakeUpEvents);
        }
    }
    if (s == NDIS_STATUS_SUCCESS)
        *written = kParametersV2;
    return s;
}

NDIS_STATUS MpQueryPrivateFFA31009(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    const int revision = parameters_revision(buffer, length);
    if (revision <= 0)
        return revision < 0 ? NDIS_STATUS_INVALID_DATA : NDIS_STATUS_SUCCESS;
    const bool v2 = revision == 2;
    put_header(buffer, 1, kParametersV1);
    // This request sets parameters although it arrives as a query, so the set handler's count of
    // bytes read is returned as the bytes written.
    const NDIS_STATUS s = MpSetOidDispatch(port, OID_PM_PARAMETERS, buffer, length, written, needed);
    if (v2) {
        put_header(buffer, 2, kParametersV2);
        HW_WAKE_EVENT_RECORD enabled;
        HwInitWakeEventRecord(&enabled, 2);
        // The media events word lies beyond the 16 bytes shown to the standard OID, so it is taken
        // from offset 16 and passed on here.
        enabled.MediaSpecificWakeUpEvents = word_at(buffer, kParametersV1);
        HwWowUpdateTiming(hw_of(port), &enabled);
    }
    return s;
}

NDIS_STATUS MpQueryPrivateFFA31010(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (!pm_record(buffer, length))
        return NDIS_STATUS_INVALID_DATA;
    // This copy keeps the caller's revision. The header in the buffer is rewritten as revision 1
    // for the dispatch, and the revision, byte 1 of the header, is restored from here whether or
    // not the dispatch succeeds.
    const NDIS_OBJECT_HEADER h = header_of(buffer);
    if (!is(h, 1, kPatternList) && !is(h, 2, kPatternList))
        return NDIS_STATUS_SUCCESS;
    put_header(buffer, 1, kPatternList);
    ULONG w = 0, n = 0;
    const NDIS_STATUS s = MpQueryOidDispatch(port, OID_PM_WOL_PATTERN_LIST, buffer, length, &w, &n);
    ((UCHAR*)buffer)[1] = h.Revision;
    if (s == NDIS_STATUS_SUCCESS)
        *written = kPatternList;
    return s;
}

NDIS_STATUS MpQueryPrivateFFA3100A(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    // Stricter than the other mirrors: a header of another revision or size is refused as bad
    // data, not quietly passed over.
    if (!pm_record(buffer, length) || !is(header_of(buffer), 1, kOffloadEntry))
        return NDIS_STATUS_INVALID_DATA;
    return MpSetOidDispatch(port, OID_PM_ADD_PROTOCOL_OFFLOAD, buffer, length, written, needed);
}

NDIS_STATUS MpQueryPrivateFFA3100F(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    ULONG w = 0, read = 0;
    // The same buffer serves as input and output, so its length is given twice. The inner counts
    // are dropped and a fixed record size is reported on success; only the needed size comes
    // straight from the dispatcher.
    const NDIS_STATUS s =
        MpMethodOidDispatch(port, OID_PM_GET_PROTOCOL_OFFLOAD, buffer, length, length, 0, &w, &read, needed);
    if (s == NDIS_STATUS_SUCCESS)
        *written = kOffloadEntry;
    return s;
}

NDIS_STATUS MpQueryPrivateFFA31012(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    // No header test here, because this request starts with the offload's identifier and not with
    // a record header.
    return MpSetOidDispatch(port, OID_PM_REMOVE_PROTOCOL_OFFLOAD, buffer, length, written, needed);
}

NDIS_STATUS MpQueryPrivateFFA31011(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (!pm_record(buffer, length))
        return NDIS_STATUS_INVALID_DATA;
    if (!is(header_of(buffer), 1, kWakeReason))
        return NDIS_STATUS_SUCCESS;
    // Read directly, without the enabled test that MpQueryWakeInfo makes on the same word.
    const ULONG info = HwWowGetInfoField(hw_of(port));
    ULONG reason = 0;
    for (const ReasonRow& r : kReasons)
        if (info & r.bit) {
            reason = r.reason;
            break;
        }
    // Only this word is changed; the rest of the record goes back as it came. If no row matched,
    // the reason is 0 and the call still succeeds.
    put_word(buffer, kReasonWord, reason);
    *written = kWakeReason;
    return NDIS_STATUS_SUCCESS;
}

/* ---- the station's keep-link arming ------------------------------------------------------------ */

NDIS_STATUS MpQueryArmStationWake(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    MP_ADAPTER* a = port->Adapter;
    const UCHAR* g4 = MpGetRegistryGroup(a, 4);
    // Each of these cases is a quiet success that arms nothing: no registry group, the setting
    // off, a port that is not a station, or no connection. The group pointer must be tested before
    // the setting is read from it.
    if (!g4 || !MpRegU16(g4, MP_G4_KEEP_LINK_WAKE) || port->PortType != MP_PORT_TYPE_STA || !PortIsStaConnected(port))
        return NDIS_STATUS_SUCCESS;
    // From here on keep_link sees this word. A nonzero value makes pattern removals do nothing
    // while the station is connected; zero lets them work again, though the parameters below are
    // still applied.
    a->KeepLinkWord = word_at(buffer, 0);
    NDIS_PM_PARAMETERS pm;
    // Fields not set below must go down as zero, since the hardware object receives the whole
    // structure.
    NdisZeroMemory(&pm, sizeof pm);
    pm.Header = {kHeaderType, 1, 8};
    pm.EnabledWoLPacketPatterns = 0x3;
    HwSetPmParameters(a->Hw, &pm);
    return NDIS_STATUS_SUCCESS;
}
