// OID requests of the whole-driver OID tests, issued as the operating system
// issues them through the host, each over a buffer of its own exact size (a
// zero-length one too is an allocation of its own, never null), so that a
// handler reading or writing past the length is a sanitizer report; and the
// kinds of port the operating system makes, each made by its OIDs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ndis/mp_oid_ids.h"
#include "platform/host/host.h"
#include "platform/host/host_companion.h"
#include "platform/host/host_wfd.h"
#include "tools/kelsim/scenario.h"

namespace oid_ports {

constexpr NDIS_STATUS kGateRefusal = NDIS_STATUS_INVALID_DEVICE_STATE;

inline bool length_refusal(NDIS_STATUS s)
{
    return s == NDIS_STATUS_INVALID_LENGTH || s == NDIS_STATUS_BUFFER_OVERFLOW || s == NDIS_STATUS_BUFFER_TOO_SHORT;
}

struct Answer {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    ULONG length = 0;
    ULONG needed = 0;
    ULONG done = 0;   // bytes written (query, method) or read (set)
};

// One request of the type (query, set or method: input and output both the
// length) on the port; the buffer holds zeros.
inline Answer issue(kelsim::Scenario& s, ULONG type, ULONG port, ULONG oid, ULONG length)
{
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[length]());
    std::vector<uint8_t> none;
    NDIS_OID_REQUEST r = host::make_oid_request(type, port, oid, none);
    r.DATA.QUERY_INFORMATION.InformationBuffer = buffer.get();
    r.DATA.QUERY_INFORMATION.InformationBufferLength = length;
    if (type == NdisRequestMethod) {
        r.DATA.METHOD_INFORMATION.InputBufferLength = length;
        r.DATA.METHOD_INFORMATION.OutputBufferLength = length;
    }
    Answer a;
    a.length = length;
    a.status = s.host().oid_request(s.adapter(), &r);
    if (type == NdisRequestMethod) {
        a.needed = r.DATA.METHOD_INFORMATION.BytesNeeded;
        a.done = r.DATA.METHOD_INFORMATION.BytesWritten + r.DATA.METHOD_INFORMATION.BytesRead;
    } else if (type == NdisRequestSetInformation) {
        a.needed = r.DATA.SET_INFORMATION.BytesNeeded;
        a.done = r.DATA.SET_INFORMATION.BytesRead;
    } else {
        a.needed = r.DATA.QUERY_INFORMATION.BytesNeeded;
        a.done = r.DATA.QUERY_INFORMATION.BytesWritten;
    }
    return a;
}

// A request over a buffer of garbage followed by guard bytes: what it
// answered, whether the guard bytes held and the buffer's bytes after it. A
// null buffer is sent for a zero length when asked.
struct Probe {
    Answer answer;
    std::vector<uint8_t> before, after;
    bool guard_intact = true;
};

constexpr size_t kGuardBytes = 32;
constexpr uint8_t kGuard = 0xE7;

inline uint8_t garbage(size_t i) { return (uint8_t)(0x5A ^ (i * 37 + 11)); }

inline Probe probe(kelsim::Scenario& s, ULONG type, ULONG port, ULONG oid, ULONG length, bool null_buffer = false)
{
    Probe p;
    std::vector<uint8_t> storage(length + kGuardBytes, kGuard);
    for (ULONG i = 0; i < length; i++)
        storage[i] = garbage(i);
    p.before.assign(storage.begin(), storage.begin() + length);
    std::vector<uint8_t> none;
    NDIS_OID_REQUEST r = host::make_oid_request(type, port, oid, none);
    r.DATA.QUERY_INFORMATION.InformationBuffer = null_buffer ? nullptr : storage.data();
    r.DATA.QUERY_INFORMATION.InformationBufferLength = length;
    if (type == NdisRequestMethod) {
        r.DATA.METHOD_INFORMATION.InputBufferLength = length;
        r.DATA.METHOD_INFORMATION.OutputBufferLength = length;
    }
    Answer& a = p.answer;
    a.length = length;
    a.status = s.host().oid_request(s.adapter(), &r);
    if (type == NdisRequestMethod) {
        a.needed = r.DATA.METHOD_INFORMATION.BytesNeeded;
        a.done = std::max(r.DATA.METHOD_INFORMATION.BytesWritten, r.DATA.METHOD_INFORMATION.BytesRead);
    } else if (type == NdisRequestSetInformation) {
        a.needed = r.DATA.SET_INFORMATION.BytesNeeded;
        a.done = r.DATA.SET_INFORMATION.BytesRead;
    } else {
        a.needed = r.DATA.QUERY_INFORMATION.BytesNeeded;
        a.done = r.DATA.QUERY_INFORMATION.BytesWritten;
    }
    p.after.assign(storage.begin(), storage.begin() + length);
    for (size_t i = length; i < storage.size(); i++)
        p.guard_intact = p.guard_intact && storage[i] == kGuard;
    return p;
}

