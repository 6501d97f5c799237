// The Bluetooth controller of a simulated kr7300 combo chip speaking on its
// own on the virtual clock: at set times it sends BT_Profile_Info and
// BT_Status_Update messages, debug reports, a version query or response and
// BT_CAL_REQ into the host's GPM ring (each a device event, so the chip
// raises its MCI cause whatever the driver is doing). What the driver sent
// over the MCI is decoded: the version response, the WLAN channel map as a
// list of free Bluetooth channels, the calibration grant and done.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/kr7300/kr7300_mci_model.h"

namespace sim {

// One link of BT_Profile_Info.
struct BtProfile {
    uint8_t type;          // 1 ACL, 2 A2DP, 3 HID, 4 PAN, 5 SCO
    uint8_t link;          // 255: none
    bool up = true;        // state byte 1
    bool role_master = true;  // role byte 1
    uint8_t edr = 1;       // 0: basic rate
    uint8_t voice_type = 0;
    uint16_t T = 0;        // interval, slots
    uint8_t W = 0;
    uint8_t A = 0;
};

// A GPM the driver sent (header 0x80), as its 16 bytes.
struct SentGpm {
    uint8_t bytes[16];
    int64_t time_us;
    uint8_t type() const { return bytes[4]; }
    uint8_t opcode() const { return bytes[5]; }
};

class BtScript {
public:
    explicit BtScript(Kr7300Mci& mci) : mci_(mci) {}

    // Each sends its message at the virtual time (microseconds from now).
    void profile_info(int64_t at_us, const BtProfile& p);
    void status_update(int64_t at_us, uint8_t type, uint8_t link, uint8_t state, uint32_t seq);
    void version_query(int64_t at_us);
    void version_response(int64_t at_us, uint8_t major, uint8_t minor);
    // A debug report: a tag of at most seven characters and a value.
    void debug_report(int64_t at_us, const std::string& tag, uint32_t value);
    void cal_request(int64_t at_us);
    // The Bluetooth side's BT-active or priority line (a GPIO input of the
    // chip): count pulses of width_us every period_us from at_us on; the
    // chip raises its GPIO cause when a pin enters its armed level.
    void line_pulses(uint32_t pin, int64_t at_us, uint32_t width_us, uint32_t period_us, uint32_t count);
    // edges rising edges a second, evenly spread, for seconds.
    void line_edges(uint32_t pin, int64_t at_us, uint32_t per_second, uint32_t seconds);
    // Any GPM: type, opcode, bytes from 6.
    void gpm(int64_t at_us, uint8_t type, uint8_t opcode, const std::vector<uint8_t>& body);

    // ---- what the driver sent ----
    std::vector<SentGpm> sent_gpms() const;
    // The GPMs of one type (and coexistence opcode, for type 0x0C).
    std::vector<SentGpm> sent(uint8_t type, int opcode = -1) const;
    // Major and minor of the last version response; false when none came.
    bool version_response_sent(uint8_t* major, uint8_t* minor) const;
    // The channels (0-78, 2402 + n MHz) the last channel map leaves to
    // Bluetooth; empty when no map came.
    std::vector<int> free_channels() const;

private:
    void at(int64_t at_us, std::vector<uint8_t> gpm);
    Kr7300Mci& mci_;
};

}  // namespace sim
