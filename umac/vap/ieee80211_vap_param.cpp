// Numbered vap parameters: flag bits and fields of the vap and its radio,
// some clamped, validated or passed to the adapter; the desired-SSID list;
// the channel list handed to the operating system; the channel-switch
// request; the debug masks and the feature query. No lock: each flag
// parameter is a read-modify-write of its whole word (the desired-SSID list
// is copied under the vap's lock).
#include "umac/vap/ieee80211_vap_param.h"

#include <cstring>

#include "umac/node/ieee80211_node.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/vap/ieee80211_vap_modules.h"

namespace {

// Cast to int, both statuses are negative, which lets wlan_get_desired_ssidlist return either a
// count or an error in one value.
constexpr int kInvalid = (int)0xC000000D;
constexpr int kOverflow = (int)0x80000005;
// Seconds in one inactivity round. Parameters 70 to 73 are given in seconds but stored as rounds
// of this length.
constexpr uint32_t kInactRoundS = 15;

// Names the word a table row works on. The first four live in the vap, the IC ones in its radio,
// so setting one of those through one vap changes it for every vap on that radio.
enum word_sel : uint8_t { VF, VFEXT, VSTATE, VFEXT2, ICCAPS, ICFEXT, ICFEAT };
enum bit_kind : uint8_t {
    BOTH,      // get the bit, set it from the value
    SET_ONLY,  // get reads 0
    GET_ONLY,  // set is ignored
};

// One on/off parameter: a mask within one word. Ids listed here are handled before the switches in
// get and set, so a case for the same id there would not be reached.
struct bit_param {
    uint16_t id;
    word_sel word;
    uint32_t mask;
    bit_kind kind;
};

constexpr bit_param kBitParams[] = {
    {7, ICCAPS, IEEE80211_C_SHPREAMBLE, BOTH},
    {19, VFEXT2, 0x20000, BOTH},
    {20, VF, 0x10000000, SET_ONLY},
    {22, VFEXT, 0x10000000, BOTH},
    {23, VFEXT, 0x20000000, BOTH},
    {30, VFEXT, 0x1, BOTH},
    {31, VF, IEEE80211_F_PRIVACY, BOTH},
    {32, VF, IEEE80211_F_DROPUNENC, BOTH},
    {33, VF, IEEE80211_F_COUNTERM, BOTH},
    {34, VF, 0x8000000, BOTH},
    {37, VF, 0x20, BOTH},
    {39, VFEXT2, IEEE80211_FEXT2_BIT1, BOTH},
    {40, ICFEXT, 0x2, BOTH},
    {41, VFEXT2, IEEE80211_FEXT2_SPECTRUM_MGMT, BOTH},
    {42, VFEXT, 0x80000000, BOTH},
    {44, VSTATE, IEEE80211_VAP_KEEP_BEACON, SET_ONLY},
    {47, ICFEXT, IEEE80211_FEXT_HTASSOC, SET_ONLY},
    {49, VFEXT2, 0x80, BOTH},
    {74, VFEXT2, 0x200, BOTH},
    {75, VFEXT2, IEEE80211_FEXT2_RRM, BOTH},
    {76, VFEXT2, IEEE80211_FEXT2_BSS_TRANSITION, BOTH},
    {77, VFEXT2, IEEE80211_FEXT2_RADAR_CHECK, SET_ONLY},
    {85, VFEXT, 0x40, GET_ONLY},
    {86, ICFEXT, IEEE80211_FEXT_BIT7, GET_ONLY},
    {87, VFEXT, 0x800000, BOTH},
    {88, ICFEAT, IEEE80211_FEAT_HT_WEP_TKIP, BOTH},
    {90, ICFEXT, IEEE80211_FEXT_NO_COUNTRY_IE, BOTH},
    {106, VFEXT2, IEEE80211_FEXT2_BIT14, BOTH},
    {107, VFEXT2, 0x10000, SET_ONLY},
};

// Gives the address, not the value, so that get and set can both work on the word atomically. A
// new word_sel value needs a case here, or callers would dereference the null at the end.
uint32_t* word_of(wlan_if_t vap, word_sel w)
{
    switch (w) {
    case VF: return &vap->iv_flags;
    case VFEXT: return &vap->iv_flags_ext;
    case VSTATE: return &vap->iv_state_flags;
    case VFEXT2: return &vap->iv_flags_ext2;
    case ICCAPS: return &vap->iv_ic->ic_caps;
    case ICFEXT: return &vap->iv_ic->ic_flags_ext;
    case ICFEAT: return &vap->iv_ic->ic_feature_flags;
    }
    return nullptr;
}

// One more than the highest id in the table, whatever the row order: with 107 as the highest, the
// index has 108 places.
constexpr uint32_t bit_param_ids()
{
    uint32_t n = 0;
    for (const bit_param& p : kBitParams)
        n = p.id >= n ? p.id + 1u : n;
    return n;
}

// Each id's row in kBitParams, or -1: the send path asks for a parameter
// with every frame.
struct bit_param_index {
    // Signed, because -1 marks an id without a row.
    int8_t row[bit_param_ids()];
};

constexpr bit_param_index index_bit_params()
{
    static_assert(sizeof kBitParams / sizeof kBitParams[0] <= 127, "rows fit the index");
    bit_param_index x{};
    // Zero cannot mean "no row", since row 0 is a real one (id 7), so each place is set to -1
    // first.
    for (int8_t& r : x.row)
        r = -1;
    // The test for a negative place lets the first row win if an id is ever listed twice.
    for (uint32_t i = 0; i < sizeof kBitParams / sizeof kBitParams[0]; i++)
        if (x.row[kBitParams[i].id] < 0)
            x.row[kBitParams[i].id] = (int8_t)i;
    return x;
}

constexpr bit_param_index kBitParamIndex = index_bit_params();

// The range test must come first, since ids arrive unchecked and would index past the array. Id 19
// finds row 1; id 8 finds -1 and gives null, which sends the caller to its switch.
const bit_param* find_bit_param(uint32_t id)
{
    if (id >= bit_param_ids() || kBitParamIndex.row[id] < 0)
        return nullptr;
    return &kBitParams[kBitParamIndex.row[id]];
}

/* Interlocked: the state flags and the second extended word also change
   from the vap's state machine in other contexts. */
void set_bits(uint32_t* word, uint32_t mask, bool on)
{
    if (on)
        __atomic_fetch_or(word, mask, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(word, ~mask, __ATOMIC_SEQ_CST);
}

uint32_t clamp(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

bool is_sta(wlan_if_t vap) { return vap->iv_opmode == IEEE80211_M_STA; }

// Null when the vap has no station power state; the parameters that use it test for that before
// each call.
struct ieee80211_sta_power* sta_power(wlan_if_t vap)
{
    return static_cast<struct ieee80211_sta_power*>(vap->iv_pwrsave_sta);
}

/* The cipher capabilities as the miniport's byte lays them out. */
uint32_t cryptocaps_byte(uint16_t caps)
{
    // Paired by position: a capability in the first array becomes the bit at the same place in the
    // second. For example 0x9 is 0x1 and 0x8, which gives 0x02 and 0x40, so 0x42. Bits above 0x40
    // are dropped.
    static const uint16_t from[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40};
    static const uint8_t to[] = {0x02, 0x04, 0x08, 0x40, 0x80, 0x10, 0x20};
    uint32_t out = 0;
    for (size_t i = 0; i < sizeof from / sizeof from[0]; i++)
        if (caps & from[i])
            out |= to[i];
    return out;
}

// A configured rate wins; 0 means choose by band, 6000 on a 5 GHz channel and 11000 otherwise,
// also when there is no BSS channel yet.
uint32_t effective_mcast_rate(wlan_if_t vap, uint32_t cfg)
{
    if (cfg)
        return cfg;
    const struct ieee80211_chan* c = vap->iv_bsschan;
    return c && (c->ic_flags & IEEE80211_CHAN_5GHZ) ? 6000 : 11000;
}

// The adapter hook is optional, and without it the value is just kept in the vap. Callers store
// their fields first, so the hook finds them already updated.
void vap_config(wlan_if_t vap, uint32_t id, uint32_t value)
{
    if (vap->iv_ic->ic_vap_config)
        vap->iv_ic->ic_vap_config(vap, id, value);
}

// Anything other than 70, 71 or 72 lands on the probe field, so callers must pass only 70 to 73.
uint8_t* inact_field(wlan_if_t vap, uint32_t id)
{
    switch (id) {
    case 70: return &vap->iv_inact_auth;
    case 71: return &vap->iv_inact_init;
    case 72: return &vap->iv_inact_run;
    default: return &vap->iv_inact_probe;
    }
}

}  // namespace

// Tries the bit table first and the switch second. Since 0 also stands for an unknown id, a
// set-only bit or a missing object, a caller cannot tell these from a real 0.
uint32_t wlan_vap_param_get(wlan_if_t vap, uint32_t id)
{
    ieee80211_radio* ic = vap->iv_ic;
    if (const bit_param* p = find_bit_param(id))
        return p->kind == SET_ONLY ? 0 : ((__atomic_load_n(word_of(vap, p->word), __ATOMIC_SEQ_CST) & p->mask) ? 1 : 0);
    switch (id) {
    // A station with a BSS node reports that node's interval, while set writes the radio's, so a
    // station may not read back what it wrote.
    case 0: return is_sta(vap) && vap->iv_bss ? vap->iv_bss->ni_intval : ic->ic_intval;
    case 1: return ic->ic_lintval;
    case 2: return vap->iv_dtim_period;
    case 3: return vap->iv_bmiss_reset;
    case 4: return vap->iv_bmiss_max;
    case 5: return vap->iv_param.p5;
    case 6: return (ieee80211_ic_flags_get(ic) & IEEE80211_F_SHSLOT) ? 1 : 0;
    case 8: return vap->iv_dp.rts_threshold;
    case 9: return vap->iv_dp.frag_threshold;
    case 10: return vap->iv_cfg_fixed_rate;
    case 11: return vap->iv_param.mcast_rate_cfg;
    case 12: return vap->iv_bss ? vap->iv_bss->ni_txpower : 0;
    case 15: return vap->iv_rsn.rsn_forced_keymgmt;
    case 17: return ic->ic_11d_setting;
    // Either bit makes this read 1, but setting 18 writes only 0x1000, so it can still read 1
    // after being set to 0.
    case 18: return ((vap->iv_flags_ext & 0x1000) || (ieee80211_vap_flags_ext2(vap) & 0x20000)) ? 1 : 0;
    // A constant: set has no case for 21 and ignores it.
    case 21: return 32;
    case 24: return vap->iv_pause_min_beacons;
    case 25: return vap->iv_pause_min_idle_ms;
    case 26: return ic->ic_rx_setting;
    case 27: return (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_WME) ? 1 : 0;
    case 28: return ieee80211_get_uapsd_maxsp(vap) ? 1 : 0;
    case 29: return is_sta(vap) ? ieee80211_get_uapsd_flags(vap) : ((vap->iv_flags_ext & 0x10) ? 1 : 0);
    // The same bit as the set-only parameter 20, read inverted; setting either one changes what
    // this returns.
    case 35: return (vap->iv_flags & 0x10000000) ? 0 : 1;
    case 45: return sta_power(vap) ? (uint32_t)ieee80211_sta_power_get_pspoll(sta_power(vap)) : 0;
    // Inverted on both paths: 1 means that waking on more data is off. Without power state it
    // reads 0.
    case 46: return sta_power(vap) && !ieee80211_sta_power_get_moredata_wake(sta_power(vap)) ? 1 : 0;
    case 48: return ic->ic_reg_flags;
    case 50: return vap->iv_param.fixed_rate2;
    case 51: return (ic->ic_htflags & 0x3) ? 1 : 0;
    // Width and offset come from the radio's hooks, whereas set stores the request in iv_param, so
    // a value just written need not be what is read here.
    case 52: return vap->iv_ht40_intolerant;
    case 53: return ic->ic_cwm_get_width ? (uint32_t)ic->ic_cwm_get_width(ic) : 0;
    case 54: return ic->ic_cwm_get_extoffset ? (uint32_t)ic->ic_cwm_get_extoffset(ic) : 0;
    case 58: return vap->iv_param.ie_value;
    case 59: return (vap->iv_state_flags & IEEE80211_VAP_STA_OPTION) ? 1 : 0;
    case 60: return vap->iv_caps;
    case 62: return vap->iv_group_keyslot;
    case 63: return vap->iv_param.txprep16;
    case 64: return ic->ic_resmgr ? (uint32_t)ieee80211_resmgr_vap_status(ic->ic_resmgr, vap) : 0;
    case 68: return vap->iv_param.conn_byte == 1 ? 1 : 0;
    case 69: return vap->iv_param.txprep32;
    case 70:
    case 71:
    case 72:
    // Whole rounds turned back into seconds, so the result is a multiple of 15: 100 is stored as 7
    // rounds and reads as 105.
    case 73: return (uint32_t)*inact_field(vap, id) * kInactRoundS;
    case 78: return cryptocaps_byte(vap->iv_cryptocaps);
    // Parameters 79 to 83 test the vap's own capability bits, not the rearranged byte that 78
    // returns.
    case 79: return (vap->iv_cryptocaps & 0x2) ? 1 : 0;
    case 80: return (vap->iv_cryptocaps & 0x4) ? 1 : 0;
    case 81: return (vap->iv_cryptocaps & 0x1) ? 1 : 0;
    case 82: return (vap->iv_cryptocaps & 0x20) ? 1 : 0;
    case 83: return (vap->iv_cryptocaps & 0x10) ? 1 : 0;
    // Returns the masked bit itself, so a set flag reads as 0x10 and not 1.
    case 84: return vap->iv_bss ? (vap->iv_bss->ni_flags & 0x10) : 0;
    case 105: return vap->iv_sta_limit;
    default: return 0;
    }
}

// Returns 0 for ids it ignores as well as for those it stores, so success does not prove that
// anything changed. Refusals come back before the parameter's own field is written.
int wlan_vap_param_set(wlan_if_t vap, uint32_t id, uint32_t value)
{
    ieee80211_radio* ic = vap->iv_ic;
    const bool on = value != 0;
    if (const bit_param* p = find_bit_param(id)) {
        // Writing a get-only bit is quietly accepted, so a caller that sets every parameter in
        // turn does not fail on it.
        if (p->kind != GET_ONLY)
            set_bits(word_of(vap, p->word), p->mask, on);
        return 0;
    }
    switch (id) {
    case 0: ic->ic_intval = (uint16_t)clamp(value, 10, 10000); break;
    case 1:
        // The value passed in is not used: the interval is held at 1, and the BSS node gets the
        // same so that the two agree.
        ic->ic_lintval = 1;
        if (vap->iv_bss)
            vap->iv_bss->ni_lintval = ic->ic_lintval;
        break;
    case 2: vap->iv_dtim_period = (uint8_t)clamp(value, 1, 15); break;
    case 3: vap->iv_bmiss_reset = (uint8_t)value; break;
    case 4: vap->iv_bmiss_max = (uint8_t)value; break;
    case 5: vap->iv_param.p5 = (uint8_t)clamp(value, 10, 10000); break;
    case 6: ieee80211_set_shortslot(ic, on ? 1 : 0); break;
    // Only the top is limited, so 0 is a valid threshold here; the fragmentation threshold below
    // is also held to at least 256.
    case 8: vap->iv_dp.rts_threshold = (uint16_t)(value > 2346 ? 2346 : value); break;
    case 9: vap->iv_dp.frag_threshold = (uint16_t)clamp(value, 256, 2346); break;
    case 10:
        // Mode 0 means no fixed rate, 1 a value with bit 0x80 set and 2 any other: 0x8F gives mode
        // 1 and 0x0B gives mode 2. Mode and rate have to change together.
        vap->iv_fixed_rate_mode = value == 0 ? 0 : ((value & 0x80) ? 1 : 2);
        vap->iv_fixed_rate = value;
        vap->iv_cfg_fixed_rate = value;
        vap_config(vap, 10, value);
        break;
    case 11:
        // The configured value is kept apart from the rate in use, so that get can still return 0
        // for "choose by band". The choice is made from the BSS channel at this moment.
        vap->iv_param.mcast_rate_cfg = value;
        vap->iv_dp.mcast_rate = effective_mcast_rate(vap, value);
        break;
    case 15: vap->iv_rsn.rsn_forced_keymgmt = (uint8_t)value; break;
    case 17:
        // Refused, also for switching off, when the radio has no country IE mode.
        if (!ic->ic_country_ie_mode)
            return kInvalid;
        ic->ic_11d_setting = on ? 1 : 0;
        break;
    case 18: set_bits(&vap->iv_flags_ext, 0x1000, on); break;
    case 24: vap->iv_pause_min_beacons = (uint16_t)value; break;
    case 25: vap->iv_pause_min_idle_ms = (uint16_t)value; break;
    case 26: ic->ic_rx_setting = value; break;
    case 27:
        if (!(ic->ic_caps & IEEE80211_C_WME))
            return kInvalid;
        if (on)
            ieee80211_vap_wme_on(vap);
        else
            ieee80211_vap_wme_off(vap);
        break;
    case 28:
        if (!is_sta(vap))
            return kInvalid;
        ieee80211_set_uapsd_maxsp(vap, on ? 1 : 0);
        break;
    case 29:
        if (is_sta(vap)) {
            // Only the low four bits are taken. The flags are already changed when the power state
            // call runs, and they stay so if its status, returned here, is a failure.
            ieee80211_set_uapsd_flags(vap, (uint8_t)(value & 0xF));
            return ieee80211_sta_power_set_state(vap, 0);
        }
        // The radio's 0x10 says whether this is allowed, and the vap's 0x10 in its own extended
        // word holds the setting; they are separate words.
        if (!(ic->ic_flags_ext & 0x10))
            return kInvalid;
        set_bits(&vap->iv_flags_ext, 0x10, on);
        break;
    // Inverted to match get: a non-zero value clears the bit and 0 sets it.
    case 35: set_bits(&vap->iv_flags, 0x10000000, !on); break;
    case 45: return sta_power(vap) ? ieee80211_sta_power_set_pspoll(sta_power(vap), (int)value) : kInvalid;
    // Passes 1 for a value of 0, the same inversion that get applies.
    case 46: return sta_power(vap) ? ieee80211_sta_power_set_moredata_wake(sta_power(vap), value == 0) : kInvalid;
    case 48: ic->ic_reg_flags = value; break;
    case 50:
        vap->iv_param.fixed_rate2 = value;
        vap->iv_cfg_fixed_rate2 = value;
        vap_config(vap, 50, value);
        break;
    case 51:
        if (on) {
            // Enabling needs at least one of the two capabilities, and each one unlocks its own
            // flag: 0x40 allows 0x1 and 0x20 allows 0x2. A radio with only 0x20 therefore gains
            // just 0x2.
            if (!(ic->ic_htcap & (0x20 | 0x40)))
                return kInvalid;
            if (ic->ic_htcap & 0x40)
                ic->ic_htflags |= 0x1;
            if (ic->ic_htcap & 0x20)
                ic->ic_htflags |= 0x2;
        } else {
            // Both flags are dropped without looking at the capabilities, so switching off is not
            // refused.
            ic->ic_htflags &= ~0x3u;
        }
        break;
    case 52: vap->iv_ht40_intolerant = (uint8_t)value; break;
    case 53: vap->iv_param.chwidth = (uint8_t)value; break;
    case 54: vap->iv_param.extoffset = (uint8_t)value; break;
    case 58: vap->iv_param.ie_value = value; break;
    case 59:
        if (!is_sta(vap))
            return kInvalid;
        set_bits(&vap->iv_state_flags, IEEE80211_VAP_STA_OPTION, on);
        break;
    case 60: vap->iv_caps = value; break;
    case 61: return ieee80211_sta_power_set_state(vap, (uint8_t)value);
    case 62: vap->iv_group_keyslot = (uint8_t)value; break;
    case 63: vap->iv_param.txprep16 = (uint16_t)value; break;
    case 68: vap->iv_param.conn_byte = on ? 1 : 0; break;
    case 69: vap->iv_param.txprep32 = value; break;
    case 70:
    case 71:
    case 72:
    // Rounds up so that a short time does not become 0 rounds: 1 second gives 1, 15 gives 1 and 16
    // gives 2. The byte holds 255 rounds, so values up to 3825 seconds fit.
    case 73: *inact_field(vap, id) = (uint8_t)((value + kInactRoundS - 1) / kInactRoundS); break;
    case 105: vap->iv_sta_limit = (uint16_t)value; break;
    default: break;  // not settable, or not in the table: accepted and ignored
    }
    return 0;
}

/* ---- desired SSIDs ---------------------------------------------------------------------- */

int wlan_set_desired_ssidlist(wlan_if_t vap, uint32_t count, const struct wlan_ssid_entry* ssids)
{
    uint16_t n = (uint16_t)count;
    if (n > IEEE80211_MAX_DES_SSID)
        return kOverflow;
    // The operating system's lengths are checked before anything is stored.
    for (uint16_t i = 0; i < n; i++)
        if (ssids[i].len > IEEE80211_SSID_MAXLEN)
            return kInvalid;
    // Under the vap's lock: a P2P client's machine sets the list from its
    // timer while a connect request reads it.
    kdl_os_spin_lock(&vap->iv_lock);
    // Only len bytes are copied and an empty entry stores just its length, so older bytes may
    // remain behind it. Readers must go by len and not look for a terminator.
    for (uint16_t i = 0; i < n; i++) {
        vap->iv_des_ssid[i].len = ssids[i].len;
        if (ssids[i].len)
            std::memcpy(vap->iv_des_ssid[i].ssid, ssids[i].ssid, ssids[i].len);
    }
    // The new count replaces the old one, so a shorter list hides the later entries without wiping
    // them. A count of 0 empties the list.
    vap->iv_des_nssid = n;
    os_spin_unlock(&vap->iv_lock);
    return 0;
}

int wlan_get_desired_ssidlist(wlan_if_t vap, struct wlan_ssid_entry* ssids, uint32_t capacity)
{
    // The count is read under the same lock as the copy, so the capacity test still holds while
    // the entries are copied.
    kdl_os_spin_lock(&vap->iv_lock);
    uint32_t n = vap->iv_des_nssid;
    if (capacity < n) {
        os_spin_unlock(&vap->iv_lock);
        return kOverflow;
    }
    for (uint32_t i = 0; i < n; i++) {
        ssids[i].len = vap->iv_des_ssid[i].len;
        std::memcpy(ssids[i].ssid, vap->iv_des_ssid[i].ssid, sizeof ssids[i].ssid);
    }
    os_spin_unlock(&vap->iv_lock);
    return (int)n;
}

int wlan_get_desired_ssidlist_wrap(wlan_if_t vap, struct wlan_ssid_entry* ssids, uint32_t capacity)
{
    return wlan_get_desired_ssidlist(vap, ssids, capacity);
}

// Hands out a pointer into the vap's own array, not a copy, and takes no lock. A later change to
// the list shows through it, so a caller that needs a stable name should use
// wlan_get_desired_ssidlist.
int wlan_get_desired_ssid(wlan_if_t vap, uint32_t n, struct wlan_ssid_entry** out)
{
    // Entry 0 is handed out even with no entries; nothing past the array is.
    if (n > vap->iv_des_nssid || n >= IEEE80211_MAX_DES_SSID)
        return kOverflow;
    *out = &vap->iv_des_ssid[n];
    return 0;
}

/* ---- channel list, channel switch ----------------------------------------------------------------- */

int wlan_get_channel_scan_list(wlan_if_t vap, struct ieee80211_chan* entries, uint32_t* count)
{
    ieee80211_radio* ic = vap->iv_ic;
    // Clears the full 255 entries however few channels the radio has, so the caller's buffer must
    // be that large.
    std::memset(entries, 0, IEEE80211_SCAN_LIST_MAX * sizeof *entries);
    *count = 0;
    // One bit for each channel number, 256 per band. The bands are kept apart because the same
    // number can occur in both, and a shared map would hide the second.
    uint8_t seen5[32] = {}, seen2[32] = {};
    uint32_t n = 0;
    for (int32_t i = 0; i < ic->ic_nchans && i <= IEEE80211_CHAN_MAX; i++) {
        const struct ieee80211_chan* c = &ic->ic_channels[i];
        const bool is5 = (c->ic_flags & IEEE80211_CHAN_5GHZ) != 0;
        uint8_t* seen = is5 ? seen5 : seen2;
        // The number's upper bits pick the byte and its low three the bit: channel 36 is bit 4 of
        // byte 4.
        const bool marked = seen[c->ic_ieee >> 3] & (1u << (c->ic_ieee & 7));
        const bool in_band = is5 || (c->ic_flags & IEEE80211_CHAN_2GHZ);
        // Half- and quarter-rate channels are listed even when their number is already marked.
        // Others must belong to a band and be the first with that number in it.
        const bool fresh = (in_band && !marked) || (c->ic_flags & (IEEE80211_CHAN_HALF | IEEE80211_CHAN_QUARTER));
        if (fresh) {
            seen[c->ic_ieee >> 3] |= (uint8_t)(1u << (c->ic_ieee & 7));
            entries[n] = *c;
            n++;
            // Stops once 255 entries are filled, the size of the buffer, so the next write cannot
            // run past it.
            if (n > 254)
                break;
        } else {
            // A repeated channel adds its flags to every listed entry on the same frequency
            // instead of taking a new one, so a channel listed once per mode ends as one entry
            // with all its modes. With no matching frequency it adds nothing.
            for (uint32_t k = 0; k < n; k++)
                if (entries[k].ic_freq == c->ic_freq)
                    entries[k].ic_flags |= c->ic_flags;
        }
    }
    *count = n;
    return 0;
}

// Only records the request on the radio; a second call overwrites the first. The return is 0 even
// when the channel is refused, so callers cannot learn the outcome from it.
int wlan_set_chanswitch(wlan_if_t vap, int ieee, int count)
{
    ieee80211_radio* ic = vap->iv_ic;
    const struct ieee80211_chan* cur = ic->ic_curchan;
    const uint32_t flags = cur ? cur->ic_flags : 0;
    // The current channel's flags settle both the conversion from number to frequency and the
    // lookup, so the target has to exist in the same mode. Without a current channel the request
    // is refused.
    uint32_t mhz = ieee80211_chan_number_to_mhz((uint32_t)ieee, flags);
    if (cur && ieee80211_chan_lookup_freq(ic, mhz, flags)) {
        // Number and count are stored before the flag is raised, so code that acts on the flag
        // finds both in place.
        ic->ic_chanswitch_ieee = (uint8_t)ieee;
        ic->ic_chanswitch_count = (uint8_t)count;
        ieee80211_ic_flags_set(ic, IEEE80211_F_CHANSWITCH);
    } else {
        kel_assert_noop("%s(): Channel capabilities do not match, chan flags 0x%x\n", __func__, flags);
    }
    return 0;
}

/* ---- debug mask, feature query ------------------------------------------------------------------- */

void wlan_set_debug_flags(wlan_if_t vap, uint64_t mask)
{
    // Each of the 64 bits is written, on or off, so the new mask replaces the old one instead of
    // adding to it. The radio's mask is shared, so the last vap to call this decides it.
    for (uint32_t i = 0; i < 64; i++) {
        const bool on = (mask >> i) & 1;
        kdl_print_mask_set_bit(vap->iv_print.mask, i, on);
        kdl_print_mask_set_bit(vap->iv_ic->ic_print.mask, i, on);
    }
}

// Asks the radio, not a vap. Types 2 and 3 test the same conditions that wlan_vap_param_set needs
// for parameters 17 and 27, so a caller can find out beforehand whether those would be refused.
int wlan_vap_feature_query(wlan_dev_t ic, uint32_t type)
{
    switch (type) {
    case 0: return (ic->ic_caps & 0x4000) ? 1 : 0;
    case 1: return (ic->ic_caps & 0x40000) ? 1 : 0;
    case 2: return ic->ic_country_ie_mode ? 1 : 0;
    case 3: return (ic->ic_caps & IEEE80211_C_WME) ? 1 : 0;
    case 4: return (ic->ic_caps & 0x10) ? 1 : 0;
    default: return 0;
    }
}
