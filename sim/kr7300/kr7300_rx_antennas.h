// The receive antennas of a simulated kr7300 board with LNA combining: each
// of the four LNA configurations hears the link at its own strength (an
// offset to the link's RSSI, set by tests). With combining on, the receive
// status carries the main configuration's RSSI in the chain-0 byte and the
// alternate's in the chain-1 byte (the pair programmed in 0x9E28, main in
// bits 27-28, alternate in bits 25-26; -128 when the configuration hears
// nothing); the chain-2 byte carries the main configuration in bits 4-5 and
// the one the frame came in on in bits 2-3: the chip's fast diversity takes
// the alternate when it is the stronger, the main otherwise. The combined
// RSSI is that of the configuration the frame came in on, and status word 4
// bits 8-10 carry its antenna-select code. With combining off every chain
// byte carries the link's RSSI, as the chip without it reports.
#pragma once

#include <cstdint>

namespace sim {

struct Kr7300RxMeta;

class Kr7300RxAntennas {
public:
    static constexpr int8_t kNone = -128;
    static constexpr uint32_t kCombReg = 0x9E28;

    void set_combining(bool on) { combining_ = on; }
    bool combining() const { return combining_; }
    void set_fast_diversity(bool on) { fast_diversity_ = on; }
    // dB configuration conf (0-3) adds to the link's RSSI; kNone: it hears
    // nothing.
    void set_offset(uint8_t conf, int8_t db) { offset_[conf & 3] = db; }
    int8_t offset(uint8_t conf) const { return offset_[conf & 3]; }
    // The antenna-select code (0-7) of frames that came in on conf.
    void set_antenna_code(uint8_t conf, uint8_t code) { code_[conf & 3] = code & 7; }
    // The strength conf hears a link of link_rssi at.
    int8_t heard_at(uint8_t conf, int8_t link_rssi) const;
    // The configuration a frame heard at link_rssi comes in on with the pair
    // of comb_reg, and the RSSI it is measured at (the link's without
    // combining).
    uint8_t taken_on(uint32_t comb_reg, int8_t link_rssi) const;
    int8_t measured_at(uint32_t comb_reg, int8_t link_rssi) const;
    // The receive status of a frame heard at link_rssi with the pair of
    // comb_reg (0x9E28's value): the chain bytes, combined RSSI and
    // antenna-select code of meta. Frames that came in on each
    // configuration are counted.
    void receive(uint32_t comb_reg, int8_t link_rssi, Kr7300RxMeta& meta);
    uint64_t came_in_on(uint8_t conf) const { return counts_[conf & 3]; }

private:
    bool combining_ = false;
    bool fast_diversity_ = true;
    int8_t offset_[4] = {};
    uint8_t code_[4] = {};
    uint64_t counts_[4] = {};
};

}  // namespace sim
