// P2P and WSC parsing. Every length is checked against its buffer before a
// byte behind it is read; a malformed attribute rejects the whole frame.
#include "umac/p2p/ieee80211_p2p_parse.h"

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/kdl_os.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/vap/ieee80211_vap.h"

const char p2p_wildcard_ssid[8] = "DIRECT-";

// The vap may be null, which silences the message. The arguments are evaluated only when the
// category is enabled, so they must not have side effects.
#define P2P_DPRINTF(vap, ...)                                 \
    do {                                                      \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);          \
    } while (0)


// Releases the joined P2P buffer. The attribute pointers in msg that lead into it are not cleared,
// so they must not be followed after this call.
void p2p_free_parsed_ies(struct ieee80211_p2p_parsed_msg* msg)
{
    if (!msg)
        return;
    iebuf_free(msg->p2p_attributes);
    // Clearing the owning pointer keeps a second call from freeing the same buffer twice.
    msg->p2p_attributes = nullptr;
}

// Splits the body at fixed offsets: address at 0, config methods at 6, primary type at 8,
// secondary count at 16, then the 8-byte secondary types and a WSC-style name attribute. Fields
// are stored as they are reached, so a -1 can leave msg partly filled.
static int parse_device_info(wlan_if_t vap, const uint8_t* body, uint32_t len, struct ieee80211_p2p_parsed_msg* msg)
{
    // 17 bytes cover everything up to and including the secondary type count at offset 16, which
    // is read before any further check.
    if (len < 17) {
        P2P_DPRINTF(vap, "%s: Too short Device Info subelement (length %d)\n", __func__, len);
        return -1;
    }
    msg->device_info = body;
    msg->device_info_len = len;
    msg->p2p_device_addr = body;
    msg->config_methods = kdl_be16(body + 6);
    msg->pri_dev_type = body + 8;
    msg->num_sec_dev_types = body[16];
    uint32_t pos = 17;
    const uint32_t sec = 8u * msg->num_sec_dev_types;
    // Compared against the remainder rather than as pos + sec; len is at least 17 here, so the
    // subtraction cannot wrap. With two secondary types sec is 16, so pos becomes 33 and the name
    // header needs len to be at least 37.
    if (sec > len - pos) {
        P2P_DPRINTF(vap, "%s: Device Info underflow length %d\n", __func__, len);
        return -1;
    }
    pos += sec;
    if (len - pos < 4) {
        P2P_DPRINTF(vap, "%s: Invalid Device Name length %d\n", __func__, len - pos);
        return -1;
    }
    // The name carries a WSC header, so its type and length are big-endian, unlike the
    // little-endian length of the P2P attribute around it.
    const uint16_t type = kdl_be16(body + pos);
    if (type != WPS_ATTR_DEV_NAME) {
        P2P_DPRINTF(vap, "%s: Unexpected Device Name val %x != ATTR_DEV_NAME %x\n", __func__, type,
                    WPS_ATTR_DEV_NAME);
        return -1;
    }
    const uint16_t name_len = kdl_be16(body + pos + 2);
    pos += 4;
    // Two separate limits: the first keeps the read inside the body, the second keeps the copy
    // inside device_name with one byte left for the terminator.
    if (name_len > len - pos || name_len > P2P_DEVICE_NAME_LEN) {
        P2P_DPRINTF(vap, "%s: Invalid Device Name length %d (buf len %d)\n", __func__, name_len, len - pos);
        return -1;
    }
    // Zeroing the whole array first supplies the terminator that the loop below stops on, even for
    // a name of the full 32 bytes.
    memset(msg->device_name, 0, sizeof(msg->device_name));
    memcpy(msg->device_name, body + pos, name_len);
    // The signed cast makes bytes from 0x80 up negative, so they become '_' along with the control
    // characters: 0xC3 is -61 and is replaced, 'A' is 65 and stays. A zero byte inside the name
    // ends it there.
    for (char* c = msg->device_name; *c; c++)
        if ((int8_t)*c < 32)
            *c = '_';
    return 0;
}

