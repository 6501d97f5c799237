/*
 * Answers the driver's MCI messages as the Bluetooth side would, following the script's switches.
 * on_message() picks the reply from the header and, for a GPM, from its type and opcode bytes; the
 * reply is then scheduled on the MCI model after the script's delay. The only state kept between
 * messages is a postponed calibration grant and the status sequence number.
 */
#include "sim/kr7300/kr7300_bt_peer.h"

#include "sim/kr7300/kr7300_mci_model.h"

namespace sim {

namespace {
constexpr uint8_t kGpm = 0x80;
constexpr uint8_t kLnaTrans = 0x9C;
constexpr uint8_t kReqWake = 0xC0;
constexpr uint8_t kBtCalReq = 0, kBtCalGrant = 1, kBtCalDone = 2, kWlanCalReq = 3, kWlanCalGrant = 4;
constexpr uint8_t kCoex = 0x0C;
constexpr uint8_t kVersionQuery = 0, kVersionResponse = 1, kStatusQuery = 2, kStatusUpdate = 6;
constexpr uint32_t kRxLna = 0x200, kRxSysWaking = 0x800, kRxReqWake = 0x1000;

// Bytes are numbered from the low end of each word, so byte 5 is bits 8-15 of word 1.
uint8_t byte_of(const uint32_t* words, uint32_t i) { return (uint8_t)(words[i / 4] >> (8 * (i % 4))); }
}  // namespace

void BtPeer::on_message(const MciMessage& m)
{
    if (script_.silent)
        return;
    const int64_t d = script_.reply_delay_us;
    switch (m.header) {
    case kReqWake:
        if (script_.answer_wake)
            mci_.schedule(d, [this] {
                // The sleep state changes before the interrupt is raised, so a driver reacting to
                // it finds Bluetooth awake.
                mci_.set_bt_asleep(false);
                mci_.raise_rx(kRxSysWaking);
            });
        break;
    case kLnaTrans:
        if (script_.answer_lna)
            mci_.schedule(d, [this] { mci_.raise_rx(kRxLna); });
        break;
    case kGpm: {
        const uint8_t type = byte_of(m.payload, 4);
        if (type == kWlanCalReq && script_.answer_cal) {
            if (script_.cal_req_first) {
                // WLAN's request is parked with its sequence number until WLAN has granted
                // Bluetooth's own calibration.
                cal_pending_ = true;
                cal_seq_ = m.payload[2];
                send_gpm(kBtCalReq, 0, {}, d);
            } else {
                send_cal_gpm(kBtCalGrant, m.payload[2], script_.grant_req_count, d);
            }
        } else if (type == kWlanCalGrant && script_.answer_cal) {
            send_cal_gpm(kBtCalDone, 0, 0, d);
            if (cal_pending_) {
                cal_pending_ = false;
                // Twice the delay puts the postponed grant after the calibration-done message.
                send_cal_gpm(kBtCalGrant, cal_seq_, script_.grant_req_count, 2 * d);
            }
        } else if (type == kCoex && script_.answer_queries) {
            const uint8_t opcode = byte_of(m.payload, 5);
            if (opcode == kVersionQuery) {
                send_gpm(kCoex, kVersionResponse, {script_.version_major, script_.version_minor}, d);
            } else if (opcode == kStatusQuery) {
                const uint32_t seq = ++status_seq_;
                send_gpm(kCoex, kStatusUpdate,
                         {0, 0, 0, 0, 0, 0, (uint8_t)seq, (uint8_t)(seq >> 8), (uint8_t)(seq >> 16),
                          (uint8_t)(seq >> 24)},
                         d);
            }
        }
        break;
    }
    default:
        break;
    }
}

void BtPeer::send_gpm(uint8_t type, uint8_t opcode, const std::vector<uint8_t>& body, int64_t delay_us)
{
    uint8_t gpm[16] = {};
    gpm[4] = type;
    gpm[5] = opcode;
    // The body starts at byte 6, so at most 10 bytes fit and the rest is cut off.
    for (size_t i = 0; i < body.size() && 6 + i < sizeof gpm; i++)
        gpm[6 + i] = body[i];
    // The callback may run after this function has returned, so it owns a copy of the bytes.
    std::vector<uint8_t> copy(gpm, gpm + sizeof gpm);
    mci_.schedule(delay_us, [this, copy] { mci_.deliver_gpm(copy.data()); });
    if (delay_us == 0)
        mci_.advance();
}

void BtPeer::send_cal_gpm(uint8_t type, uint32_t seq, uint32_t extra, int64_t delay_us)
{
    std::vector<uint8_t> body(10, 0);
    for (uint32_t i = 0; i < 4; i++) {
        // Body offset 2 is GPM byte 8, the word that on_message() reads as payload[2].
        body[2 + i] = (uint8_t)(seq >> (8 * i));
        body[6 + i] = (uint8_t)(extra >> (8 * i));
    }
    send_gpm(type, 0, body, delay_us);
}

void BtPeer::request_wake() { mci_.raise_rx(kRxReqWake); }

void BtPeer::sleep(bool asleep) { mci_.set_bt_asleep(asleep); }

}  // namespace sim
