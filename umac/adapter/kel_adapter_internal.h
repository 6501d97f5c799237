// What the adapter's units share among themselves: channel translation, the
// two groups of radio methods, the device-layer callback table, the vap
// records and methods, rate set-up and the device-mode table.
#pragma once

#include "umac/adapter/kel_adapter.h"

/* ---- translations ----------------------------------------------------------- */

static inline kel_dev* kel_dev_of(ieee80211_radio* ic) { return KEL_RADIO(ic)->dev; }
static inline kel_dev_ops* kel_ops_of(ieee80211_radio* ic) { return KEL_RADIO(ic)->ops; }
static inline kel_node* kel_an_of(ieee80211_node* ni) { return ni ? KEL_NODE(ni)->an : nullptr; }
static inline uint32_t kel_if_id_of(ieee80211_vap* vap) { return KEL_VAP(vap)->if_id; }

/* Calls a device operation unless its slot is empty; an empty slot counts as
   a refusal and gives fallback. */
#define KEL_DEV_CALL(kr, op, fallback, ...) \
    ((kr)->ops && (kr)->ops->op ? (kr)->ops->op((kr)->dev, ##__VA_ARGS__) : (fallback))
#define KEL_DEV_CALL_VOID(kr, op, ...)             \
    do {                                           \
        if ((kr)->ops && (kr)->ops->op)            \
            (kr)->ops->op((kr)->dev, ##__VA_ARGS__); \
    } while (0)
/* A device capability, 0 when absent or the slot is empty. */
uint32_t kel_dev_cap(kel_net80211_radio* kr, uint32_t id);

/* Device channel flags of a protocol channel (phy mode table plus the half-
   and quarter-rate bits). */
uint32_t kel_net80211_chan_flags(const ieee80211_chan* chan);
/* The device channel {frequency, flags} of a protocol channel. */
void kel_net80211_to_kel_channel(const ieee80211_chan* chan, kel_channel* out);

/* Device wireless-mode index (0..11) -> protocol phy mode (below 15). */
constexpr uint32_t KEL_NUM_DEVICE_MODES = 12;
extern const uint8_t kel_devmode_to_phymode[KEL_NUM_DEVICE_MODES];

/* ---- radio methods ---------------------------------------------------------------- */

/* The slots the protocol attach needs (before it) and all the others (after
   it, saving the node defaults). */
void kel_net80211_fill_methods_first(kel_net80211_radio* kr);
void kel_net80211_fill_methods_second(kel_net80211_radio* kr);
int kel_net80211_set_channel(ieee80211_radio* ic);
int kel_net80211_txq_depth(ieee80211_radio* ic);
void kel_net80211_node_assoc_init(ieee80211_node* ni, int isnew);

/* ---- device-layer callbacks ---------------------------------------------------------- */

/* The referenced node owning a hardware key index, or null. Indexes the
   chip reports outside the map (255 is "none") count as none. */
ieee80211_node* kel_net80211_node_of_keyix(kel_net80211_radio* kr, uint16_t keyix);

extern const kel_dev_callbacks kel_net80211_callbacks;

/* ---- vaps ---------------------------------------------------------------------------- */

ieee80211_vap* kel_vap_create(ieee80211_radio* ic, int opmode, int p2p_kind, uint32_t flags, const uint8_t* mac);
void kel_vap_delete(ieee80211_vap* vap);
int kel_vap_alloc_macaddr(ieee80211_radio* ic, uint8_t* mac);
int kel_vap_free_macaddr(ieee80211_radio* ic, const uint8_t* mac);
uint32_t kel_new_opmode(ieee80211_vap* vap, int count_this_vap);
void kel_bt_coex_opmode(ieee80211_vap* vap, int count_this_vap);
/* The address-slot index of an address; the address of a slot. */
uint32_t kel_macaddr_slot(const uint8_t* mac);
void kel_macaddr_of_slot(const uint8_t* permanent, uint32_t slot, uint8_t* out);
/* The vap's record of device vap-configuration values. */
void kel_vap_config_record(ieee80211_vap* vap, uint8_t record[12]);

/* ---- rate set-up ------------------------------------------------------------------------ */

void kel_net80211_rate_setup(void* upper, uint32_t mode, uint32_t kind, const kel_hal_rate_table* rt);
void kel_net80211_node_rate_flags(void* upper, void* upper_node, uint32_t arg);
uint32_t kel_net80211_node_ht_flags(kel_net80211_radio* kr, ieee80211_node* ni, ieee80211_vap* vap);
void kel_net80211_vap_rate_update(void* upper, void* upper_vap, uint32_t flag);
void kel_net80211_stbc_change(void* upper, uint32_t enable, uint8_t tx);
void kel_net80211_ldpc_change(void* upper, uint32_t enable);
