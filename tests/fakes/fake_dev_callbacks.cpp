#include "tests/fakes/fake_dev_callbacks.h"

namespace kel_fake {

namespace {

CallbackRecorder& rec() { return callbacks(); }

void note(void* upper, const char* name)
{
    rec().upper_seen = upper;
    rec().calls.push_back(name);
}

void setup_channel_list(void* upper, uint32_t, const kel_channel* chans, uint32_t nchans, const uint8_t* classes,
                        uint32_t nclasses, uint32_t)
{
    note(upper, "setup_channel_list");
    rec().channels.assign(chans, chans + nchans);
    rec().reg_classes.assign(classes, classes + nclasses);
}

void update_txpow(void* upper, uint32_t cur, uint32_t max)
{
    note(upper, "update_txpow");
    rec().txpow_updates.emplace_back(cur, max);
}

uint32_t get_ht_macmode(void* upper, const kel_channel* chan)
{
    note(upper, "get_ht_macmode");
    rec().macmode_channels.push_back(chan);
    return rec().ht_macmode;
}

void rate_setup(void* upper, uint32_t mode, uint32_t kind, const kel_hal_rate_table* rt)
{
    note(upper, "rate_setup");
    rec().rate_setups.push_back({mode, kind, rt});
}

void rate_notify(void* upper, void* node, uint32_t)
{
    note(upper, "rate_notify");
    rec().rate_notified_nodes.push_back(node);
}

void os_notify(void* upper, void*, uint32_t) { note(upper, "os_notify"); }

uint32_t keep_chip_awake(void* upper)
{
    note(upper, "keep_chip_awake");
    return rec().keep_chip_awake;
}

const kel_dev_callbacks kTable = {
    .setup_channel_list = setup_channel_list,
    .update_txpow = update_txpow,
    .get_ht_macmode = get_ht_macmode,
    .rate_setup = rate_setup,
    .rate_notify = rate_notify,
    .os_notify = os_notify,
    .keep_chip_awake = keep_chip_awake,
};

}  // namespace

size_t CallbackRecorder::count(const std::string& name) const
{
    size_t n = 0;
    for (const std::string& c : calls)
        n += c == name;
    return n;
}

CallbackRecorder& callbacks()
{
    static CallbackRecorder* r = new CallbackRecorder();
    return *r;
}

void reset_callbacks() { callbacks() = CallbackRecorder(); }

const kel_dev_callbacks* recording_callbacks() { return &kTable; }

}  // namespace kel_fake
