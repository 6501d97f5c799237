// The miniport's side of the PAL's private OIDs for the operations' tests:
// the internal OID entry records each request (type, OID, port, the bytes
// handed in) and answers as scripted; the send and return entries record
// the frame lists. Put in place of the miniport's by link-time wrapping.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/ndis_miniport.h"
#include "platform/ndis_nbl.h"

namespace kel_fake {

struct PalOidRecord {
    ULONG type;
    ULONG oid;
    ULONG port;
    ULONG length;                 // information (method: input) length
    ULONG output;                 // method output length
    std::vector<uint8_t> bytes;   // the buffer as handed in
    PNDIS_OID_REQUEST request;
};

struct PalOidPath {
    std::vector<PalOidRecord> requests;
    // Answer of a request (may fill its buffer); unset: 259 for the
    // adapter-level 0xFF800001 and 0xFF800002, success for the rest.
    std::function<NDIS_STATUS(PNDIS_OID_REQUEST)> answer;
    std::vector<PNDIS_OID_REQUEST> pending;   // answered 259: owed a completion
    struct Sent {
        PNET_BUFFER_LIST nbls;
        ULONG port;
        ULONG flags;
        uintptr_t ieee8021q;
    };
    std::vector<Sent> sent;
    std::vector<std::pair<PNET_BUFFER_LIST, ULONG>> returned;
};

PalOidPath& pal_oid_path();
void reset_pal_oid_path();

}  // namespace kel_fake