// Checks the minimum length for the attribute id and stores a pointer to the body, without copying
// it. The body must therefore outlive msg's use of it, and a repeated attribute replaces the
// earlier one.
int ieee80211_p2p_parse_subelement(wlan_if_t vap, uint8_t id, const uint8_t* body, uint32_t len,
                                   struct ieee80211_p2p_parsed_msg* msg)
{
    switch (id) {
    case P2P_ATTR_STATUS:
        if (len < 1) {
            P2P_DPRINTF(vap, "%s: Too short Status subelement (length %d)\n", __func__, len);
            return -1;
        }
        msg->status = body;
        return 0;
    case P2P_ATTR_CAPABILITY:
        if (len < 2) {
            P2P_DPRINTF(vap, "%s: Too short Capability subelement (length %d)\n", __func__, len);
            return -1;
        }
        msg->capability = body;
        return 0;
    case P2P_ATTR_DEVICE_ID:
        if (len < IEEE80211_ADDR_LEN) {
            P2P_DPRINTF(vap, "%s: Invalid Device ID length (!=6). subelement length %d\n", __func__, len);
            return -1;
        }
        msg->device_id = body;
        return 0;
    case P2P_ATTR_GROUP_OWNER_INTENT:
        if (len < 1) {
            P2P_DPRINTF(vap, "%s: Too short GO Intent subelement length %d\n", __func__, len);
            return -1;
        }
        msg->go_intent = body;
        return 0;
    case P2P_ATTR_CONFIGURATION_TIMEOUT:
        if (len < 2) {
            P2P_DPRINTF(vap, "%s: Too short Configuration Timeout subelement (length %d)\n", __func__, len);
            return -1;
        }
        msg->config_timeout = body;
        return 0;
    case P2P_ATTR_LISTEN_CHANNEL:
        // An empty channel attribute is accepted but not recorded, so msg looks the same as if it
        // had been absent.
        if (len == 0)
            return 0;
        if (len < 5) {
            P2P_DPRINTF(vap, "%s: Too short Listen Channel subelement (length %d)\n", __func__, len);
            return -1;
        }
        msg->listen_channel = body;
        return 0;
    case P2P_ATTR_INTENDED_INTERFACE_ADDR:
        if (len < IEEE80211_ADDR_LEN) {
            P2P_DPRINTF(vap, "%s: Too short Intended P2P Interface Address subelement (length %d)\n", __func__,
                        len);
            return -1;
        }
        msg->intended_addr = body;
        return 0;
    case P2P_ATTR_CHANNEL_LIST:
        if (len < 3) {
            P2P_DPRINTF(vap, "%s: Too short Channel List subelement (length %d)\n", __func__, len);
            return -1;
        }
        msg->channel_list = body;
        msg->channel_list_len = (uint8_t)len;
        return 0;
    case P2P_ATTR_NOTICE_OF_ABSENCE:
        // The test for 2 comes first because len is unsigned and len - 2 would wrap. A length of
        // exactly 2 is valid and means no descriptors.
        if (len < 2 || (len - 2) % P2P_NOA_DESCRIPTOR_LEN != 0) {
            P2P_DPRINTF(vap, "%s: Invalid NOA subelement size (length %d)\n", __func__, len);
            return -1;
        }
        if ((len - 2) / P2P_NOA_DESCRIPTOR_LEN > P2P_MAX_NOA_DESCRIPTORS) {
            P2P_DPRINTF(vap, "%s: Invalid NOA subelement too large (length %d)\n", __func__, len);
            return -1;
        }
        msg->noa = body;
        // With 13-byte descriptors a length of 28 gives (28 - 2) / 13 = 2. The limit checked above
        // also keeps the count within a byte.
        msg->noa_count = (uint8_t)((len - 2) / P2P_NOA_DESCRIPTOR_LEN);
        return 0;
    case P2P_ATTR_DEVICE_INFO:
        return parse_device_info(vap, body, len, msg);
    case P2P_ATTR_GROUP_INFO:
        // No minimum length applies here, so whatever walks this body has to bound itself by
        // group_info_len.
        msg->group_info = body;
        msg->group_info_len = len;
        return 0;
    case P2P_ATTR_GROUP_ID:
        // The body is a device address followed by an SSID, so the length has both a lower and an
        // upper bound. An address with no SSID passes.
        if (len < IEEE80211_ADDR_LEN || len > IEEE80211_ADDR_LEN + IEEE80211_SSID_MAXLEN) {
            P2P_DPRINTF(vap, "%s: P2P: Invalid P2P Group ID, len=%d\n", __func__, len);
            return -1;
        }
        msg->group_id = body;
        msg->group_id_len = len;
        return 0;
    case P2P_ATTR_OPERATING_CHANNEL:
        if (len == 0)
            return 0;
        if (len < 5) {
            P2P_DPRINTF(vap, "%s: Too short Op Channel subelement (length %d)\n", __func__, len);
            return -1;
        }
        msg->operating_channel = body;
        return 0;
    case P2P_ATTR_INVITATION_FLAGS:
        if (len < 1) {
            P2P_DPRINTF(vap, "%s: * P2P Too short Invitation Flag attribute (length %d)\n", __func__, len);
            return -1;
        }
        msg->invitation_flags = body;
        return 0;
    default:
        // Unknown ids count as success, so a frame carrying attributes this parser does not know
        // is still accepted.
        P2P_DPRINTF(vap, "%s: Skipped unknown subelement %d (length %d)\n", __func__, id, len);
        return 0;
    }
}

