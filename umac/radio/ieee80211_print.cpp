// Protocol-layer debug prints: one line formatted into 256 bytes and handed
// to the radio's debug-print method. Callers test the category first.
#include <cstdarg>
#include <cstdio>

#include "umac/vap/ieee80211_vap.h"

#define IEEE80211_PRINT_BUFFER 256

static void emit(struct ieee80211_radio* ic, const char* text)
{
    kel_assert_noop(text);
    if (ic && ic->ic_debug_print)
        ic->ic_debug_print(ic, text);
}

void ieee80211_vap_print(wlan_if_t vap, const char* fmt, ...)
{
    char buf[IEEE80211_PRINT_BUFFER];
    int n = snprintf(buf, sizeof(buf), "vap-%d: ", (int)vap->iv_unit);
    if (n < 0)
        n = 0;
    if ((size_t)n < sizeof(buf)) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(buf + n, sizeof(buf) - (size_t)n, fmt, args);
        va_end(args);
    }
    emit(vap->iv_ic, buf);
}

void ieee80211_ic_print(wlan_dev_t ic, const char* fmt, ...)
{
    if (!ic->ic_debug_print)
        return;
    char buf[IEEE80211_PRINT_BUFFER];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    emit(ic, buf);
}

void ieee80211_ic_vprint(wlan_dev_t ic, uint32_t category, const char* fmt, va_list args)
{
    if (!ieee80211_ic_msg_on(ic, category) || !ic->ic_debug_print)
        return;
    char buf[IEEE80211_PRINT_BUFFER];
    vsnprintf(buf, sizeof(buf), fmt, args);
    emit(ic, buf);
}
