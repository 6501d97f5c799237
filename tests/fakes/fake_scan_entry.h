// Scan entries built from raw element bytes for the units that read
// entries: a test gives the fixed fields and the elements as they come off
// the air; get() hands out a real entry of the scan table's layout whose
// element list finds each element as the receive path would classify it
// (HT Capabilities and HT Operation answer their bodies), without the
// parser's checks, so that readers can be shown malformed elements.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "umac/scan/ieee80211_scan_table.h"

namespace kel_fake {

struct FakeScanEntry {
    std::array<uint8_t, 6> macaddr{};
    std::array<uint8_t, 6> bssid{};
    ieee80211_chan* channel = nullptr;
    std::vector<uint8_t> ssid;
    uint16_t capinfo = 0;
    uint8_t erp = 0;
    uint16_t intval = 100;
    std::array<uint8_t, 8> tsf{};
    // The stored frame body: 12 fixed bytes, then the elements.
    std::vector<uint8_t> body = std::vector<uint8_t>(12, 0);

    // A real entry reflecting the fields as they are now, at the same
    // address for every call; its element pointers are valid until the next
    // get() or the end of this object.
    ieee80211_scan_entry* get();

private:
    std::shared_ptr<ieee80211_scan_entry> built_;
    std::shared_ptr<std::vector<uint8_t>> stored_;
};

// An entry for the address (also its BSSID) on the channel.
FakeScanEntry make_scan_entry(const uint8_t* mac, ieee80211_chan* chan, std::initializer_list<uint8_t> ssid);
// Appends one element: id, length and body as given.
void add_element(FakeScanEntry& se, uint8_t id, std::initializer_list<uint8_t> body);
// Appends raw element bytes (id and length included, unchecked).
void add_raw(FakeScanEntry& se, std::initializer_list<uint8_t> bytes);

}  // namespace kel_fake
