// AMP_ASSOC building and storing, preferred channel lists and the channel
// choice of a physical link.
#include "pal/pal_amp_assoc.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "pal/pal_events.h"
#include "pal/pal_hci.h"
#include "pal/pal_link_sm.h"
#include "pal/pal_links.h"
#include "pal/pal_regclass_data.h"

namespace {

constexpr uint32_t kTripletSize = 3;
constexpr uint32_t kCountrySize = 3;
// TLVs 1, 5 and 4 around the list: 9 + 8 + 7 bytes, and TLV 2's header.
constexpr uint32_t kAssocFixed = (PAL_TLV_HEADER + 6) + (PAL_TLV_HEADER + 5) + (PAL_TLV_HEADER + 4) + PAL_TLV_HEADER;
// The longest list whose AMP_ASSOC still fits one Command Complete: the
// country and whole triplets.
constexpr uint32_t kListMax =
    kCountrySize + ((PAL_AMP_ASSOC_FRAGMENT - kAssocFixed - kCountrySize) / kTripletSize) * kTripletSize;
// Channel numbers up to this one are sorted into the 2.4 GHz lists and higher ones into the 5 GHz
// lists; there is no separate band field.
constexpr uint8_t kLast24Channel = 14;

// The country "XXX" and one regulatory triplet with no subband after it, which pal_pcl_expand
// reads as all channels of the default class.
const uint8_t kDefaultList[PAL_PCL_DEFAULT_LENGTH] = {'X', 'X', 'X', PAL_REG_EXTENSION_ID, PAL_REGCLASS_DEFAULT, 0};

// Gives the 2.4 GHz regulatory class of a domain. 0 means there is none, and pal_pcl_from_country
// then falls back to the default list.
uint8_t class_24_of_domain(uint8_t domain)
{
    switch (domain) {
    case PAL_DOMAIN_US:
        return 12;
    case PAL_DOMAIN_EU:
        return 4;
    case PAL_DOMAIN_JP:
        return 30;
    default:
        return 0;
    }
}

// A triplet is one of two kinds, told apart by its first byte: a regulatory one carries its class
// in byte 1, a subband one has its first channel in byte 0 and its channel count in byte 1.
bool is_regulatory(const uint8_t* triplet) { return triplet[0] == PAL_REG_EXTENSION_ID; }

// TLVs 5 and 4: PAL version, company, subversion; capabilities widened.
uint8_t* put_version_and_caps(PAL_CONTEXT* c, uint8_t* pos, uint32_t caps)
{
    uint8_t version[5] = {c->amp_info.pal_version};
    kdl_put_le16(version + 1, c->amp_info.manufacturer);
    kdl_put_le16(version + 3, c->amp_info.pal_subversion);
    pos = pal_tlv_put(pos, PAL_TLV_PAL_VERSION, sizeof version, version);
    uint8_t capabilities[4];
    kdl_put_le32(capabilities, caps);
    return pal_tlv_put(pos, PAL_TLV_PAL_CAPABILITIES, sizeof capabilities, capabilities);
}

// An entry beyond the capacity is dropped without a sign to the caller, so the order of the calls
// decides which channels survive in a full list.
void list_add(PAL_CHANNEL_LIST* l, uint32_t capacity, uint8_t channel, uint8_t regclass)
{
    if (l->count >= capacity || l->count >= PAL_CHANNEL_LIST_MAX)
        return;
    l->entries[l->count].channel = channel;
    l->entries[l->count].regclass = regclass;
    l->count++;
}

int position_in(const uint8_t* channels, uint32_t n, uint8_t channel)
{
    for (uint32_t i = 0; i < n; i++)
        if (channels[i] == channel)
            return (int)i;
    return -1;
}

// Passes the three country bytes to the regulatory callback; the copy has no terminating zero.
// Callers use link->reg_group_24 right afterwards, so without a callback they work with the value
// already in the link.
void ask_domain(PAL_PHYS_LINK* link, const uint8_t* country)
{
    PAL_CONTEXT* c = link->context;
    char name[kCountrySize];
    std::memcpy(name, country, kCountrySize);
    if (c && c->ops && c->ops->get_regulatory_info)
        c->ops->get_regulatory_info(link, name);
}

// Sends the Command Complete for the opcode in the first two bytes of p. ret[0] must be the HCI
// status, since it is also what the command handler returns.
uint8_t complete(PAL_CONTEXT* c, const uint8_t* p, const uint8_t* ret, uint32_t n)
{
    pal_send_command_complete(c, kdl_le16(p), ret, n);
    return ret[0];
}

}  // namespace

