/*
 * Packs commands for the driver into one byte buffer, sends it as a method OID request, and
 * unpacks the same buffer afterwards, since the driver answers in place. Both command forms differ
 * only in their header and meet in Companion::run, which picks the layout by the payload's offset.
 * Indications go the other way: the adapter's list is scanned from a mark, and each record must
 * pass parse_private before it is matched.
 */
#include "platform/host/host_companion.h"

#include <cstring>

namespace host {
namespace companion {
namespace {

constexpr size_t kShortFormHeader = 4;

uint32_t u32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

void put32(Bytes& b, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; i++)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

bool parse_private(const StatusRecord& r, PrivateIndication* out)
{
    if (r.code != kMediaSpecificIndication || r.buffer.size() < kPrivateHeader)
        return false;
    const uint8_t* b = r.buffer.data();
    // Lengths are held in 64 bits so that a huge data length cannot wrap past the check. A data
    // length of 8 needs a total of 20 and a buffer of at least 24 bytes; bytes beyond that are
    // ignored.
    const uint64_t data_length = u32(b + 12);
    if ((uint64_t)u32(b) != data_length + 12 || kPrivateHeader + data_length > r.buffer.size())
        return false;
    out->port = r.port;
    out->signature = u32(b + 4);
    out->code = u32(b + 8);
    out->data.assign(r.buffer.begin() + kPrivateHeader, r.buffer.begin() + (long)(kPrivateHeader + data_length));
    return true;
}

// Input and output lengths are both the request's size, so a query's payload must be given as
// large as the answer expected.
CommandResult Companion::run(ULONG port, Bytes request, size_t payload_at)
{
    NDIS_OID_REQUEST r = make_oid_request(NdisRequestMethod, port, kOidNicSpecificExtension, request);
    r.DATA.METHOD_INFORMATION.InputBufferLength = (UINT)request.size();
    r.DATA.METHOD_INFORMATION.OutputBufferLength = (UINT)request.size();
    CommandResult result;
    result.status = host_.oid_request(adapter_, &r);
    if (payload_at == kLongFormHeader) {
        result.done = u32(request.data() + 16);
        result.needed = u32(request.data() + 20);
    }
    // The short form's payload is moved to the buffer's start.
    const size_t from = payload_at == kLongFormHeader ? payload_at : 0;
    // A short request of 12 bytes yields bytes 0 to 7; a long one yields everything from byte 24.
    result.payload.assign(request.begin() + (long)from, request.end() - (long)(payload_at - from));
    return result;
}

Bytes long_form(ULONG code, const Bytes& payload, ULONG direction)
{
    Bytes b(kLongFormHeader, 0);
    put32(b, 0, direction);
    put32(b, 4, code);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

CommandResult Companion::long_command(ULONG port, ULONG code, const Bytes& payload, ULONG direction)
{
    return run(port, long_form(code, payload, direction), kLongFormHeader);
}

CommandResult Companion::short_command(ULONG port, ULONG code, const Bytes& payload)
{
    Bytes b(kShortFormHeader, 0);
    put32(b, 0, code);
    b.insert(b.end(), payload.begin(), payload.end());
    return run(port, std::move(b), kShortFormHeader);
}

std::vector<PrivateIndication> Companion::since(size_t from, ULONG signature, ULONG code) const
{
    std::vector<PrivateIndication> out;
    const std::vector<StatusRecord>& all = adapter_->indications();
    for (size_t i = from; i < all.size(); i++) {
        PrivateIndication p;
        if (parse_private(all[i], &p) && (!signature || p.signature == signature) && (!code || p.code == code))
            out.push_back(std::move(p));
    }
    return out;
}

// Each check scans again from the mark, so a match recorded before the call counts too. got is
// written only on success.
bool Companion::wait_for(size_t from, ULONG signature, ULONG code, int64_t max_ms, PrivateIndication* got) const
{
    return run_until(max_ms, [&] {
        std::vector<PrivateIndication> seen = since(from, signature, code);
        if (!seen.empty() && got)
            *got = std::move(seen.front());
        return !seen.empty();
    });
}

}  // namespace companion
}  // namespace host
