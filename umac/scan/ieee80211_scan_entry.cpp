// Reads and writes of one scan entry's fields, references and its lock.
// Readers take a reference to keep an entry beyond a table walk.
#include <cstring>

#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/scan/ieee80211_scan_table.h"

namespace {

// Hands out and updates the fields of a scan entry, which holds the latest frame of one subtype
// plus an alternate frame for the other, each with its own timestamp. Plain accessors pass stored
// values and pointers straight through without copying. The copy functions move a frame or its
// elements into a caller's buffer and report status codes, and the subtype functions first settle
// which of the two frames is meant. The wlan_ functions largely forward to their ieee80211_ twins.
// None of the accessors takes the entry's lock or a reference, so a caller arranges both itself
// through the functions offered here.
constexpr int32_t kInvalid = (int32_t)0xC000000D;
constexpr int32_t kTooSmall = 0x3FFFFFF3;
constexpr int32_t kNone = 0x3FFFFF66;
constexpr int32_t kUnsuccessful = (int32_t)0xC0000001;
constexpr uint32_t kSubtypeBeacon = 0x80;
constexpr uint32_t kSubtypeProbeResp = 0x50;

// Keeps the low 32 bits of the millisecond clock, so the value wraps after about 49.7 days. Use it
// for differences, not for ordering two times.
uint32_t now32() { return (uint32_t)os_get_timestamp_ms(); }

// Guards frame_ies() and the timestamp lookup, which take any subtype other than se_subtype to
// mean the alternate frame. Without this test a stray value would silently return the alternate's
// data.
bool known_subtype(uint32_t subtype) { return subtype == kSubtypeBeacon || subtype == kSubtypeProbeResp; }

/* The stored elements of a subtype: (data, length). */
void frame_ies(ieee80211_scan_entry* se, uint32_t subtype, const uint8_t** data, uint16_t* len)
{
    // The main frame has its element pointer and length stored ready, while the alternate's are
    // worked out by skipping the fixed beacon fields. An alternate shorter than that offset gets
    // length 0 although its pointer is not null, so callers must go by the length. With no frame
    // stored, the result is null and 0.
    if (subtype == se->se_subtype) {
        *data = se->se_beacon_data ? se->se_ie_data : nullptr;
        *len = se->se_beacon_data ? se->se_frame_ie_len : 0;
    } else {
        *data = se->se_alt_beacon_data ? se->se_alt_beacon_data + IEEE80211_BCN_IE_OFF : nullptr;
        *len = se->se_alt_beacon_data && se->se_alt_beacon_len >= IEEE80211_BCN_IE_OFF
                   ? (uint16_t)(se->se_alt_beacon_len - IEEE80211_BCN_IE_OFF)
                   : 0;
    }
}

}  // namespace

const uint8_t* ieee80211_scan_entry_macaddr(ieee80211_scan_entry* se) { return se->se_macaddr; }
const uint8_t* ieee80211_scan_entry_bssid(ieee80211_scan_entry* se) { return se->se_bssid; }
ieee80211_chan* ieee80211_scan_entry_channel(ieee80211_scan_entry* se) { return se->se_chan; }
const uint8_t* ieee80211_scan_entry_ssid(ieee80211_scan_entry* se, uint8_t* len)
{
    *len = se->se_ssid.len;
    // A zero-length SSID yields null, so callers must test the pointer or the length before
    // reading. Otherwise the pointer leads into the entry itself and is good only while the entry
    // is.
    return se->se_ssid.len ? se->se_ssid.ssid : nullptr;
}
uint16_t ieee80211_scan_entry_capinfo(ieee80211_scan_entry* se) { return se->se_capinfo; }
uint8_t ieee80211_scan_entry_erp(ieee80211_scan_entry* se) { return se->se_erp; }
uint16_t ieee80211_scan_entry_beacon_interval(ieee80211_scan_entry* se) { return se->se_intval; }
const uint8_t* ieee80211_scan_entry_tsf(ieee80211_scan_entry* se) { return se->se_tsf; }
uint32_t ieee80211_scan_entry_phymode(ieee80211_scan_entry* se) { return se->se_phymode; }
// Reads the field directly instead of forwarding, so a change to the ieee80211_ twin above has to
// be repeated here.
uint32_t wlan_scan_entry_phymode(ieee80211_scan_entry* se) { return se->se_phymode; }
// Bit 0 of the 802.11 capability field marks an infrastructure network, and the result is reduced
// to exactly 0 or 1.
int ieee80211_scan_entry_is_ess(ieee80211_scan_entry* se) { return se->se_capinfo & 0x0001 ? 1 : 0; }
// Bit 4 of the capability field says that the network requires encryption; it does not tell which
// kind, for which the WPA and RSN elements have to be read.
int ieee80211_scan_entry_privacy(ieee80211_scan_entry* se) { return se->se_capinfo & 0x0010 ? 1 : 0; }

