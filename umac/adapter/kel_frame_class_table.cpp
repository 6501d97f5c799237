// The frame-class table: one row of ten bytes per frame class (the row and
// column meanings are in kel_tx.h). The device layer's transmit engine
// interprets what the rows select; the chips' values are not available, so
// every byte is a placeholder 0 (no class flag, class byte 0, best effort,
// no rate override), but for QoS data, which is marked as data (rate flags
// 0x1): without it the device layer takes it for a management frame, sends
// it at the lowest rate and never lets rate control or aggregation see it;
// and for the Block Ack Request, which is marked as one (rate flags 0x8):
// without it the device layer never resumes the tid it paused for the
// request once the request completes, and that tid sends nothing again.
#include "umac/adapter/kel_tx.h"

uint8_t kel_frame_class_table[KEL_FC_COUNT][KEL_FCC_COUNT] = {
    {}, {}, {}, {}, {}, {}, {}, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, {}, {}, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
};
