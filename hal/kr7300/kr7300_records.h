// Records only the kr7300 family exchanges with the device layer through its
// method slots: the wake-on-wireless offload records. The records every
// family shares are in hal/kel_hal_records.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/kel_hal_records.h"

/* Slot 120: the device layer's ARP offload record, 28 bytes. Addresses as
   the network carries them (first byte first). Bytes 4-11 are not read. */
struct kel_hal_wow_arp_info {
    uint8_t enabled[4];           // non-zero: offload on (any byte)
    uint8_t unused[8];
    uint8_t remote_ip[4];
    uint8_t host_ip[4];
    uint8_t mac[8];               // 6 address bytes, 2 spare
};
static_assert(sizeof(kel_hal_wow_arp_info) == 28, "the 28-byte ARP record");
static_assert(offsetof(kel_hal_wow_arp_info, remote_ip) == 12 && offsetof(kel_hal_wow_arp_info, mac) == 20,
              "ARP record offsets");

/* Slot 121: the device layer's neighbour-solicitation offload record, 84
   bytes. Bytes 4-11 are not read. */
struct kel_hal_wow_ns_info {
    uint8_t enabled[4];
    uint8_t unused[8];
    uint8_t remote_ip6[16];
    uint8_t solicited_ip6[16];    // solicited-node address; bytes 13-15 form its multicast MAC
    uint8_t mac[8];               // 6 address bytes, 2 spare
    uint8_t target_ip6[2][16];
};
static_assert(sizeof(kel_hal_wow_ns_info) == 84, "the 84-byte NS record");
static_assert(offsetof(kel_hal_wow_ns_info, solicited_ip6) == 28 && offsetof(kel_hal_wow_ns_info, mac) == 44 &&
                  offsetof(kel_hal_wow_ns_info, target_ip6) == 52,
              "NS record offsets");
