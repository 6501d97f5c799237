/*
 * Intercepts two group owner setters through the linker's --wrap option, copies their bytes into
 * that group owner's record and then calls the real function. Records are keyed by address, so
 * without a reset a new group owner at a reused address would inherit the old counts.
 */
#include "tests/fakes/fake_p2p_go_elements.h"

#include "umac/p2p/ieee80211_p2p_go.h"

namespace kel_fake {

P2pGoElements& p2p_go_elements()
{
    static P2pGoElements s;
    return s;
}

}  // namespace kel_fake

#define KEL_STORE _Z39ieee80211_p2p_go_store_proberesp_p2p_ieP16ieee80211_p2p_goPhj
#define KEL_UPDATE _Z25wlan_p2p_go_update_p2p_ieP16ieee80211_p2p_goPhj
#define KEL_CAT(a, b) a##b
// The extra macro level lets KEL_STORE and KEL_UPDATE expand before ## pastes them; pasting
// directly would give __real_KEL_STORE.
#define KEL_NAME(a, b) KEL_CAT(a, b)

extern "C" {
void KEL_NAME(__real_, KEL_STORE)(struct ieee80211_p2p_go* go, uint8_t* ie, uint32_t len);
int KEL_NAME(__real_, KEL_UPDATE)(struct ieee80211_p2p_go* go, uint8_t* attrs, uint32_t len);

void KEL_NAME(__wrap_, KEL_STORE)(struct ieee80211_p2p_go* go, uint8_t* ie, uint32_t len)
{
    auto& s = kel_fake::p2p_go_elements().of(go);
    s.proberesp_ie.assign(ie, ie + len);
    s.proberesp_stores++;
    KEL_NAME(__real_, KEL_STORE)(go, ie, len);
}

int KEL_NAME(__wrap_, KEL_UPDATE)(struct ieee80211_p2p_go* go, uint8_t* attrs, uint32_t len)
{
    auto& s = kel_fake::p2p_go_elements().of(go);
    s.beacon_attrs.assign(attrs, attrs + len);
    s.beacon_updates++;
    return KEL_NAME(__real_, KEL_UPDATE)(go, attrs, len);
}
}
