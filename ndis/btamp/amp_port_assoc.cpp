// The BT-AMP port's local AMP ASSOC data: the country and the channels this
// side offers, as a length byte, the country and triplets. While the radio
// is in use only its current channel is offered; otherwise the usable
// channels, least busy first, 5 GHz before 2.4 GHz.
#include <cstring>

#include "ndis/btamp/amp_port.h"
#include "ndis/extap/ap_main.h"
#include "ndis/p2p/port_roles.h"
#include "pal/pal_amp_assoc.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

// Builds the local AMP ASSOC bytes in one of two forms. When the port is started or some vap on
// the radio is ready, and the vap's channel is real, a short answer carries that one channel.
// Otherwise the vap's scan list is filtered by country, stripped of duplicates, scored by
// scan-table entries, split by band and sorted. put_part then runs twice over each band it may
// offer, first to measure and then to write, so the room is checked before the buffer is touched.
constexpr ULONG kSingleLength = 13;
constexpr UCHAR kSingleLengthByte = 4;
constexpr ULONG kHead = 4;   // length byte and country
// Channel 11. Without a country nothing above it is offered, so channel 12 at 2467 is already left
// out.
constexpr uint32_t kLast24NoCountry = 2462;
constexpr uint32_t kLast24 = 2484;
constexpr uint32_t kChannel14 = 2484;

// One candidate channel. entries starts at 0, is raised by count_entry, and then serves both as
// the sort key and as the test for joining neighbours in one triplet.
struct Offered {
    uint8_t channel;
    uint8_t regclass;
    uint32_t entries;   // scan-table entries on the channel
};

// The 2.4 GHz class of a regulatory group; 0 for a group without one.
uint8_t class_24(uint8_t group, uint32_t freq)
{
    switch (group) {
    case PAL_DOMAIN_US: return 12;
    case PAL_DOMAIN_EU: return 4;
    // In the JP group channel 14 (2484) has class 31 to itself; channel 1 at 2412 gives 30.
    case PAL_DOMAIN_JP: return freq == kChannel14 ? 31 : 30;
    default: return 0;
    }
}

// The first class of the group whose channel list holds the channel; 0 for none.
uint8_t class_5(uint8_t group, uint8_t channel)
{
    static const uint8_t kUs[] = {1, 2, 3, 4, 5};
    static const uint8_t kEu[] = {1, 2, 3};
    static const uint8_t kJp[] = {1, 32, 34};
    const uint8_t* classes = nullptr;
    size_t n = 0;
    switch (group) {
    case PAL_DOMAIN_US: classes = kUs, n = sizeof kUs; break;
    case PAL_DOMAIN_EU: classes = kEu, n = sizeof kEu; break;
    case PAL_DOMAIN_JP: classes = kJp, n = sizeof kJp; break;
    default: return 0;
    }
    // The order of the class arrays matters: a channel listed in two classes gets the one that
    // stands first. A result of 0 makes the full form drop the channel.
    for (size_t i = 0; i < n; i++) {
        uint8_t list[PAL_REGCLASS_MAX_CHANNELS] = {};
        const uint32_t count = pal_regclass_channels(list, group, classes[i]);
        for (uint32_t k = 0; k < count; k++)
            if (list[k] == channel)
                return classes[i];
    }
    return 0;
}

bool any_vap_ready(ieee80211_radio* ic)
{
    // Looks at every vap on the radio, so another port's vap being ready also limits the offer to
    // the current channel.
    for (ieee80211_vap* v = ic->ic_vaps.tqh_first; v; v = v->iv_list.tqe_next)
        if (ieee80211_vap_is_ready(v))
            return true;
    return false;
}

// True when the next channel of the class's list is the one given.
bool follows(uint8_t domain, uint8_t regclass, uint8_t previous, uint8_t channel)
{
    uint8_t list[PAL_REGCLASS_MAX_CHANNELS] = {};
    const uint32_t count = pal_regclass_channels(list, domain, regclass);
    // Stops one short of the end because the last channel of a class has no successor. Neighbours
    // are judged by the class's own list, not by number: in a list 36, 40, 44 channel 40 follows
    // 36, but 44 does not.
    for (uint32_t k = 0; k + 1 < count; k++)
        if (list[k] == previous)
            return list[k + 1] == channel;
    return false;
}

struct CountArg {
    Offered* list;
    uint32_t count;
};

// Scores one scan entry. Channels outside the candidate list are ignored, and an entry met in the
// tables of two station vaps counts twice.
int count_entry(void* arg, ieee80211_scan_entry* se)
{
    auto* a = (CountArg*)arg;
    ieee80211_chan* c = wlan_scan_entry_channel(se);
    if (!ieee80211_chan_is_real(c))
        return 0;
    for (uint32_t i = 0; i < a->count; i++)
        if (a->list[i].channel == c->ic_ieee)
            a->list[i].entries++;
    return 0;
}