// Walks the joined attributes: one id byte, a two-byte little-endian length, then the body. The
// bytes 02 02 00 25 00 are id 2 with length 2 and advance pos by 5. An empty buffer succeeds.
int ieee80211_p2p_parse_p2p_ie(wlan_if_t vap, const struct iebuf* p2p, struct ieee80211_p2p_parsed_msg* msg)
{
    const uint8_t* pos = p2p->data;
    const uint8_t* end = p2p->data + p2p->used;
    while (pos < end) {
        if (end - pos < 3) {
            P2P_DPRINTF(vap, "%s: Invalid P2P subelement pos + 2 %p >= end %p\n", __func__, (const void*)(pos + 2),
                        (const void*)end);
            return -1;
        }
        const uint8_t id = pos[0];
        const uint16_t len = kdl_le16(pos + 1);
        pos += 3;
        // pos already stands past the header, so the length is compared with the body bytes that
        // are really left. This is what lets the handler trust len.
        if (len > end - pos) {
            P2P_DPRINTF(vap, "%s: Subelement underflow (len=%u left=%d)\n", __func__, len, (int)(end - pos));
            return -1;
        }
        if (ieee80211_p2p_parse_subelement(vap, id, pos, len, msg) != 0)
            return -1;
        pos += len;
    }
    return 0;
}

/* Required length of a fixed-size WSC attribute, 0 for a variable one,
   -1 for one that is not kept. */
