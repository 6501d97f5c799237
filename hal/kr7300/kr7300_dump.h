// kr7300 register dumps and the family's diagnostic requests (slots 57 and
// 170). The text goes to the hardware layer's report print, which emits
// nothing; the register accesses the dumps make still happen. PASSIVE.
#pragma once

#include "hal/kr7300/kr7300_state.h"

constexpr uint32_t KR7300_DIAG_PRINT_REG = 27;     // first argument word: kr7300_print_reg flags
constexpr uint32_t KR7300_DIAG_CHANNEL_LIST = 30;  // the handle's channel list

constexpr uint32_t KR7300_PRINT_REG_COUNTERS = 0x1;          // counters and DMA debug words
constexpr uint32_t KR7300_PRINT_REG_RANGES = 0x80000000u;    // the raw register ranges

void kr7300_dma_reg_dump(kel_hal* kh);
void kr7300_print_reg(kel_hal* kh, uint32_t flags);
bool kr7300_get_diag_state(kel_hal* kh, uint32_t request, const void* args, uint32_t args_size, void** result,
                           uint32_t* result_size);
