// Records only the kr7300 family exchanges with the device layer through its
// method slots: coexistence wiring, antenna-diversity combining and the
// wake-on-wireless offload records. The records every family shares are in
// hal/kel_hal_records.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/kel_hal_records.h"

/* Slot 187: the device layer's coexistence wiring, copied field by field
   into the family's coexistence state. */
struct kel_hal_bt_coex_info {
    uint32_t bt_module;          // Bluetooth module kind
    uint8_t bt_coex_config;      // scheme: 1-3 two-wire, 4 three-wire, 5 message interface
    uint8_t bt_active_gpio;
    uint8_t bt_priority_gpio;
    uint8_t wlan_active_gpio;
    uint8_t bt_active_polarity;
    uint32_t bt_single_ant;      // 1: the radios share one antenna
    uint8_t cfg_duty_cycle;
    uint8_t isolation;           // antenna isolation between the radios, dB
    uint8_t cfg_period;
};

/* Slots 206 and 207: the antenna-diversity combining record (11 bytes). The
   hardware layer reads and writes bytes 0-5; the rest belongs to the device
   layer's diversity code. */
struct kel_hal_ant_comb_config {
    uint8_t main_lna_conf;       // 2 bits
    uint8_t alt_lna_conf;        // 2 bits
    uint8_t fast_div_bias;       // 6 bits
    uint8_t main_flag;           // first switch, 1 bit
    uint8_t alt_flag;            // second switch, 1 bit
    uint8_t conf_group;          // chip class: 1, 2, 3 or 0
    int8_t rssi_margin;
    int8_t lna_margin;
    uint8_t div_off;
    uint8_t rx_switch;
    uint8_t tx_switch;
};
static_assert(sizeof(kel_hal_ant_comb_config) == 11, "the 11-byte combining record");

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
