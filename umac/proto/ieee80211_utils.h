// Small routines the protocol layer shares: 802.11 header sizes (with the
// radio's header padding), the packet-buffer primitives the ciphers and the
// data path open and close room with, the node-count channel-width rule, a
// debug frame dump.
#pragma once

#include <cstdint>

#include "umac/include/ieee80211_defs.h"

struct wbuf;

/* ---- 802.11 frame-control fields ---------------------------------------------------- */

#define IEEE80211_FC0_VERSION_MASK 0x03
#define IEEE80211_FC0_TYPE_MASK 0x0C
#define IEEE80211_FC0_TYPE_MGT 0x00
#define IEEE80211_FC0_TYPE_CTL 0x04
#define IEEE80211_FC0_TYPE_DATA 0x08
#define IEEE80211_FC0_TYPE_RESERVED 0x0C
#define IEEE80211_FC0_SUBTYPE_MASK 0xF0
#define IEEE80211_FC0_SUBTYPE_QOS 0x80         /* data: QoS */
#define IEEE80211_FC0_SUBTYPE_NODATA 0x40      /* data: null function */
#define IEEE80211_FC0_SUBTYPE_QOS_NULL 0xC0
#define IEEE80211_FC0_SUBTYPE_PROBE_REQ 0x40   /* management */
#define IEEE80211_FC0_SUBTYPE_PROBE_RESP 0x50
#define IEEE80211_FC0_SUBTYPE_BEACON 0x80
#define IEEE80211_FC0_SUBTYPE_ATIM 0x90
#define IEEE80211_FC0_SUBTYPE_DISASSOC 0xA0
#define IEEE80211_FC0_SUBTYPE_DEAUTH 0xC0
#define IEEE80211_FC0_SUBTYPE_ACTION 0xD0
#define IEEE80211_FC0_SUBTYPE_BAR 0x80         /* control */
#define IEEE80211_FC0_SUBTYPE_PS_POLL 0xA0
#define IEEE80211_FC0_SUBTYPE_CTS 0xC0
#define IEEE80211_FC0_SUBTYPE_ACK 0xD0
#define IEEE80211_FC1_DIR_MASK 0x03
#define IEEE80211_FC1_DIR_NODS 0x00
#define IEEE80211_FC1_DIR_TODS 0x01
#define IEEE80211_FC1_DIR_FROMDS 0x02
#define IEEE80211_FC1_DIR_DSTODS 0x03
#define IEEE80211_FC1_MORE_FRAG 0x04
#define IEEE80211_FC1_RETRY 0x08
#define IEEE80211_FC1_PWR_MGT 0x10
#define IEEE80211_FC1_MORE_DATA 0x20
#define IEEE80211_FC1_PROTECTED 0x40
#define IEEE80211_FC1_ORDER 0x80        /* QoS data: an HT Control field follows the QoS control */
#define IEEE80211_HTC_LEN 4

#define IEEE80211_QOS_TID_MASK 0x0F
#define IEEE80211_QOS_EOSP 0x10
#define IEEE80211_QOS_ACKPOLICY_NOACK 0x20
#define IEEE80211_QOS_AMSDU 0x80

/* Byte offsets in an 802.11 header. */
#define IEEE80211_HDR_ADDR1 4
#define IEEE80211_HDR_ADDR2 10
#define IEEE80211_HDR_ADDR3 16
#define IEEE80211_HDR_SEQ 22
#define IEEE80211_HDR_ADDR4 24
#define IEEE80211_HDR_LEN 24          /* three addresses */
#define IEEE80211_HDR4_LEN 30         /* four addresses */

/* The radio pads 802.11 headers to a multiple of 4 bytes (ic_flags). */
#define IEEE80211_F_DATAPAD 0x00080000
/* The node-count channel-width rule is off (ic_flags). */
#define IEEE80211_F_NO_CHWIDTH_RULE 0x40000000

/* Node flags the channel-width rule reads. */
#define IEEE80211_NODE_40_INTOLERANT 0x00020000
#define IEEE80211_NODE_REQ_20MHZ 0x00400000

/* ---- header sizes (the header's first bytes must be readable) ------------------------ */

/* 24, or 30 with both DS bits, plus 2 for QoS data. Meant for management
   and data frames. */
uint32_t ieee80211_hdrsize(const uint8_t* hdr);
/* ieee80211_hdrsize rounded up to 4 when the radio pads headers. */
uint32_t ieee80211_hdrsize_padded(const struct ieee80211_radio* ic, const uint8_t* hdr);
/* Control frames: 10 for CTS and ACK, 16 for the others; else
   ieee80211_hdrsize. */
uint32_t ieee80211_hdrsize_any(const uint8_t* hdr);
uint32_t ieee80211_hdrsize_any_padded(const struct ieee80211_radio* ic, const uint8_t* hdr);

/* The destination and source addresses of a data frame's header by its DS
   bits: none a1/a2, to the DS a3/a2, from the DS a1/a3, both a3/a4 (the
   header holds four addresses then). */
void ieee80211_frame_da_sa(const uint8_t* hdr, const uint8_t** da, const uint8_t** sa);

/* ---- packet-buffer primitives (through the buffer's method table) -------------------- */

/* The new data pointer, or null when the buffer has no room in front. */
uint8_t* ieee80211_wbuf_push(struct wbuf* buf, uint16_t n);
/* Removes n bytes from the front; the new data pointer or null. */
uint8_t* ieee80211_wbuf_pull(struct wbuf* buf, uint16_t n);
/* 0 when extended by n bytes at the tail, non-zero without the room. */
int ieee80211_wbuf_extend_tail(struct wbuf* buf, uint16_t n);
/* 0, or non-zero when n exceeds the frame or the kind cannot trim. */
int ieee80211_wbuf_trim_tail(struct wbuf* buf, uint16_t n);
/* Free space after the frame's data. */
uint32_t ieee80211_wbuf_tailroom(const struct wbuf* buf);
/* dst[i] ^= src[i] for len bytes. */
void ieee80211_xor_block(uint8_t* dst, const uint8_t* src, uint32_t len);
/* The byte at offset of the frame (across the OS buffer chain), or null. */
uint8_t* ieee80211_wbuf_peek(struct wbuf* buf, uint16_t offset);

/* ---- work items ------------------------------------------------------------------------ */

/* Releases a work item taken for a deferred call (null ignored). */
void ieee80211_free_work_item(void* work_item);

/* ---- debug ------------------------------------------------------------------------------- */

/* A line describing the frame (addresses, type, QoS, protection, rate,
   signal, bytes) to the assertion sink. rate and signal are left out when
   negative. */
void ieee80211_dump_pkt(struct ieee80211_radio* ic, const uint8_t* frame, uint32_t len, int rate, int rssi);