// Least busy first, then by channel number.
void sort_part(Offered* part, uint32_t n)
{
    // Insertion sort in place. Channel numbers are unique in the list, so the order is fully
    // determined: 36 with 2 entries, 40 with 0 and 44 with 0 become 40, 44, 36.
    for (uint32_t i = 1; i < n; i++) {
        const Offered o = part[i];
        uint32_t j = i;
        while (j > 0 && (part[j - 1].entries > o.entries ||
                         (part[j - 1].entries == o.entries && part[j - 1].channel > o.channel))) {
            part[j] = part[j - 1];
            j--;
        }
        part[j] = o;
    }
}

// Writes (or only counts, without out) one band's triplets; the bytes.
ULONG put_part(UCHAR* out, const Offered* part, uint32_t n, uint8_t domain)
{
    // The measuring and the writing pass share this code, so with equal arguments they give equal
    // sizes. Keep every change of at outside the tests of out.
    ULONG at = 0;
    uint8_t last_class = 0;
    UCHAR* run = nullptr;   // the open channel triplet
    for (uint32_t i = 0; i < n; i++) {
        const Offered& o = part[i];
        // A class triplet comes before the first channel and again wherever the class changes. The
        // same class is written twice when the sort has put another class between its channels.
        const bool new_class = i == 0 || o.regclass != last_class;
        if (new_class) {
            if (out) {
                out[at] = PAL_REG_EXTENSION_ID;
                out[at + 1] = o.regclass;
                out[at + 2] = 0;
            }
            at += 3;
            last_class = o.regclass;
        }
        // A channel joins the open triplet only with the same class, the same entry count and the
        // next place in the class's list; the equal count keeps a quiet channel from merging with
        // a busy one. Three such channels from 36 on give 36, 3, 0 after the class triplet: 6
        // bytes in all.
        const bool extends = !new_class && part[i - 1].entries == o.entries &&
                             follows(domain, o.regclass, part[i - 1].channel, o.channel);
        if (extends) {
            // run is null in the measuring pass, and a joined channel adds no bytes in either
            // pass.
            if (run)
                run[1]++;
            continue;
        }
        if (out) {
            run = out + at;
            run[0] = o.channel;
            run[1] = 1;
            run[2] = 0;
        }
        at += 3;
    }
    return at;
}

}  // namespace