static int wps_fixed_len(uint16_t type)
{
    switch (type) {
    // A type listed here is length-checked even if wps_set_attr never stores it, so a wrong length
    // in an otherwise ignored attribute still rejects the message.
    case 0x100D: case 0x1022: case 0x1026: case 0x1028: case 0x103A: case 0x103B: case 0x103C:
    case 0x1041: case 0x1044: case 0x104A: case 0x1057: case 0x1061: case 0x1062:
        return 1;
    case 0x1002: case 0x1003: case 0x1004: case 0x1008: case 0x1009: case 0x100F: case 0x1010:
    case 0x1012: case 0x1053:
        return 2;
    case 0x102D:
        return 4;
    case 0x1020:
        return 6;
    case 0x1005: case 0x101E: case 0x1054: case 0x106A:
        return 8;
    case 0x1016: case 0x1017: case 0x101A: case 0x1039: case 0x103F: case 0x1040: case 0x1047: case 0x1048:
        return 16;
    case 0x1014: case 0x1015: case 0x103D: case 0x103E:
        return 32;
    case 0x102C:
        return 54;
    case 0x1011: case 0x1018: case 0x1021: case 0x1023: case 0x1024: case 0x1027: case 0x1032:
    case 0x1042: case 0x1045: case 0x104D: case 0x1059: case 0x100E:
        return 0;
    default:
        return -1;
    }
}

// Validates one WSC attribute by the length table, then keeps a pointer to its body if the type is
// one of those stored. The pointers are valid only as long as the buffer being parsed.
int wps_set_attr(wlan_if_t vap, struct wps_parse_attr* attr, uint16_t type, const uint8_t* body, uint32_t len)
{
    const int need = wps_fixed_len(type);
    if (need < 0) {
        // Type 0x1049 is skipped like other unlisted types, but without a debug message.
        if (type != 0x1049)
            P2P_DPRINTF(vap, "%s: Unsupported attribute type 0x%x len=%u\n", __func__, type, len);
        return 0;
    }
    if (need > 0 && len != (uint32_t)need) {
        P2P_DPRINTF(vap, "%s: Invalid WSC attribute 0x%x length %u\n", __func__, type, len);
        return -1;
    }
    switch (type) {
    case 0x104A: attr->version = body; break;
    case 0x1022: attr->msg_type = body; break;
    case WPS_ATTR_CONFIG_METHODS: attr->config_methods = body; break;
    case WPS_ATTR_SELECTED_REGISTRAR: attr->selected_registrar = body; break;
    case WPS_ATTR_PRIMARY_DEV_TYPE: attr->primary_dev_type = body; break;
    case WPS_ATTR_REQUESTED_DEV_TYPE: attr->req_dev_type = body; break;
    case WPS_ATTR_DEV_NAME:
        attr->dev_name = body;
        attr->dev_name_len = len;
        break;
    case 0x100E:
        // Credentials beyond the array are dropped and the message still succeeds, unlike a bad
        // length, which fails it.
        if (attr->num_cred >= P2P_MAX_WPS_CREDENTIALS) {
            P2P_DPRINTF(vap, "%s: Skipped Credential attribute (max %d credentials)", __func__,
                        P2P_MAX_WPS_CREDENTIALS);
            break;
        }
        attr->cred[attr->num_cred] = body;
        attr->cred_len[attr->num_cred] = len;
        attr->num_cred++;
        break;
    default:
        break;
    }
    return 0;
}

// Walks the attributes with a two-byte type and a two-byte length, both big-endian. The bytes 10
// 08 00 02 01 88 are type 0x1008 with length 2 and advance pos by 6.
int wps_parse_msg(wlan_if_t vap, const struct iebuf* wps, struct wps_parse_attr* attr)
{
    // Null pointers are how callers recognise an absent attribute, so the record has to be cleared
    // before the walk.
    memset(attr, 0, sizeof(*attr));
    const uint8_t* pos = wps->data;
    const uint8_t* end = wps->data + wps->used;
    while (pos < end) {
        if (end - pos < 4) {
            P2P_DPRINTF(vap, "%s: Invalid message - %lu bytes remaining\n", __func__, (unsigned long)(end - pos));
            return -1;
        }
        const uint16_t type = kdl_be16(pos);
        const uint16_t len = kdl_be16(pos + 2);
        pos += 4;
        if (len > end - pos) {
            P2P_DPRINTF(vap, "%s: Attribute overflow\n", __func__);
            return -1;
        }
        if (wps_set_attr(vap, attr, type, pos, len) != 0)
            return -1;
        pos += len;
    }
    return 0;
}

