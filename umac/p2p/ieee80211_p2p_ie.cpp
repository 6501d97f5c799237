// P2P element building and the joining of split vendor elements.
#include "umac/p2p/ieee80211_p2p_ie.h"

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/radio/ieee80211_radio.h"

// Builds P2P elements and attributes into bounded buffers and joins split vendor elements back
// together. The p2p_buf writers share a cursor, a remaining count and a failure flag that stays
// set, so a builder can write a whole frame and check once at the end. An element is opened with
// p2p_buf_add_ie_hdr, filled with attributes and closed with p2p_buf_update_ie_len, which patches
// the length and splits a body too long for one element. p2p_vendor_ie_concat does the reverse
// into an iebuf. p2p_build_ie_header and p2p_build_noa_attr write through a bare pointer without a
// bounds check, so their caller must provide the room.
const uint8_t p2p_oui[3] = {0x50, 0x6F, 0x9A};
const uint8_t wps_oui[3] = {0x00, 0x50, 0xF2};

#define P2P_IE_HDR_LEN 6      /* id, length, OUI, type */
#define P2P_IE_MAX_BODY 255   /* an element's length byte */

void p2p_buf_init(struct p2p_buf* buf, uint8_t* memory, uint32_t size)
{
    buf->start = memory;
    buf->cursor = memory;
    buf->remaining = (int32_t)size;
    buf->failed = 0;
}

/* Takes n bytes at the cursor, or refuses them for good. */
static uint8_t* take(struct p2p_buf* buf, uint32_t n)
{
    // Once a write is refused, smaller ones that would still fit are refused too; otherwise the
    // output could have a gap in the middle. A negative count is caught before the cast would turn
    // it into a huge one.
    if (buf->failed || buf->remaining < 0 || (uint32_t)buf->remaining < n) {
        buf->failed = 1;
        return nullptr;
    }
    uint8_t* p = buf->cursor;
    buf->cursor += n;
    buf->remaining -= (int32_t)n;
    return p;
}

void p2p_buf_put_u8(struct p2p_buf* buf, uint8_t value)
{
    if (uint8_t* p = take(buf, 1))
        p[0] = value;
}

void p2p_buf_put_be16(struct p2p_buf* buf, uint16_t value)
{
    if (uint8_t* p = take(buf, 2)) {
        p[0] = (uint8_t)(value >> 8);
        p[1] = (uint8_t)value;
    }
}

void p2p_buf_put_le16(struct p2p_buf* buf, uint16_t value)
{
    if (uint8_t* p = take(buf, 2)) {
        p[0] = (uint8_t)value;
        p[1] = (uint8_t)(value >> 8);
    }
}

void p2p_buf_put_be24(struct p2p_buf* buf, uint32_t value)
{
    if (uint8_t* p = take(buf, 3)) {
        p[0] = (uint8_t)(value >> 16);
        p[1] = (uint8_t)(value >> 8);
        p[2] = (uint8_t)value;
    }
}

void p2p_buf_put_data(struct p2p_buf* buf, const void* data, uint32_t len)
{
    // Returns before data is touched, so a null pointer is fine with length 0.
    if (len == 0)
        return;
    if (uint8_t* p = take(buf, len))
        memcpy(p, data, len);
}

uint8_t* p2p_buf_reserve(struct p2p_buf* buf, uint32_t len)
{
    // Hands out the bytes without writing them, for a value known only later, such as a length.
    // The result is null if the room is missing.
    return take(buf, len);
}

uint8_t* p2p_buf_add_ie_hdr(struct p2p_buf* buf)
{
    p2p_buf_put_u8(buf, IEEE80211_ELEMID_VENDOR);
    uint8_t* len = p2p_buf_reserve(buf, 1);
    p2p_buf_put_be24(buf, 0x506F9A);
    p2p_buf_put_u8(buf, P2P_OUI_TYPE);
    // The caller keeps this pointer to the length byte for p2p_buf_update_ie_len, which ignores a
    // null one. An earlier failed write also gives null.
    return p2p_buf_ok(buf) ? len : nullptr;
}

/* Length of the next continuation chunk at a (left bytes): whole
   attributes while they fit one element; an attribute longer than an
   element is cut. */
