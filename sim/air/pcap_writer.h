// A capture of the simulated air: a pcap file to which frames are appended
// as they were sent or heard. Link types: 127 (each frame behind a radiotap
// header: flags, and when given the rate, the channel, the signal in dBm,
// the MCS and the A-MPDU status), 105 (the bare 802.11 frames, no FCS, no padding) and 192 (PPI: frames
// behind PPI fields the caller filled); and 201 for the Bluetooth side (HCI
// packets in H4 framing behind a direction word).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace sim_air {

constexpr uint32_t kLinkTypeIeee80211 = 105;
constexpr uint32_t kLinkTypeRadiotap = 127;
constexpr uint32_t kLinkTypePpi = 192;
constexpr uint32_t kLinkTypeBluetoothH4 = 201;

// H4 packet types and directions of link type 201.
constexpr uint8_t kH4Command = 0x01;
constexpr uint8_t kH4Acl = 0x02;
constexpr uint8_t kH4Event = 0x04;
constexpr uint32_t kH4HostToController = 0;
constexpr uint32_t kH4ControllerToHost = 1;

// What the receiver or sender knew about a frame; zero fields are left out
// of the radiotap header.
struct AirInfo {
    uint16_t rate_500k = 0;    // rate in 500 kbit/s units
    uint16_t freq_mhz = 0;     // channel frequency
    uint16_t chan_flags = 0;   // radiotap channel flags (0x0080 2 GHz, 0x0100 5 GHz, 0x0040 OFDM, 0x0020 CCK)
    int8_t signal_dbm = 0;     // 0: unknown
    int8_t mcs = -1;           // an HT rate: the MCS field with its width and guard interval
    bool ht40 = false;
    bool short_gi = false;
    uint32_t ampdu_ref = 0;    // non-zero: a sub-frame of that A-MPDU (the A-MPDU status field)
    bool ampdu_last = false;
};

class PcapWriter {
public:
    static constexpr uint32_t kLinkTypeIeee80211 = sim_air::kLinkTypeIeee80211;
    static constexpr uint32_t kLinkTypeRadiotap = sim_air::kLinkTypeRadiotap;
    static constexpr uint32_t kLinkTypePpi = sim_air::kLinkTypePpi;
    static constexpr uint32_t kLinkTypeBluetoothH4 = sim_air::kLinkTypeBluetoothH4;
    // The most a capture holds. A run that waits on the simulated clock for
    // something that never comes keeps the air beaconing for ever; its
    // capture stops here instead of filling the disk. The largest capture a
    // passing test makes is under 1 MB.
    static constexpr uint64_t kDefaultLimitBytes = 32ull << 20;

    // Creates (truncates) the file; ok() tells whether it could. Records
    // that would take the file past limit_bytes are dropped (whole records:
    // the file stays readable), with one note on stderr.
    explicit PcapWriter(const std::string& path, uint32_t link_type = kLinkTypeRadiotap,
                        uint64_t limit_bytes = kDefaultLimitBytes);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    bool ok() const { return file_ != nullptr; }
    // Appends one 802.11 frame. padded: the driver's header padding (to 4
    // bytes) sits between the 802.11 header and the body; fcs: the frame
    // ends with its 4-byte FCS. time_us: the capture time stamp. info: the
    // radiotap fields (link type 127).
    void write(const std::vector<uint8_t>& frame, uint64_t time_us, bool padded = false, bool fcs = false,
               const AirInfo& info = AirInfo());
    // Link type 192: appends one 802.11 frame behind a PPI header carrying
    // the given fields, each (field type, its data without the field header).
    void write_ppi(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& fields,
                   const std::vector<uint8_t>& frame, uint64_t time_us);
    // Link type 201: appends one HCI packet (command, ACL data or event, as
    // on the wire) behind its direction word (big-endian) and H4 type byte.
    void write_h4(uint32_t direction, uint8_t h4_type, const std::vector<uint8_t>& packet, uint64_t time_us);
    void close();
    // Whether a record was dropped at the limit.
    bool truncated() const { return truncated_; }

private:
    void append(const std::vector<uint8_t>& record);
    // One record from its header and its frame, written as they lie.
    void append(const uint8_t* head, size_t head_len, const uint8_t* body, size_t body_len);

    std::FILE* file_ = nullptr;
    uint32_t link_type_;
    std::string path_;
    uint64_t limit_bytes_;
    uint64_t bytes_ = 0;
    bool truncated_ = false;
};

// The radiotap header of a frame (link type 127).
std::vector<uint8_t> radiotap_header(bool padded, bool fcs, const AirInfo& info);

}  // namespace sim_air