/* ---- TLVs ---------------------------------------------------------------------------------------- */

uint8_t* pal_tlv_put(uint8_t* pos, uint8_t type, uint16_t length, const uint8_t* value)
{
    // Writes one TLV and returns the position behind it, so calls can be chained. There is no
    // bounds check: the caller must have room for the header plus length. A zero length never
    // touches value.
    pos[0] = type;
    kdl_put_le16(pos + 1, length);
    if (length)
        std::memcpy(pos + PAL_TLV_HEADER, value, length);
    return pos + PAL_TLV_HEADER + length;
}

// Walks the TLVs from the start and reports the first of the given type. out->value points into
// the block, not to a copy, so it lasts only as long as the block is unchanged. A 6-byte value at
// offset 0 puts the next header at 9.
bool pal_tlv_find(const uint8_t* block, uint8_t type, PAL_TLV* out, uint32_t block_length)
{
    // A length beyond the buffer size is cut, so the walk stays inside an amp_assoc buffer
    // whatever length is passed.
    if (block_length > PAL_AMP_ASSOC_SIZE)
        block_length = PAL_AMP_ASSOC_SIZE;
    uint32_t offset = 0;
    while (offset + PAL_TLV_HEADER <= block_length) {
        const uint16_t length = kdl_le16(block + offset + 1);
        // A value running past the block is not there, nor anything after it.
        if (offset + PAL_TLV_HEADER + length > block_length)
            return false;
        if (block[offset] == type) {
            out->type = type;
            out->length = length;
            out->value = block + offset + PAL_TLV_HEADER;
            return true;
        }
        offset += PAL_TLV_HEADER + length;
    }
    return false;
}

/* ---- preferred channel lists --------------------------------------------------------------------- */

void pal_pcl_default(uint8_t* buffer, uint32_t* length)
{
    // *length is the room on entry and the bytes written on return. With too little room neither
    // it nor the buffer changes.
    if (*length < PAL_PCL_DEFAULT_LENGTH)
        return;
    std::memcpy(buffer, kDefaultList, PAL_PCL_DEFAULT_LENGTH);
    *length = PAL_PCL_DEFAULT_LENGTH;
}

// The caller must already have put the country in the first three bytes of the buffer. They are
// kept and a regulatory triplet for the domain's 2.4 GHz class is added, six bytes in all. Without
// such a class the default list overwrites the country too.
void pal_pcl_from_country(PAL_PHYS_LINK* link, uint8_t* buffer, uint32_t* length)
{
    if (*length < PAL_PCL_DEFAULT_LENGTH)
        return;
    ask_domain(link, buffer);
    const uint8_t regclass = class_24_of_domain(link->reg_group_24);
    if (regclass == 0) {
        pal_pcl_default(buffer, length);
        return;
    }
    buffer[3] = PAL_REG_EXTENSION_ID;
    buffer[4] = regclass;
    buffer[5] = 0;
    *length = PAL_PCL_DEFAULT_LENGTH;
}

// Takes a regulatory domain, not a country string, and tells whether the table has an entry for
// it.
bool pal_country_ok(uint8_t domain)
{
    uint32_t domains = 0;
    const PAL_REGDOMAIN* table = pal_regdomain_table(&domains);
    for (uint32_t d = 0; d < domains; d++)
        if (table[d].domain == domain)
            return true;
    return false;
}

// Copies the channels of one class in one domain and returns how many. The table's lists end at a
// 0 or at the maximum. 0 is returned for an unknown domain or class, and out is then left
// unwritten, so callers must go by the count.
uint32_t pal_regclass_channels(uint8_t out[PAL_REGCLASS_MAX_CHANNELS], uint8_t domain, uint8_t regclass)
{
    uint32_t domains = 0;
    const PAL_REGDOMAIN* table = pal_regdomain_table(&domains);
    for (uint32_t d = 0; d < domains; d++) {
        if (table[d].domain != domain)
            continue;
        for (uint32_t i = 0; i < table[d].count; i++) {
            const PAL_REGCLASS& rc = table[d].classes[i];
            if (rc.regclass != regclass)
                continue;
            uint32_t n = 0;
            while (n < PAL_REGCLASS_MAX_CHANNELS && rc.channels[n] != 0) {
                out[n] = rc.channels[n];
                n++;
            }
            return n;
        }
    }
    return 0;
}

