// The recording device's wake-on-wireless answers (device operations
// 117-165 beside the table's wow_offload_enabled): capability bits, the
// wake words, pattern slots, offload downloads, the wake status and the
// wake information block. Filled into the live device at attach.
#pragma once

#include <cstdint>
#include <vector>

struct kel_dev;
struct kel_dev_ops;

namespace kel_fake {

struct DevWow {
    bool capable = false;            // sc_flags2 bit 18 (HwIsWowCapable)
    uint32_t caps = 0;               // device capability bits 20-24 as 1u << n
    uint32_t offload_supported = 0;  // wow_offload_supported
    uint32_t capability55 = 0;       // wow_capability_query
    uint32_t nlo = 0;                // nlo_enabled
    uint32_t info_field = 0;         // wow_get_info_field: the wake status
    uint32_t enable_word = 0;        // wow_set/get_enable_word
    uint32_t timing[3] = {};         // wow_set/get_timing: patterns, offloads, events
    uint32_t offload_answer = 1;     // wow_add_arp/ns/gtk_offload
    uint32_t remove_answer = 1;      // wow_remove_offload
    uint64_t replay_counter = 0;     // wow_get_info_by_type kind 0
    int32_t pattern_answer = 0;      // wow_add/remove_wakeup_pattern
    uint32_t swwow_version = 0;      // wowoffload_get_swwow_version
    uint32_t timer_limit_ms = 3600000;   // wow_set_wakeup_timer refuses above
    std::vector<uint8_t> offload_block;  // wow_get_offload_block; empty: none
    // wow_refreshed_gtk_info: the group key the chip refreshed asleep (up to
    // 32 bytes; empty: none, answered 1) and its index.
    std::vector<uint8_t> refreshed_key;
    uint32_t refreshed_key_index = 0;
    // Each wow_add_wakeup_pattern: id, pattern, mask, length.
    struct Pattern {
        uint32_t id;
        std::vector<uint8_t> pattern, mask;
        uint32_t length;
    };
    std::vector<Pattern> patterns;
    std::vector<std::vector<uint8_t>> arp_params, ns_params;   // the parameter bytes downloaded
    struct Gtk {
        uint32_t id;
        std::vector<uint8_t> kck, kek;
        uint64_t replay;
    };
    std::vector<Gtk> gtks;
    // The private features (operations 136-157): one answer for all (0
    // refuses), and what they hold.
    uint32_t feature_answer = 1;
    uint32_t keepalive_id = 0, keepalive_period = 0;
    std::vector<uint8_t> keepalive_frame;   // empty: none set
    std::vector<uint8_t> magic_password;    // empty: none
    std::vector<uint8_t> fixed_pattern = std::vector<uint8_t>(6, 0);
    uint8_t pattern_support = 0x3;
    std::vector<uint8_t> swoi_pattern, swoi_mask;   // 256 bytes each once set
    uint32_t swoi_length = 0;
};

// Sets the wake operations (and sc_flags2 bit 18) on a device being attached.
void fill_wow_ops(kel_dev* sc, kel_dev_ops* ops);

}  // namespace kel_fake
