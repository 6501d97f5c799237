// The scripted Bluetooth core of a simulated kr7300 combo chip, on the far
// side of its MCI: REQ_WAKE is answered with SYS_WAKING (0x1838 0x800), an
// LNA transfer with 0x200, WLAN_CAL_REQ with BT_CAL_GRANT (optionally asking
// for its own calibration first: BT_CAL_REQ, then BT_CAL_DONE once WLAN
// grants it), WLAN_CAL_GRANT with BT_CAL_DONE, version and status queries
// with their answers. It can also stay silent, sleep (0x1844 bit 12) or ask
// WLAN to wake (0x1838 0x1000). Every answer comes after a reply delay.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class Kr7300Mci;
struct MciMessage;

struct BtPeerScript {
    bool silent = false;             // answers nothing at all
    bool answer_wake = true;         // REQ_WAKE -> SYS_WAKING
    bool answer_lna = true;          // LNA transfer -> 0x200
    bool answer_cal = true;          // WLAN_CAL_REQ -> BT_CAL_GRANT; WLAN_CAL_GRANT -> BT_CAL_DONE
    bool cal_req_first = false;      // WLAN_CAL_REQ -> BT_CAL_REQ; grant -> BT_CAL_DONE, BT_CAL_GRANT
    bool answer_queries = true;      // version and status queries
    uint8_t version_major = 3;
    uint8_t version_minor = 1;
    uint32_t grant_req_count = 1;    // request count of BT_CAL_GRANT
    int64_t reply_delay_us = 20;
};

class BtPeer {
public:
    explicit BtPeer(Kr7300Mci& mci) : mci_(mci) {}

    BtPeerScript& script() { return script_; }

    // A message the driver sent.
    void on_message(const MciMessage& m);

    // Sends a GPM of the type (and opcode, body bytes from 6) after the delay.
    void send_gpm(uint8_t type, uint8_t opcode = 0, const std::vector<uint8_t>& body = {}, int64_t delay_us = 0);
    // A calibration GPM with the sequence in bytes 8-11 (and bytes 12-15).
    void send_cal_gpm(uint8_t type, uint32_t seq, uint32_t extra = 0, int64_t delay_us = 0);
    // Bluetooth asks WLAN to wake: 0x1838 0x1000.
    void request_wake();
    // Goes to sleep (0x1844 bit 12) or wakes.
    void sleep(bool asleep);

    // Status updates sent so far (sequence numbers).
    uint32_t status_updates() const { return status_seq_; }

private:
    Kr7300Mci& mci_;
    BtPeerScript script_;
    bool cal_pending_ = false;
    uint32_t cal_seq_ = 0;
    uint32_t status_seq_ = 0;
};

}  // namespace sim
