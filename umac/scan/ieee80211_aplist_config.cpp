/*
 * Holds what a station vap may join and the numbers its candidates are weighed with, in one
 * allocated struct. Create zeroes the struct, applies the defaults and only then hands it out; the
 * setters replace a whole list or a single value, and the readers return counts, copies or
 * pointers into the struct. The wlan_ forms pass the vap's iv_aplist_config on to the same
 * functions, so the configuration has to exist before they are called. Nothing here takes a lock
 * of its own.
 */
#include "umac/scan/ieee80211_aplist_config.h"
#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/vap/ieee80211_vap.h"

// In the desired list this address stands for "any BSSID"; the defaults store it and the list
// setter looks for it.
static const uint8_t kBroadcast[IEEE80211_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

static kdl_mem_handle* aplist_mem(void* osdev) { return (kdl_mem_handle*)osdev; }

// The caller's slot must start out null: a non-null one is refused, so a live configuration is not
// overwritten and leaked.
int ieee80211_aplist_config_create(struct ieee80211_aplist_config** config, void* osdev)
{
    if (*config)
        return IEEE80211_E_NOENT;
    struct ieee80211_aplist_config* c =
        (struct ieee80211_aplist_config*)OS_MALLOC(aplist_mem(osdev), sizeof(*c), kdl_os_mem_zero_cb);
    if (!c)
        return IEEE80211_E_NOMEM;
    // init does not touch the excluded count or the ignore flag, so they get their starting 0 from
    // this fill.
    memset(c, 0, sizeof(*c));
    // Has to follow the fill, which would wipe it; delete takes the allocator handle from here.
    c->osdev = osdev;
    ieee80211_aplist_config_init(c);
    *config = c;
    return 0;
}

int ieee80211_aplist_config_delete(struct ieee80211_aplist_config** config)
{
    if (!*config)
        return IEEE80211_E_NOENT;
    // The handle lives in the block being freed, so it is read before the block goes. Clearing the
    // slot afterwards makes a second delete return NOENT and lets create use the slot again.
    OS_FREE(aplist_mem((*config)->osdev), *config);
    *config = nullptr;
    return 0;
}

// Resets the desired list, BSS type, RSSI offset and time-out only. Called on a configuration in
// use, it keeps the excluded list, the ignore flag and osdev.
void ieee80211_aplist_config_init(struct ieee80211_aplist_config* config)
{
    ieee80211_addr_copy(config->desired_bssid[0], kBroadcast);
    config->desired_bssid_count = 1;
    config->accept_any_bssid = 1;
    config->desired_bss_type = 1;
    config->rssi_offset = 6;
    config->bad_ap_timeout = 6000;
}

int32_t ieee80211_aplist_set_desired_bssidlist(struct ieee80211_aplist_config* config, uint16_t count,
                                               const uint8_t (*list)[IEEE80211_ADDR_LEN])
{
    if (count > IEEE80211_DES_BSSID_MAX)
        return IEEE80211_E_OVERFLOW;
    // The flag is derived afresh from each list, or a broadcast entry of an earlier list would
    // keep working. Setting {A, broadcast} gives count 2 and flag 1; setting {A} next gives count
    // 1 and flag 0. A count of 0 leaves no BSSID accepted by the list.
    config->accept_any_bssid = 0;
    for (uint32_t i = 0; i < count; i++) {
        ieee80211_addr_copy(config->desired_bssid[i], list[i]);
        if (ieee80211_addr_eq(list[i], kBroadcast))
            config->accept_any_bssid = 1;
    }
    // Slots past the new count keep their old bytes; the count is what hides them from the
    // readers.
    config->desired_bssid_count = count;
    return 0;
}

// Hands out a pointer into the configuration, not a copy, so a later set changes the bytes the
// caller sees. On failure *bssid is left as it was.
int32_t ieee80211_aplist_get_desired_bssid(struct ieee80211_aplist_config* config, uint32_t index,
                                           const uint8_t** bssid)
{
    if (index >= config->desired_bssid_count)
        return IEEE80211_E_OVERFLOW;
    *bssid = config->desired_bssid[index];
    return 0;
}

uint32_t ieee80211_aplist_get_desired_bssid_count(struct ieee80211_aplist_config* config)
{
    return config->desired_bssid_count;
}

uint32_t ieee80211_aplist_get_desired_bssidlist(struct ieee80211_aplist_config* config,
                                                uint8_t (*list)[IEEE80211_ADDR_LEN])
{
    memcpy(list, config->desired_bssid, (size_t)config->desired_bssid_count * IEEE80211_ADDR_LEN);
    return config->desired_bssid_count;
}

uint32_t ieee80211_aplist_get_accept_any_bssid(struct ieee80211_aplist_config* config)
{
    return config->accept_any_bssid ? 1u : 0u;
}

int32_t ieee80211_aplist_set_exc_macaddress_list(struct ieee80211_aplist_config* config, uint16_t count,
                                                 const uint8_t (*list)[IEEE80211_ADDR_LEN])
{
    if (count > IEEE80211_EXC_MACADDRESS_MAX)
        return IEEE80211_E_OVERFLOW;
    // A plain copy is enough because no flag depends on the contents; broadcast has no special
    // meaning in this list. A count of 0 empties it.
    memcpy(config->exc_macaddress, list, (size_t)count * IEEE80211_ADDR_LEN);
    config->exc_macaddress_count = count;
    return 0;
}

int32_t ieee80211_aplist_get_exc_macaddress(struct ieee80211_aplist_config* config, uint32_t index,
                                            const uint8_t** mac)
{
    if (index >= config->exc_macaddress_count)
        return IEEE80211_E_OVERFLOW;
    *mac = config->exc_macaddress[index];
    return 0;
}

uint32_t ieee80211_aplist_get_exc_macaddress_count(struct ieee80211_aplist_config* config)
{
    return config->exc_macaddress_count;
}

uint32_t ieee80211_aplist_get_exc_macaddress_list(struct ieee80211_aplist_config* config,
                                                  uint8_t (*list)[IEEE80211_ADDR_LEN])
{
    memcpy(list, config->exc_macaddress, (size_t)config->exc_macaddress_count * IEEE80211_ADDR_LEN);
    return config->exc_macaddress_count;
}

int32_t ieee80211_aplist_set_desired_bsstype(struct ieee80211_aplist_config* config, int32_t type)
{
    config->desired_bss_type = type;
    return 0;
}

int32_t ieee80211_aplist_get_desired_bsstype(struct ieee80211_aplist_config* config)
{
    return config->desired_bss_type;
}

int32_t ieee80211_aplist_set_ignore_all_macaddress(struct ieee80211_aplist_config* config, int32_t flag)
{
    // Any non-zero value makes the candidate match refuse every entry, whatever the BSSID lists
    // say.
    config->ignore_all_macaddress = flag;
    return 0;
}

int32_t ieee80211_aplist_get_rssi_offset(struct ieee80211_aplist_config* config)
{
    // Subtracted from the RSSI before the utility lookup: with the default 6, RSSI 30 counts as 24
    // before hysteresis.
    return config->rssi_offset;
}

/* ---- the vap's forms */

int32_t wlan_aplist_set_desired_bssidlist(wlan_if_t vap, uint16_t count, const uint8_t (*list)[IEEE80211_ADDR_LEN])
{
    return ieee80211_aplist_set_desired_bssidlist(vap->iv_aplist_config, count, list);
}
int32_t wlan_aplist_get_desired_bssid(wlan_if_t vap, uint32_t index, const uint8_t** bssid)
{
    return ieee80211_aplist_get_desired_bssid(vap->iv_aplist_config, index, bssid);
}
uint32_t wlan_aplist_get_desired_bssid_count(wlan_if_t vap)
{
    return ieee80211_aplist_get_desired_bssid_count(vap->iv_aplist_config);
}
uint32_t wlan_aplist_get_desired_bssidlist(wlan_if_t vap, uint8_t (*list)[IEEE80211_ADDR_LEN])
{
    return ieee80211_aplist_get_desired_bssidlist(vap->iv_aplist_config, list);
}
int32_t wlan_aplist_set_exc_macaddress_list(wlan_if_t vap, uint16_t count, const uint8_t (*list)[IEEE80211_ADDR_LEN])
{
    return ieee80211_aplist_set_exc_macaddress_list(vap->iv_aplist_config, count, list);
}
uint32_t wlan_aplist_get_exc_macaddress_count(wlan_if_t vap)
{
    return ieee80211_aplist_get_exc_macaddress_count(vap->iv_aplist_config);
}
uint32_t wlan_aplist_get_exc_macaddress_list(wlan_if_t vap, uint8_t (*list)[IEEE80211_ADDR_LEN])
{
    return ieee80211_aplist_get_exc_macaddress_list(vap->iv_aplist_config, list);
}
int32_t wlan_aplist_set_desired_bsstype(wlan_if_t vap, int32_t type)
{
    return ieee80211_aplist_set_desired_bsstype(vap->iv_aplist_config, type);
}
int32_t wlan_aplist_set_ignore_all_macaddress(wlan_if_t vap, int32_t flag)
{
    return ieee80211_aplist_set_ignore_all_macaddress(vap->iv_aplist_config, flag);
}

int ieee80211_aplist_is_mac_excluded(struct ieee80211_aplist_config* config, const uint8_t* mac)
{
    // Compares all six bytes with each listed address, so an empty list excludes nothing.
    const uint32_t n = ieee80211_aplist_get_exc_macaddress_count(config);
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* m = nullptr;
        if (ieee80211_aplist_get_exc_macaddress(config, i, &m) == 0 && m && memcmp(m, mac, IEEE80211_ADDR_LEN) == 0)
            return 1;
    }
    return 0;
}