// Copies the needed values into msg instead of keeping pointers, because the caller frees the
// joined WSC buffer right after this returns.
int ieee80211_p2p_parse_wps_ie(wlan_if_t vap, const struct iebuf* wps, struct ieee80211_p2p_parsed_msg* msg)
{
    struct wps_parse_attr attr;
    if (wps_parse_msg(vap, wps, &attr) != 0)
        return -1;
    if (attr.config_methods)
        msg->wps_config_methods = kdl_be16(attr.config_methods);
    if (attr.selected_registrar) {
        // The presence flag separates a registrar value of 0 from an attribute that was not sent.
        msg->wps_sel_reg_present = 1;
        msg->wps_selected_registrar = attr.selected_registrar[0];
    } else {
        msg->wps_sel_reg_present = 0;
    }
    if (attr.req_dev_type)
        memcpy(msg->wps_req_dev_type, attr.req_dev_type, WPS_DEV_TYPE_LEN);
    return 0;
}

// Collects the SSID and rates directly from the elements, then parses the joined WSC and P2P data.
// msg must not already own a P2P buffer, since the pointer is overwritten without being freed.
int ieee80211_p2p_parse_ies(wlan_dev_t owner, wlan_if_t vap, const uint8_t* ies, uint32_t len,
                            struct ieee80211_p2p_parsed_msg* msg)
{
    if (!msg)
        return -1;
    msg->rates[0] = 0;
    const uint8_t* ssid = nullptr;
    const uint8_t* end = ies ? ies + len : nullptr;
    // The remaining two header bytes are checked before pos[1] is read, and the body before it is
    // used. A truncated last element ends the walk without failing the frame. Null ies skips the
    // loop.
    for (const uint8_t* pos = ies; pos && end - pos >= 2 && pos[1] <= end - pos - 2; pos += 2 + pos[1]) {
        const uint8_t id = pos[0];
        if (id == IEEE80211_ELEMID_SSID) {
            ssid = pos;
        } else if (id == IEEE80211_ELEMID_RATES || id == IEEE80211_ELEMID_XRATES) {
            // Both rate elements append to one list in frame order, with rates[0] as the running
            // count; rates past the limit are ignored. The mask drops the top bit, so 0x8C is
            // stored as 0x0C.
            for (uint8_t i = 0; i < pos[1] && msg->rates[0] < P2P_MAX_RATES; i++)
                msg->rates[1 + msg->rates[0]++] = pos[2 + i] & 0x7F;
        }
    }
    if (ssid) {
        msg->ssid = ssid;
        // The length must match exactly, so a group's own SSID such as "DIRECT-ab", 9 bytes long,
        // does not set the flag.
        if (ssid[1] == P2P_WILDCARD_SSID_LEN && memcmp(ssid + 2, p2p_wildcard_ssid, P2P_WILDCARD_SSID_LEN) == 0)
            msg->flags |= P2P_PARSED_WILDCARD_SSID;
    }
    if (struct iebuf* wps = p2p_vendor_ie_concat(owner, ies, len, wps_oui, WPS_OUI_TYPE)) {
        const int rc = ieee80211_p2p_parse_wps_ie(vap, wps, msg);
        iebuf_free(wps);
        if (rc != 0) {
            // This runs before p2p_attributes is assigned, so it depends on msg having been
            // zeroed; a leftover value would be freed here.
            p2p_free_parsed_ies(msg);
            return -1;
        }
    }
    // This buffer is kept on success, because the attribute pointers set by the parse below lead
    // into it. The caller then owes a p2p_free_parsed_ies.
    msg->p2p_attributes = p2p_vendor_ie_concat(owner, ies, len, p2p_oui, P2P_OUI_TYPE);
    if (msg->p2p_attributes && ieee80211_p2p_parse_p2p_ie(vap, msg->p2p_attributes, msg) != 0) {
        p2p_free_parsed_ies(msg);
        return -1;
    }
    return 0;
}

