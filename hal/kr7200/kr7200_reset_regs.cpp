// Reset-time register programming of the kr7200 family: the channel
// centres.
#include "hal/kr7200/kr7200_reset_regs.h"

#include "hal/kr7200/kr7200_state.h"

namespace {

template <typename Chan>
void centers_of(kel_hal* kh, const Chan* chan, kr7200ChanCenters* c)
{
    const uint16_t f = chan->channel;
    const uint16_t ext_offset = kr7200_from_hal(kh)->kh_ext_prot_spacing == 1 ? 15 : 10;
    if (chan->channel_flags & CHANNEL_HT40PLUS) {
        c->synth_center = (uint16_t)(f + 10);
        c->ctl_center = (uint16_t)(c->synth_center - 10);
        c->ext_center = (uint16_t)(c->synth_center + ext_offset);
    } else if (chan->channel_flags & CHANNEL_HT40MINUS) {
        c->synth_center = (uint16_t)(f - 10);
        c->ctl_center = (uint16_t)(c->synth_center + 10);
        c->ext_center = (uint16_t)(c->synth_center - ext_offset);
    } else {
        c->synth_center = c->ctl_center = c->ext_center = f;
    }
}

}  // namespace

void kr7200GetChannelCenters(kel_hal* kh, const kel_channel* chan, kr7200ChanCenters* centers)
{
    centers_of(kh, chan, centers);
}

void kr7200GetChannelCenters(kel_hal* kh, const kel_hal_chan_entry* chan, kr7200ChanCenters* centers)
{
    centers_of(kh, chan, centers);
}
