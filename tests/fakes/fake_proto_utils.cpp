// Stand-ins of the protocol utilities the ciphers call (header sizes with
// the radio's padding, the packet-buffer primitives through the buffer's
// method table) until their own unit is built.
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/radio/ieee80211_radio.h"

// Both direction bits set mean a four-address header. The 0x8C mask keeps the type bits and the
// QoS subtype bit, so 0x88 matches QoS data, which carries two more bytes.
uint32_t ieee80211_hdrsize(const uint8_t* hdr)
{
    uint32_t size = (hdr[1] & IEEE80211_FC1_DIR_MASK) == IEEE80211_FC1_DIR_DSTODS ? IEEE80211_HDR4_LEN
                                                                                    : IEEE80211_HDR_LEN;
    return (hdr[0] & 0x8C) == 0x88 ? size + 2 : size;
}

uint32_t ieee80211_hdrsize_padded(const ieee80211_radio* ic, const uint8_t* hdr)
{
    uint32_t size = ieee80211_hdrsize(hdr);
    // Rounds up to a multiple of four when the radio pads: a 26-byte QoS header becomes 28, while
    // 24 stays 24.
    return (ic->ic_flags & IEEE80211_F_DATAPAD) ? (size + 3) & ~3u : size;
}

uint8_t* ieee80211_wbuf_push(wbuf* buf, uint16_t n)
{
    return buf->methods && buf->methods->push ? buf->methods->push(buf, n) : nullptr;
}

uint8_t* ieee80211_wbuf_pull(wbuf* buf, uint16_t n)
{
    return buf->methods && buf->methods->pull ? buf->methods->pull(buf, n) : nullptr;
}

// A missing method gives 1 here and in trim_tail, where push and pull give null.
int ieee80211_wbuf_extend_tail(wbuf* buf, uint16_t n)
{
    return buf->methods && buf->methods->extend_tail ? buf->methods->extend_tail(buf, n) : 1;
}

int ieee80211_wbuf_trim_tail(wbuf* buf, uint16_t n)
{
    return buf->methods && buf->methods->trim_tail ? buf->methods->trim_tail(buf, n) : 1;
}

uint32_t ieee80211_wbuf_tailroom(const wbuf* buf)
{
    if (!buf->data || !buf->buf_start)
        return 0;
    // Headroom counts as used: data 32 bytes in, length 100 and size 256 leave 124. An overfull
    // buffer gives 0 instead of wrapping around.
    uint32_t used = (uint32_t)(buf->data - buf->buf_start) + buf->pktlen;
    return used < buf->buf_size ? buf->buf_size - used : 0;
}
