// P2P elements and attributes as they go out: a build cursor over caller
// memory with one writer per attribute, the Notice of Absence attribute,
// and on the receive side the joining of a P2P or WSC element that a peer
// split over several vendor elements.
#pragma once

#include "umac/include/ieee80211_defs.h"
#include "umac/p2p/ieee80211_p2p_chan.h"

struct kdl_mem_handle;

#define P2P_IE_VENDOR_TYPE 0x506F9A09u   /* OUI 50:6F:9A, type 9 */
#define WPS_IE_VENDOR_TYPE 0x0050F204u   /* OUI 00:50:F2, type 4 */
#define P2P_OUI_TYPE 9
#define WPS_OUI_TYPE 4
extern const uint8_t p2p_oui[3];
extern const uint8_t wps_oui[3];

/* P2P attribute ids. */
enum p2p_attr_id {
    P2P_ATTR_STATUS = 0,
    P2P_ATTR_MINOR_REASON_CODE = 1,
    P2P_ATTR_CAPABILITY = 2,
    P2P_ATTR_DEVICE_ID = 3,
    P2P_ATTR_GROUP_OWNER_INTENT = 4,
    P2P_ATTR_CONFIGURATION_TIMEOUT = 5,
    P2P_ATTR_LISTEN_CHANNEL = 6,
    P2P_ATTR_GROUP_BSSID = 7,
    P2P_ATTR_EXT_LISTEN_TIMING = 8,
    P2P_ATTR_INTENDED_INTERFACE_ADDR = 9,
    P2P_ATTR_MANAGEABILITY = 10,
    P2P_ATTR_CHANNEL_LIST = 11,
    P2P_ATTR_NOTICE_OF_ABSENCE = 12,
    P2P_ATTR_DEVICE_INFO = 13,
    P2P_ATTR_GROUP_INFO = 14,
    P2P_ATTR_GROUP_ID = 15,
    P2P_ATTR_INTERFACE = 16,
    P2P_ATTR_OPERATING_CHANNEL = 17,
    P2P_ATTR_INVITATION_FLAGS = 18,
};

/* WSC attribute types the P2P code writes or reads by name. */
#define WPS_ATTR_CONFIG_METHODS 0x1008
#define WPS_ATTR_DEV_NAME 0x1011
#define WPS_ATTR_SELECTED_REGISTRAR 0x1041
#define WPS_ATTR_PRIMARY_DEV_TYPE 0x1054
#define WPS_ATTR_REQUESTED_DEV_TYPE 0x106A
#define WPS_DEV_TYPE_LEN 8

/* P2P public action frame subtypes. */
enum p2p_action_subtype {
    P2P_GO_NEG_REQ = 0,
    P2P_GO_NEG_RESP = 1,
    P2P_GO_NEG_CONF = 2,
    P2P_INVITATION_REQ = 3,
    P2P_INVITATION_RESP = 4,
    P2P_DEV_DISC_REQ = 5,
    P2P_DEV_DISC_RESP = 6,
    P2P_PROV_DISC_REQ = 7,
    P2P_PROV_DISC_RESP = 8,
};

#define P2P_PUBLIC_ACTION_HDR_LEN 8
#define P2P_MAX_NOA_DESCRIPTORS 4
#define P2P_NOA_DESCRIPTOR_LEN 13

struct ieee80211_p2p_noa_descriptor {
    uint8_t count_type;
    uint32_t duration;      /* µs */
    uint32_t interval;      /* µs */
    uint32_t start_time;    /* low 32 bits of the TSF, in the holder's time base */
};

struct ieee80211_p2p_noa_info {
    uint8_t index;
    uint8_t oppps_ctwindow;     /* bit 0: OppPS; bits 1-7: CTWindow */
    uint8_t num_descriptors;    /* 0..4 */
    struct ieee80211_p2p_noa_descriptor descriptors[P2P_MAX_NOA_DESCRIPTORS];
};

/* Build cursor over caller memory (the caller owns the memory). A write
   that would pass the end writes nothing and marks the build failed; every
   later write is refused too, so a caller checks once at the end. */
struct p2p_buf {
    uint8_t* start;     /* first byte of the caller's buffer */
    uint8_t* cursor;    /* next byte to write */
    int32_t remaining;  /* bytes left */
    int32_t failed;     /* a write did not fit */
};

void p2p_buf_init(struct p2p_buf* buf, uint8_t* memory, uint32_t size);
/* Bytes written so far. */
static inline uint32_t p2p_buf_len(const struct p2p_buf* buf) { return (uint32_t)(buf->cursor - buf->start); }
/* True while every write fitted. */
static inline bool p2p_buf_ok(const struct p2p_buf* buf) { return buf->failed == 0; }
void p2p_buf_put_u8(struct p2p_buf* buf, uint8_t value);
void p2p_buf_put_be16(struct p2p_buf* buf, uint16_t value);
void p2p_buf_put_le16(struct p2p_buf* buf, uint16_t value);
void p2p_buf_put_be24(struct p2p_buf* buf, uint32_t value);
void p2p_buf_put_data(struct p2p_buf* buf, const void* data, uint32_t len);
/* Address of the first reserved byte, null when len does not fit. */
uint8_t* p2p_buf_reserve(struct p2p_buf* buf, uint32_t len);