// True when a whole triplet follows the one at offset and is a subband. In a 9-byte list with
// offset 3 the next one starts at 6 and just fits; in a 6-byte list there is none.
bool pal_pcl_next_is_subband(const uint8_t* list, uint32_t length, uint32_t offset)
{
    const uint32_t next = offset + kTripletSize;
    return next + kTripletSize <= length && !is_regulatory(list + next);
}

// Compares only the first two country characters along with the class; the third character plays
// no part.
bool pal_country_unlisted(const char* country, uint8_t regclass)
{
    const PAL_ANNOUNCED_COUNTRY* t = pal_announced_countries();
    for (uint32_t i = 0; i < PAL_ANNOUNCED_COUNTRIES; i++)
        if (t[i].regclass == regclass && t[i].country[0] == country[0] && t[i].country[1] == country[1])
            return false;
    return true;
}

// Turns a country and triplet list into channel lists for the two bands. The first pass sizes the
// bands, the second adds the channels in list order, duplicates included. A list too short for the
// country and one triplet leaves both empty.
void pal_pcl_expand(const uint8_t* list, uint32_t length, uint8_t domain, PAL_CHANNEL_LIST* band_24,
                    PAL_CHANNEL_LIST* band_5)
{
    band_24->count = 0;
    band_5->count = 0;
    if (length < PAL_PCL_DEFAULT_LENGTH)
        return;
    uint8_t channels[PAL_REGCLASS_MAX_CHANNELS];

    // Capacity of each band, counted before anything is added.
    uint32_t capacity_24 = 0, capacity_5 = 0;
    for (uint32_t o = kCountrySize; o + kTripletSize <= length; o += kTripletSize) {
        const uint8_t* t = list + o;
        // A regulatory triplet followed by a subband just names the class for it, and the subband
        // supplies the channels. Standing alone, it means the whole class. Counting both would
        // size the band twice.
        if (is_regulatory(t)) {
            if (pal_pcl_next_is_subband(list, length, o))
                continue;
            const uint32_t n = pal_regclass_channels(channels, domain, t[1]);
            if (n == 0)
                continue;
            (channels[0] <= kLast24Channel ? capacity_24 : capacity_5) += n;
        } else {
            (t[0] <= kLast24Channel ? capacity_24 : capacity_5) += t[1];
        }
    }
    if (capacity_24 > PAL_CHANNEL_LIST_MAX)
        capacity_24 = PAL_CHANNEL_LIST_MAX;
    if (capacity_5 > PAL_CHANNEL_LIST_MAX)
        capacity_5 = PAL_CHANNEL_LIST_MAX;

    // Until a regulatory triplet is met the class is 0 with no channels, which also keeps the
    // uninitialised channels array from being read.
    uint8_t current = 0;
    uint32_t current_n = 0;
    for (uint32_t o = kCountrySize; o + kTripletSize <= length; o += kTripletSize) {
        const uint8_t* t = list + o;
        if (is_regulatory(t)) {
            current = t[1];
            current_n = pal_regclass_channels(channels, domain, current);
            if (!pal_pcl_next_is_subband(list, length, o))
                for (uint32_t i = 0; i < current_n; i++) {
                    if (channels[i] <= kLast24Channel)
                        list_add(band_24, capacity_24, channels[i], current);
                    else
                        list_add(band_5, capacity_5, channels[i], current);
                }
        } else {
            const uint8_t first = t[0];
            const uint8_t n = t[1];
            if (first <= kLast24Channel) {
                // 2.4 GHz channels are numbered without gaps, so a subband of first 1 and count 3
                // gives 1, 2, 3.
                for (uint32_t k = 0; k < n && band_24->count < capacity_24; k++)
                    list_add(band_24, capacity_24, (uint8_t)(first + k), current);
            } else {
                // 5 GHz numbers have gaps, so the count steps through the class's own list: with
                // 36, 40, 44, 48, a subband of first 40 and count 2 gives 40 and 44.
                const int at = position_in(channels, current_n, first);
                if (at < 0) {
                    // A channel outside the named class can be accepted alone, with class 0; a
                    // longer run is skipped, as its further channels cannot be derived.
                    if (n == 1)
                        list_add(band_5, capacity_5, first, 0);
                } else {
                    for (uint32_t k = 0; k < n && band_5->count < capacity_5; k++) {
                        // A run longer than the rest of the class ends with the class: in the list
                        // above, first 44 and count 4 gives 44 and 48.
                        if ((uint32_t)at + k >= current_n)
                            break;
                        list_add(band_5, capacity_5, channels[at + k], current);
                    }
                }
            }
        }
        // The limit is on both bands together and is tested between triplets, so later triplets
        // are ignored once it is reached.
        if (band_24->count + band_5->count > PAL_CHANNEL_LIST_MAX - 1)
            break;
    }
}

