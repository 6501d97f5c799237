// The CCX companion's side of the framing, for the tests: requests as it
// builds them and the station's reports as it reads them from the status
// indications.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "include/kel_ccx.h"
#include "platform/host/host.h"

namespace ndis_test {

struct CcxRecord {
    uint32_t type;
    std::vector<uint8_t> data;
};

struct CcxReport {
    uint32_t report_class;
    uint32_t type;
    std::vector<uint8_t> data;
};

inline uint32_t ccx_u32(const std::vector<uint8_t>& b, size_t off)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

inline void ccx_put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// A framed request: records 8 + length apart.
inline std::vector<uint8_t> ccx_request(uint32_t command, const std::vector<CcxRecord>& records)
{
    std::vector<uint8_t> b(KEL_CCX_FRAME_HEADER, 0);
    std::memcpy(b.data() + 4, KEL_CCX_SIGNATURE, 4);
    ccx_put32(b, 8, command);
    ccx_put32(b, 12, (uint32_t)records.size());
    for (const CcxRecord& r : records) {
        const size_t at = b.size();
        b.resize(at + 8, 0);
        ccx_put32(b, at, r.type);
        ccx_put32(b, at + 4, (uint32_t)r.data.size());
        b.insert(b.end(), r.data.begin(), r.data.end());
    }
    ccx_put32(b, 0, (uint32_t)b.size() - 4);
    return b;
}

// A tunnelled query or set payload {OID, counted, needed, buffer length, buffer}.
inline std::vector<uint8_t> ccx_oid_payload(uint32_t oid, const std::vector<uint8_t>& buffer)
{
    std::vector<uint8_t> p(16, 0);
    ccx_put32(p, 0, oid);
    ccx_put32(p, 12, (uint32_t)buffer.size());
    p.insert(p.end(), buffer.begin(), buffer.end());
    return p;
}

// The records of every CCX report among the indications, in order (11 +
// length apart, as the station frames them).
inline std::vector<CcxReport> ccx_reports(const std::vector<host::StatusRecord>& indications)
{
    std::vector<CcxReport> out;
    for (const auto& ind : indications) {
        if (ind.code != 0x40010012 || ind.buffer.size() < 16 ||
            std::memcmp(ind.buffer.data() + 4, KEL_CCX_SIGNATURE, 4) != 0)
            continue;
        const uint32_t report_class = ccx_u32(ind.buffer, 8);
        size_t at = 16;
        for (uint32_t i = 0; i < ccx_u32(ind.buffer, 12) && at + 8 <= ind.buffer.size(); i++) {
            const uint32_t n = ccx_u32(ind.buffer, at + 4);
            if (at + 8 + n > ind.buffer.size())
                break;
            out.push_back({report_class, ccx_u32(ind.buffer, at),
                           std::vector<uint8_t>(ind.buffer.begin() + at + 8, ind.buffer.begin() + at + 8 + n)});
            at += KEL_CCX_REPORT_STRIDE + n;
        }
    }
    return out;
}

}  // namespace ndis_test
