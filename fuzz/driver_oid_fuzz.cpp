// Any OID request through the host into the whole driver, one non-direct
// request at a time as NDIS issues them (a pended one is waited for): any
// request type, OID number, port and buffer. The input: a selector byte
// (bits 0-1: query, set, method or statistics query; bit 2: the OID is one
// the driver lists as supported, by the next two bytes (an index taken
// modulo the list's length, so every listed OID can be drawn), else the next
// four bytes are the number; bit 3: port number from the next byte), a 16-bit buffer
// length (at most 4096; a method's output length follows), then the buffer's
// bytes (the rest zero). The buffer has its own exact size, so an access
// past its length is a sanitizer report. Several requests may follow one
// another. Each input runs under the leak check, the station port
// restored and connected again and the input's ports deleted after each pass.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/driver_fuzz_support.h"
#include "platform/host/host.h"

namespace {

constexpr uint32_t kMaxBuffer = 4096;
const ULONG kTypes[4] = {NdisRequestQueryInformation, NdisRequestSetInformation, NdisRequestMethod,
                         NdisRequestQueryStatistics};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kelsim::Scenario& s = kel_fuzz::driver();
    kel_fuzz::keep_connected();
    kel_fuzz::leak_checked([&] {
        kel_fuzz::Input in{data, size};
        for (int requests = 0; requests < 4 && !in.empty(); requests++) {
            const uint8_t sel = in.u8();
            const ULONG oid = (sel & 4) ? kel_fuzz::listed_oid(in.u16()) : in.u32();
            const ULONG port = (sel & 8) ? in.u8() : 0;
            const uint32_t len = in.u16() % (kMaxBuffer + 1);
            const uint32_t out_len = (sel & 3) == 2 ? in.u16() % (kMaxBuffer + 1) : 0;
            const uint32_t room = len > out_len ? len : out_len;
            std::vector<uint8_t> buffer(room);
            in.take(buffer.data(), len);

            NDIS_OID_REQUEST req = kel_fuzz::oid_request(kTypes[sel & 3], oid, port,
                                                         buffer.empty() ? nullptr : buffer.data(), len, out_len,
                                                         (PVOID)0xF022);
            kel_fuzz::request(s, req);
            kel_fuzz::settle(1);
        }
        kel_fuzz::keep_connected();
    });
    return 0;
}
