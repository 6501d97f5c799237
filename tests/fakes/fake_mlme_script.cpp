// The station's MLME requests, disassociation and beacon-miss decision,
// scripted for the units that drive them (the connection and association
// state machines' and the software beacon-miss timer's tests), and the
// events posted to station power save and the BSS stops and pauses recorded:
// while umac_services().script_mlme is set they are recorded and answered
// as scripted, the request marked pending in the vap's MLME object with its
// time-out armed; otherwise the real ones run.
#include <algorithm>

#include "platform/sim_control.h"
#include "tests/fakes/fake_mgmt_handlers.h"
#include "tests/fakes/fake_umac_services.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/power/ieee80211_sta_power.h"
#include "umac/vap/ieee80211_vap.h"

// Two steps are needed because ## does not expand its operands. KEL_NAME first turns KEL_JOIN into
// the mangled name and KEL_CAT then pastes the prefix; pasting directly would give
// __wrap_KEL_JOIN.
#define KEL_CAT(a, b) a##b
#define KEL_NAME(prefix, sym) KEL_CAT(prefix, sym)
// These are mangled C++ names and must match the real declarations exactly. In
// _Z22wlan_mlme_auth_requestP13ieee80211_vapj, 22 is the length of the function name,
// P13ieee80211_vap a pointer to the vap and j an unsigned int. Changing a parameter type changes
// the symbol, so the entry here has to change with it.
#define KEL_DISASSOC_CB _Z40wlan_mlme_disassoc_request_with_callbackP13ieee80211_vapPKhtPFvS0_P4wbufPvS2_S2_S2_PK19ieee80211_tx_statusES5_
#define KEL_JOIN _Z20wlan_mlme_join_infraP13ieee80211_vapP20ieee80211_scan_entryj
#define KEL_AUTH _Z22wlan_mlme_auth_requestP13ieee80211_vapj
#define KEL_ASSOC _Z23wlan_mlme_assoc_requestP13ieee80211_vapj
#define KEL_REASSOC _Z25wlan_mlme_reassoc_requestP13ieee80211_vapPKhj
#define KEL_BMISS _Z30ieee80211_vap_iter_beacon_missPvP13ieee80211_vap
#define KEL_PS_POST _Z24ieee80211_sta_power_postP19ieee80211_sta_powerttPKv
#define KEL_DISASSOC _Z26wlan_mlme_disassoc_requestP13ieee80211_vapPKht
#define KEL_DEAUTH _Z24wlan_mlme_deauth_requestP13ieee80211_vapPKht
#define KEL_DEAUTH_CB _Z38wlan_mlme_deauth_request_with_callbackP13ieee80211_vapPKhtPFvS0_P4wbufPvS2_S2_S2_PK19ieee80211_tx_statusES5_
#define KEL_CONN_RESET _Z26wlan_mlme_connection_resetP13ieee80211_vap
#define KEL_AUTH_STA _Z18mlme_recv_auth_staP14ieee80211_nodetttPKhhS2_j
#define KEL_ASSOCRESP _Z24ieee80211_recv_assocrespP14ieee80211_nodeP4wbufj
#define KEL_STOP_BSS _Z18wlan_mlme_stop_bssP13ieee80211_vapj
#define KEL_PAUSE_BSS _Z19wlan_mlme_pause_bssP13ieee80211_vap
#define KEL_JOIN_ADHOC _Z20wlan_mlme_join_adhocP13ieee80211_vapP20ieee80211_scan_entryj
#define KEL_START_BSS _Z19wlan_mlme_start_bssP13ieee80211_vap

