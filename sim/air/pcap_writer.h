// A capture of the simulated air: a pcap file (link type 127, radiotap) to
// which frames are appended as they were sent or heard, each behind a small
// radiotap header (the flags field: FCS at the end, header padding). A file
// of link type 192 (PPI) takes frames behind PPI fields the caller filled.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace sim_air {

class PcapWriter {
public:
    // Creates (truncates) the file; ok() tells whether it could.
    static constexpr uint32_t kLinkTypeRadiotap = 127;
    static constexpr uint32_t kLinkTypePpi = 192;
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
};

}  // namespace sim_air