int ieee80211_p2p_parse(wlan_dev_t owner, wlan_if_t vap, const uint8_t* body, uint32_t len,
                        struct ieee80211_p2p_parsed_msg* msg)
{
    // Cleared before the length check, so msg is in a defined state even when the body is empty. A
    // record still owning a buffer must be freed before it is reused here.
    memset(msg, 0, sizeof(*msg));
    if (len < 1) {
        P2P_DPRINTF(vap, "%s: No Dialog Token in the message\n", __func__);
        return -1;
    }
    msg->dialog_token = body[0];
    return ieee80211_p2p_parse_ies(owner, vap, body + 1, len - 1, msg);
}

// Unpacks the two header bytes and then count descriptors. It has no length argument, so noa must
// hold the 2 bytes plus count whole descriptors.
int ieee80211_p2p_parse_noa(const uint8_t* noa, uint8_t count, struct ieee80211_p2p_noa_info* info)
{
    if (count > P2P_MAX_NOA_DESCRIPTORS)
        count = P2P_MAX_NOA_DESCRIPTORS;
    info->index = noa[0];
    // Moves the top bit to bit 0 and shifts the low seven bits up by one: 0x8A becomes 1 | (0x0A
    // << 1) = 0x15.
    info->oppps_ctwindow = (uint8_t)(((noa[1] >> 7) & 1) | ((noa[1] & 0x7F) << 1));
    info->num_descriptors = count;
    for (uint8_t i = 0; i < count; i++) {
        const uint8_t* d = noa + 2 + i * P2P_NOA_DESCRIPTOR_LEN;
        info->descriptors[i].count_type = d[0];
        info->descriptors[i].duration = kdl_le32(d + 1);
        info->descriptors[i].interval = kdl_le32(d + 5);
        info->descriptors[i].start_time = kdl_le32(d + 9);
    }
    return 0;
}

// Returns the second byte exactly as received, not rearranged as ieee80211_p2p_parse_noa does, so
// the two results cannot be compared directly. noa must hold at least 2 bytes.
int ieee80211_p2p_parse_noa_index_ctwin(const uint8_t* noa, uint8_t* index, uint8_t* ctwin_oppps)
{
    *index = noa[0];
    *ctwin_oppps = noa[1];
    return 0;
}

#define WLAN_HDR_LEN 24

int ieee80211_parse_p2p_action_frame_type_and_dialog_token(wlan_if_t vap, const uint8_t* frame, uint32_t frame_len,
                                                           uint8_t* subtype, uint8_t* dialog_token)
{
    // The eight bytes after the header are category, action, three OUI bytes, OUI type, subtype
    // and token, so b[7] is the last one read. The outputs are written only when the function
    // returns 1.
    if (frame_len < WLAN_HDR_LEN + 8) {
        P2P_DPRINTF(vap, "%s: action frame too short, len=%d\n", __func__, frame_len);
        return 0;
    }
    const uint8_t* b = frame + WLAN_HDR_LEN;
    if (b[0] != 4) {
        P2P_DPRINTF(vap, "%s: unsupport action frame category=%d\n", __func__, b[0]);
        return 0;
    }
    if (b[1] != 9) {
        P2P_DPRINTF(vap, "%s: Unsupported public action frame, action field=%x\n", __func__, b[1]);
        return 0;
    }
    if (memcmp(b + 2, p2p_oui, 3) != 0) {
        P2P_DPRINTF(vap, "%s: public action frame invalid OUI=%x %x %x\n", __func__, b[2], b[3], b[4]);
        return 0;
    }
    if (b[5] != P2P_OUI_TYPE) {
        P2P_DPRINTF(vap, "%s: public action frame invalid, OUI Type=%x\n", __func__, b[5]);
        return 0;
    }
    *subtype = b[6];
    *dialog_token = b[7];
    return 1;
}

