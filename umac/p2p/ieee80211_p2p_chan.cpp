// P2P operating classes and channel numbers, their conversions, and the
// channel lists of the P2P attributes.
#include "umac/p2p/ieee80211_p2p_chan.h"

#include "umac/channel/ieee80211_channel.h"

// Converts between frequencies, the radio's channels and P2P (operating class, channel) pairs, and
// searches and intersects lists of such pairs. A 20 MHz frequency is resolved by range and step,
// an HT40 channel by its primary channel and the side of its secondary. Both yield global class
// numbers, so such a pair converts back to a frequency only under a country string whose third
// byte is P2P_COUNTRY_GLOBAL. Nothing here keeps state, and the list functions clamp the stored
// counts to the array sizes before they loop.
int p2p_freq_to_reg_class_chan(const uint8_t* country, uint32_t freq, uint8_t* reg_class, uint8_t* channel)
{
    (void)country;
    int cls = -1;
    int ch = 0;
    // The step test rejects frequencies off the 5 MHz grid: 2437 gives (2437 - 2407) / 5 = channel
    // 6, while 2439 falls through to -1.
    if (freq >= 2412 && freq <= 2472 && (freq - 2407) % 5 == 0) {
        cls = 81;
        ch = (int)(freq - 2407) / 5;
    } else if (freq == 2484) {
        // Channel 14 lies off that grid (2407 + 5 * 14 would be 2477), hence a case of its own.
        cls = 82;
        ch = 14;
    } else if (freq >= 5180 && freq <= 5240 && (freq - 5180) % 20 == 0) {
        cls = 115;
        ch = (int)(freq - 5000) / 5;
    } else if (freq >= 5260 && freq <= 5320 && (freq - 5260) % 20 == 0) {
        cls = 118;
        ch = (int)(freq - 5000) / 5;
    } else if (freq >= 5500 && freq <= 5700 && (freq - 5500) % 20 == 0) {
        cls = 121;
        ch = (int)(freq - 5000) / 5;
    } else if (freq >= 5745 && freq <= 5805 && (freq - 5745) % 20 == 0) {
        // The step counts from 5745 because this block is not on the 20 MHz raster of the one
        // before: 5745 - 5500 = 245. The channel still counts from 5000, so 5745 gives 149.
        cls = 124;
        ch = (int)(freq - 5000) / 5;
    } else if (freq >= 5040 && freq <= 5080 && (freq - 5040) % 20 == 0) {
        cls = 112;
        ch = (int)(freq - 5000) / 5;
    }
    if (cls < 0)
        return -1;
    *reg_class = (uint8_t)cls;
    *channel = (uint8_t)ch;
    return 0;
}

static bool in_set(uint8_t ch, const uint8_t* set, int n)
{
    for (int i = 0; i < n; i++)
        if (set[i] == ch)
            return true;
    return false;
}

int p2p_ht40_reg_class(int five_ghz, int above, uint8_t channel, uint8_t* reg_class)
{
    // Primary channels whose secondary lies above. The b tables hold the upper partners: 36 with
    // its secondary above is class 116, 40 with its secondary below is class 117.
    static const uint8_t a116[] = {36, 44}, a119[] = {52, 60}, a122[] = {100, 108, 116, 124, 132}, a126[] = {149, 157};
    static const uint8_t b117[] = {40, 48}, b120[] = {56, 64}, b123[] = {104, 112, 120, 128, 136}, b127[] = {153, 161};
    int cls = -1;
    if (five_ghz) {
        if (above) {
            if (in_set(channel, a116, 2))
                cls = 116;
            else if (in_set(channel, a119, 2))
                cls = 119;
            else if (in_set(channel, a122, 5))
                cls = 122;
            else if (in_set(channel, a126, 2))
                cls = 126;
        } else {
            if (in_set(channel, b117, 2))
                cls = 117;
            else if (in_set(channel, b120, 2))
                cls = 120;
            else if (in_set(channel, b123, 5))
                cls = 123;
            else if (in_set(channel, b127, 2))
                cls = 127;
        }
    } else if (above) {
        // The secondary lies four channels away, so 9 is the last primary that can reach up (to
        // 13) and 5 the first that can reach down (to 1). Channel 6 fits both ways: 83 above, 84
        // below.
        if (channel >= 1 && channel <= 9)
            cls = 83;
    } else if (channel >= 5 && channel <= 13) {
        cls = 84;
    }
    if (cls < 0)
        return -1;
    *reg_class = (uint8_t)cls;
    return 0;
}

int wlan_p2p_chan_convert_to_p2p_channel(const struct ieee80211_chan* chan, const uint8_t* country,
                                         uint8_t* reg_class, uint8_t* channel)
{
    if (!ieee80211_chan_is_real(chan))
        return -1;
    const uint32_t f = chan->ic_flags;
    // Without an HT40 flag the frequency alone decides. With one, the class depends on the
    // secondary's side and the channel number is taken from ic_ieee.
    if (!(f & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)))
        return p2p_freq_to_reg_class_chan(country, chan->ic_freq, reg_class, channel);
    const int five = (f & IEEE80211_CHAN_5GHZ) != 0;
    const int above = (f & IEEE80211_CHAN_HT40PLUS) && (f & (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_2GHZ));
    uint8_t cls = 0;
    if (p2p_ht40_reg_class(five, above, chan->ic_ieee, &cls) != 0)
        return -1;
    *reg_class = cls;
    *channel = chan->ic_ieee;
    return 0;
}

