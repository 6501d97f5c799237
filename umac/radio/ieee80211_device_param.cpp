// Radio-wide parameters by id: fields and feature bits of the radio, a few
// passed through to its method slots, some with side effects. No lock: each
// is a single word or byte written by the caller's thread.
#include "umac/radio/ieee80211_device_param.h"

#include <cstring>

#include "umac/node/ieee80211_node.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

// Maps numeric ids onto radio state through one getter and one setter, each a single switch. Ids
// lead to plain fields, bits of ic_feature_flags, optional method slots of the radio, or its
// resource manager. Where a getter's slot is empty the answer is 0; a setter's empty slot is
// skipped and still reports success, except for the chainmasks, which are refused. Range and
// capability checks come before the change, so a value they refuse alters nothing.
constexpr int kInvalid = -(int)0xC000000D;
/* The device layer's country record begins with the 16-bit country code. */
constexpr size_t kCountryRecordSize = 16;

// Reduces a masked flag to 0 or 1, so callers never see the position of the bit.
uint32_t bit(uint32_t word, uint32_t mask) { return (word & mask) ? 1 : 0; }

// Any non-zero value sets the bit, so 2 reads back as 1 through bit().
void set_feature(wlan_dev_t ic, uint32_t mask, uint32_t on)
{
    if (on)
        ic->ic_feature_flags |= mask;
    else
        ic->ic_feature_flags &= ~mask;
}

// The device layer decides first: the field is stored only after the slot exists and answers 0, so
// a refused mask leaves the old one readable. The slot also gets the id, which tells it which of
// the four chainmask parameters was meant. Only the low byte is used, so 0x103 is stored as 0x03.
int set_chainmask(wlan_dev_t ic, int32_t id, uint32_t value, uint8_t* field)
{
    if (!ic->ic_set_chainmask || ic->ic_set_chainmask(ic, (uint32_t)id, (uint8_t)value) != 0)
        return kInvalid;
    *field = (uint8_t)value;
    return 0;
}

// Per-node callback for ieee80211_for_each_node; the unused first argument is the walk's context,
// passed as null.
void clear_ba_response(void*, struct ieee80211_node* ni)
{
    ieee80211_radio* ic = ni->ni_ic;
    if (ic->ic_ba_clear_response_status)
        ic->ic_ba_clear_response_status(ni);
}

}  // namespace

