// PLACEHOLDER DATA: the PA pre-distortion scale-down table of MAC 0x240
// (first 7 entries) and MAC 0x280 (all 15). The boards' real reductions are
// not available; these entries only have the table's shape (target index
// 0-35, reduction in half dB) and lower the highest-rate HT groups by 1 dB.
#include "hal/kr7300/kr7300_txpower.h"

const kr7300_paprd_scale_entry kr7300_paprd_scale_table[KR7300_PAPRD_SCALE_ENTRIES] = {
    {10, 2}, {11, 2}, {12, 2}, {13, 2}, {24, 2}, {25, 2}, {26, 2},                  // MAC 0x240
    {27, 2}, {14, 2}, {15, 2}, {16, 2}, {17, 2}, {28, 2}, {29, 2}, {30, 2},         // MAC 0x280
};