int wlan_p2p_channel_to_freq(const uint8_t* country, int reg_class, int channel)
{
    // Reads the third byte, so country must point to at least three bytes.
    if (country[2] == P2P_COUNTRY_GLOBAL) {
        switch (reg_class) {
        case 81:
        case 83:
        case 84:
            // The range is the only test on the channel: class 81 with channel 6 gives 2407 + 30 =
            // 2437.
            return channel >= 1 && channel <= 13 ? 2407 + 5 * channel : -1;
        case 82:
            return channel == 14 ? 2484 : -1;
        case 115:
        case 116:
        case 117:
        case 118:
        case 119:
        case 120:
            return channel >= 36 && channel <= 64 ? 5000 + 5 * channel : -1;
        // The frequency and HT40 conversions produce these classes, so they
        // convert back.
        case 121:
        case 122:
        case 123:
            return channel >= 100 && channel <= 140 ? 5000 + 5 * channel : -1;
        case 124:
        case 125:
        case 126:
        case 127:
            return channel >= 149 && channel <= 161 ? 5000 + 5 * channel : -1;
        default:
            return -1;
        }
    }
    // Under other country strings the class numbers have another meaning, so a global number such
    // as 81 ends in the default here.
    switch (reg_class) {
    case 1:
        return channel >= 36 && channel <= 48 ? 5000 + 5 * channel : -1;
    case 3:
    case 5:
        return channel >= 149 && channel <= 161 ? 5000 + 5 * channel : -1;
    case 4:
    case 12:
    case 30:
        return channel >= 1 && channel <= 13 ? 2407 + 5 * channel : -1;
    case 31:
        return channel == 14 ? 2484 : -1;
    default:
        return -1;
    }
}

int p2p_chan_list_includes(const struct p2p_chan_list* list, uint8_t reg_class, uint8_t channel)
{
    const uint64_t n = list->num_classes < P2P_MAX_REG_CLASSES ? list->num_classes : P2P_MAX_REG_CLASSES;
    for (uint64_t i = 0; i < n; i++) {
        const struct p2p_reg_class* c = &list->classes[i];
        // A class may occupy several entries, so a miss in one entry does not end the search.
        if (c->reg_class != reg_class)
            continue;
        const int m = c->num_channels < P2P_MAX_REG_CLASS_CHANNELS ? c->num_channels : P2P_MAX_REG_CLASS_CHANNELS;
        if (in_set(channel, c->channel, m))
            return 1;
    }
    return 0;
}

int p2p_chan_list_contains_freq(const uint8_t* country, const struct p2p_chan_list* list, uint32_t freq,
                                uint8_t* reg_class, uint8_t* channel)
{
    // Locals keep the caller's outputs untouched when the frequency converts but the list lacks
    // the pair. Only the 20 MHz class is looked up: 5180 matches (115, 36), not an entry of class
    // 116.
    uint8_t cls = 0, ch = 0;
    if (p2p_freq_to_reg_class_chan(country, freq, &cls, &ch) != 0)
        return 0;
    if (!p2p_chan_list_includes(list, cls, ch))
        return 0;
    *reg_class = cls;
    *channel = ch;
    return 1;
}

void p2p_reg_class_intersect(const struct p2p_reg_class* a, const struct p2p_reg_class* b, struct p2p_reg_class* out)
{
    out->reg_class = a->reg_class;
    // Cleared before the input counts are read, so out must not be a or b. The classes are not
    // compared here; the caller pairs equal ones.
    out->num_channels = 0;
    const int na = a->num_channels < P2P_MAX_REG_CLASS_CHANNELS ? a->num_channels : P2P_MAX_REG_CLASS_CHANNELS;
    const int nb = b->num_channels < P2P_MAX_REG_CLASS_CHANNELS ? b->num_channels : P2P_MAX_REG_CLASS_CHANNELS;
    for (int i = 0; i < na; i++) {
        for (int j = 0; j < nb; j++) {
            if (a->channel[i] != b->channel[j])
                continue;
            // The result keeps a's order: {36, 40, 44} with {44, 36} gives {36, 44}. Repeated
            // numbers in the inputs repeat in the output, which is why the full array is checked
            // after each append.
            out->channel[out->num_channels++] = a->channel[i];
            if (out->num_channels == P2P_MAX_REG_CLASS_CHANNELS)
                return;
        }
    }
}

void p2p_chan_list_intersect(const struct p2p_chan_list* a, const struct p2p_chan_list* b, struct p2p_chan_list* out)
{
    // Wipes out before the inputs are read, so it must be a separate object.
    memset(out, 0, sizeof(*out));
    const uint64_t na = a->num_classes < P2P_MAX_REG_CLASSES ? a->num_classes : P2P_MAX_REG_CLASSES;
    const uint64_t nb = b->num_classes < P2P_MAX_REG_CLASSES ? b->num_classes : P2P_MAX_REG_CLASSES;
    for (uint64_t i = 0; i < na; i++) {
        for (uint64_t j = 0; j < nb; j++) {
            if (a->classes[i].reg_class != b->classes[j].reg_class)
                continue;
            // The intersection is built directly in the next free entry, and the entry counts only
            // if a channel survived. Otherwise it is zeroed again, as the class number was already
            // written.
            struct p2p_reg_class* r = &out->classes[out->num_classes];
            p2p_reg_class_intersect(&a->classes[i], &b->classes[j], r);
            if (r->num_channels > 0)
                out->num_classes++;
            else
                memset(r, 0, sizeof(*r));
            // Classes repeated in both lists can match more than ten times; leaving here keeps the
            // next r inside the array.
            if (out->num_classes == P2P_MAX_REG_CLASSES)
                return;
        }
    }
}