// The element getters from here on return the stored pointer as it is. The country and RSN code
// below treats null as an absent element, and the country reader shows the layout: id byte, length
// byte, then the body.
const uint8_t* ieee80211_scan_entry_tim_ie(ieee80211_scan_entry* se) { return se->se_ie_list.tim; }
const uint8_t* ieee80211_scan_entry_country_ie(ieee80211_scan_entry* se) { return se->se_ie_list.country; }
const uint8_t* ieee80211_scan_entry_rates_ie(ieee80211_scan_entry* se) { return se->se_ie_list.rates; }
const uint8_t* ieee80211_scan_entry_xrates_ie(ieee80211_scan_entry* se) { return se->se_ie_list.xrates; }
const uint8_t* ieee80211_scan_entry_csa_ie(ieee80211_scan_entry* se) { return se->se_ie_list.csa; }
const uint8_t* ieee80211_scan_entry_extcsa_ie(ieee80211_scan_entry* se) { return se->se_ie_list.extcsa; }
const uint8_t* ieee80211_scan_entry_wpa_ie(ieee80211_scan_entry* se) { return se->se_ie_list.wpa; }
const uint8_t* ieee80211_scan_entry_rsn_ie(ieee80211_scan_entry* se) { return se->se_ie_list.rsn; }
const uint8_t* ieee80211_scan_entry_wmeinfo_ie(ieee80211_scan_entry* se) { return se->se_ie_list.wmeinfo; }
const uint8_t* ieee80211_scan_entry_wmeparam_ie(ieee80211_scan_entry* se) { return se->se_ie_list.wmeparam; }
const uint8_t* ieee80211_scan_entry_quiet_ie(ieee80211_scan_entry* se) { return se->se_ie_list.quiet; }
const uint8_t* ieee80211_scan_entry_mdie(ieee80211_scan_entry* se) { return se->se_ie_list.mdie; }
const uint8_t* ieee80211_scan_entry_htcap_ie(ieee80211_scan_entry* se) { return se->se_ie_list.htcap; }
const uint8_t* ieee80211_scan_entry_htinfo_ie(ieee80211_scan_entry* se) { return se->se_ie_list.htinfo; }
const uint8_t* ieee80211_scan_entry_kel_ie4(ieee80211_scan_entry* se) { return se->se_ie_list.kel_ie4; }
const uint8_t* ieee80211_scan_entry_cisco_ie_type1(ieee80211_scan_entry* se) { return se->se_ie_list.cisco_ie_type1; }
const uint8_t* ieee80211_scan_entry_oui_000c43_ie(ieee80211_scan_entry* se) { return se->se_ie_list.oui_000c43; }
const uint8_t* ieee80211_scan_entry_cisco_ie_type20(ieee80211_scan_entry* se) { return se->se_ie_list.cisco_ie_type20; }
const uint8_t* wlan_scan_entry_cisco_ie_type20(ieee80211_scan_entry* se) { return se->se_ie_list.cisco_ie_type20; }
const uint8_t* ieee80211_scan_entry_qbssload_ie(ieee80211_scan_entry* se) { return se->se_ie_list.qbssload; }
const uint8_t* ieee80211_scan_entry_wapi_ie(ieee80211_scan_entry* se) { return se->se_ie_list.wapi; }
const uint8_t* ieee80211_scan_entry_pwrcnstr_ie(ieee80211_scan_entry* se) { return se->se_ie_list.pwrcnstr; }

