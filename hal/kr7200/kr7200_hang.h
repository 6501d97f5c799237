// Hang detection and register dumps of the kr7200 family: the watchdog's
// baseband and MAC DMA lock-up checks (a stable observation matching a
// known pattern), the DMA state dump and the register print of the
// diagnostic request.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* A MAC DMA lock-up pattern: the DCU and QCU states it shows. */
struct kr7200_hang_signature {
    uint8_t dcu_chain_state;
    uint8_t dcu_complete_state;
    uint8_t reserved[3];
    uint8_t qcu_stitch_state;
    uint8_t qcu_fetch_state;
    uint8_t qcu_complete_state;
};
static_assert(sizeof(kr7200_hang_signature) == 8, "the signature is eight bytes");

/* Which parts of a signature a comparison tests (and which matched). */
constexpr uint32_t KR7200_HANG_DCU_CHAIN = 0x01;
constexpr uint32_t KR7200_HANG_DCU_COMPLETE = 0x02;
constexpr uint32_t KR7200_HANG_QCU_STITCH = 0x20;
constexpr uint32_t KR7200_HANG_QCU_FETCH = 0x40;
constexpr uint32_t KR7200_HANG_QCU_COMPLETE = 0x80;

/* The DMA debug words of one MAC sample: words 3-6 are debug 3-6. */
constexpr uint32_t KR7200_HANG_SAMPLE_WORDS = 8;

/* Diagnostic request served by the family: the register print, its flags
   the first input word. */
constexpr uint32_t KR7200_DIAG_PRINT_REG = 27;
constexpr uint32_t KR7200_PRINT_REG_COUNTERS = 0x00000001;
constexpr uint32_t KR7200_PRINT_REG_RANGES = 0x80000000;

/* Slot 162: the hang-detection mask from the family's capabilities. */
void kr7200GetCapabilityMask(kel_hal* kh, uint32_t* mask);
/* Slots 159 and 160: true when a known lock-up is present (its counter
   counted). Only register reads. */
bool kr7200DetectBbHang(kel_hal* kh);
bool kr7200DetectMacHang(kel_hal* kh);
/* The mask bits whose parts of the signature the sample shows. */
uint32_t kr7200CompareHangSignature(kel_hal* kh, const uint32_t* sample, const kr7200_hang_signature* sig,
                                    uint32_t mask);
/* Slot 170. */
void kr7200DmaRegDump(kel_hal* kh);
/* Slot 57: the common requests, then the register print. */
bool kr7200GetDiagState(kel_hal* kh, uint32_t request, const void* args, uint32_t args_size, void** result,
                        uint32_t* result_size);
void kr7200PrintReg(kel_hal* kh, uint32_t flags);