// Collects the channels found in both lists, in local order and with the local class. The
// preferred channel returns at once, leaving common with the matches so far; otherwise the first
// common one is taken. For local 36, 40, 44 and remote 44, 40, preferring 44 gives 44 and
// preferring 149 gives 40. No match gives channel 0.
PAL_CHANNEL_ENTRY pal_channel_match(const PAL_CHANNEL_LIST* local, const PAL_CHANNEL_LIST* remote,
                                    uint32_t preferred, PAL_CHANNEL_LIST* common)
{
    common->count = 0;
    for (uint32_t i = 0; i < local->count; i++) {
        for (uint32_t j = 0; j < remote->count; j++) {
            if (local->entries[i].channel != remote->entries[j].channel)
                continue;
            if (common->count < PAL_CHANNEL_LIST_MAX)
                common->entries[common->count++] = local->entries[i];
            if (local->entries[i].channel == preferred)
                return local->entries[i];
        }
    }
    if (common->count)
        return common->entries[0];
    return PAL_CHANNEL_ENTRY{0, 0};
}

/* ---- AMP_ASSOC blocks ---------------------------------------------------------------------------- */

void pal_build_amp_assoc(PAL_CONTEXT* context, PAL_PHYS_LINK* link, uint32_t list_length, const uint8_t* list)
{
    // An empty list is allowed: the preferred channels TLV then has no value and local_country
    // keeps its old content.
    uint8_t pcl[PAL_PCL_MAX] = {};
    if (list_length > kListMax)
        list_length = kListMax;
    if (list_length != 0) {
        std::memcpy(pcl, list, list_length);
        // A list with no triplet is just a country and is completed to six bytes here. n passes in
        // the room of pcl and comes back as the new length.
        if (list_length <= kCountrySize) {
            uint32_t n = sizeof pcl;
            pal_pcl_from_country(link, pcl, &n);
            list_length = n;
        }
        // Copied from pcl and not from the argument, because the step above may have replaced the
        // country by "XXX".
        std::memcpy(context->local_country, pcl, kCountrySize);
    }
    // The receive path compares a sender with the address inside at DISPATCH.
    pal_link_slots_lock(context);
    uint8_t* pos = link->amp_assoc;
    // The address TLV must come first: remote_addr is set below to the bytes right behind the
    // first header.
    pos = pal_tlv_put(pos, PAL_TLV_MAC_ADDRESS, 6, context->local_addr);
    pos = pal_tlv_put(pos, PAL_TLV_PREFERRED_CHANNELS, (uint16_t)list_length, pcl);
    pos = put_version_and_caps(context, pos, kdl_le16(context->amp_info.local_info + PAL_AMPI_PAL_CAPS));
    link->amp_assoc_length = (uint16_t)(pos - link->amp_assoc);
    link->remote_addr = link->amp_assoc + PAL_TLV_HEADER;
    pal_link_slots_unlock(context);
}

void pal_build_amp_assoc_from_data(PAL_CONTEXT* context, PAL_PHYS_LINK* link, const uint8_t* data,
                                   uint32_t length)
{
    pal_build_amp_assoc(context, link, length, data);
}

void pal_build_amp_assoc_default(PAL_CONTEXT* context, PAL_PHYS_LINK* link)
{
    pal_build_amp_assoc(context, link, PAL_PCL_DEFAULT_LENGTH, kDefaultList);
}

/* ---- channel choice ------------------------------------------------------------------------------ */