int ieee80211_parse_p2p_vender_specific_action_frame(wlan_if_t vap, const uint8_t* frame, uint32_t frame_len,
                                                     uint8_t* subtype, const uint8_t** body, uint32_t* body_len,
                                                     uint8_t* dialog_token)
{
    (void)vap;
    // One byte less than for the public action frame, as no action byte sits between category and
    // OUI. A frame of exactly 31 bytes is accepted with body_len 0.
    if (frame_len < WLAN_HDR_LEN + 7)
        return 0;
    const uint8_t* b = frame + WLAN_HDR_LEN;
    if (b[0] != 127 || memcmp(b + 1, p2p_oui, 3) != 0 || b[4] != P2P_OUI_TYPE)
        return 0;
    if (b[5] > 3)
        return 0;
    *subtype = b[5];
    *dialog_token = b[6];
    *body = frame + WLAN_HDR_LEN + 7;
    *body_len = frame_len - (WLAN_HDR_LEN + 7);
    return 1;
}

// An all-zero address marks a free tracker slot.
static bool addr_is_zero(const uint8_t* a)
{
    static const uint8_t zero[IEEE80211_ADDR_LEN] = {};
    return memcmp(a, zero, IEEE80211_ADDR_LEN) == 0;
}

// Remembers the last token per sender and subtype. Only a repeat of that latest token is reported
// as a duplicate; a different token replaces it and is accepted.
int ieee80211_check_p2p_dialog_token(wlan_if_t vap, struct ieee80211_p2p_dialog_tracker* tracker,
                                     const uint8_t* frame, uint16_t subtype, uint32_t dialog_token)
{
    // Offset 10 of the 802.11 header is the second address, the transmitter.
    const uint8_t* sa = frame + 10;
    const uint32_t now = (uint32_t)os_get_timestamp_ms();
    struct ieee80211_p2p_dialog_entry* match = nullptr;
    struct ieee80211_p2p_dialog_entry* free_entry = nullptr;
    for (int i = 0; i < P2P_DIALOG_TRACKER_ENTRIES; i++) {
        struct ieee80211_p2p_dialog_entry* e = &tracker->entries[i];
        // Unsigned subtraction keeps the age right when the millisecond counter wraps: now 100
        // minus a stamp of 0xFFFFFF9C gives 200. Expiring entries during the search lets this same
        // call reuse the slot.
        if (!addr_is_zero(e->addr) && now - e->timestamp_ms > P2P_DIALOG_TRACKER_AGE_MS)
            memset(e, 0, sizeof(*e));
        if (addr_is_zero(e->addr)) {
            // Remembers the first free slot but keeps searching, since a matching entry may sit
            // further on.
            if (!free_entry)
                free_entry = e;
            continue;
        }
        if (ieee80211_addr_eq(e->addr, sa) && e->subtype == subtype) {
            match = e;
            break;
        }
    }
    if (!match) {
        if (!free_entry) {
            P2P_DPRINTF(vap, "%s: no room in act frm diaglog token tracker\n", __func__);
            // With no slot left the frame is accepted untracked, so a full table can let
            // duplicates through but never loses a new frame.
            return 1;
        }
        match = free_entry;
        ieee80211_addr_copy(match->addr, sa);
        // A fresh entry must not match the frame's token by accident.
        match->subtype = subtype;
        match->dialog_token = ~dialog_token;
    } else if (match->dialog_token == dialog_token) {
        // The timestamp is not refreshed here, so the entry ages from the last accepted frame
        // however often the duplicate repeats.
        return 0;
    }
    match->subtype = subtype;
    match->dialog_token = dialog_token;
    match->timestamp_ms = now;
    return 1;
}

