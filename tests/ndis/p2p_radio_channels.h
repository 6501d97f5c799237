// The 2.4 GHz channels 1-11 (11B, 11G and HT20) on the test radio while in
// scope: a Wi-Fi Direct device needs its listen channel among the radio's
// channels, which the recording device layer's list lacks.
#pragma once

#include <cstring>

#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"

namespace ndis_test {

class SocialChannels {
public:
    explicit SocialChannels(ieee80211_radio* ic) : ic_(ic)
    {
        saved_nchans_ = ic->ic_nchans;
        saved_modes_ = ic->ic_modecaps;
        saved_curchan_ = ic->ic_curchan;
        std::memcpy(saved_, ic->ic_channels, sizeof saved_);
        int n = 0;
        for (uint8_t ch = 1; ch <= 11; ch++) {
            for (uint32_t flags : {0xA0u, 0xC0u, 0x10080u}) {
                ieee80211_chan& c = ic->ic_channels[n++];
                c = ieee80211_chan{};
                c.ic_freq = (uint16_t)(2407 + 5 * ch);
                c.ic_ieee = ch;
                c.ic_flags = flags;
                c.ic_maxregpower = 20;
            }
        }
        ic->ic_nchans = n;
        ic->ic_modecaps |= (1u << 2) | (1u << 3) | (1u << 8);
        ic->ic_curchan = &ic->ic_channels[1];
    }
    ~SocialChannels()
    {
        ic_->ic_nchans = saved_nchans_;
        ic_->ic_modecaps = saved_modes_;
        std::memcpy(ic_->ic_channels, saved_, sizeof saved_);
        ic_->ic_curchan = saved_curchan_;
    }
    SocialChannels(const SocialChannels&) = delete;
    SocialChannels& operator=(const SocialChannels&) = delete;

private:
    ieee80211_radio* ic_;
    int32_t saved_nchans_ = 0;
    uint32_t saved_modes_ = 0;
    ieee80211_chan* saved_curchan_ = nullptr;
    ieee80211_chan saved_[IEEE80211_CHAN_MAX + 1] = {};
};

}  // namespace ndis_test
