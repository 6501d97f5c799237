// A user-mode companion of the driver on one adapter, as the vendor's
// services speak to it: NIC-specific extension commands through
// OID_DOT11_NIC_SPECIFIC_EXTENSION (a method request) on a port, in the long
// form (direction, code, 16 bytes, then the payload; the driver writes its
// counters back into the header) or the short form (code, then the
// payload); and the driver's private media-specific indications read back
// by their signature word (the tag) and event code. Every read checks the
// payload's own lengths against the indication's buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host/host.h"

namespace host {
namespace companion {

using Bytes = std::vector<uint8_t>;

constexpr ULONG kOidNicSpecificExtension = 0x0D01035C;
constexpr NDIS_STATUS kMediaSpecificIndication = (NDIS_STATUS)0x40010012;
constexpr size_t kLongFormHeader = 24;
constexpr size_t kPrivateHeader = 16;   // total, signature, code, data length

// Directions of the long form.
enum Direction : ULONG { kQuery = 0, kSet = 1, kMethod = 2 };

struct CommandResult {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    ULONG done = 0;     // long form: bytes read (set) or written (query, method) from the header
    ULONG needed = 0;   // long form: bytes needed from the header
    Bytes payload;      // the payload as the driver left it (answers of queries and methods)
};

// A command's request in the long form: direction, code, 16 bytes the
// driver fills (bytes done at 16, bytes needed at 20), then the payload.
Bytes long_form(ULONG code, const Bytes& payload, ULONG direction = kSet);

// One private indication: the port it came on and its payload's parts.
struct PrivateIndication {
    ULONG port = 0;
    ULONG signature = 0;
    ULONG code = 0;
    Bytes data;
};

// The private payload of an indication; false when it is not a
// media-specific indication or its lengths (total = 12 + data length, data
// inside the buffer) do not hold.
bool parse_private(const StatusRecord& r, PrivateIndication* out);

class Companion {
public:
    Companion(Host& host, Adapter* adapter) : host_(host), adapter_(adapter) {}

    // A command in the long form on the port, waited for.
    CommandResult long_command(ULONG port, ULONG code, const Bytes& payload, ULONG direction = kSet);
    // A command in the short form on the port (the driver chooses its
    // direction by the code), waited for.
    CommandResult short_command(ULONG port, ULONG code, const Bytes& payload);

    // The adapter's indications so far, and the well-formed private ones
    // from that mark on, of the signature and the code (0: any).
    size_t mark() const { return adapter_->indications().size(); }
    std::vector<PrivateIndication> since(size_t from, ULONG signature = 0, ULONG code = 0) const;
    // Runs the clock in 1 ms steps until such an indication comes after the
    // mark, for at most max_ms; the first one.
    bool wait_for(size_t from, ULONG signature, ULONG code, int64_t max_ms, PrivateIndication* got = nullptr) const;

    Adapter* adapter() const { return adapter_; }

private:
    CommandResult run(ULONG port, Bytes request, size_t payload_at);

    Host& host_;
    Adapter* adapter_;
};

}  // namespace companion
}  // namespace host
