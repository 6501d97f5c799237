// Project data: the transmit chain mask for a number of chains that rate
// control needs, indexed by that number modulo 3 (entry 0 serves three
// chains). Entries 1 and 2 are the single- and dual-chain masks.
#include "lmac/kel_tx.h"

const uint8_t kel_chain_count_mask[3] = {0x7, 0x1, 0x3};
