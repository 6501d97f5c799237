// P2P channels: operating classes and channel numbers as P2P attributes
// carry them, the channel list, and the conversions to and from frequencies
// and the radio's channels.
#pragma once

#include "umac/include/ieee80211_defs.h"

#define P2P_MAX_REG_CLASSES 10
#define P2P_MAX_REG_CLASS_CHANNELS 20

struct p2p_reg_class {
    uint8_t reg_class;                              /* operating class */
    uint8_t channel[P2P_MAX_REG_CLASS_CHANNELS];    /* channel numbers */
    uint8_t num_channels;                           /* 0..20 */
};

struct p2p_chan_list {
    uint64_t num_classes;                           /* entries used, 0..10 */
    struct p2p_reg_class classes[P2P_MAX_REG_CLASSES];
};

/* A country string whose third byte is this selects the global classes. */
#define P2P_COUNTRY_GLOBAL 0x04

/* (class, channel) of a 20 MHz frequency: 0, or -1 with the outputs left
   alone. The country is not consulted. */
int p2p_freq_to_reg_class_chan(const uint8_t* country, uint32_t freq, uint8_t* reg_class, uint8_t* channel);
/* The HT40 class of a primary channel (above: the secondary lies above):
   0, or -1 with the output left alone. */
int p2p_ht40_reg_class(int five_ghz, int above, uint8_t channel, uint8_t* reg_class);
/* The radio's channel as (class, channel): 0 or -1. */
int wlan_p2p_chan_convert_to_p2p_channel(const struct ieee80211_chan* chan, const uint8_t* country,
                                         uint8_t* reg_class, uint8_t* channel);
/* Frequency in MHz of (class, channel) under the country, or -1. */
int wlan_p2p_channel_to_freq(const uint8_t* country, int reg_class, int channel);

/* 1 when some entry of the class lists the channel. */
int p2p_chan_list_includes(const struct p2p_chan_list* list, uint8_t reg_class, uint8_t channel);
/* 1 when the frequency converts and its (class, channel) is in the list,
   with the pair in the outputs; else 0. */
int p2p_chan_list_contains_freq(const uint8_t* country, const struct p2p_chan_list* list, uint32_t freq,
                                uint8_t* reg_class, uint8_t* channel);
/* out = the channels both lists carry, class by class (out is zeroed). */
void p2p_chan_list_intersect(const struct p2p_chan_list* a, const struct p2p_chan_list* b,
                             struct p2p_chan_list* out);
void p2p_reg_class_intersect(const struct p2p_reg_class* a, const struct p2p_reg_class* b,
                             struct p2p_reg_class* out);
