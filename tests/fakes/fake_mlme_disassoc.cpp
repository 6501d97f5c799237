// The station's disassociation request, scripted for the machines that send
// one before a real BSS node exists (the connection and association state
// machines' tests); the real request otherwise.
#include <algorithm>

#include "tests/fakes/fake_umac_services.h"
#include "umac/mlme/ieee80211_mlme.h"

#define KEL_DISASSOC_CB _Z40wlan_mlme_disassoc_request_with_callbackP13ieee80211_vapPKhtPFvS0_P4wbufPvS2_S2_S2_PK19ieee80211_tx_statusES5_
#define KEL_CAT(a, b) a##b
#define KEL_NAME(prefix, sym) KEL_CAT(prefix, sym)

extern "C" int32_t KEL_NAME(__real_, KEL_DISASSOC_CB)(wlan_if_t vap, const uint8_t* mac, uint16_t reason,
                                                      ieee80211_wbuf_complete_fn cb, void* arg);

extern "C" int32_t KEL_NAME(__wrap_, KEL_DISASSOC_CB)(wlan_if_t vap, const uint8_t* mac, uint16_t reason,
                                                      ieee80211_wbuf_complete_fn cb, void* arg)
{
    auto& s = kel_fake::umac_services();
    if (!s.script_disassoc)
        return KEL_NAME(__real_, KEL_DISASSOC_CB)(vap, mac, reason, cb, arg);
    kel_fake::MacAddr a;
    std::copy(mac, mac + 6, a.begin());
    s.disassocs.emplace_back(a, reason);
    s.disassoc_callback = cb;
    s.disassoc_arg = arg;
    return s.disassoc_status;
}

// The request without a completion callback, scripted alike (the real one
// reaches the callback form inside its own unit, past the wrapping above).
#define KEL_DISASSOC _Z26wlan_mlme_disassoc_requestP13ieee80211_vapPKht

extern "C" int32_t KEL_NAME(__real_, KEL_DISASSOC)(wlan_if_t vap, const uint8_t* mac, uint16_t reason);

extern "C" int32_t KEL_NAME(__wrap_, KEL_DISASSOC)(wlan_if_t vap, const uint8_t* mac, uint16_t reason)
{
    if (!kel_fake::umac_services().script_disassoc)
        return KEL_NAME(__real_, KEL_DISASSOC)(vap, mac, reason);
    return KEL_NAME(__wrap_, KEL_DISASSOC_CB)(vap, mac, reason, nullptr, nullptr);
}