// Lock and unlock must be paired by the caller around any group of accessor calls that has to see
// one consistent state, since each accessor reads its field on its own.
void ieee80211_scan_entry_lock(ieee80211_scan_entry* se) { kdl_os_spin_lock(&se->se_lock); }
void ieee80211_scan_entry_unlock(ieee80211_scan_entry* se) { os_spin_unlock(&se->se_lock); }
void wlan_scan_entry_lock(ieee80211_scan_entry* se) { ieee80211_scan_entry_lock(se); }
void wlan_scan_entry_unlock(ieee80211_scan_entry* se) { ieee80211_scan_entry_unlock(se); }
// Clears both frames' times together. An age computed afterwards is the whole current clock value,
// so the entry looks very old until a new time is stored.
void ieee80211_scan_entry_clear_timestamps(ieee80211_scan_entry* se) { se->se_timestamp = se->se_alt_timestamp = 0; }
void wlan_scan_entry_clear_timestamps(ieee80211_scan_entry* se) { ieee80211_scan_entry_clear_timestamps(se); }

// The count is changed by interlocked steps from any context: its saturation
// tests read it the same way.
static uint8_t reference_count_now(ieee80211_scan_entry* se)
{
    // Comparing with 0 and storing 0 never changes the count, which makes this exchange a pure
    // atomic read with a full barrier.
    return (uint8_t)InterlockedCompareExchange((volatile LONG*)&se->se_refcount, 0, 0);
}

// Returns the count after the step. A count read as 0xFF is left alone and reported as 0xFF, so
// that result comes back both for the step up from 0xFE and for no step at all. The name and line
// arguments are ignored.
uint8_t ieee80211_scan_entry_reference_inc(ieee80211_scan_entry* se, const char*, int)
{
    if (reference_count_now(se) == 0xFF)
        return 0xFF;
    return (uint8_t)InterlockedIncrement((volatile LONG*)&se->se_refcount);
}
// Returns the count after the step, and 0 also when the count already read as 0. Nothing is freed
// here when the last reference goes.
uint8_t ieee80211_scan_entry_reference_dec(ieee80211_scan_entry* se, const char*, int)
{
    if (reference_count_now(se) == 0)
        return 0;
    return (uint8_t)InterlockedDecrement((volatile LONG*)&se->se_refcount);
}
uint8_t wlan_scan_entry_reference_inc(ieee80211_scan_entry* se, const char* f, int l)
{
    return ieee80211_scan_entry_reference_inc(se, f, l);
}
uint8_t wlan_scan_entry_reference_dec(ieee80211_scan_entry* se, const char* f, int l)
{
    return ieee80211_scan_entry_reference_dec(se, f, l);
}
uint8_t ieee80211_scan_entry_reference_count(ieee80211_scan_entry* se) { return (uint8_t)se->se_refcount; }

uint8_t ieee80211_scan_entry_rssi(ieee80211_scan_entry* se)
{
    const uint32_t avg = __atomic_load_n(&se->se_avgrssi, __ATOMIC_SEQ_CST);   // updated under the table's lock only
    // The marker for "no average yet" has to be tested before the scaling below, because it is not
    // a measurement. Callers see 0 in that case, the same as for a very small average.
    if (avg == IEEE80211_SCAN_AVGRSSI_NONE)
        return 0;
    // The average is kept in units of 1/128, and adding 64 rounds to the nearest whole value. For
    // example 2623 gives 2687 / 128 = 20, while 2624 gives 2688 / 128 = 21.
    return (uint8_t)((avg + 64) / 128);
}
uint8_t wlan_scan_entry_rssi(ieee80211_scan_entry* se) { return ieee80211_scan_entry_rssi(se); }

// Unsigned subtraction stays right across one wrap of the clock: a timestamp of 0xFFFFFFF0 and a
// current value of 0x10 give 0x20, or 32 ms.
uint32_t ieee80211_scan_entry_age(ieee80211_scan_entry* se) { return now32() - se->se_timestamp; }
uint32_t wlan_scan_entry_age(ieee80211_scan_entry* se) { return ieee80211_scan_entry_age(se); }