bool pal_channel_choose(PAL_CHANNEL_SCRATCH* s, PAL_PHYS_LINK* local, PAL_PHYS_LINK* link, uint8_t entry[6])
{
    // In the entry, byte 4 is the channel and byte 5 its class; the rest stay 0. The regulatory
    // groups of both links must be up to date, which is why pal_select_channel asks for them
    // first. The scratch lists are overwritten by this call.
    std::memset(entry, 0, 6);
    PAL_TLV mine, theirs;
    if (!pal_tlv_find(local->amp_assoc, PAL_TLV_PREFERRED_CHANNELS, &mine, local->amp_assoc_length) ||
        !pal_tlv_find(link->amp_assoc, PAL_TLV_PREFERRED_CHANNELS, &theirs, link->amp_assoc_length) ||
        mine.length <= kCountrySize || theirs.length <= kCountrySize)
        return false;
    pal_pcl_expand(mine.value, mine.length, local->reg_group_24, &s->local_24, &s->local_5);
    pal_pcl_expand(theirs.value, theirs.length, link->reg_group_24, &s->remote_24, &s->remote_5);
    const uint32_t preferred = link->context ? link->context->preferred_channel : 0;
    // The 5 GHz lists are tried first, and 2.4 GHz only when they share nothing. If both sides
    // offer 36 and 6, the result is 36 even with 6 preferred.
    PAL_CHANNEL_ENTRY e = pal_channel_match(&s->local_5, &s->remote_5, preferred, &s->common);
    if (e.channel == 0)
        e = pal_channel_match(&s->local_24, &s->remote_24, preferred, &s->common);
    entry[4] = e.channel;
    entry[5] = e.regclass;
    // True means that both lists were usable, not that a channel was found: with nothing in common
    // the entry has channel 0.
    return true;
}

uint8_t pal_select_channel(PAL_CHANNEL_SCRATCH* scratch, PAL_PHYS_LINK* local, PAL_PHYS_LINK* link)
{
    // Cleared first, so a failed selection cannot leave the choice of an earlier one in the link.
    std::memset(link->channel_choice, 0, sizeof link->channel_choice);
    PAL_TLV mine, theirs;
    if (!local || !pal_tlv_find(local->amp_assoc, PAL_TLV_PREFERRED_CHANNELS, &mine, local->amp_assoc_length) ||
        !pal_tlv_find(link->amp_assoc, PAL_TLV_PREFERRED_CHANNELS, &theirs, link->amp_assoc_length) ||
        mine.length <= kCountrySize || theirs.length <= kCountrySize)
        return 0;
    // The length check above guarantees the three country bytes read here. The answers have to be
    // in before pal_channel_choose expands the lists by domain.
    ask_domain(local, mine.value);
    ask_domain(link, theirs.value);
    uint8_t entry[6];
    if (!pal_channel_choose(scratch, local, link, entry))
        return 0;
    std::memcpy(link->channel_choice, entry, sizeof entry);
    return entry[4];
}

/* ---- HCI commands -------------------------------------------------------------------------------- */

// Physical_Link_Handle, Length_So_Far (16), Max_Remote_AMP_ASSOC_Length (16).
// The PAL never fragments: the whole block goes in one Command Complete.
uint8_t HCI_Read_Local_AMP_ASSOC(PAL_CONTEXT* c, const uint8_t* p)
{
    // Byte 2 of the command is its parameter length, and 5 covers the handle and the two 16-bit
    // fields. A shorter command is answered with a Command Status, as its handle cannot be relied
    // on to be there.
    if (p[2] < 5) {
        pal_send_command_status(c, kdl_le16(p), HCI_INVALID_PARAMETERS);
        return HCI_INVALID_PARAMETERS;
    }
    const uint8_t handle = p[HCI_COMMAND_HEADER];
    uint8_t ret[4 + PAL_AMP_ASSOC_FRAGMENT] = {HCI_SUCCESS, handle};
    uint32_t n = 0;
    if (handle == 0) {
        // Handle 0 asks for the controller's own block. The callback runs before local_link is
        // read, so a link it sets up is already seen below.
        if (c->ops && c->ops->get_local_assoc_data)
            c->ops->get_local_assoc_data(c);
        PAL_PHYS_LINK* local = c->amp_info.local_link;
        if (!local) {
            ret[0] = HCI_NO_CONNECTION;
            return complete(c, p, ret, 4);
        }
        n = local->amp_assoc_length;
        if (n > PAL_AMP_ASSOC_FRAGMENT)
            n = PAL_AMP_ASSOC_FRAGMENT;
        std::memcpy(ret + 4, local->amp_assoc, n);
    } else {
        PAL_PHYS_LINK* link = pal_find_link(c, handle);
        if (!link) {
            ret[0] = HCI_NO_CONNECTION;
            return complete(c, p, ret, 4);
        }
        // For an existing link the block is built afresh around the channel pal_select_channel
        // stored: byte 5 is the class, byte 4 the channel.
        const uint8_t regclass = link->channel_choice[5];
        // Room for the longest case: the country, one regulatory triplet and one subband, 3 + 2 *
        // 3 = 9 bytes.
        uint8_t pcl[kCountrySize + 2 * kTripletSize];
        uint32_t pcl_length = 0;
        if (pal_country_unlisted(c->local_country, regclass)) {
            std::memcpy(pcl, kDefaultList, PAL_PCL_DEFAULT_LENGTH);
            pcl_length = PAL_PCL_DEFAULT_LENGTH;
        } else {
            std::memcpy(pcl, c->local_country, kCountrySize);
            pcl_length = kCountrySize;
            if (regclass != 0) {
                pcl[pcl_length++] = PAL_REG_EXTENSION_ID;
                pcl[pcl_length++] = regclass;
                pcl[pcl_length++] = 0;
            }
        }
        // The subband names one channel, the chosen one, with a count of 1, so the peer's list
        // expands to nothing else.
        pcl[pcl_length++] = link->channel_choice[4];
        pcl[pcl_length++] = 1;
        pcl[pcl_length++] = 0;
        uint8_t* pos = ret + 4;
        pos = pal_tlv_put(pos, PAL_TLV_MAC_ADDRESS, 6, c->local_addr);
        pos = pal_tlv_put(pos, PAL_TLV_PREFERRED_CHANNELS, (uint16_t)pcl_length, pcl);
        pos = put_version_and_caps(c, pos, 1);
        n = (uint32_t)(pos - (ret + 4));
    }
    // The reply is status, handle, a 16-bit length and then the block, hence the offset of 4.
    kdl_put_le16(ret + 2, (uint16_t)n);
    return complete(c, p, ret, 4 + n);
}

