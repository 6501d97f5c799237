// Protocol-layer debug prints: one line formatted into 256 bytes and handed
// to the radio's debug-print method. Callers test the category first.
#include <cstdarg>
#include <cstdio>

#include "umac/node/ieee80211_node.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/vap/ieee80211_vap.h"

// Builds each message on the caller's stack, usually as a prefix naming the vap and sometimes a
// station address, followed by the caller's printf-style text. The public functions write the
// prefix and pass its length to vemit, which appends the text and lets emit deliver the line, or
// drop it when the radio has no print method. Only ieee80211_vap_vprint_on and ieee80211_ic_vprint
// test the message category themselves. Text that does not fit is cut at 255 characters plus the
// terminator.
#define IEEE80211_PRINT_BUFFER 256

namespace {

void emit(struct ieee80211_radio* ic, const char* text)
{
    kel_assert_noop(text);
    if (ic && ic->ic_debug_print)
        ic->ic_debug_print(ic, text);
}

/* The prefix already in buf (n characters), then the caller's text. */
void vemit(struct ieee80211_radio* ic, char (&buf)[IEEE80211_PRINT_BUFFER], int n, const char* fmt, va_list args)
{
    if (n < 0)
        n = 0;
    // snprintf returns the length it wanted, not what it stored, so n can reach 256 or more when a
    // prefix was cut. Without this test the start would lie past the buffer and the remaining size
    // would wrap. The prefix "vap-0: " gives n = 7 and leaves 249 bytes.
    if ((size_t)n < sizeof(buf))
        vsnprintf(buf + n, sizeof(buf) - (size_t)n, fmt, args);
    emit(ic, buf);
}

}  // namespace

void ieee80211_vap_print(wlan_if_t vap, const char* fmt, ...)
{
    char buf[IEEE80211_PRINT_BUFFER];
    int n = snprintf(buf, sizeof(buf), "vap-%d: ", (int)vap->iv_unit);
    va_list args;
    va_start(args, fmt);
    vemit(vap->iv_ic, buf, n, fmt, args);
    va_end(args);
}

void ieee80211_vap_vprint_on(wlan_if_t vap, uint32_t category, const char* fmt, va_list args)
{
    // The caller starts and ends args; once it has been formatted here, the caller must not read
    // from it again.
    if (!vap || !ieee80211_vap_msg_on(vap, category))
        return;
    char buf[IEEE80211_PRINT_BUFFER];
    int n = snprintf(buf, sizeof(buf), "vap-%d: ", (int)vap->iv_unit);
    vemit(vap->iv_ic, buf, n, fmt, args);
}

void ieee80211_vap_print_mac(wlan_if_t vap, const uint8_t* mac, const char* fmt, ...)
{
    char buf[IEEE80211_PRINT_BUFFER];
    int n = snprintf(buf, sizeof(buf), "vap-%d: [%s]", (int)vap->iv_unit, ieee80211_mac_to_text(mac).text);
    va_list args;
    va_start(args, fmt);
    vemit(vap->iv_ic, buf, n, fmt, args);
    va_end(args);
}

void ieee80211_ic_print(wlan_dev_t ic, const char* fmt, ...)
{
    // emit would drop the line anyway; leaving here saves the formatting.
    if (!ic->ic_debug_print)
        return;
    char buf[IEEE80211_PRINT_BUFFER];
    va_list args;
    va_start(args, fmt);
    vemit(ic, buf, 0, fmt, args);
    va_end(args);
}

void ieee80211_ic_vprint(wlan_dev_t ic, uint32_t category, const char* fmt, va_list args)
{
    if (!ieee80211_ic_msg_on(ic, category) || !ic->ic_debug_print)
        return;
    char buf[IEEE80211_PRINT_BUFFER];
    vemit(ic, buf, 0, fmt, args);
}

// A station vap reports the transmitter, address 2. Other modes report address 1 for frames with a
// DS bit set and for PS-Poll, and address 3 for the rest. PS-Poll needs its own test because its
// direction bits are clear although it carries no address 3. The result points into the frame and
// lives no longer than it.
const uint8_t* ieee80211_frame_print_addr(wlan_if_t vap, const uint8_t* frame)
{
    if (vap->iv_opmode == IEEE80211_M_STA)
        return frame + IEEE80211_HDR_ADDR2;
    const uint8_t type = frame[0] & (IEEE80211_FC0_TYPE_MASK | IEEE80211_FC0_SUBTYPE_MASK);
    if ((frame[1] & IEEE80211_FC1_DIR_MASK) != IEEE80211_FC1_DIR_NODS ||
        type == (IEEE80211_FC0_TYPE_CTL | IEEE80211_FC0_SUBTYPE_PS_POLL))
        return frame + IEEE80211_HDR_ADDR1;
    return frame + IEEE80211_HDR_ADDR3;
}

namespace {

// Takes a va_list because a variadic function cannot pass its own "..." on; both discard printers
// below share it.
void vprint_discarded(wlan_if_t vap, const uint8_t* mac, const char* kind, const char* fmt, va_list args)
{
    char buf[IEEE80211_PRINT_BUFFER];
    int n = snprintf(buf, sizeof(buf), "[vap-%d: %s] discard %s frame ", (int)vap->iv_unit,
                     ieee80211_mac_to_text(mac).text, kind);
    vemit(vap->iv_ic, buf, n, fmt, args);
}

}  // namespace

void ieee80211_print_discarded_frame(wlan_if_t vap, const uint8_t* frame, const char* kind, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint_discarded(vap, ieee80211_frame_print_addr(vap, frame), kind, fmt, args);
    va_end(args);
}

void ieee80211_print_discarded_from(wlan_if_t vap, const uint8_t* mac, const char* kind, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint_discarded(vap, mac, kind, fmt, args);
    va_end(args);
}

void ieee80211_print_discarded_ie(wlan_if_t vap, const char* kind, const char* fmt, ...)
{
    char buf[IEEE80211_PRINT_BUFFER];
    int n = snprintf(buf, sizeof(buf), "vap-%d:  discard %s information element ", (int)vap->iv_unit, kind);
    va_list args;
    va_start(args, fmt);
    vemit(vap->iv_ic, buf, n, fmt, args);
    va_end(args);
}