static uint32_t next_chunk(const uint8_t* a, uint32_t left)
{
    // The length byte also counts the OUI and type, four bytes, which leaves 251 for attributes.
    const uint32_t per = P2P_IE_MAX_BODY - 4;
    uint32_t n = 0;
    while (n < left) {
        // An attribute is an id, a little-endian length and that many bytes, so its size is 3 plus
        // the length. A tail shorter than a header is taken whole, and a length running past the
        // end is clipped to what is left.
        uint32_t alen = left - n >= 3 ? 3u + (uint32_t)(a[n + 1] | (a[n + 2] << 8)) : left - n;
        if (alen > left - n)
            alen = left - n;
        if (n + alen > per)
            break;
        n += alen;
    }
    // The first attribute alone is too long. Cutting it here also ensures that each call makes
    // progress while bytes are left.
    if (n == 0)
        n = left < per ? left : per;
    return n;
}

void p2p_buf_update_ie_len(struct p2p_buf* buf, uint8_t* length_byte, uint32_t* out_len)
{
    if (!length_byte || !p2p_buf_ok(buf))
        return;
    // Counts everything after the length byte, OUI and type included. *out_len is not written on
    // the early returns.
    uint32_t body = (uint32_t)(buf->cursor - length_byte - 1);
    if (body > P2P_IE_MAX_BODY) {
        // The attributes go on in further elements, split between
        // attributes where they can be, each with its own header.
        uint8_t* pos = length_byte + 5;
        uint32_t left = body - 4;
        uint32_t chunks = 0;
        // First pass: only counts the elements needed. Three attributes of 100 bytes give chunks
        // of 200 and 100, so two elements. The second pass cuts at the same places, as next_chunk
        // depends only on the bytes and how many are left.
        for (uint32_t l = left, off = 0; l > 0; chunks++) {
            const uint32_t c = next_chunk(pos + off, l);
            off += c;
            l -= c;
        }
        // Claims room for all further headers before any byte moves, so a buffer too small fails
        // with the attributes still in place. It also advances the cursor to the final end.
        if (!take(buf, (chunks - 1) * P2P_IE_HDR_LEN))
            return;
        uint32_t c = next_chunk(pos, left);
        *length_byte = (uint8_t)(c + 4);
        pos += c;
        left -= c;
        while (left > 0) {
            // Shifts the whole rest up by one header; the ranges overlap, hence memmove. In the
            // example the first length becomes 204, the last 100 bytes move by 6 and the second
            // length is 104.
            memmove(pos + P2P_IE_HDR_LEN, pos, left);
            c = next_chunk(pos + P2P_IE_HDR_LEN, left);
            pos[0] = IEEE80211_ELEMID_VENDOR;
            pos[1] = (uint8_t)(c + 4);
            pos[2] = p2p_oui[0];
            pos[3] = p2p_oui[1];
            pos[4] = p2p_oui[2];
            pos[5] = P2P_OUI_TYPE;
            pos += P2P_IE_HDR_LEN + c;
            left -= c;
        }
        // Now includes the added headers: 304 bytes become 310 in the example.
        body = (uint32_t)(buf->cursor - length_byte - 1);
    } else {
        *length_byte = (uint8_t)body;
    }
    if (out_len)
        *out_len = body;
}

// Starts an action frame, not an element, so there is no length byte to patch afterwards.
void p2p_buf_add_public_action_hdr(struct p2p_buf* buf, uint8_t subtype, uint8_t dialog_token)
{
    p2p_buf_put_u8(buf, 0x04);   /* public */
    p2p_buf_put_u8(buf, 0x09);   /* vendor specific */
    p2p_buf_put_be24(buf, 0x506F9A);
    p2p_buf_put_u8(buf, P2P_OUI_TYPE);
    p2p_buf_put_u8(buf, subtype);
    p2p_buf_put_u8(buf, dialog_token);
}

// The length is little-endian and must equal the number of bytes the caller then writes; nothing
// checks the two against each other.
static void attr_hdr(struct p2p_buf* buf, uint8_t id, uint16_t len)
{
    p2p_buf_put_u8(buf, id);
    p2p_buf_put_le16(buf, len);
}

void p2p_buf_add_status(struct p2p_buf* buf, uint8_t status)
{
    attr_hdr(buf, P2P_ATTR_STATUS, 1);
    p2p_buf_put_u8(buf, status);
}

