// The adapter: the protocol layer's radio, vap and node records joined to the
// device layer. kel_attach creates the device object and fills the radio's
// method slots; the NDIS layer's hardware object opens, stops and detaches the
// radio through the calls below.
#pragma once

#include <cstdint>

#include "lmac/kel_dev.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

struct cwm_context;
struct kel_amsdu_entry;

/* flags of kel_net80211_radio */
constexpr uint32_t KEL_NET80211_F_BCN_RESYNC = 0x1;   // a beacon-timer resync waits for the next own beacon
constexpr uint32_t KEL_NET80211_F_SCANNING = 0x2;
constexpr uint32_t KEL_NET80211_F_CAP8 = 0x4;         // device capability 8 (split-MIC key cache)
constexpr uint32_t KEL_NET80211_F_CAP9 = 0x8;         // device capability 9

constexpr uint32_t KEL_NET80211_KEYIX_MAX = 128;
constexpr uint32_t KEL_NET80211_MAX_MAC_SLOTS = 9;    // the permanent address and 8 derived ones

/* The adapter's radio record. The storage is the caller's, zeroed; the
   hardware object's own fields follow it in the same allocation. */
struct kel_net80211_radio {
    ieee80211_radio radio;                       // first: a radio handle is an adapter handle
    kel_dev* dev;                                // null after detach
    kel_dev_ops* ops;                            // the device object's operations; null after detach
    void (*default_node_cleanup)(ieee80211_node* ni);
    void (*default_node_free)(ieee80211_node* ni);
    HW_BUS_INFO* osdev;
    int32_t sta_vap_count;                       // station vaps created
    uint32_t flags;                              // KEL_NET80211_F_*
    uint32_t macaddr_pool;                       // bit k: address slot k reserved
    volatile LONG opened;                        // compare-and-exchange only
    uint32_t ac_qnum[4];                         // hardware queue per access category (0 BE, 1 BK, 2 VI, 3 VO)
    uint32_t uapsd_qnum;
    uint32_t beacon_qnum;
    uint32_t extchan_flags;                      // the HT40 direction bits saved by the width manager
    ieee80211_node* keyix_node[KEL_NET80211_KEYIX_MAX];  // key-cache slot -> referenced node; lock
    cwm_context* cwm;                            // the channel-width manager
    kdl_os_spinlock lock;                        // keyix_node; DISPATCH
    kdl_mem_handle* mem_handle;
    kdl_os_spinlock mem_lock;                    // the memory handle's lock storage
    /* A-MSDU staging */
    kel_amsdu_entry* amsdu_first;                // listed entries, oldest first; amsdu_lock
    kel_amsdu_entry** amsdu_last;                // the last entry's forward link; amsdu_lock
    kdl_os_spinlock amsdu_lock;                  // the list, every entry, starting an A-MSDU
    kel_internal_timer amsdu_timer;              // 15 ms, flushes every staged A-MSDU
};
static_assert(offsetof(kel_net80211_radio, radio) == 0, "the radio record comes first");

/* The adapter's per-vap record, one zeroed allocation from the OS device's
   memory handle. */
struct kel_net80211_vap {
    ieee80211_vap vap;                           // first
    kel_net80211_radio* radio;
    uint32_t if_id;                              // device interface id = address slot 0..8
    ieee80211_beacon_offsets av_boff;            // the beacon template's layout
};
static_assert(offsetof(kel_net80211_vap, vap) == 0, "the vap comes first");

/* The adapter's node record: the protocol node, then its device node. */
struct kel_net80211_node {
    ieee80211_node node;                         // first
    kel_node* an;
    uint16_t keyix_offset;                       // second WEP slot of a per-station static key, from the first
    kel_amsdu_entry* amsdu;                      // 17 staging entries (TIDs 0-16); null before kel_amsdu_node_attach
};
static_assert(offsetof(kel_net80211_node, node) == 0, "the node comes first");

static inline kel_net80211_radio* KEL_RADIO(ieee80211_radio* ic) { return reinterpret_cast<kel_net80211_radio*>(ic); }
static inline kel_net80211_vap* KEL_VAP(ieee80211_vap* vap) { return reinterpret_cast<kel_net80211_vap*>(vap); }
static inline kel_net80211_node* KEL_NODE(ieee80211_node* ni) { return reinterpret_cast<kel_net80211_node*>(ni); }

/* Set at driver load; the first kel_attach installs the driver-wide
   allocator and print frameworks and clears it. */
extern int kel_adapter_first_attach;

/* Creates the device layer under the radio record and fills the radio.
   0 or an NT status. PASSIVE, once per adapter. */
NTSTATUS kel_attach(uint16_t devid, const kel_hal_bus_record* bus, kel_net80211_radio* kr, HW_BUS_INFO* osdev,
                    const kel_dev_config* dev_config, const kel_hal_config_block* hal_config,
                    const ieee80211_reg_params* proto_config);
/* Releases what attach built; the storage is the caller's again. 0. PASSIVE. */
int kel_detach(kel_net80211_radio* kr);
/* Opens the radio unless it is open: 0 or the device's status. PASSIVE. */
NTSTATUS kel_net80211_open_once(kel_net80211_radio* kr, uint8_t reset);
/* The radio's open method (slot 6): 0 or the device's status. PASSIVE. */
int kel_net80211_open(ieee80211_radio* ic, int reset);
/* Stops an open radio; nothing on a closed one. PASSIVE. */
void kel_net80211_stop(kel_net80211_radio* kr);
/* Resets every hardware key-cache entry with the chip held awake. */
void kel_clear_keycache(kel_net80211_radio* kr);

/* The user's transmit-power limit (half-dB units) handed to the device
   layer; flags is 0, is_2ghz 1 for a 2 GHz BSS channel. The device's
   status, or 0xC00000BB when the radio has no device. */
NTSTATUS kel_net80211_set_txpower_user_wrap(ieee80211_radio* ic, int16_t limit, uint32_t flags, uint32_t is_2ghz);

/* Makes the channel current and calls ic_set_channel. */
int kel_net80211_set_current_channel(kel_net80211_radio* kr, ieee80211_chan* chan);

/* The 64-bit multicast hash of an address list (two 32-bit words); the
   hardware object's get_mcast_filter runs it over its multicast list. */
void kel_net80211_mcast_hash(const uint8_t (*addrs)[IEEE80211_ADDR_LEN], uint32_t count, uint32_t filter[2]);
