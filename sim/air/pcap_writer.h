// A capture of the simulated air: a pcap file (link type 127, radiotap) to
// which frames are appended as they were sent or heard, each behind a small
// radiotap header (the flags field: FCS at the end, header padding); with
// link type 105, the bare 802.11 frames (no FCS, no padding); with link type
// 192 (PPI), frames behind PPI fields the caller filled.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace sim_air {

class PcapWriter {
public:
    static constexpr uint32_t kLinkTypeIeee80211 = 105;
    static constexpr uint32_t kLinkTypeRadiotap = 127;
    static constexpr uint32_t kLinkTypePpi = 192;

    // Creates (truncates) the file; ok() tells whether it could.
    explicit PcapWriter(const std::string& path, uint32_t link_type = kLinkTypeRadiotap);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    bool ok() const { return file_ != nullptr; }
    // Appends one 802.11 frame. padded: the driver's header padding (to 4
    // bytes) sits between the 802.11 header and the body; fcs: the frame
    // ends with its 4-byte FCS. time_us: the capture time stamp.
    void write(const std::vector<uint8_t>& frame, uint64_t time_us, bool padded = false, bool fcs = false);
    // Link type 192: appends one 802.11 frame behind a PPI header carrying
    // the given fields, each (field type, its data without the field header).
    void write_ppi(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& fields,
                   const std::vector<uint8_t>& frame, uint64_t time_us);
    void close();

private:
    std::FILE* file_ = nullptr;
    uint32_t link_type_;
};

}  // namespace sim_air