void p2p_buf_add_capability(struct p2p_buf* buf, uint8_t dev_capab, uint8_t group_capab)
{
    attr_hdr(buf, P2P_ATTR_CAPABILITY, 2);
    p2p_buf_put_u8(buf, dev_capab);
    p2p_buf_put_u8(buf, group_capab);
}

void p2p_buf_add_device_id(struct p2p_buf* buf, const uint8_t* addr)
{
    attr_hdr(buf, P2P_ATTR_DEVICE_ID, IEEE80211_ADDR_LEN);
    p2p_buf_put_data(buf, addr, IEEE80211_ADDR_LEN);
}

void p2p_buf_add_go_intent(struct p2p_buf* buf, uint8_t intent_byte)
{
    attr_hdr(buf, P2P_ATTR_GROUP_OWNER_INTENT, 1);
    p2p_buf_put_u8(buf, intent_byte);
}

void p2p_buf_add_config_timeout(struct p2p_buf* buf, uint8_t go_timeout, uint8_t client_timeout)
{
    attr_hdr(buf, P2P_ATTR_CONFIGURATION_TIMEOUT, 2);
    p2p_buf_put_u8(buf, go_timeout);
    p2p_buf_put_u8(buf, client_timeout);
}

static void channel_attr(struct p2p_buf* buf, uint8_t id, const uint8_t* country, uint8_t reg_class, uint8_t channel)
{
    // Three bytes of country, one of class and one of channel.
    attr_hdr(buf, id, 5);
    p2p_buf_put_data(buf, country, 3);
    p2p_buf_put_u8(buf, reg_class);
    p2p_buf_put_u8(buf, channel);
}

void p2p_buf_add_listen_channel(struct p2p_buf* buf, const uint8_t* country, uint8_t reg_class, uint8_t channel)
{
    channel_attr(buf, P2P_ATTR_LISTEN_CHANNEL, country, reg_class, channel);
}

void p2p_buf_add_operating_channel(struct p2p_buf* buf, const uint8_t* country, uint8_t reg_class, uint8_t channel)
{
    channel_attr(buf, P2P_ATTR_OPERATING_CHANNEL, country, reg_class, channel);
}

void p2p_buf_add_group_bssid(struct p2p_buf* buf, const uint8_t* bssid)
{
    attr_hdr(buf, P2P_ATTR_GROUP_BSSID, IEEE80211_ADDR_LEN);
    p2p_buf_put_data(buf, bssid, IEEE80211_ADDR_LEN);
}

void p2p_buf_add_ext_listen_timing(struct p2p_buf* buf, uint16_t period, uint16_t interval)
{
    attr_hdr(buf, P2P_ATTR_EXT_LISTEN_TIMING, 4);
    p2p_buf_put_le16(buf, period);
    p2p_buf_put_le16(buf, interval);
}

void p2p_buf_add_intended_addr(struct p2p_buf* buf, const uint8_t* addr)
{
    attr_hdr(buf, P2P_ATTR_INTENDED_INTERFACE_ADDR, IEEE80211_ADDR_LEN);
    p2p_buf_put_data(buf, addr, IEEE80211_ADDR_LEN);
}

void p2p_buf_add_invitation_flags(struct p2p_buf* buf, uint8_t flags)
{
    attr_hdr(buf, P2P_ATTR_INVITATION_FLAGS, 1);
    p2p_buf_put_u8(buf, flags);
}

void p2p_buf_add_group_id(struct p2p_buf* buf, const uint8_t* dev_addr, const uint8_t* ssid, uint32_t ssid_len)
{
    // Marking the buffer as failed makes the final check reject the whole frame instead of sending
    // it without this attribute.
    if (ssid_len > 32) {
        buf->failed = 1;
        return;
    }
    attr_hdr(buf, P2P_ATTR_GROUP_ID, (uint16_t)(IEEE80211_ADDR_LEN + ssid_len));
    p2p_buf_put_data(buf, dev_addr, IEEE80211_ADDR_LEN);
    p2p_buf_put_data(buf, ssid, ssid_len);
}

