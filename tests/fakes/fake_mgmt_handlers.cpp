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

