// The frame-class table: one row of ten bytes per frame class (the row and
// column meanings are in kel_tx.h). The device layer's transmit engine
// interprets what the rows select; the chips' values are not available, so
// every byte is a placeholder 0 (no class flag, class byte 0, best effort,
// no rate override).
#include "umac/adapter/kel_tx.h"

uint8_t kel_frame_class_table[KEL_FC_COUNT][KEL_FCC_COUNT] = {};