extern "C" {
// The linker's symbol wrapping sends outside calls of a routine to its __wrap_ form and resolves
// __real_ to the genuine one. C linkage keeps these names from being mangled a second time, so the
// signatures are not checked by the linker and must be kept equal by hand.
int32_t KEL_NAME(__real_, KEL_DISASSOC_CB)(wlan_if_t vap, const uint8_t* mac, uint16_t reason,
                                           ieee80211_wbuf_complete_fn cb, void* arg);
int32_t KEL_NAME(__real_, KEL_JOIN)(wlan_if_t vap, ieee80211_scan_entry* entry, uint32_t timeout_ms);
int32_t KEL_NAME(__real_, KEL_AUTH)(wlan_if_t vap, uint32_t timeout_ms);
int32_t KEL_NAME(__real_, KEL_ASSOC)(wlan_if_t vap, uint32_t timeout_ms);
int32_t KEL_NAME(__real_, KEL_REASSOC)(wlan_if_t vap, const uint8_t* prev, uint32_t timeout_ms);
void KEL_NAME(__real_, KEL_BMISS)(void* origin, wlan_if_t vap);
void KEL_NAME(__real_, KEL_PS_POST)(ieee80211_sta_power* pwr, uint16_t event, uint16_t len, const void* data);
int32_t KEL_NAME(__real_, KEL_DISASSOC)(wlan_if_t vap, const uint8_t* mac, uint16_t reason);
int32_t KEL_NAME(__real_, KEL_DEAUTH)(wlan_if_t vap, const uint8_t* mac, uint16_t reason);
int32_t KEL_NAME(__real_, KEL_DEAUTH_CB)(wlan_if_t vap, const uint8_t* mac, uint16_t reason,
                                         ieee80211_wbuf_complete_fn cb, void* arg);
void KEL_NAME(__real_, KEL_CONN_RESET)(wlan_if_t vap);
void KEL_NAME(__real_, KEL_AUTH_STA)(ieee80211_node* ni, uint16_t algo, uint16_t seq, uint16_t status,
                                     const uint8_t* challenge, uint8_t challenge_len, const uint8_t* ies,
                                     uint32_t ie_len);
int32_t KEL_NAME(__real_, KEL_ASSOCRESP)(ieee80211_node* ni, wbuf* wbuf, uint32_t subtype);
int32_t KEL_NAME(__real_, KEL_STOP_BSS)(wlan_if_t vap, uint32_t flags);
int32_t KEL_NAME(__real_, KEL_PAUSE_BSS)(wlan_if_t vap);
int32_t KEL_NAME(__real_, KEL_JOIN_ADHOC)(wlan_if_t vap, ieee80211_scan_entry* entry, uint32_t timeout_ms);
int32_t KEL_NAME(__real_, KEL_START_BSS)(wlan_if_t vap);
}

namespace {

// Common path of the scripted join, auth, assoc and reassoc requests. It only starts a request:
// nothing here completes it, so the test must deliver the completion or let the armed timer
// expire.
int32_t scripted(wlan_if_t vap, const char* type, uint32_t code, ieee80211_scan_entry* entry, const uint8_t* prev,
                 uint32_t timeout)
{
    auto& s = kel_fake::umac_services();
    kel_fake::MlmeRequest r{type, plat::now_ms(), entry, {}, timeout};
    // Without a previous BSSID the recorded address stays all zero.
    if (prev)
        std::copy(prev, prev + 6, r.prev_bssid.begin());
    // Recorded before the start status is looked at, so a request scripted to fail also appears in
    // the list.
    s.mlme_requests.push_back(r);
    // A non-zero start status leaves no request pending and no timer running, as for a request
    // that never began.
    if (s.mlme_start_status == 0 && vap->iv_mlme) {
        vap->iv_mlme->im_request_type = code;
        MpTimerSet(&vap->iv_mlme->im_timeout_timer, timeout);
        // Only association requests have a frame to report, and only when the test supplied its
        // bytes; an empty frame means no event.
        if ((code == MLME_REQ_ASSOC || code == MLME_REQ_REASSOC) && !s.assoc_request_frame.empty()) {
            std::vector<uint8_t> bytes = s.assoc_request_frame;
            // The buffer header and the copied bytes live on this function's stack, and only data
            // and pktlen are filled in. Event receivers must not keep or release the frame.
            wbuf frame{};
            frame.data = bytes.data();
            frame.pktlen = (uint32_t)bytes.size();
            IEEE80211_DELIVER_EVENT_MLME(vap, mlme_assoc_req_tx, &frame, vap);
        }
    }
    return s.mlme_start_status;
}

}  // namespace

