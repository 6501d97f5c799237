#include "tests/fakes/fake_umac_services.h"

#include "tests/fakes/fake_power.h"
#include "tests/fakes/fake_resmgr.h"
#include "tests/fakes/fake_txrx_deps.h"

#include <cstring>

#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_modules.h"

namespace kel_fake {

UmacServices& umac_services()
{
    static UmacServices s;
    return s;
}

void reset_umac_services()
{
    umac_services() = UmacServices();
    reset_resmgr_fake();
    reset_power_fake();
    reset_frame_deps();
}

int umac_calls(const std::string& name)
{
    int n = 0;
    for (const std::string& s : umac_services().log)
        n += s == name;
    return n;
}

int umac_call_index(const std::string& name)
{
    const auto& log = umac_services().log;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == name)
            return (int)i;
    }
    return -1;
}

}  // namespace kel_fake

using kel_fake::umac_services;

namespace {

void log(const char* name)
{
    umac_services().log.emplace_back(name);
}

// Objects the modules would create; only their addresses matter.
struct Dummy {
    int unused;
};
Dummy tsf0_obj, tsf1_obj, aplist_obj, cand_obj, kel_info_obj;

void* none_attach(ieee80211_vap* vap, ieee80211_crypto_key*)
{
    return vap;
}
void none_detach(ieee80211_crypto_key*) {}
int none_setkey(ieee80211_crypto_key*) { return 1; }
int none_encap(ieee80211_crypto_key*, void*, uint8_t) { return 0; }
int none_decap(ieee80211_crypto_key*, void*, int, void*) { return 0; }
int none_enmic(ieee80211_crypto_key*, void*, int) { return 0; }
int none_demic(ieee80211_crypto_key*, void*, int, int) { return 0; }

}  // namespace

const struct ieee80211_cipher_template ieee80211_cipher_none = {
    "NONE", IEEE80211_CIPHER_NONE, 0, 0, 0, none_attach, none_detach, none_setkey,
    none_encap, none_decap, none_enmic, none_demic,
};

/* ---- scan tables, AP lists */

int ieee80211_scan_table_ic_attach(wlan_dev_t, ieee80211_scan_table** state)
{
    log("scan_table_ic_attach");
    *state = nullptr;
    return 0;
}
int ieee80211_scan_table_ic_detach(wlan_dev_t, ieee80211_scan_table** state)
{
    log("scan_table_ic_detach");
    *state = nullptr;
    return 0;
}
int ieee80211_scan_table_vattach(wlan_if_t vap, ieee80211_scan_table** table, void*)
{
    log("scan_table_vattach");
    *table = (ieee80211_scan_table*)OS_MALLOC(ieee80211_ic_mem(vap->iv_ic), 16, kdl_os_mem_zero_cb);
    return *table ? 0 : IEEE80211_E_NOMEM;
}
int ieee80211_scan_table_vdetach(wlan_if_t vap, ieee80211_scan_table** table, void*)
{
    log("scan_table_vdetach");
    if (*table)
        OS_FREE(ieee80211_ic_mem(vap->iv_ic), *table);
    *table = nullptr;
    return 0;
}
int ieee80211_candidate_aplist_create(ieee80211_candidate_aplist** list, wlan_if_t, ieee80211_scan_table*,
                                      ieee80211_scanner*, void*)
{
    log("candidate_aplist_create");
    *list = (ieee80211_candidate_aplist*)&cand_obj;
    return 0;
}
int ieee80211_candidate_aplist_delete(ieee80211_candidate_aplist** list)
{
    log("candidate_aplist_delete");
    *list = nullptr;
    return 0;
}
int ieee80211_aplist_config_create(ieee80211_aplist_config** config, void*)
{
    log("aplist_config_create");
    *config = (ieee80211_aplist_config*)&aplist_obj;
    return 0;
}
int ieee80211_aplist_config_delete(ieee80211_aplist_config** config)
{
    log("aplist_config_delete");
    *config = nullptr;
    return 0;
}
void ieee80211_aplist_config_init(ieee80211_aplist_config*) { log("aplist_config_init"); }
uint32_t ieee80211_aplist_get_desired_bssid_count(ieee80211_aplist_config*)
{
    return (uint32_t)umac_services().desired_bssids.size();
}
int ieee80211_aplist_get_desired_bssid(ieee80211_aplist_config*, int index, uint8_t** bssid)
{
    auto& list = umac_services().desired_bssids;
    if (index < 0 || (size_t)index >= list.size())
        return IEEE80211_E_OVERFLOW;
    *bssid = list[(size_t)index].data();
    return 0;
}

/* ---- MLME */

int ieee80211_mlme_vattach(wlan_if_t) { log("mlme_vattach"); return 0; }
void ieee80211_mlme_vdetach(wlan_if_t) { log("mlme_vdetach"); }
void ieee80211_mlme_opmode_hook(wlan_if_t) { log("mlme_opmode_hook"); }

/* ---- Wi-Fi Direct, TSF timers */

void ieee80211_p2p_attach(wlan_dev_t) { log("p2p_attach"); }

ieee80211_tsftimer_mgr* ieee80211_tsf_timer_attach(wlan_dev_t, int tsf_id)
{
    log(tsf_id == 0 ? "tsf_timer_attach0" : "tsf_timer_attach1");
    if (umac_services().tsf_attach_fails)
        return nullptr;
    return (ieee80211_tsftimer_mgr*)(tsf_id == 0 ? &tsf0_obj : &tsf1_obj);
}
void ieee80211_tsf_timer_detach(ieee80211_tsftimer_mgr* mgr)
{
    log(mgr == (ieee80211_tsftimer_mgr*)&tsf0_obj ? "tsf_timer_detach0" : "tsf_timer_detach1");
}

