// The kr7200 family's entry point and the kr7200 operations other families
// borrow for their templates and helpers.
#pragma once

#include "hal/kel_hal.h"

/* Attaches a kr7200-family chip (device ids 0x0B, 0x23, 0x24, 0x27,
   0x29-0x2E), or null with the status set: 2 no memory, 3 reset or wake-up
   failed or no image, 7 image check failed, 8 capabilities, 9 no station
   address, 13 unsupported chip or radio. A failed attach leaves the chip
   asleep and nothing allocated. PASSIVE. */
kel_hal* kr7200Attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                      uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                      uint32_t* status);

/* Whether the attach takes a chip whose revision register names this MAC
   version (any revision). */
bool kr7200IsMacSupported(uint32_t mac_version);

/* true, whatever the index (capability bytes of the kr7300 fill). */
bool kel_stub_true_b(kel_hal* kh, uint32_t index);
/* No-op coverage-class setter (slot 90). */
void kel_stub_void_cw(kel_hal* kh, uint8_t coverage_class, uint32_t now);
/* No-op with one word (the receive-mitigation slots 245 and 246). */
void kel_stub_void_b(kel_hal* kh, uint32_t value);
/* true when kel_hal_checkchannel finds the channel (slot 243). */
bool kr7200CheckChannel(kel_hal* kh, const kel_channel* chan);
/* 0 when the two byte strings are equal over len bytes, else 1. */
uint32_t kr7200CompareKeyMac(const uint8_t* a, const uint8_t* b, uint32_t len);
/* MHz of a calibration frequency bin: 255 stays 255 (empty); 2300 + bin at
   2 GHz, 4800 + 5 x bin at 5 GHz. */
uint16_t kr7200FbinToFreq(uint8_t bin, bool is_2ghz);
/* The capability record's band edges for flag 0x100 (5 GHz) or 0x80 (2 GHz);
   false and nothing written otherwise (slot 247). */
bool kr7200GetChannelEdges(kel_hal* kh, uint16_t flags, uint16_t* low, uint16_t* high);
/* Mantissa and exponent of a delta-slope coefficient. */
void kr7200GetMantissaExp(kel_hal* kh, uint32_t coef, uint32_t* mantissa, int32_t* exponent);
/* QoS register defaults written by every kr7300 full reset. */
void kr7200InitQosRegs(kel_hal* kh);
/* Register 0x8058 := antenna & 7 (slot 86). */
void kr7200SetDefAntenna(kel_hal* kh, uint32_t antenna);
/* Stores the regulatory domain once; a second call gives false and status 3
   (slot 62). */
bool kr7200SetRegulatoryDomain(kel_hal* kh, uint16_t regdomain, uint32_t* status);
/* Stores the single-receive-chain switch (slot 180): the flag is 16 bits
   wide, so only its low half turns the switch on. */
void kr7200SetSingleRxChain(kel_hal* kh, uint16_t single);
/* Writes the TSF: low word to 0x804C, then high word to 0x8050. */
void kr7200SetTsf64(kel_hal* kh, uint64_t tsf);

/* ---- words the 802.11n families share per handle ----------------------------- */

/* Noise-floor limits of one band, dBm. */
struct kel_nf_limits {
    int16_t nominal;
    int16_t min;
    int16_t max;
};

/* Words that operations shared by the two 802.11n families read and write.
   Both 802.11n state blocks (kel_hal_kr7200, kel_hal_kr7300) place this
   record directly behind the kel_hal handle, so a shared operation finds it
   from the handle alone, whichever family's block it is. */
struct kel_hal_11n_shared {
    uint32_t kh_single_rx_chain;        // 1: reset programs receive chain mask 1 (slot 180)
    uint16_t kh_tx_trig_level;          // transmit FIFO trigger level, 64-byte units (slot 14)
    uint32_t kh_aux_word;               // slots 204 and 205
    kel_nf_limits kh_nf_limits_2g;      // set by attach
    kel_nf_limits kh_nf_limits_5g;
    const kel_nf_limits* kh_nf_limits;  // the current band's, set by reset; null before the first
    int16_t kh_nf_interference_delta;   // dB above nominal that counts as interference
};

inline kel_hal_11n_shared* kr7200_shared(kel_hal* kh)
{
    return reinterpret_cast<kel_hal_11n_shared*>(reinterpret_cast<uint8_t*>(kh) + sizeof(kel_hal));
}
inline const kel_hal_11n_shared* kr7200_shared(const kel_hal* kh)
{
    return reinterpret_cast<const kel_hal_11n_shared*>(reinterpret_cast<const uint8_t*>(kh) + sizeof(kel_hal));
}

/* A calibration frequency bin that holds no frequency. */
constexpr uint8_t KR7200_FBIN_EMPTY = 255;