// The request from an empty buffer on, grown to the bytes the driver says it
// needs while it refuses the length (as the operating system asks again).
inline Answer grown(kelsim::Scenario& s, ULONG type, ULONG port, ULONG oid)
{
    constexpr ULONG kLargest = 64 * 1024;
    Answer a = issue(s, type, port, oid, 0);
    for (int i = 0; i < 4 && length_refusal(a.status) && a.needed > a.length && a.needed <= kLargest; i++)
        a = issue(s, type, port, oid, a.needed);
    return a;
}

// The OIDs the adapter lists in OID_GEN_SUPPORTED_LIST.
inline std::vector<ULONG> supported_oids(kelsim::Scenario& s)
{
    std::vector<uint8_t> b(4096);
    ULONG written = 0;
    if (s.query_oid(0, OID_GEN_SUPPORTED_LIST, b, &written) != NDIS_STATUS_SUCCESS)
        return {};
    std::vector<ULONG> out;
    for (ULONG i = 0; i + 4 <= written; i += 4)
        out.push_back(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | (ULONG)b[i + 3] << 24);
    return out;
}

// The kinds of port; each answers its own OIDs.
enum Kind : unsigned {
    kStation = 1u << 0,            // the adapter's station port (its own record)
    kSecondaryStation = 1u << 1,   // a station role on a secondary port (the virtual station)
    kAccessPoint = 1u << 2,
    kDevice = 1u << 3,             // Wi-Fi Direct device
    kGroupOwner = 1u << 4,
    kClient = 1u << 5,
};
constexpr unsigned kEveryKind = kStation | kSecondaryStation | kAccessPoint | kDevice | kGroupOwner | kClient;

// DOT11_CURRENT_OPERATION_MODE of the mode.
inline std::vector<uint8_t> operation_mode(ULONG mode)
{
    std::vector<uint8_t> b(8, 0);
    for (int i = 0; i < 4; i++)
        b[4 + i] = (uint8_t)(mode >> (8 * i));
    return b;
}

// A port of the kind made on the running adapter as the operating system
// and its companion make it; its NDIS port number, or -1 on a failure.
inline long make_port(kelsim::Scenario& s, Kind kind)
{
    host::wfd::Service service(s.host(), s.adapter());
    ULONG port = 0;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    switch (kind) {
    case kStation:
        return 0;
    case kAccessPoint:
        status = service.create_port(0x08, &port, nullptr);
        break;
    case kDevice:
        status = service.create_port(host::wfd::kModeDevice, &port, nullptr);
        break;
    case kGroupOwner:
        status = service.create_port(host::wfd::kModeGroupOwner, &port, nullptr);
        break;
    case kClient:
        status = service.create_port(host::wfd::kModeClient, &port, nullptr);
        break;
    case kSecondaryStation: {
        // The companion marks a made port secondary (0xFFA50003); the
        // station operation mode then gives it the station role.
        const kelsim::CreateMacResult made = s.create_mac();
        if (!made.ok())
            return -1;
        port = made.port;
        host::companion::Companion companion(s.host(), s.adapter());
        status = companion.long_command(port, 0xFFA50003, {1, 0, 0, 0}).status;
        if (status != NDIS_STATUS_SUCCESS)
            return -1;
        // Its answer is not relied on: the tests check the role by an OID.
        service.set(port, OID_DOT11_CURRENT_OPERATION_MODE, operation_mode(4));
        break;
    }
    }
    return status == NDIS_STATUS_SUCCESS ? (long)port : -1;
}

}  // namespace oid_ports
