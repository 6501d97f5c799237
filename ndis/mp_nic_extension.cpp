// The NIC-specific extension's entry: the request's short or long form is
// parsed into one command (code, direction, payload and its lengths), the
// command runs from the table here or goes on to the rest of the command
// table and the tunnel, and the long form gets its counters back in its
// header. The spectral commands' handlers live here too.
#include "ndis/mp_nic_extension.h"

#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_scan.h"
#include "ndis/port_main.h"

namespace {

constexpr NDIS_STATUS kInvalidParameter = (NDIS_STATUS)0xC000000D;
constexpr NDIS_STATUS kOverflow = (NDIS_STATUS)0x80000005;
constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015;
constexpr ULONG kShortFormHeader = 4;
constexpr ULONG kSpectralControlShortest = 8;    // the spectral command word and one input word

enum : ULONG { kQuery = 0, kSet = 1, kMethod = 2 };

struct NicCommand {
    MP_PORT* port;
    ULONG code;
    ULONG direction;
    UCHAR* payload;
    ULONG in;            // payload input length
    ULONG out;           // payload output length
    ULONG header;        // header length
    ULONG offset;        // payload offset
    PULONG written;
    PULONG read;
    PULONG needed;
};

typedef NDIS_STATUS (*NicCommandHandler)(NicCommand& c);

ULONG get32(const UCHAR* p) { return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24; }
void put32(UCHAR* p, ULONG v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (UCHAR)(v >> (8 * i));
}

NDIS_STATUS spectral_control(NicCommand& c)
{
    if (c.in < kSpectralControlShortest) {
        *c.needed = kSpectralControlShortest;
        return kOverflow;
    }
    return MpNicSpectralControl(c.port, c.payload, c.in, c.written, c.read, c.needed);
}

// A wildcard scan of every BSS type and channel: the request header and, in
// its buffer, the one SSID it names (empty), so that it lies whole inside
// the length handed to the scan.
constexpr ULONG kSpectralScanRequestLength = DOT11_SCAN_BUFFER + DOT11_SSID_SIZE;

NDIS_STATUS spectral_scan(NicCommand& c)
{
    KEL_HW* hw = c.port->Adapter->Hw;
    if (!c.payload || c.in == 0 || c.payload[0] == 0) {
        HwSpectralControl2(hw, FALSE);
        return NDIS_STATUS_SUCCESS;
    }
    HwSpectralControl2(hw, TRUE);
    UCHAR request[kSpectralScanRequestLength] = {};
    put32(request + DOT11_SCAN_BSS_TYPE, 3);
    for (ULONG i = 0; i < 6; i++)
        request[DOT11_SCAN_BSSID + i] = 0xFF;
    put32(request + DOT11_SCAN_TYPE, DOT11_SCAN_TYPE_VENDOR);
    put32(request + DOT11_SCAN_SSID_COUNT, 1);
    return MpOidScanRequest(c.port, request, sizeof request, c.read, c.needed, 2);
}

struct NicCommandRow {
    ULONG code;
    NicCommandHandler run;
};

const NicCommandRow kNicCommands[] = {
    {MP_NIC_CMD_SPECTRAL_CONTROL, spectral_control},
    {MP_NIC_CMD_SPECTRAL_SCAN, spectral_scan},
};

bool set_by_short_form(ULONG code) { return code == 0xFF500003 || code == 0xFF500005 || code == 0xFFA30012; }

// The long form's lengths as the handler sees them.
void parse_long_form(NicCommand& c, UCHAR* buffer, ULONG in, ULONG out)
{
    c.direction = get32(buffer);
    c.code = get32(buffer + 4);
    c.header = MP_NIC_LONG_FORM_HEADER;
    const ULONG out_payload = out > MP_NIC_LONG_FORM_HEADER ? out - MP_NIC_LONG_FORM_HEADER : 0;
    if (c.direction == kQuery || c.direction == kSet) {
        const ULONG total = in > out ? in : out;
        c.in = total - MP_NIC_LONG_FORM_HEADER;
        c.out = out_payload;
        c.offset = c.in ? MP_NIC_LONG_FORM_HEADER : 0;
        c.payload = c.in ? buffer + MP_NIC_LONG_FORM_HEADER : nullptr;
    } else if (c.direction == kMethod) {
        c.in = in > MP_NIC_LONG_FORM_HEADER ? in - MP_NIC_LONG_FORM_HEADER : 0;
        c.out = out_payload;
        c.offset = out_payload ? MP_NIC_LONG_FORM_HEADER : 0;
        c.payload = c.in || c.out ? buffer + MP_NIC_LONG_FORM_HEADER : buffer;
    } else {
        c.in = in;
        c.out = out;
        c.offset = 0;
        c.payload = buffer;
    }
}

}  // namespace

NDIS_STATUS MpNicSpectralControl(MP_PORT* port, PVOID payload, ULONG length, PULONG written, PULONG read,
                                 PULONG needed)
{
    if (!payload || length < 4) {
        *needed = kSpectralControlShortest;
        *written = 0;
        return kInvalidData;
    }
    // The query dispatcher hands one counter for written and read: written last.
    *read = 0;
    *needed = 0;
    ULONG out_length = length - 4;
    *written = out_length;
    UCHAR* p = (UCHAR*)payload;
    const ULONG answer = HwSpectralControl(port->Adapter->Hw, get32(p), p + 4, length - 4, p + 4, &out_length);
    *written = answer ? 0 : out_length;
    return (NDIS_STATUS)answer;
}

NDIS_STATUS MpNicSpecificExtensionMethod(MP_PORT* port, PVOID buffer, ULONG input_length, ULONG output_length,
                                         PULONG written, PULONG read, PULONG needed)
{
    *written = 0;
    *read = 0;
    *needed = 0;
    if (input_length < kShortFormHeader || !buffer)
        return kInvalidParameter;
    UCHAR* b = (UCHAR*)buffer;
    NicCommand c{};
    c.port = port;
    c.written = written;
    c.read = read;
    c.needed = needed;
    const bool long_form = input_length >= MP_NIC_LONG_FORM_HEADER;
    if (long_form) {
        parse_long_form(c, b, input_length, output_length);
    } else {
        c.code = get32(b);
        c.in = input_length - kShortFormHeader;
        NdisMoveMemory(b, b + kShortFormHeader, c.in);
        c.payload = b;
        c.out = output_length;
        c.header = kShortFormHeader;
        c.offset = 0;
        c.direction = set_by_short_form(c.code) ? kSet : kQuery;
    }
    if (c.code == OID_DOT11_NIC_SPECIFIC_EXTENSION)
        return kInvalidParameter;

    NicCommandHandler run = nullptr;
    for (const NicCommandRow& row : kNicCommands)
        if (row.code == c.code)
            run = row.run;
    const NDIS_STATUS answer = run ? run(c)
                                   : MpNicSpecificCommand(port, c.code, c.direction, c.payload, c.in, c.out, c.header,
                                                          c.offset, written, read, needed);
    if (long_form) {
        put32(b + 16, c.direction == kQuery ? *written : *read);
        put32(b + 20, *needed);
    }
    return answer;
}

NDIS_STATUS MpNicSpecificExtension(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    return MpNicSpecificExtensionMethod(port, buffer, length, length, written, written, needed);
}