/* Stores the bytes written since the two length bytes at len. */
static void patch_attr_len(struct p2p_buf* buf, uint8_t* len)
{
    if (!len || !p2p_buf_ok(buf))
        return;
    // The two length bytes are not counted. A channel list with a 3-byte country and one class of
    // 11 channels gives 3 + 2 + 11 = 16.
    const uint32_t n = (uint32_t)(buf->cursor - len - 2);
    len[0] = (uint8_t)n;
    len[1] = (uint8_t)(n >> 8);
}

void p2p_buf_add_channel_list(struct p2p_buf* buf, const uint8_t* country, const struct p2p_chan_list* chan_list)
{
    p2p_buf_put_u8(buf, P2P_ATTR_CHANNEL_LIST);
    uint8_t* len = p2p_buf_reserve(buf, 2);
    p2p_buf_put_data(buf, country, 3);
    const uint64_t n = chan_list->num_classes < P2P_MAX_REG_CLASSES ? chan_list->num_classes : P2P_MAX_REG_CLASSES;
    for (uint64_t i = 0; i < n; i++) {
        const struct p2p_reg_class* c = &chan_list->classes[i];
        // The limited count is both written and used for the copy, so the count byte matches the
        // channels that follow.
        const uint8_t m = c->num_channels < P2P_MAX_REG_CLASS_CHANNELS ? c->num_channels : P2P_MAX_REG_CLASS_CHANNELS;
        p2p_buf_put_u8(buf, c->reg_class);
        p2p_buf_put_u8(buf, m);
        p2p_buf_put_data(buf, c->channel, m);
    }
    patch_attr_len(buf, len);
}

void p2p_buf_add_device_info(struct p2p_buf* buf, const uint8_t* dev_addr, const char* name, uint32_t name_len,
                             uint16_t config_methods, const uint8_t* pri_dev_type, uint8_t num_sec_dev_types,
                             const uint8_t* sec_dev_types)
{
    // The name comes from the operating system: a WSC Device Name is at
    // most 32 bytes.
    if (name_len > 32) {
        buf->failed = 1;
        return;
    }
    p2p_buf_put_u8(buf, P2P_ATTR_DEVICE_INFO);
    // Remembers where the placeholder goes; patch_attr_len fills it in once the variable parts are
    // written.
    uint8_t* len = buf->cursor;
    p2p_buf_put_le16(buf, 0);
    p2p_buf_put_data(buf, dev_addr, IEEE80211_ADDR_LEN);
    // The fields taken from WPS are big-endian, unlike the P2P attribute length around them.
    p2p_buf_put_be16(buf, config_methods);
    p2p_buf_put_data(buf, pri_dev_type, WPS_DEV_TYPE_LEN);
    p2p_buf_put_u8(buf, num_sec_dev_types);
    if (num_sec_dev_types)
        p2p_buf_put_data(buf, sec_dev_types, (uint32_t)num_sec_dev_types * WPS_DEV_TYPE_LEN);
    p2p_buf_put_be16(buf, WPS_ATTR_DEV_NAME);
    p2p_buf_put_be16(buf, (uint16_t)name_len);
    p2p_buf_put_data(buf, name, name_len);
    patch_attr_len(buf, len);
}

uint8_t* p2p_build_ie_header(uint8_t* p)
{
    p[0] = IEEE80211_ELEMID_VENDOR;
    // Covers only the OUI and type; the length of attributes appended later has to be added to it.
    p[1] = 4;
    p[2] = p2p_oui[0];
    p[3] = p2p_oui[1];
    p[4] = p2p_oui[2];
    p[5] = P2P_OUI_TYPE;
    return p + P2P_IE_HDR_LEN;
}

static uint8_t* put_le32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
    return p + 4;
}