// Reads a three-byte country field, then entries of class, channel count and channels. After the
// country, the bytes 81, 2, 1, 6 (decimal) give class 81 with channels 1 and 6. On -1 list may
// hold the entries read so far.
int wlan_p2p_parse_channel_list(wlan_if_t vap, const uint8_t* body, uint32_t len, struct p2p_chan_list* list,
                                uint8_t* country)
{
    memset(list, 0, sizeof(*list));
    if (len < 3) {
        P2P_DPRINTF(vap, "%s: P2P: Error: no country code; too short\n", __func__);
        return -1;
    }
    memcpy(country, body, 3);
    uint32_t pos = 3;
    // pos never passes len, so the subtraction cannot wrap. One or two trailing bytes are ignored
    // rather than treated as an error.
    while (len - pos >= 3) {
        const uint8_t cls = body[pos];
        const uint8_t n = body[pos + 1];
        pos += 2;
        if (n > len - pos) {
            P2P_DPRINTF(vap, "%s: P2P: Invalid peer Channel List\n", __func__);
            return -1;
        }
        struct p2p_reg_class* r = &list->classes[list->num_classes];
        r->reg_class = cls;
        // Channels beyond the array are dropped, but pos still advances by the full n so that the
        // next entry is read from its proper start.
        r->num_channels = n < P2P_MAX_REG_CLASS_CHANNELS ? n : P2P_MAX_REG_CLASS_CHANNELS;
        memcpy(r->channel, body + pos, r->num_channels);
        pos += n;
        // Stopping as soon as the array is full keeps the next pass from indexing beyond it;
        // further classes are ignored and the result is still 0.
        if (++list->num_classes == P2P_MAX_REG_CLASSES)
            break;
    }
    return 0;
}

// Copies the address but returns ssid as a pointer into body, so body must outlive it. A body
// holding only the address gives a null ssid and length 0.
int wlan_p2p_parse_group_id(wlan_if_t vap, const uint8_t* body, uint32_t len, uint8_t* dev_addr,
                            const uint8_t** ssid, uint32_t* ssid_len)
{
    if (len < IEEE80211_ADDR_LEN) {
        P2P_DPRINTF(vap, "%s: P2P: Error: group ID len=%d too short\n", __func__, len);
        return -1;
    }
    ieee80211_addr_copy(dev_addr, body);
    *ssid_len = len - IEEE80211_ADDR_LEN;
    *ssid = *ssid_len ? body + IEEE80211_ADDR_LEN : nullptr;
    return 0;
}

// Edits the caller's elements in place without changing any length. Each vendor element is scanned
// on its own, not joined as in the parser, so an attribute is found only if it lies whole within
// one element.
int ieee80211_p2p_hack_p2p_ie_status_code(wlan_dev_t ic, wlan_if_t vap, uint8_t* ies, uint32_t len, uint8_t status)
{
    (void)ic;
    (void)vap;
    uint8_t* end = ies + len;
    for (uint8_t* pos = ies; end - pos >= 2 && pos[1] <= end - pos - 2; pos += 2 + pos[1]) {
        // The length of 4 covers the OUI and its type byte, and is tested first so that the reads
        // up to pos[5] stay inside the element.
        if (pos[0] != IEEE80211_ELEMID_VENDOR || pos[1] < 4 || memcmp(pos + 2, p2p_oui, 3) != 0 ||
            pos[5] != P2P_OUI_TYPE)
            continue;
        uint8_t* a = pos + 6;
        uint8_t* e_end = pos + 2 + pos[1];
        while (e_end - a >= 3) {
            const uint16_t alen = kdl_le16(a + 1);
            // An attribute running past its element ends the scan of that element only; the outer
            // loop goes on to the next one.
            if (alen > e_end - a - 3)
                break;
            // An empty Status attribute has no byte to overwrite, so it is passed over and the
            // search continues.
            if (a[0] == P2P_ATTR_STATUS && alen >= 1) {
                a[3] = status;
                return 1;
            }
            a += 3 + alen;
        }
    }
    return 0;
}
