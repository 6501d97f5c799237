/*
 * Builds vaps with the channel, beacon interval and TSF offset a test asks for, runs the scheduler
 * at a chosen TSF and copies its slot list out for comparison. The TSF adjust takes another way:
 * oc_vap() keeps it per vap in adjust_, and info_get(), set as the vap's callback, hands it back.
 * Being static, info_get() finds the fixture through current_, which is therefore set once the
 * base fixture is up and cleared before that is torn down.
 */
#include "tests/umac/resmgr_oc_fixture.h"

#include "tests/fakes/fake_radio.h"
#include "umac/channel/ieee80211_channel.h"

namespace umac_test {

OcTest* OcTest::current_ = nullptr;

void OcTest::SetUp()
{
    ResmgrTest::SetUp();
    current_ = this;
    ASSERT_NE(nullptr, sched());
    set_tsf(kTbtt0 - 50000);
}

void OcTest::TearDown()
{
    current_ = nullptr;
    ResmgrTest::TearDown();
}

ieee80211_chan* OcTest::ch(int n) { return chan((uint16_t)(2407 + 5 * n), IEEE80211_CHAN_B); }

int OcTest::info_get(ieee80211_vap* vap, uint32_t item, uint32_t* a, uint32_t* b)
{
    if (item != 1 || !current_)
        return -1;
    *a = current_->adjust_[vap];
    *b = 0;
    return 0;
}

ieee80211_vap* OcTest::oc_vap(uint32_t opmode, int channel, uint16_t intval_tu, int64_t tsf_offset,
                              uint32_t adjust_tu)
{
    ieee80211_vap* vap = add_vap(opmode);
    ieee80211_chan* c = ch(channel);
    vap->iv_bsschan = c;
    priv(vap)->rv_bsschan = c;
    priv(vap)->rv_state = VAP_ACTIVE;
    vap->iv_bss->ni_intval = intval_tu;
    // The sign goes into direction and the size into offset: -51200 gives direction 1 and offset
    // 51200.
    vap->iv_tsf_offset.direction = tsf_offset < 0 ? 1 : 0;
    vap->iv_tsf_offset.offset = (uint64_t)(tsf_offset < 0 ? -tsf_offset : tsf_offset);
    vap->iv_vap_info_get = info_get;
    adjust_[vap] = adjust_tu;
    return vap;
}

int OcTest::run_at(uint64_t tsf, int event)
{
    set_tsf(tsf);
    // Switching on a scheduler that is already on would make it start over, so a later run_at()
    // keeps the schedule it finds.
    if (sched()->on_off != OC_SCHED_ON)
        ieee80211_resmgr_oc_sched_set_state(rm(), OC_SCHED_ON);
    return run_event(event);
}

void OcTest::advance(uint64_t us)
{
    kel_fake::advance_tsf(ic(), 0, us);
    settle();
}

std::vector<OcSlot> OcTest::slots()
{
    std::vector<OcSlot> out;
    LIST_ENTRY* head = &schedule().slots;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        ieee80211_rm_ocs_timeslot* s = ocs_slot_of(e);
        out.push_back({s->start, s->end, s->req});
    }
    return out;
}

std::string OcTest::owners()
{
    std::string out;
    for (const OcSlot& s : slots())
        out += names_.count(s.req) ? names_[s.req] : '?';
    return out;
}

size_t OcTest::free_slots()
{
    size_t n = 0;
    for (LIST_ENTRY* e = sched()->free_slots.Flink; e != &sched()->free_slots; e = e->Flink)
        n++;
    return n;
}

bool OcTest::timer_armed() { return sched()->tsftimer->tt_active != 0; }

uint32_t OcTest::timer_at() { return sched()->tsftimer->tt_expiry_lo; }

}  // namespace umac_test