// Physical_Link_Handle, Length_So_Far (16), AMP_ASSOC_Remaining_Length (16),
// AMP_ASSOC_fragment.
uint8_t HCI_Write_Remote_AMP_ASSOC(PAL_CONTEXT* c, const uint8_t* p)
{
    const uint8_t total = p[2];
    if (total < 5) {
        pal_send_command_status(c, kdl_le16(p), HCI_INVALID_PARAMETERS);
        return HCI_INVALID_PARAMETERS;
    }
    const uint8_t* q = p + HCI_COMMAND_HEADER;
    const uint8_t handle = q[0];
    const uint16_t so_far = kdl_le16(q + 1);
    const uint16_t remaining = kdl_le16(q + 3);
    uint8_t ret[2] = {HCI_SUCCESS, handle};
    PAL_PHYS_LINK* link = pal_find_link(c, handle);
    if (!link) {
        ret[0] = HCI_NO_CONNECTION;
        return complete(c, p, ret, sizeof ret);
    }
    // `remaining` counts this fragment as well, so a larger value than one fragment means that
    // more commands follow.
    const uint32_t copied = remaining < PAL_AMP_ASSOC_FRAGMENT ? remaining : PAL_AMP_ASSOC_FRAGMENT;
    // The fragment must be in the command, and the whole block in the link's
    // buffer.
    if (remaining > PAL_AMP_ASSOC_SIZE || 5u + copied > total || (uint32_t)so_far + remaining > PAL_AMP_ASSOC_SIZE) {
        // so_far is widened before the addition, so 65535 + 1 is refused and does not wrap to 0.
        ret[0] = HCI_INVALID_PARAMETERS;
        return complete(c, p, ret, sizeof ret);
    }
    // The receive path and the send completion read the remote address, and
    // the bytes it points at, at DISPATCH.
    pal_link_slots_lock(c);
    std::memcpy(link->amp_assoc + so_far, q + 5, copied);
    link->amp_assoc_length = (uint16_t)(so_far + remaining);
    PAL_TLV mac;
    const bool named = pal_tlv_find(link->amp_assoc, PAL_TLV_MAC_ADDRESS, &mac, link->amp_assoc_length) &&
                       (mac.length & 0xFF) == 6;
    // remote_addr points into the link's own buffer, so it changes with the block and must be set
    // under the lock.
    if (named)
        link->remote_addr = (uint8_t*)mac.value;
    pal_link_slots_unlock(c);
    // The refusal is sent after the lock is released, and the bytes already copied stay in the
    // link's buffer.
    if (!named) {
        ret[0] = HCI_INVALID_PARAMETERS;
        return complete(c, p, ret, sizeof ret);
    }
    // The reply goes out before the state machine gets its event, so the command is completed
    // ahead of whatever the link does next.
    complete(c, p, ret, sizeof ret);
    // The channel is chosen from the whole block: only its last fragment
    // (the rest of it in this command) lets the link go on.
    if (copied == remaining)
        pal_link_sm_event(link, PAL_LINK_EV_REMOTE_ASSOC, nullptr, 0);
    return HCI_SUCCESS;
}