uint32_t wlan_get_device_param(wlan_dev_t ic, int32_t id)
{
    switch (id) {
    case IEEE80211_DEVICE_TX_STREAMS: return ic->ic_tx_streams;
    case IEEE80211_DEVICE_RX_STREAMS: return ic->ic_rx_streams;
    case IEEE80211_DEVICE_TX_CHAINMASK: return ic->ic_tx_chainmask;
    case IEEE80211_DEVICE_RX_CHAINMASK: return ic->ic_rx_chainmask;
    // These two ids can be set, and then write the same fields as the plain chainmask ids, but
    // they read as 0. Read the result through ids 3 and 4.
    case IEEE80211_DEVICE_TX_CHAINMASK_CFG:
    case IEEE80211_DEVICE_RX_CHAINMASK_CFG: return 0;
    // The radio stores a time, not a count, so the setter's multiplication is undone here: 3
    // intervals of 100 are stored as 300 and read back as 3. The test avoids dividing by zero
    // before an interval is set.
    case IEEE80211_DEVICE_LISTEN_INTERVAL: return ic->ic_intval ? ic->ic_listen_time / ic->ic_intval : 0;
    case IEEE80211_DEVICE_PROTECTION_MODE: return ic->ic_protmode;
    case IEEE80211_DEVICE_FEATURE_4: return bit(ic->ic_feature_flags, IEEE80211_FEAT_DEVPARAM9);
    case IEEE80211_DEVICE_GREEN_AP_PS: return ic->ic_get_green_ap_ps ? ic->ic_get_green_ap_ps(ic) : 0;
    case IEEE80211_DEVICE_PARAM11: return ic->ic_get_device_param11 ? ic->ic_get_device_param11(ic) : 0;
    case IEEE80211_DEVICE_PARAM12: return ic->ic_get_device_param12 ? ic->ic_get_device_param12(ic) : 0;
    case IEEE80211_DEVICE_CWM_EXTPROTMODE:
        return ic->ic_cwm_get_extprotmode ? (uint32_t)ic->ic_cwm_get_extprotmode(ic) : 0;
    case IEEE80211_DEVICE_CWM_EXTPROTSPACING:
        return ic->ic_cwm_get_extprotspacing ? (uint32_t)ic->ic_cwm_get_extprotspacing(ic) : 0;
    case IEEE80211_DEVICE_CWM_ENABLE: return ic->ic_cwm_get_enable ? (uint32_t)ic->ic_cwm_get_enable(ic) : 0;
    case IEEE80211_DEVICE_CWM_EXTBUSYTHRESHOLD:
        return ic->ic_cwm_get_extbusythreshold ? (uint32_t)ic->ic_cwm_get_extbusythreshold(ic) : 0;
    case IEEE80211_DEVICE_SPECTRUM_MGMT: return bit(ic->ic_feature_flags, IEEE80211_FEAT_SPECTRUM_MGMT);
    case IEEE80211_DEVICE_ADDBA_MODE: return ic->ic_addba_mode;
    case IEEE80211_DEVICE_COUNTRY_CODE: {
        // The slot is passed no size, so this buffer must be large enough for the whole record it
        // writes.
        uint8_t record[kCountryRecordSize];
        // Zeroed so that a radio without the slot answers country code 0 and not stack contents.
        std::memset(record, 0, sizeof record);
        if (ic->ic_get_current_country)
            ic->ic_get_current_country(ic, record);
        uint16_t cc;
        // Copied bytewise because the byte array need not be aligned for a 16-bit read; the code
        // is taken in the machine's byte order.
        std::memcpy(&cc, record, sizeof cc);
        return cc;
    }
    case IEEE80211_DEVICE_MULTI_CHANNEL:
        // Mode 1 of the resource manager is the multi-channel one; a radio without a manager
        // answers 0.
        return ic->ic_resmgr && ieee80211_resmgr_get_mode(ic->ic_resmgr) == 1 ? 1 : 0;
    case IEEE80211_DEVICE_AMSDU_MAX: return ic->ic_amsdu_max;
    case IEEE80211_DEVICE_P2P: return bit(ic->ic_feature_flags, IEEE80211_FEAT_P2P);
    case IEEE80211_DEVICE_BEACON_UPDATES_IES: return bit(ic->ic_feature_flags, IEEE80211_FEAT_BEACON_UPDATES_IES);
    case IEEE80211_DEVICE_CSA_CHANSWITCH: return bit(ic->ic_feature_flags, IEEE80211_FEAT_CSA_CHANSWITCH);
    case IEEE80211_DEVICE_CURCHAN_MAXPOWER: return ic->ic_curchan_maxpower;
    default: return 0;
    }
}

