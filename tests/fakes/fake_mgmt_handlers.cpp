#include "tests/fakes/fake_mgmt_handlers.h"

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/frame/ieee80211_mgmt_input.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

namespace kel_fake {

MgmtHandlers& mgmt_handlers()
{
    static MgmtHandlers h;
    return h;
}

void reset_mgmt_handlers() { mgmt_handlers() = MgmtHandlers(); }

int MgmtHandlers::count(const std::string& name) const
{
    int n = 0;
    for (const MgmtHandlerCall& c : calls)
        n += c.name == name;
    return n;
}

const MgmtHandlerCall* MgmtHandlers::last(const std::string& name) const
{
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        if (it->name == name)
            return &*it;
    }
    return nullptr;
}

}  // namespace kel_fake

using kel_fake::mgmt_handlers;

namespace {

void frame_call(const char* name, ieee80211_node* ni, wbuf* wbuf, uint32_t subtype)
{
    kel_fake::MgmtHandlerCall c{};
    c.name = name;
    c.ni = ni;
    c.subtype = subtype;
    if (wbuf && wbuf->data)
        c.frame.assign(wbuf->data, wbuf->data + wbuf->pktlen);
    mgmt_handlers().calls.push_back(c);
}

void auth_call(const char* name, ieee80211_node* ni, uint16_t algo, uint16_t seq, uint16_t status,
               const uint8_t* challenge, uint8_t challenge_len, const uint8_t* ies, uint32_t ie_len)
{
    kel_fake::MgmtHandlerCall c{};
    c.name = name;
    c.ni = ni;
    c.algo = algo;
    c.seq = seq;
    c.status = status;
    if (challenge)
        c.challenge.assign(challenge, challenge + challenge_len);
    if (ies)
        c.ies.assign(ies, ies + ie_len);
    mgmt_handlers().calls.push_back(c);
}

}  // namespace

int32_t ieee80211_recv_asreq(ieee80211_node* ni, wbuf* wbuf, uint32_t subtype)
{
    frame_call("asreq", ni, wbuf, subtype);
    return 0;
}
int32_t ieee80211_recv_action(ieee80211_node* ni, wbuf* wbuf, uint32_t subtype, ieee80211_rx_status*)
{
    frame_call("action", ni, wbuf, subtype);
    return 0;
}
void ieee80211_recv_pspoll(ieee80211_node* ni, wbuf* wbuf) { frame_call("pspoll", ni, wbuf, 0xA0); }

void mlme_recv_auth_ap(ieee80211_node* ni, uint16_t algo, uint16_t seq, uint16_t status, const uint8_t* challenge,
                       uint8_t challenge_len, wbuf*)
{
    auth_call("auth_ap", ni, algo, seq, status, challenge, challenge_len, nullptr, 0);
}
void mlme_recv_auth_ibss(ieee80211_node* ni, uint16_t algo, uint16_t seq, uint16_t status)
{
    auth_call("auth_ibss", ni, algo, seq, status, nullptr, 0, nullptr, 0);
}
void mlme_recv_auth_btamp(ieee80211_node* ni, uint16_t algo, uint16_t seq, uint16_t status, const uint8_t* challenge,
                          uint8_t challenge_len, wbuf*)
{
    auth_call("auth_btamp", ni, algo, seq, status, challenge, challenge_len, nullptr, 0);
}
