/*
 * Plays the chip's calibration engines through hooks on the register bus. A write that sets a
 * start bit does the work on the spot and is stored with that bit already cleared, so a driver
 * polling it sees the run finished at its first read. Where a stuck setting exists, it leaves the
 * bit set, which lets a driver's timeout path run. Results come from values planted through the
 * setters, either poked into registers or looked up at read time. A separate class answers for the
 * host system-on-chip from an address map.
 */
#include "sim/kr7300/kr7300_baseband.h"

#include "sim/kr7300/kr7300_chip.h"

namespace sim {

namespace {
constexpr uint32_t kAgcCal = 1u << 0;
constexpr uint32_t kAgcNf = 1u << 1;
constexpr uint32_t kAgcMeasure = (1u << 15) | (1u << 17);
constexpr uint32_t kAgcLeakDone = 1u << 19;
constexpr uint32_t kIqStart = 1u << 16;
constexpr uint32_t kRttRestore = 1u << 7;

/* The twelve 12-bit values of one transmit IQ measurement packed as the
   chip banks them. */
std::array<uint32_t, 6> pack(uint32_t m00, uint32_t p00, uint32_t c00, uint32_t m01, uint32_t p01, uint32_t c01,
                             uint32_t m10, uint32_t p10, uint32_t c10, uint32_t m11, uint32_t p11, uint32_t c11)
{
    // Even words use all 32 bits and odd words only 16, so a 12-bit value is split across each
    // pair: with c00 = 176, m00 = 119 and p00 = 1500, word 0 is 0xB05DC077. Inputs are not all
    // masked and must stay below 4096.
    return {m00 | (p00 << 12) | ((c00 & 0xFF) << 24),
            ((c00 >> 8) & 0xF) | (m01 << 4),
            p01 | (c01 << 12) | ((m10 & 0xFF) << 24),
            ((m10 >> 8) & 0xF) | (p10 << 4),
            c10 | (m11 << 12) | ((p11 & 0xFF) << 24),
            ((p11 >> 8) & 0xF) | (c11 << 4)};
}
}  // namespace

Kr7300Baseband::Kr7300Baseband(Kr7300Chip& chip) : chip_(chip)
{
    RegisterBus& bus = chip_.bus();
    bus.on_write(kAgcControl, [this](uint32_t, uint32_t v) { agc_write(v); });

    bus.on_write(kTimingCtrl4, [this](uint32_t off, uint32_t v) {
        if (v & kIqStart) {
            rx_iq_measurements_++;
            v &= ~kIqStart;
        }
        chip_.bus().poke(off, v);
    });

    bus.on_write(kTxIqStart, [this](uint32_t off, uint32_t v) {
        if (v & 1) {
            tx_iq_runs_++;
            if (!tx_iq_stuck_)
                v &= ~1u;
        }
        chip_.bus().poke(off, v);
    });
    for (uint32_t c = 0; c < 3; c++) {
        for (uint32_t k = 0; k < 24; k++) {
            const uint32_t reg = kTxIqResult[c] + 4 * k;
            bus.on_read(reg, [this, reg](uint32_t, uint32_t stored) {
                auto it = tx_iq_banks_.find(reg);
                if (it == tx_iq_banks_.end())
                    return stored;
                // The bank bit is looked up at each read, so the driver can switch banks between
                // two reads of one register.
                return it->second[(chip_.bus().peek(kTxIqBank) >> 3) & 1];
            });
        }
    }
    // Each chain starts with one good measurement, so a transmit IQ calibration has usable results
    // without any setup.
    for (uint32_t c = 0; c < 3; c++) {
        set_tx_iq_status(c, 1, false);
        set_tx_iq_result(c, 0, good_tx_iq_words());
    }

    for (uint32_t c = 0; c < 2; c++) {
        bus.on_write(kRttAccess[c], [this, c](uint32_t off, uint32_t v) {
            RegisterBus& b = chip_.bus();
            if (v & 1) {
                // Bit 1 selects a write and bits 2-4 the entry: 0xB stores the data register into
                // entry 2. Entries 6 and 7 move nothing, but the access still completes.
                const uint32_t idx = (v >> 2) & 7;
                if (idx < 6) {
                    if (v & 2)
                        rtt_[c][idx] = b.peek(kRttData[c]);
                    else
                        b.poke(kRttData[c], rtt_[c][idx]);
                }
                if (!rtt_stuck_)
                    v &= ~1u;
            }
            b.poke(off, v);
        });
    }
    bus.on_write(kRttCtrl, [this](uint32_t off, uint32_t v) {
        if (v & kRttRestore) {
            rtt_restores_++;
            if (!rtt_stuck_)
                v &= ~kRttRestore;
        }
        chip_.bus().poke(off, v);
    });

    for (uint32_t c = 0; c < 2; c++) {
        bus.on_write(kPkDet[c], [this, c](uint32_t off, uint32_t v) {
            const uint32_t old = chip_.bus().peek(off);
            // The field that this write changes becomes the offset under test; bits 19-24 win if
            // both change, and a write that changes neither keeps the previous one.
            if (((old ^ v) >> 19) & 0x3F)
                pk_field_[c] = (v >> 19) & 0x3F;
            else if (((old ^ v) >> 9) & 0x3F)
                pk_field_[c] = (v >> 9) & 0x3F;
            chip_.bus().poke(off, v & ~4u);
        });
        bus.on_read(kPkDet[c], [this, c](uint32_t, uint32_t stored) {
            return (stored & ~4u) | (pk_field_[c] > pk_target_[c] ? 4u : 0u);
        });
    }
}

void Kr7300Baseband::agc_write(uint32_t v)
{
    RegisterBus& bus = chip_.bus();
    const uint32_t old = bus.peek(kAgcControl);
    if (v & kAgcCal) {
        agc_cals_++;
        if (!agc_stuck_)
            v = (v & ~kAgcCal) | kAgcLeakDone;
    }
    // Only a rising edge starts an operation. After a stuck load the driver must first clear bit
    // 1, or its next request is ignored.
    if ((v & kAgcNf) && !(old & kAgcNf)) {
        if (v & kAgcMeasure) {
            nf_measures_++;
            for (uint32_t i = 0; i < 6; i++) {
                const uint32_t shift = i < 3 ? 20 : 16;
                const uint32_t reg = kNfRegs[i];
                // The value is stored as 9-bit two's complement, so -110 becomes 0x192; the other
                // bits of the register are kept.
                bus.poke(reg, (bus.peek(reg) & ~(0x1FFu << shift)) | (((uint32_t)nf_[i] & 0x1FF) << shift));
            }
            v &= ~kAgcNf;
        } else {
            nf_loads_++;
            for (uint32_t i = 0; i < 6; i++)
                last_loaded_[i] = bus.peek(kNfRegs[i]) & 0x1FF;
            if (stuck_loads_ > 0)
                stuck_loads_--;
            else
                v &= ~kAgcNf;
        }
    }
    bus.poke(kAgcControl, v);
}

void Kr7300Baseband::set_rx_iq(uint32_t chain, uint32_t pwr_i, uint32_t pwr_q, uint32_t corr)
{
    const uint32_t base = 0x98C0 + 0x1000 * chain;
    chip_.bus().poke(base, pwr_i);
    chip_.bus().poke(base + 4, pwr_q);
    chip_.bus().poke(base + 8, corr);
}

void Kr7300Baseband::set_tx_iq_status(uint32_t chain, uint32_t count, bool failed)
{
    chip_.bus().poke(kTxIqStatus[chain], ((count & 0x1F) << 1) | (failed ? 1u : 0u));
}

void Kr7300Baseband::set_tx_iq_result(uint32_t chain, uint32_t meas, const std::array<uint32_t, 6>& words)
{
    // Each measurement takes three consecutive registers, so measurement 1 starts 12 bytes after
    // the chain's base. The read hooks cover 24 registers, which limits meas to 0-7.
    for (uint32_t k = 0; k < 3; k++)
        tx_iq_banks_[kTxIqResult[chain] + 4 * (3 * meas + k)] = {words[2 * k], words[2 * k + 1] & 0xFFFF};
}

std::array<uint32_t, 6> Kr7300Baseband::good_tx_iq_words()
{
    return pack(119, 1500, 176, 118, 1500, 346, 112, 1500, 389, 235, 1500, 148);
}

/* ---- host system-on-chip ------------------------------------------------------- */

Kr7300HostSoc::Kr7300HostSoc(uint32_t bootstrap)
{
    regs_[kBootstrap] = bootstrap;
    plat::set_host_soc(this);
}

Kr7300HostSoc::~Kr7300HostSoc() { plat::set_host_soc(nullptr); }

// An address never written reads as 0, and the lookup adds it to the map.
bool Kr7300HostSoc::soc_read32(uint32_t address, uint32_t* value)
{
    *value = regs_[address];
    return true;
}

bool Kr7300HostSoc::soc_write32(uint32_t address, uint32_t value)
{
    regs_[address] = value;
    writes_.emplace_back(address, value);
    return true;
}

}  // namespace sim
