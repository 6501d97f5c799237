// A DOT11 scan request as the operating system sends it, for the scan tests
// of the station and the P2P-type ports.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ndis/mp_scan.h"

namespace ndis_test {

inline void scan_put32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    if (b.size() < off + 4)
        b.resize(off + 4);
    std::memcpy(b.data() + off, &v, 4);
}

// A scan request: one SSID "kel", then the PHY type infos, then the IEs.
struct ScanRequestSpec {
    uint32_t bss_type = 3;
    uint32_t scan_type = DOT11_SCAN_TYPE_ACTIVE;
    std::vector<uint32_t> ssid_lengths = {3};
    bool restricted = false;
    std::vector<uint32_t> channels;        // one PHY type info when not empty
    uint32_t channel_type = 2;             // 1 numbers, else MHz
    std::vector<uint8_t> ies;
};

inline std::vector<uint8_t> scan_request(const ScanRequestSpec& s = ScanRequestSpec())
{
    std::vector<uint8_t> b(DOT11_SCAN_BUFFER, 0);
    scan_put32(b, DOT11_SCAN_BSS_TYPE, s.bss_type);
    scan_put32(b, DOT11_SCAN_TYPE, s.scan_type);
    b[DOT11_SCAN_RESTRICTED] = s.restricted;
    scan_put32(b, DOT11_SCAN_SSIDS_OFFSET, 0);
    scan_put32(b, DOT11_SCAN_SSID_COUNT, (uint32_t)s.ssid_lengths.size());
    for (uint32_t len : s.ssid_lengths) {
        size_t at = b.size();
        b.resize(at + DOT11_SSID_SIZE, 0);
        scan_put32(b, at, len);
        std::memcpy(b.data() + at + 4, "kel", 3);
    }
    scan_put32(b, DOT11_SCAN_PHY_INFOS_OFFSET, (uint32_t)(b.size() - DOT11_SCAN_BUFFER));
    scan_put32(b, DOT11_SCAN_PHY_INFO_COUNT, s.channels.empty() ? 0 : 1);
    if (!s.channels.empty()) {
        size_t at = b.size();
        b.resize(at + DOT11_PHY_INFO_SIZE, 0);
        b[at + DOT11_PHY_INFO_USE_PARAMETERS] = 1;
        scan_put32(b, at + DOT11_PHY_INFO_PROBE_DELAY, 3000);
        scan_put32(b, at + DOT11_PHY_INFO_MIN_CHANNEL_TIME, 20);
        scan_put32(b, at + DOT11_PHY_INFO_MAX_CHANNEL_TIME, 100);
        scan_put32(b, at + DOT11_PHY_INFO_CHANNEL_TYPE, s.channel_type);
        scan_put32(b, at + DOT11_PHY_INFO_LIST_SIZE, (uint32_t)(4 * s.channels.size()));
        for (uint32_t c : s.channels)
            scan_put32(b, b.size(), c);
    }
    scan_put32(b, DOT11_SCAN_IES_OFFSET, (uint32_t)(b.size() - DOT11_SCAN_BUFFER));
    scan_put32(b, DOT11_SCAN_IES_LENGTH, (uint32_t)s.ies.size());
    b.insert(b.end(), s.ies.begin(), s.ies.end());
    if (b.size() < DOT11_SCAN_REQUEST_SIZE)
        b.resize(DOT11_SCAN_REQUEST_SIZE, 0);
    return b;
}

}  // namespace ndis_test