/* ---- frame services */

void ieee80211_reset_protection_for_mode(wlan_dev_t, uint32_t, uint32_t) { log("reset_protection_for_mode"); }
void ieee80211_csa_timer_attach(wlan_if_t) { log("csa_timer_attach"); }
void ieee80211_csa_timer_detach(wlan_if_t) { log("csa_timer_detach"); }
int ieee80211_rrm_state_create(void*, wlan_if_t) { log("rrm_state_create"); return 0; }
int ieee80211_rrm_state_free(wlan_if_t) { log("rrm_state_free"); return 0; }
int ieee80211_hs_attach(void** slot, wlan_dev_t ic, void*)
{
    log("hs_attach");
    *slot = OS_MALLOC(ieee80211_ic_mem(ic), 3216, kdl_os_mem_zero_cb);
    return *slot ? 0 : IEEE80211_E_NOMEM;
}
int wlan_vap_send_probe_request(wlan_if_t vap, const uint8_t* destination, const uint8_t* bssid, const uint8_t* ssid,
                                uint32_t ssid_len, const uint8_t* ie, uint32_t ie_len)
{
    kel_fake::ProbeSent p;
    p.at_ms = (int64_t)os_get_timestamp_ms();
    p.vap = vap;
    std::memcpy(p.destination, destination, IEEE80211_ADDR_LEN);
    std::memcpy(p.bssid, bssid, IEEE80211_ADDR_LEN);
    p.ssid.assign((const char*)ssid, ssid_len);
    p.ie.assign(ie, ie + ie_len);
    p.freq = vap->iv_ic->ic_curchan ? vap->iv_ic->ic_curchan->ic_freq : 0;
    umac_services().probes.push_back(p);
    return 0;
}

/* ---- protocol attach, state machine, deferral */

void ieee80211_proto_vattach(wlan_if_t) { log("proto_vattach"); }
void ieee80211_proto_vdetach(wlan_if_t) { log("proto_vdetach"); }
void ieee80211_state_event(wlan_if_t vap, int event)
{
    log("state_event");
    umac_services().state_events.emplace_back(vap, event);
}

/* ---- vap modules */

void ieee80211_vap_pause_init(wlan_dev_t, wlan_if_t) { log("vap_pause_init"); }
void ieee80211_vap_pause_register(wlan_dev_t, wlan_if_t) { log("vap_pause_register"); }
void ieee80211_vap_pause_detach(wlan_dev_t, wlan_if_t) { log("vap_pause_detach"); }
int ieee80211_mac_acl_attach(wlan_if_t) { log("mac_acl_attach"); return 0; }
int ieee80211_mac_acl_detach(wlan_if_t) { log("mac_acl_detach"); return 0; }
ieee80211_vap_kel_info* ieee80211_vap_kel_info_attach(wlan_if_t)
{
    log("kel_info_attach");
    return (ieee80211_vap_kel_info*)&kel_info_obj;
}
void ieee80211_vap_kel_info_detach(ieee80211_vap_kel_info*) { log("kel_info_detach"); }
int wlan_set_chanswitch(wlan_if_t, int ieee, int count)
{
    log("set_chanswitch");
    umac_services().chanswitches.emplace_back(ieee, count);
    return 0;
}

/* ---- BSS-node and association units */

int32_t ieee80211_node_latevattach(wlan_if_t)
{
    log("node_latevattach");
    return umac_services().latevattach_status;
}
void ieee80211_node_latevdetach(wlan_if_t) { log("node_latevdetach"); }
void ieee80211_node_vap_setup(wlan_if_t vap)
{
    log("node_vap_setup");
    vap->iv_inact_init = 2;
    vap->iv_inact_auth = 12;
    vap->iv_inact_run = 20;
    vap->iv_inact_probe = 6;
}
void ieee80211_timeout_stations(ieee80211_station_table*) { log("timeout_stations"); }

/* ---- crypto framework */

void ieee80211_crypto_register_all(wlan_dev_t) { log("crypto_register_all"); }
void ieee80211_crypto_unregister_all(wlan_dev_t) { log("crypto_unregister_all"); }
void ieee80211_crypto_vap_init(wlan_if_t vap)
{
    log("crypto_vap_init");
    vap->iv_def_txkey = IEEE80211_KEYIX_NONE;
    for (int i = 0; i < IEEE80211_NWEP_KEYS; i++)
        ieee80211_crypto_key_reset(vap, &vap->iv_nw_keys[i], IEEE80211_KEYIX_NONE);
}
void ieee80211_crypto_vap_detach(wlan_if_t) { log("crypto_vap_detach"); }
void ieee80211_crypto_freekey(wlan_if_t vap, ieee80211_crypto_key* key)
{
    umac_services().keys_freed++;
    if (key->wk_cipher && key->wk_cipher->ic_detach)
        key->wk_cipher->ic_detach(key);
    std::memset(key, 0, sizeof(*key));
    ieee80211_crypto_key_reset(vap, key, IEEE80211_KEYIX_NONE);
}
int ieee80211_crypto_delkey(wlan_if_t, ieee80211_crypto_key* key, ieee80211_node*)
{
    umac_services().keys_deleted++;
    key->wk_valid = 0;
    key->wk_keyix = IEEE80211_KEYIX_NONE;
    return 1;
}