uint8_t* p2p_build_noa_attr(uint8_t* p, const struct ieee80211_p2p_noa_info* noa, uint32_t tsf_offset)
{
    // The limited count sets both the length and the loop, so they agree even if num_descriptors
    // is too large.
    const uint8_t n = noa->num_descriptors < P2P_MAX_NOA_DESCRIPTORS ? noa->num_descriptors : P2P_MAX_NOA_DESCRIPTORS;
    // Two bytes for the index and the CTWindow byte, then 13 written per descriptor. In memory the
    // power-save flag is bit 0 of that byte, in the attribute it is bit 7: 0x15, a window of 10
    // with the flag set, goes out as 0x8A.
    const uint16_t len = (uint16_t)(2 + P2P_NOA_DESCRIPTOR_LEN * n);
    *p++ = P2P_ATTR_NOTICE_OF_ABSENCE;
    *p++ = (uint8_t)len;
    *p++ = (uint8_t)(len >> 8);
    *p++ = noa->index;
    *p++ = (uint8_t)(((noa->oppps_ctwindow >> 1) & 0x7F) | ((noa->oppps_ctwindow & 1) << 7));
    for (uint8_t i = 0; i < n; i++) {
        const struct ieee80211_p2p_noa_descriptor* d = &noa->descriptors[i];
        *p++ = d->count_type;
        p = put_le32(p, d->duration);
        p = put_le32(p, d->interval);
        // Starts are stored without the offset and shifted only here; the sum wraps at 32 bits
        // like the TSF's low word.
        p = put_le32(p, d->start_time + tsf_offset);
    }
    return p;
}

struct iebuf* iebuf_alloc(wlan_dev_t owner, uint32_t len)
{
    kdl_mem_handle* mem = owner ? ieee80211_ic_mem(owner) : nullptr;
    struct iebuf* b = (struct iebuf*)OS_MALLOC(mem, (uint32_t)sizeof(struct iebuf) + len, nullptr);
    if (!b)
        return nullptr;
    // Also sets used to 0, so it must come before mem and size are stored. mem is kept because
    // iebuf_free needs the same handle.
    memset(b, 0, sizeof(*b) + len);
    b->mem = mem;
    b->size = len;
    return b;
}

void iebuf_free(struct iebuf* buf)
{
    if (buf)
        OS_FREE(buf->mem, buf);
}

uint8_t* iebuf_put(struct iebuf* buf, uint64_t len)
{
    // Compares with the space left instead of adding len to used, a sum that could overflow for a
    // huge len.
    if (len > buf->size - buf->used) {
        kel_assert_noop("iebuf_put: %llu bytes past the capacity %llu\n", (unsigned long long)len,
                        (unsigned long long)buf->size);
        return nullptr;
    }
    uint8_t* p = buf->data + buf->used;
    buf->used += len;
    return p;
}

int iebuf_put_data(struct iebuf* buf, const void* data, uint64_t len)
{
    // Absent data counts as success and adds nothing; -1 means only that the room is missing.
    if (!data)
        return 0;
    uint8_t* p = iebuf_put(buf, len);
    if (!p)
        return -1;
    if (len)
        memcpy(p, data, len);
    return 0;
}

static bool vendor_match(const uint8_t* e, const uint8_t* oui, uint8_t oui_type)
{
    // The length is tested before the OUI and type are read. The caller must already have checked
    // that the element lies within its buffer.
    return e[0] == IEEE80211_ELEMID_VENDOR && e[1] >= 4 && memcmp(e + 2, oui, 3) == 0 && e[5] == oui_type;
}

struct iebuf* p2p_vendor_ie_concat(wlan_dev_t owner, const uint8_t* ies, uint32_t len, const uint8_t* oui,
                                   uint8_t oui_type)
{
    if (!ies || len < 2)
        return nullptr;
    const uint8_t* end = ies + len;
    const uint8_t* pos = ies;
    const uint8_t* first = nullptr;
    while (pos + 1 < end) {
        // A broken element before the first match gives null, while one found after it only ends
        // the joining below and keeps what was collected.
        if (pos + 2 + pos[1] > end)
            return nullptr;
        if (vendor_match(pos, oui, oui_type)) {
            first = pos;
            break;
        }
        pos += 2 + pos[1];
    }
    if (!first)
        return nullptr;
    // The input length is always enough, since each payload is shorter than its element. The
    // caller owns the result and releases it with iebuf_free.
    struct iebuf* buf = iebuf_alloc(owner, len);
    if (!buf)
        return nullptr;
    for (pos = first; pos + 1 < end; pos += 2 + pos[1]) {
        if (pos + 2 + pos[1] > end)
            break;
        // Skips the six header bytes, four of which the length byte counts. Elements with lengths
        // 204 and 104 join to 200 + 100 = 300 bytes, so an attribute cut between two elements is
        // whole again.
        if (vendor_match(pos, oui, oui_type))
            iebuf_put_data(buf, pos + 6, (uint64_t)pos[1] - 4);
    }
    return buf;
}