extern "C" {

// Ad hoc joins and BSS starts follow script_adhoc, not script_mlme, so a test can script one group
// and run the other for real.
int32_t KEL_NAME(__wrap_, KEL_JOIN_ADHOC)(wlan_if_t vap, ieee80211_scan_entry* entry, uint32_t timeout_ms)
{
    auto& s = kel_fake::umac_services();
    if (!s.script_adhoc)
        return KEL_NAME(__real_, KEL_JOIN_ADHOC)(vap, entry, timeout_ms);
    s.mlme_requests.push_back({"join_adhoc", plat::now_ms(), entry, {}, timeout_ms});
    // Each accepted join uses up one scripted status. With {5, 0} the first join completes with 5,
    // the second with 0, and a third is accepted but gets no completion.
    if (s.adhoc_join_result == 0 && !s.adhoc_join_statuses.empty()) {
        const int32_t status = s.adhoc_join_statuses.front();
        // Removed before the completion call, so that a join started from inside the completion
        // takes the next status instead of the same one again.
        s.adhoc_join_statuses.erase(s.adhoc_join_statuses.begin());
        kel_fake::mlme_complete(vap, 1, status);
    }
    return s.adhoc_join_result;
}

int32_t KEL_NAME(__wrap_, KEL_START_BSS)(wlan_if_t vap)
{
    auto& s = kel_fake::umac_services();
    if (!s.script_adhoc)
        return KEL_NAME(__real_, KEL_START_BSS)(vap);
    s.mlme_requests.push_back({"start_bss", plat::now_ms(), nullptr, {}, 0});
    // Only this result leads to a completion, which is issued before the result is returned. Any
    // other value, 0 included, is returned alone; in the ad hoc join it is 0 that allows the
    // completion.
    if (s.adhoc_start_result == 0x3FDCDFFF)
        kel_fake::mlme_complete(vap, 1, s.adhoc_start_status);
    return s.adhoc_start_result;
}

// fake_mlme_disassoc.cpp defines this same symbol, so linking both objects into one program gives
// a duplicate definition.
int32_t KEL_NAME(__wrap_, KEL_DISASSOC_CB)(wlan_if_t vap, const uint8_t* mac, uint16_t reason,
                                           ieee80211_wbuf_complete_fn cb, void* arg)
{
    auto& s = kel_fake::umac_services();
    // Either switch is enough to script the disassociation; the real request runs only when both
    // are off.
    if (!s.script_mlme && !s.script_disassoc)
        return KEL_NAME(__real_, KEL_DISASSOC_CB)(vap, mac, reason, cb, arg);
    kel_fake::MacAddr a;
    // Unlike the deauthentication wrappers, this copies six bytes without a null check, so a
    // scripted caller must pass an address.
    std::copy(mac, mac + 6, a.begin());
    s.disassocs.emplace_back(a, reason);
    // The callback is stored, not called; the test decides when the frame counts as sent. There is
    // one slot, so a second request replaces the callback and argument of the first.
    s.disassoc_callback = cb;
    s.disassoc_arg = arg;
    return s.disassoc_status;
}

// Deauthentications are always recorded (peer, reason); scripted, the real
// request (frame, node removal) is skipped.
int32_t KEL_NAME(__wrap_, KEL_DEAUTH)(wlan_if_t vap, const uint8_t* mac, uint16_t reason)
{
    auto& s = kel_fake::umac_services();
    // Zero-initialised so that a null address is recorded as 00:00:00:00:00:00.
    kel_fake::MacAddr a{};
    if (mac)
        std::copy(mac, mac + 6, a.begin());
    s.deauths.emplace_back(a, reason);
    if (s.script_mlme || s.script_disassoc)
        return 0;
    return KEL_NAME(__real_, KEL_DEAUTH)(vap, mac, reason);
}

// The same with a completion handler; scripted, the frame counts as sent at
// once (the handler called without a frame or status).
int32_t KEL_NAME(__wrap_, KEL_DEAUTH_CB)(wlan_if_t vap, const uint8_t* mac, uint16_t reason,
                                         ieee80211_wbuf_complete_fn cb, void* arg)
{
    auto& s = kel_fake::umac_services();
    kel_fake::MacAddr a{};
    if (mac)
        std::copy(mac, mac + 6, a.begin());
    s.deauths.emplace_back(a, reason);
    if (s.script_mlme || s.script_disassoc) {
        // The callback runs before this function returns, so a caller must have its own state
        // ready before making the request. The scripted disassociation differs: it leaves the call
        // to the test.
        if (cb)
            cb(vap, nullptr, arg, nullptr, nullptr, nullptr, nullptr);
        return 0;
    }
    return KEL_NAME(__real_, KEL_DEAUTH_CB)(vap, mac, reason, cb, arg);
}

// The receive dispatch's hand-offs to the station's handlers are recorded
// (kel_fake::mgmt_handlers()) before the real handlers run.
void KEL_NAME(__wrap_, KEL_AUTH_STA)(ieee80211_node* ni, uint16_t algo, uint16_t seq, uint16_t status,
                                     const uint8_t* challenge, uint8_t challenge_len, const uint8_t* ies,
                                     uint32_t ie_len)
{
    // Value-initialised, so fields that belong to the other handler, such as subtype here, read as
    // zero.
    kel_fake::MgmtHandlerCall c{};
    c.name = "auth_sta";
    c.ni = ni;
    c.algo = algo;
    c.seq = seq;
    c.status = status;
    // A null pointer leaves the vector empty whatever length came with it; the same holds for the
    // elements below.
    if (challenge)
        c.challenge.assign(challenge, challenge + challenge_len);
    if (ies)
        c.ies.assign(ies, ies + ie_len);
    kel_fake::mgmt_handlers().calls.push_back(c);
    KEL_NAME(__real_, KEL_AUTH_STA)(ni, algo, seq, status, challenge, challenge_len, ies, ie_len);
}

int32_t KEL_NAME(__wrap_, KEL_ASSOCRESP)(ieee80211_node* ni, wbuf* wbuf, uint32_t subtype)
{
    kel_fake::MgmtHandlerCall c{};
    c.name = "assocresp";
    c.ni = ni;
    c.subtype = subtype;
    // The bytes are copied, not the buffer pointer, so the record stays valid whatever the real
    // handler does with the frame.
    if (wbuf && wbuf->data)
        c.frame.assign(wbuf->data, wbuf->data + wbuf->pktlen);
    kel_fake::mgmt_handlers().calls.push_back(c);
    return KEL_NAME(__real_, KEL_ASSOCRESP)(ni, wbuf, subtype);
}

// Scripted, the connection reset is only recorded in the call log.
void KEL_NAME(__wrap_, KEL_CONN_RESET)(wlan_if_t vap)
{
    auto& s = kel_fake::umac_services();
    // Only script_mlme matters here; with script_disassoc alone the real reset still runs.
    if (!s.script_mlme)
        return KEL_NAME(__real_, KEL_CONN_RESET)(vap);
    s.log.emplace_back("mlme_connection_reset");
}

// The request without a completion callback, scripted alike (the real one
// reaches the callback form inside its own unit, past the wrapping above).
int32_t KEL_NAME(__wrap_, KEL_DISASSOC)(wlan_if_t vap, const uint8_t* mac, uint16_t reason)
{
    auto& s = kel_fake::umac_services();
    if (!s.script_mlme && !s.script_disassoc)
        return KEL_NAME(__real_, KEL_DISASSOC)(vap, mac, reason);
    // Going through the callback form puts both kinds of request in the same list. It also sets
    // the stored callback and argument to null, dropping those of an earlier request.
    return KEL_NAME(__wrap_, KEL_DISASSOC_CB)(vap, mac, reason, nullptr, nullptr);
}

// Of the four wrappers built on scripted(), only this one passes a scan entry. The pointer is
// recorded as it is, so the entry must outlive any test that looks into it.
int32_t KEL_NAME(__wrap_, KEL_JOIN)(wlan_if_t vap, ieee80211_scan_entry* entry, uint32_t timeout_ms)
{
    if (!kel_fake::umac_services().script_mlme)
        return KEL_NAME(__real_, KEL_JOIN)(vap, entry, timeout_ms);
    return scripted(vap, "join", MLME_REQ_JOIN_INFRA, entry, nullptr, timeout_ms);
}

int32_t KEL_NAME(__wrap_, KEL_AUTH)(wlan_if_t vap, uint32_t timeout_ms)
{
    if (!kel_fake::umac_services().script_mlme)
        return KEL_NAME(__real_, KEL_AUTH)(vap, timeout_ms);
    return scripted(vap, "auth", MLME_REQ_AUTH, nullptr, nullptr, timeout_ms);
}

// Can raise the request-sent event from within the call, before the caller has seen the start
// status, when a frame is scripted.
int32_t KEL_NAME(__wrap_, KEL_ASSOC)(wlan_if_t vap, uint32_t timeout_ms)
{
    if (!kel_fake::umac_services().script_mlme)
        return KEL_NAME(__real_, KEL_ASSOC)(vap, timeout_ms);
    return scripted(vap, "assoc", MLME_REQ_ASSOC, nullptr, nullptr, timeout_ms);
}

// The previous BSSID is recorded with the request, so a test can tell which access point the
// station is roaming from.
int32_t KEL_NAME(__wrap_, KEL_REASSOC)(wlan_if_t vap, const uint8_t* prev, uint32_t timeout_ms)
{
    if (!kel_fake::umac_services().script_mlme)
        return KEL_NAME(__real_, KEL_REASSOC)(vap, prev, timeout_ms);
    return scripted(vap, "reassoc", MLME_REQ_REASSOC, nullptr, prev, timeout_ms);
}

// The beacon-miss decision: recorded instead while scripted.
void KEL_NAME(__wrap_, KEL_BMISS)(void* origin, wlan_if_t vap)
{
    if (!kel_fake::umac_services().script_mlme)
        return KEL_NAME(__real_, KEL_BMISS)(origin, vap);
    // The time is kept so that a test can check when the decision was reached, not only that it
    // was.
    kel_fake::umac_services().beacon_misses.push_back({origin, vap, plat::now_ms()});
}

// Events posted to station power save: recorded, then posted.
void KEL_NAME(__wrap_, KEL_PS_POST)(ieee80211_sta_power* pwr, uint16_t event, uint16_t len, const void* data)
{
    // The switch controls only the recording; the event reaches the real power-save code either
    // way. Only the event number is kept, not its data.
    if (kel_fake::umac_services().script_mlme)
        kel_fake::umac_services().power_posts.push_back(event);
    KEL_NAME(__real_, KEL_PS_POST)(pwr, event, len, data);
}

// BSS stops and pauses are recorded (vap, flags), then the real ones run.
int32_t KEL_NAME(__wrap_, KEL_STOP_BSS)(wlan_if_t vap, uint32_t flags)
{
    auto& s = kel_fake::umac_services();
    s.log.emplace_back("mlme_stop_bss");
    s.stop_bss.emplace_back(vap, flags);
    // The hook runs before the real stop, so it sees the vap as it was when the stop was
    // requested.
    if (s.on_stop_bss)
        s.on_stop_bss(vap, flags);
    return KEL_NAME(__real_, KEL_STOP_BSS)(vap, flags);
}

// No switch turns this recording off, and unlike the stop there is no hook. The shared log gives
// the order of pauses and stops, while pause_bss tells which vap each pause was for.
int32_t KEL_NAME(__wrap_, KEL_PAUSE_BSS)(wlan_if_t vap)
{
    auto& s = kel_fake::umac_services();
    s.log.emplace_back("mlme_pause_bss");
    s.pause_bss.push_back(vap);
    return KEL_NAME(__real_, KEL_PAUSE_BSS)(vap);
}

}  // extern "C"