// Test the result for non-zero, not for negative: 0xC000000D as an int is -1073741811, so the
// negated refusal code comes out as +1073741811.
int wlan_set_device_param(wlan_dev_t ic, int32_t id, uint32_t value)
{
    switch (id) {
    // These can be read but not set here.
    case IEEE80211_DEVICE_TX_STREAMS:
    case IEEE80211_DEVICE_RX_STREAMS:
    case IEEE80211_DEVICE_COUNTRY_CODE: return kInvalid;
    case IEEE80211_DEVICE_TX_CHAINMASK:
    case IEEE80211_DEVICE_TX_CHAINMASK_CFG: return set_chainmask(ic, id, value, &ic->ic_tx_chainmask);
    case IEEE80211_DEVICE_RX_CHAINMASK:
    case IEEE80211_DEVICE_RX_CHAINMASK_CFG: return set_chainmask(ic, id, value, &ic->ic_rx_chainmask);
    // The product is kept in 16 bits, so with an interval of 100 the largest count that fits is
    // 655 (65500).
    case IEEE80211_DEVICE_LISTEN_INTERVAL: ic->ic_listen_time = (uint16_t)(value * ic->ic_intval); return 0;
    case IEEE80211_DEVICE_PROTECTION_MODE:
        // Accepts 0 to 2.
        if (value >= 3)
            return kInvalid;
        ic->ic_protmode = value;
        return 0;
    case IEEE80211_DEVICE_FEATURE_4: set_feature(ic, IEEE80211_FEAT_DEVPARAM9, value); return 0;
    case IEEE80211_DEVICE_GREEN_AP_PS:
        // Success is reported even without the slot, so 0 does not prove that the device took the
        // value. The same goes for the ids below that pass through a slot.
        if (ic->ic_set_green_ap_ps)
            ic->ic_set_green_ap_ps(ic, value);
        return 0;
    case IEEE80211_DEVICE_PARAM11:
        if (ic->ic_set_device_param11)
            ic->ic_set_device_param11(ic, value);
        return 0;
    case IEEE80211_DEVICE_PARAM12:
        if (ic->ic_set_device_param12)
            ic->ic_set_device_param12(ic, value);
        return 0;
    case IEEE80211_DEVICE_CWM_EXTPROTMODE:
        // The check comes before the slot test, so a value above 2 is refused even on a radio that
        // has no slot for it.
        if (value > 2)
            return kInvalid;
        if (ic->ic_cwm_set_extprotmode)
            ic->ic_cwm_set_extprotmode(ic, (int)value);
        return 0;
    case IEEE80211_DEVICE_CWM_EXTPROTSPACING:
        if (value > 1)
            return kInvalid;
        if (ic->ic_cwm_set_extprotspacing)
            ic->ic_cwm_set_extprotspacing(ic, (int)value);
        return 0;
    case IEEE80211_DEVICE_CWM_ENABLE:
        if (ic->ic_cwm_set_enable)
            ic->ic_cwm_set_enable(ic, (int)value);
        return 0;
    case IEEE80211_DEVICE_CWM_EXTBUSYTHRESHOLD:
        if (ic->ic_cwm_set_extbusythreshold)
            ic->ic_cwm_set_extbusythreshold(ic, (int)value);
        return 0;
    case IEEE80211_DEVICE_SPECTRUM_MGMT:
        // Setting the bit is what marks the Country element for rebuilding.
        set_feature(ic, IEEE80211_FEAT_SPECTRUM_MGMT, value);
        return 0;
    case IEEE80211_DEVICE_ADDBA_MODE:
        // The new mode is stored before the walk, so a slot that reads it while clearing a node's
        // response status finds the new value.
        ic->ic_addba_mode = (uint8_t)value;
        ieee80211_for_each_node(ic, clear_ba_response, nullptr);
        return 0;
    case IEEE80211_DEVICE_MULTI_CHANNEL:
        // Only switching on needs the capability; switching off goes through on any radio that has
        // a resource manager.
        if (value && !(ic->ic_caps_ext & IEEE80211_CEXT_MULTICHAN)) {
            kel_assert_noop("%s: Unable to enable Multi-Channel Scheduling since device/driver don't support it.\n",
                            "wlan_set_device_param");
            return kInvalid;
        }
        // Non-zero values become mode 1, and the manager's own result is returned, so a failure
        // here need not be kInvalid.
        return ic->ic_resmgr ? ieee80211_resmgr_setmode(ic->ic_resmgr, value ? 1 : 0) : kInvalid;
    case IEEE80211_DEVICE_AMSDU_MAX: ic->ic_amsdu_max = value; return 0;
    case IEEE80211_DEVICE_P2P:
        // As with multi-channel, the capability matters only for switching on.
        if (value && !(ic->ic_caps_ext & IEEE80211_CEXT_P2P)) {
            kel_assert_noop("%s: Unable to enable P2P since device/driver don't support it.\n",
                            "wlan_set_device_param");
            return kInvalid;
        }
        // Goes through the radio's enable and disable routines instead of set_feature, unlike the
        // plain feature bits.
        if (value)
            ieee80211_ic_enable_p2p(ic);
        else
            ieee80211_ic_disable_p2p(ic);
        return 0;
    case IEEE80211_DEVICE_BEACON_UPDATES_IES: set_feature(ic, IEEE80211_FEAT_BEACON_UPDATES_IES, value); return 0;
    case IEEE80211_DEVICE_CSA_CHANSWITCH: set_feature(ic, IEEE80211_FEAT_CSA_CHANSWITCH, value); return 0;
    // Only the low byte is kept: 300 would be stored as 44.
    case IEEE80211_DEVICE_CURCHAN_MAXPOWER: ic->ic_curchan_maxpower = (uint8_t)value; return 0;
    default:
        // An unknown id is reported but still answers 0, so a caller cannot use the result to find
        // out whether an id is supported.
        kel_assert_noop("%s: Error: invalid param=%d.\n", "wlan_set_device_param", (int)id);
        return 0;
    }
}