// length holds the room on entry and the size on return. On overflow it holds the size needed and
// the buffer is untouched, so a caller can ask with no room first. Scan entries may change between
// two calls, so the second can still overflow. A failed allocation leaves length as it was.
NDIS_STATUS Amp11GetLocalAssocData(MP_PORT* port, PVOID buffer, PULONG length)
{
    auto* out = (UCHAR*)buffer;
    const ULONG room = *length;
    ieee80211_vap* vap = port->Vap;
    auto* ic = (ieee80211_radio*)port->DeviceHandle;
    char country[3] = {};
    ieee80211_get_country_code(ic, country);
    // No country set: the answer carries "XXX", and the regulatory groups are not looked up.
    const bool none = country[0] == 0;
    if (none)
        std::memcpy(country, "XXX", 3);
    const auto* iso = (const uint8_t*)country;

    ieee80211_chan* current = vap ? wlan_vap_get_channel(vap, 1) : nullptr;
    const bool busy = ApPortGetState(port) == AMP_STATE_STARTED || any_vap_ready(ic);
    if (busy && ieee80211_chan_is_real(current)) {
        const uint32_t freq = current->ic_freq;
        uint8_t regclass = 0;
        // Without a country a current channel above 2462 cannot be offered, so the answer is the
        // length byte alone, counting itself.
        if (none && freq > kLast24NoCountry) {
            if (room < 1) {
                *length = 1;
                return NDIS_STATUS_BUFFER_OVERFLOW;
            }
            out[0] = 1;
            *length = 1;
            return NDIS_STATUS_SUCCESS;
        }
        // The last argument of the group lookup picks the band: 0 for 5 GHz, 1 for 2.4 GHz. Class
        // 0 leaves the class triplet out below.
        if (none)
            regclass = PAL_REGCLASS_DEFAULT;
        else if (freq > kLast24)
            regclass = class_5(ieee80211_get_ctl_by_country(ic, iso, 0), current->ic_ieee);
        else
            regclass = class_24(ieee80211_get_ctl_by_country(ic, iso, 1), freq);
        if (room < kSingleLength) {
            *length = kSingleLength;
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        ULONG at = 0;
        out[at++] = kSingleLengthByte;
        std::memcpy(out + at, country, 3);
        at += 3;
        if (regclass) {
            out[at++] = PAL_REG_EXTENSION_ID;
            out[at++] = regclass;
            out[at++] = 0;
        }
        out[at++] = current->ic_ieee;
        out[at++] = 1;
        out[at++] = 0;
        *length = kSingleLength;
        return NDIS_STATUS_SUCCESS;
    }

    // Full form: the vap's usable channels, each number once.
    const uint8_t group24 = none ? PAL_DOMAIN_NONE : ieee80211_get_ctl_by_country(ic, iso, 1);
    const uint8_t group5 = none ? PAL_DOMAIN_NONE : ieee80211_get_ctl_by_country(ic, iso, 0);
    static_assert(PAL_CHANNEL_LIST_MAX == 64);
    Offered list[PAL_CHANNEL_LIST_MAX];
    uint32_t n = 0;
    // Without a vap the list stays empty: no band is written, the length byte is 4 and the
    // reported size is 7.
    if (vap) {
        auto* scan = (ieee80211_chan*)OS_MALLOC(ieee80211_ic_mem(ic), IEEE80211_SCAN_LIST_MAX * sizeof(ieee80211_chan),
                                                nullptr);
        if (!scan)
            return NDIS_STATUS_RESOURCES;
        uint32_t count = 0;
        wlan_get_channel_scan_list(vap, scan, &count);
        for (uint32_t i = 0; i < count && n < PAL_CHANNEL_LIST_MAX; i++) {
            ieee80211_chan* c = &scan[i];
            uint8_t regclass;
            // 5 GHz channels need both a country and a class of its group; 2.4 GHz channels
            // without a country take the default class up to 2462.
            if (c->ic_freq > kLast24) {
                if (none)
                    continue;
                regclass = class_5(group5, c->ic_ieee);
                if (!regclass)
                    continue;
            } else if (none) {
                if (c->ic_freq > kLast24NoCountry)
                    continue;
                regclass = PAL_REGCLASS_DEFAULT;
            } else {
                regclass = class_24(group24, c->ic_freq);
            }
            if (!none && !ieee80211_check_channel(ic, c))
                continue;
            // The scan list can name a channel number more than once; the first one's class is
            // kept.
            bool seen = false;
            for (uint32_t k = 0; k < n; k++)
                seen = seen || list[k].channel == c->ic_ieee;
            if (!seen)
                list[n++] = Offered{c->ic_ieee, regclass, 0};
        }
        OS_FREE(ieee80211_ic_mem(ic), scan);
    }
    CountArg arg{list, n};
    for (ieee80211_vap* v = ic->ic_vaps.tqh_first; v; v = v->iv_list.tqe_next)
        if (v->iv_opmode == IEEE80211_M_STA)
            wlan_scan_table_iterate(v, count_entry, &arg);

    // Sizes the answer as if no channels were joined, with classes in scan-list order. Three
    // channels of one class give 3 + 9 + 7 = 19, though joined they may take only 10 bytes. The
    // first byte tells how many bytes were really used.
    ULONG changes = 0;
    for (uint32_t i = 0; i < n; i++)
        changes += i == 0 || list[i].regclass != list[i - 1].regclass;
    ULONG reported = 3 * changes + 3 * n + 7;

    // By channel number: the 2.4 GHz channels (below 15) come first.
    Offered sorted[PAL_CHANNEL_LIST_MAX];
    uint32_t n24 = 0, n5 = 0;
    for (uint32_t i = 0; i < n; i++)
        if (list[i].channel < 15)
            n24++;
    // Splits the list stably, with b starting where the 2.4 GHz part ends: 36, 1, 40, 6 become 1,
    // 6, 36, 40. Each band is then sorted alone.
    uint32_t a = 0, b = n24;
    for (uint32_t i = 0; i < n; i++) {
        if (list[i].channel < 15)
            sorted[a++] = list[i];
        else
            sorted[b++] = list[i];
    }
    n5 = n - n24;
    sort_part(sorted, n24);
    sort_part(sorted + n24, n5);
    const bool ok24 = n24 && pal_country_ok(group24);
    const bool ok5 = n5 && pal_country_ok(group5);

    // The count above can fall short when the sorting splits a class: never
    // write past what was asked for.
    const ULONG written = kHead + (ok5 ? put_part(nullptr, sorted + n24, n5, group5) : 0) +
                          (ok24 ? put_part(nullptr, sorted, n24, group24) : 0);
    if (written > reported)
        reported = written;
    if (room < reported) {
        *length = reported;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    ULONG at = kHead;
    std::memcpy(out + 1, country, 3);
    if (ok5)
        at += put_part(out + at, sorted + n24, n5, group5);
    if (ok24)
        at += put_part(out + at, sorted, n24, group24);
    // A length the byte cannot hold is shown as 255, which the PAL refuses.
    out[0] = (UCHAR)(at > 0xFF ? 0xFF : at);
    *length = reported;
    return NDIS_STATUS_SUCCESS;
}