// The pointer and its length come from separate calls, so the caller must keep the frame from
// being replaced between them.
const uint8_t* ieee80211_scan_entry_beacon_buf(ieee80211_scan_entry* se) { return se->se_beacon_data; }
uint16_t ieee80211_scan_entry_beacon_buf_len(ieee80211_scan_entry* se) { return se->se_beacon_len; }
const uint8_t* ieee80211_scan_entry_ie_data(ieee80211_scan_entry* se) { return se->se_ie_data; }
// This is se_ie_len, a different field from the se_frame_ie_len that frame_ies() reports for the
// main frame. Do not mix the lengths of the two families of functions.
uint16_t ieee80211_scan_entry_ie_data_len(ieee80211_scan_entry* se) { return se->se_ie_len; }
uint16_t wlan_scan_entry_ie_data_len(ieee80211_scan_entry* se) { return se->se_ie_len; }

uint32_t wlan_scan_entry_beacon_buf_len(ieee80211_scan_entry* se) { return se->se_beacon_len; }

// A null buffer is a size query: nothing is copied and *len receives the full length. A buffer
// that is too small fails with *len unchanged, so the needed size has to be asked for with a null
// buffer.
int32_t wlan_scan_entry_copy_beacon_buf(ieee80211_scan_entry* se, uint8_t* buf, uint32_t* len)
{
    if (buf && *len < se->se_beacon_len)
        return kTooSmall;
    if (buf && se->se_beacon_len)
        memcpy(buf, se->se_beacon_data, se->se_beacon_len);
    *len = se->se_beacon_len;
    return 0;
}

int32_t wlan_scan_entry_copy_ie_data(ieee80211_scan_entry* se, uint8_t* buf, uint16_t* len)
{
    // Unlike the beacon copy above, a buffer that is too small also sets *len to 0, so the
    // caller's original size is lost and has to be set again before a retry.
    if (buf && *len < se->se_ie_len) {
        *len = 0;
        return kTooSmall;
    }
    if (buf && se->se_ie_len)
        memcpy(buf, se->se_ie_data, se->se_ie_len);
    *len = se->se_ie_len;
    return 0;
}

uint32_t ieee80211_scan_entry_specific_frame_timestamp(ieee80211_scan_entry* se, uint32_t subtype)
{
    // An unknown subtype reads as time 0, which the age function below turns into the full clock
    // value, not into an error.
    if (!known_subtype(subtype))
        return 0;
    return subtype == se->se_subtype ? se->se_timestamp : se->se_alt_timestamp;
}
uint32_t ieee80211_scan_entry_specific_frame_age(ieee80211_scan_entry* se, uint32_t subtype)
{
    return now32() - ieee80211_scan_entry_specific_frame_timestamp(se, subtype);
}
uint32_t wlan_scan_entry_specific_frame_age(ieee80211_scan_entry* se, uint32_t subtype)
{
    return ieee80211_scan_entry_specific_frame_age(se, subtype);
}

// Clears *len before the subtype check, so a failed call still leaves a defined length. A known
// subtype with no stored frame succeeds with length 0.
int32_t ieee80211_scan_specific_frame_ie_len(ieee80211_scan_entry* se, uint32_t subtype, uint16_t* len)
{
    *len = 0;
    if (!known_subtype(subtype))
        return kInvalid;
    const uint8_t* data;
    frame_ies(se, subtype, &data, len);
    return 0;
}

int32_t ieee80211_scan_specific_frame_copy_ie_data(ieee80211_scan_entry* se, uint32_t subtype, uint8_t* buf,
                                                   uint16_t* len)
{
    // Rejects the subtype before touching *len, so on this error the caller's value survives, in
    // contrast to the length query above.
    if (!known_subtype(subtype))
        return kInvalid;
    const uint8_t* data;
    uint16_t have;
    frame_ies(se, subtype, &data, &have);
    // With a null buffer the call succeeds and only reports the length. The comparison uses the
    // elements' length without the fixed beacon fields.
    if (buf && *len < have) {
        *len = 0;
        return kTooSmall;
    }
    // The length test also keeps memcpy away from the null pointer that frame_ies() returns when
    // no frame is stored.
    if (buf && have)
        memcpy(buf, data, have);
    *len = have;
    return 0;
}
int32_t wlan_scan_specific_frame_ie_len(ieee80211_scan_entry* se, uint32_t subtype, uint16_t* len)
{
    return ieee80211_scan_specific_frame_ie_len(se, subtype, len);
}
int32_t wlan_scan_specific_frame_copy_ie_data(ieee80211_scan_entry* se, uint32_t subtype, uint8_t* buf, uint16_t* len)
{
    return ieee80211_scan_specific_frame_copy_ie_data(se, subtype, buf, len);
}

