// Builders for kr7300 calibration images and their stores: a
// 1088-byte image set field by field from the documented layout, the
// compressed blocks of EEPROM and OTP (header, data, checksum, stored
// downward), a patch-list encoder, and the laying of a block chain into a
// store image. Nothing here is copied from anywhere.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

constexpr uint32_t kKr7300ImageSize = 1088;

struct Kr7300Image {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kKr7300ImageSize, 0);

    Kr7300Image& u8(uint32_t off, uint8_t v);
    Kr7300Image& u16(uint32_t off, uint16_t v);  // little-endian
    Kr7300Image& u32(uint32_t off, uint32_t v);  // little-endian
    Kr7300Image& mac(const std::vector<uint8_t>& address);

    // A plausible board: version 2, generic template id, a MAC address, two
    // chains, both bands.
    static Kr7300Image typical();
};

struct Kr7300PatchRecord {
    uint8_t offset;                 // from the end of the previous record
    std::vector<uint8_t> bytes;     // empty: a count-0 record (moves the position)
};

// Patch-list data from explicit records.
std::vector<uint8_t> kr7300_patch_list(const std::vector<Kr7300PatchRecord>& records);
// Patch-list data that turns base into target (gaps over 255 bridged with
// count-0 records, runs split at 255 bytes).
std::vector<uint8_t> kr7300_patch_diff(const std::vector<uint8_t>& base, const std::vector<uint8_t>& target);

struct Kr7300BlockOptions {
    uint8_t major = 1;
    uint8_t minor = 0;
    bool corrupt_checksum = false;
    int length_override = -1;       // header length field instead of the data size
};

// A compressed block in storage order: element k is the byte at the
// block's start address - k (header, data, checksum low, checksum high).
std::vector<uint8_t> kr7300_block(uint32_t code, uint32_t reference, const std::vector<uint8_t>& data,
                                  const Kr7300BlockOptions& options = Kr7300BlockOptions());

// A store of size bytes (filled with fill) with the blocks laid down one
// after the other from top downward, as the scan reads them.
std::vector<uint8_t> kr7300_store(uint32_t size, uint32_t top, const std::vector<std::vector<uint8_t>>& blocks,
                                  uint8_t fill = 0);

}  // namespace sim