/* Starts a P2P element; returns its length byte (null when it does not fit). */
uint8_t* p2p_buf_add_ie_hdr(struct p2p_buf* buf);
/* Closes the element whose length byte is given. A body over 255 bytes goes
   on in further P2P elements (each with its own header), which the
   receiver's joining puts back together (split between attributes where
   they fit); out_len, when given, takes the
   bytes from the length byte's successor to the cursor. */
void p2p_buf_update_ie_len(struct p2p_buf* buf, uint8_t* length_byte, uint32_t* out_len);
void p2p_buf_add_public_action_hdr(struct p2p_buf* buf, uint8_t subtype, uint8_t dialog_token);

void p2p_buf_add_status(struct p2p_buf* buf, uint8_t status);
void p2p_buf_add_capability(struct p2p_buf* buf, uint8_t dev_capab, uint8_t group_capab);
void p2p_buf_add_device_id(struct p2p_buf* buf, const uint8_t* addr);
void p2p_buf_add_go_intent(struct p2p_buf* buf, uint8_t intent_byte);
void p2p_buf_add_config_timeout(struct p2p_buf* buf, uint8_t go_timeout, uint8_t client_timeout);
void p2p_buf_add_listen_channel(struct p2p_buf* buf, const uint8_t* country, uint8_t reg_class, uint8_t channel);
void p2p_buf_add_operating_channel(struct p2p_buf* buf, const uint8_t* country, uint8_t reg_class,
                                   uint8_t channel);
void p2p_buf_add_group_bssid(struct p2p_buf* buf, const uint8_t* bssid);
void p2p_buf_add_ext_listen_timing(struct p2p_buf* buf, uint16_t period, uint16_t interval);
void p2p_buf_add_intended_addr(struct p2p_buf* buf, const uint8_t* addr);
void p2p_buf_add_invitation_flags(struct p2p_buf* buf, uint8_t flags);
void p2p_buf_add_group_id(struct p2p_buf* buf, const uint8_t* dev_addr, const uint8_t* ssid, uint32_t ssid_len);
void p2p_buf_add_channel_list(struct p2p_buf* buf, const uint8_t* country, const struct p2p_chan_list* chan_list);
void p2p_buf_add_device_info(struct p2p_buf* buf, const uint8_t* dev_addr, const char* name, uint32_t name_len,
                             uint16_t config_methods, const uint8_t* pri_dev_type, uint8_t num_sec_dev_types,
                             const uint8_t* sec_dev_types);

/* Writes an empty P2P element header (0xDD, 4, OUI, type) at p (6 bytes);
   returns the position after it. The caller raises the length as it
   appends attributes. */
uint8_t* p2p_build_ie_header(uint8_t* p);
/* Writes the Notice of Absence attribute of the record at p (3 + 2 + 13 x
   descriptors bytes), each start time plus tsf_offset (wrapping); returns
   the position after it. */
uint8_t* p2p_build_noa_attr(uint8_t* p, const struct ieee80211_p2p_noa_info* noa, uint32_t tsf_offset);

/* A heap buffer of fixed capacity: one allocation, header then data. */
struct iebuf {
    struct kdl_mem_handle* mem;   /* allocator it came from */
    uint64_t size;  /* capacity of data */
    uint64_t used;  /* bytes appended */
    uint8_t data[];
};

/* Zero-filled buffer of capacity len from the radio's allocator, or null. */
struct iebuf* iebuf_alloc(wlan_dev_t owner, uint32_t len);
void iebuf_free(struct iebuf* buf);
static inline uint8_t* iebuf_head(struct iebuf* buf) { return buf->data; }
static inline uint64_t iebuf_len(const struct iebuf* buf) { return buf->used; }
/* Room for len more bytes: its address, or null (nothing taken) when they
   would pass the capacity. */
uint8_t* iebuf_put(struct iebuf* buf, uint64_t len);
/* Appends len bytes; nothing for null data. 0, or -1 when they do not fit. */
int iebuf_put_data(struct iebuf* buf, const void* data, uint64_t len);

/* Joins the bodies (after OUI and type) of every vendor element of the kind
   from the first one on into one buffer the caller owns, or null: no such
   element, a malformed element before it, or no memory. */
struct iebuf* p2p_vendor_ie_concat(wlan_dev_t owner, const uint8_t* ies, uint32_t len, const uint8_t* oui,
                                   uint8_t oui_type);