uint32_t ieee80211_scan_entry_assoc_fail_count(ieee80211_scan_entry* se) { return se->se_assoc_fail_count; }
void ieee80211_scan_entry_set_assoc_fail_count(ieee80211_scan_entry* se, uint32_t v) { se->se_assoc_fail_count = v; }
uint32_t ieee80211_scan_entry_assoc_state(ieee80211_scan_entry* se) { return se->se_assoc_state; }
void ieee80211_scan_entry_set_assoc_state(ieee80211_scan_entry* se, uint32_t v) { se->se_assoc_state = v; }
uint64_t ieee80211_scan_entry_last_fail_time(ieee80211_scan_entry* se) { return se->se_last_fail_time; }
void ieee80211_scan_entry_set_last_fail_time(ieee80211_scan_entry* se, uint64_t v) { se->se_last_fail_time = v; }
uint64_t ieee80211_scan_entry_last_connect_time(ieee80211_scan_entry* se) { return se->se_last_connect_time; }
void ieee80211_scan_entry_set_last_connect_time(ieee80211_scan_entry* se, uint64_t v) { se->se_last_connect_time = v; }
uint8_t ieee80211_scan_entry_demerit(ieee80211_scan_entry* se) { return se->se_demerit; }
// Stores the value alone. The matching time is a separate field, so a caller that changes the
// demerit has to set its time as well.
void ieee80211_scan_entry_set_demerit(ieee80211_scan_entry* se, uint8_t v) { se->se_demerit = v; }
uint64_t ieee80211_scan_entry_demerit_time(ieee80211_scan_entry* se) { return se->se_demerit_time; }
void ieee80211_scan_entry_set_demerit_time(ieee80211_scan_entry* se, uint64_t v) { se->se_demerit_time = v; }
uint32_t ieee80211_scan_entry_conn_flags(ieee80211_scan_entry* se) { return se->se_conn_flags; }
void ieee80211_scan_entry_set_conn_flags(ieee80211_scan_entry* se, uint32_t v) { se->se_conn_flags = v; }
int32_t ieee80211_scan_entry_rank(ieee80211_scan_entry* se) { return se->se_rank; }
void ieee80211_scan_entry_set_rank(ieee80211_scan_entry* se, int32_t v) { se->se_rank = v; }
int32_t ieee80211_scan_entry_utility(ieee80211_scan_entry* se) { return se->se_utility; }
void ieee80211_scan_entry_set_utility(ieee80211_scan_entry* se, int32_t v) { se->se_utility = v; }
int32_t ieee80211_scan_entry_load(ieee80211_scan_entry* se) { return se->se_load; }
void ieee80211_scan_entry_set_load(ieee80211_scan_entry* se, int32_t v) { se->se_load = v; }
uint32_t ieee80211_scan_entry_pref(ieee80211_scan_entry* se) { return se->se_pref; }
// A block time of 0 means not blocked. The duration is not consulted, so an elapsed block still
// reads as blocked until the time is set back to 0.
int ieee80211_scan_entry_is_blocked(ieee80211_scan_entry* se) { return se->se_blocked_time != 0; }
// Passing a time of 0 lifts the block, whatever the duration.
void ieee80211_scan_entry_set_blocked(ieee80211_scan_entry* se, uint64_t time_ms, uint32_t duration_ms)
{
    se->se_blocked_time = time_ms;
    se->se_blocked_duration = duration_ms;
}

// The return value is 0 in every case, so callers must look at is_p2p. Clearing the record first
// guarantees that it reads 0, with a null channel, when the test below fails.
int ieee80211_scan_entry_p2p_info(ieee80211_scan_entry* se, ieee80211_scan_p2p_info* info)
{
    memset(info, 0, sizeof(*info));
    // Both the element and a valid device address are required, because the record would otherwise
    // carry an address that was never filled in.
    if (se->se_ie_list.p2p && se->se_p2p_dev_addr_valid) {
        info->is_p2p = 1;
        info->chan = se->se_chan;
        memcpy(info->dev_addr, se->se_p2p_dev_addr, IEEE80211_ADDR_LEN);
    }
    return 0;
}

// Tests the element alone, so it can return 1 for an entry whose p2p info record still says is_p2p
// 0 for want of a valid device address.
int wlan_scan_entry_is_p2p(ieee80211_scan_entry* se) { return se->se_ie_list.p2p != nullptr; }

int32_t wlan_scan_entry_country_code(ieee80211_scan_entry* se, char* buf)
{
    if (!buf)
        return kTooSmall;
    const uint8_t* c = se->se_ie_list.country;
    // An absent country element leaves the caller's buffer untouched, so check the status before
    // reading the text.
    if (!c)
        return kNone;
    /* a short element contributes only what it holds */
    const uint8_t n = c[1] < 3 ? c[1] : 3;
    // The buffer must hold 4 bytes. At most 3 are copied over the zeros, so the text always ends
    // in a terminator; an element of length 2 gives two characters and two zero bytes.
    memset(buf, 0, 4);
    memcpy(buf, c + 2, n);
    return 0;
}

// Parses the stored element anew on each call instead of keeping the result. A missing element and
// one that fails to parse return the same status, and *caps is written only on success.
int32_t wlan_scan_entry_rsn_caps(wlan_if_t vap, ieee80211_scan_entry* se, uint16_t* caps)
{
    if (!se->se_ie_list.rsn)
        return kUnsuccessful;
    ieee80211_security_settings rsn;
    memset(&rsn, 0, sizeof(rsn));
    if (ieee80211_parse_rsn_ie(vap, se->se_ie_list.rsn, &rsn) != 0)
        return kUnsuccessful;
    *caps = rsn.rsn_caps;
    return 0;
}

/* ---- the wlan_ interface's accessors and station bookkeeping -------------------------------------------- */

const uint8_t* wlan_scan_entry_macaddr(ieee80211_scan_entry* se) { return ieee80211_scan_entry_macaddr(se); }
// Forwards instead of reading the field, so this result follows any change made to the ieee80211_
// function.
ieee80211_chan* wlan_scan_entry_channel(ieee80211_scan_entry* se) { return ieee80211_scan_entry_channel(se); }
const uint8_t* wlan_scan_entry_ssid(ieee80211_scan_entry* se, uint8_t* len)
{
    return ieee80211_scan_entry_ssid(se, len);
}
const uint8_t* wlan_scan_entry_tsf(ieee80211_scan_entry* se) { return ieee80211_scan_entry_tsf(se); }
uint32_t wlan_scan_entry_assoc_fail_count(ieee80211_scan_entry* se)
{
    return ieee80211_scan_entry_assoc_fail_count(se);
}
void wlan_scan_entry_set_assoc_fail_count(ieee80211_scan_entry* se, uint32_t v)
{
    ieee80211_scan_entry_set_assoc_fail_count(se, v);
}
void wlan_scan_entry_set_assoc_state(ieee80211_scan_entry* se, uint32_t v)
{
    ieee80211_scan_entry_set_assoc_state(se, v);
}
void wlan_scan_entry_set_demerit(ieee80211_scan_entry* se, uint8_t v) { ieee80211_scan_entry_set_demerit(se, v); }
void wlan_scan_entry_set_demerit_time(ieee80211_scan_entry* se, uint64_t v)
{
    ieee80211_scan_entry_set_demerit_time(se, v);
}
// Passes on the constant 0 of the function it calls, so here too is_p2p in the record is the real
// answer.
int wlan_scan_entry_p2p_info(ieee80211_scan_entry* se, ieee80211_scan_p2p_info* info)
{
    return ieee80211_scan_entry_p2p_info(se, info);
}
