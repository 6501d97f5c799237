// The vap's device-layer information bridge: four module registrations over
// the device layer's one, dispatch by mask, the busy retries of the last
// deregistration, get and set passed through.
#include <string>
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/vap/ieee80211_vap_kel_info.h"

namespace umac_test {
namespace {

// The device layer as the vap's five information slots reach it.
struct DeviceSide {
    // Calls in order; info_get leaves no entry here, so a test of get checks the values instead.
    std::vector<std::string> calls;
    std::vector<uint32_t> masks;           // mask argument of reg and update
    // Kept from the registration together with ctx, so that a test can raise device events itself.
    ieee80211_vap_kel_info_cb cb = nullptr;
    void* ctx = nullptr;
    int reg_answer = 0;
    int dereg_busy = 0;                    // this many busy answers before 0
    int get_answer = 0;
};
// The slot functions get no pointer to the test's state, so they find it here. SetUp points it at
// the running fixture's member before any slot can be called.
DeviceSide* dev;

int reg(ieee80211_vap*, uint32_t mask, ieee80211_vap_kel_info_cb cb, void* ctx)
{
    dev->calls.push_back("reg");
    dev->masks.push_back(mask);
    dev->cb = cb;
    dev->ctx = ctx;
    return dev->reg_answer;
}
int update(ieee80211_vap*, uint32_t mask)
{
    dev->calls.push_back("update");
    dev->masks.push_back(mask);
    return 0;
}
// With dereg_busy at 19 the first 19 calls answer 1 and the twentieth answers 0.
int dereg(ieee80211_vap*)
{
    dev->calls.push_back("dereg");
    if (dev->dereg_busy > 0) {
        dev->dereg_busy--;
        return 1;
    }
    return 0;
}
// Different factors for the two outputs reveal a swap. Both are written even when the answer is a
// failure.
int info_get(ieee80211_vap*, uint32_t item, uint32_t* a, uint32_t* b)
{
    *a = item * 10;
    *b = item * 100;
    return dev->get_answer;
}
int info_set(ieee80211_vap*, uint32_t item, uint32_t a, uint32_t)
{
    dev->calls.push_back("set " + std::to_string(item) + " " + std::to_string(a));
    return 0;
}

struct Heard {
    std::vector<std::pair<int, uint32_t>> events;  // (module, first value)
};
// The context handed over with a registration. All modules share one Heard, so the order of events
// across modules is kept.
struct Module {
    Heard* heard;
    int id;
};
void on_event(void* ctx, uint32_t, uint32_t first, uint32_t)
{
    Module* m = static_cast<Module*>(ctx);
    m->heard->events.push_back({m->id, first});
}

class KelInfoTest : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        dev = &dev_;
        attach();
        vap_ = create_vap(IEEE80211_M_HOSTAP);
        vap_->iv_reg_vap_kel_info_notify = reg;
        vap_->iv_update_vap_kel_info_notify = update;
        vap_->iv_dereg_vap_kel_info_notify = dereg;
        vap_->iv_vap_info_get = info_get;
        vap_->iv_vap_info_set = info_set;
        // Five modules, one more than the bridge has entries for, so that a refusal can be
        // provoked.
        for (int i = 0; i < 5; i++)
            modules_[i] = {&heard_, i};
    }
    // The module's address is the callback context, so modules_ must stay in place while the entry
    // is registered. Null means the registration was refused.
    ieee80211_vap_kel_info_entry* reg_module(int i, uint32_t mask)
    {
        return ieee80211_vap_kel_info_reg_notify(vap_, mask, on_event, &modules_[i]);
    }
    DeviceSide dev_;
    ieee80211_vap* vap_ = nullptr;
    Heard heard_;
    Module modules_[5];
};

TEST_F(KelInfoTest, FifthRegistrationIsRefusedAndAFreedEntryIsReused)
{
    ieee80211_vap_kel_info_entry* e[4];
    for (int i = 0; i < 4; i++)
        ASSERT_NE(nullptr, e[i] = reg_module(i, 1u << i));
    EXPECT_EQ(nullptr, reg_module(4, 0x10));
    EXPECT_EQ(0, ieee80211_vap_kel_info_dereg_notify(e[1]));
    EXPECT_EQ(e[1], reg_module(4, 0x10)) << "the freed entry";
    // The first four masks join to 0xF; freeing e[1] takes out 0x2 and leaves 0xD, and the fifth
    // module adds 0x10, giving 0x1D. The refused attempt left no trace.
    EXPECT_EQ(0x1Du, vap_->iv_kel_info->ki_mask);
    // e[1] now stands for module 4, so these four calls empty the table.
    for (ieee80211_vap_kel_info_entry* x : {e[0], e[1], e[2], e[3]})
        ieee80211_vap_kel_info_dereg_notify(x);
    EXPECT_EQ(0u, vap_->iv_kel_info->ki_mask);
    EXPECT_EQ(0u, vap_->iv_kel_info->ki_count);
}

TEST_F(KelInfoTest, SubsetMaskMakesNoDeviceCallAndDispatchFollowsTheMasks)
{
    ieee80211_vap_kel_info_entry* a = reg_module(0, 0x3);
    ieee80211_vap_kel_info_entry* b = reg_module(1, 0x1);
    ieee80211_vap_kel_info_entry* c = reg_module(2, 0x4);
    ASSERT_TRUE(a && b && c);
    // Mask 0x3 registers with the device, 0x1 is already covered, and 0x4 widens the union to 0x7
    // by an update.
    EXPECT_EQ((std::vector<std::string>{"reg", "update"}), dev_.calls) << "the subset adds nothing";
    EXPECT_EQ((std::vector<uint32_t>{0x3, 0x7}), dev_.masks);
    ASSERT_NE(nullptr, dev_.cb);

    // With b gone, event 0x1 must reach module 0 alone, whose mask 0x3 includes it; event 0x4
    // reaches only module 2.
    ieee80211_vap_kel_info_dereg_notify(b);
    dev_.cb(dev_.ctx, 0x4, 44, 0);
    dev_.cb(dev_.ctx, 0x1, 11, 0);
    EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{2, 44}, {0, 11}}), heard_.events);
    ieee80211_vap_kel_info_dereg_notify(a);
    ieee80211_vap_kel_info_dereg_notify(c);
}

struct BusyCase {
    int busy;
    int expect;
    size_t tries;
};

class KelInfoBusyTest : public KelInfoTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(KelInfoBusyTest, LastDeregistrationRetriesWhileTheDeviceIsBusy)
{
    ieee80211_vap_kel_info_entry* e = reg_module(0, 1);
    // Drops the registration's own entry, so the size below counts deregistration attempts only.
    dev_.calls.clear();
    dev_.dereg_busy = GetParam().busy;
    EXPECT_EQ(GetParam().expect, ieee80211_vap_kel_info_dereg_notify(e));
    EXPECT_EQ(GetParam().tries, dev_.calls.size());
}

// These values pin the limit at 20 attempts: 19 busy answers still end in success on the last one,
// while 20 use up all attempts and the busy answer 1 is returned.
INSTANTIATE_TEST_SUITE_P(Answers, KelInfoBusyTest,
                         ::testing::Values(BusyCase{0, 0, 1}, BusyCase{19, 0, 20}, BusyCase{20, 1, 20}));

TEST_F(KelInfoTest, RefusedDeviceRegistrationLeavesTheEntryFree)
{
    // A nonzero answer from the device must undo the claim on the entry: no count, and slot 0 not
    // in use.
    dev_.reg_answer = -5;
    EXPECT_EQ(nullptr, reg_module(0, 1));
    EXPECT_EQ(0u, vap_->iv_kel_info->ki_count);
    EXPECT_EQ(0u, vap_->iv_kel_info->ki_entries[0].ke_in_use);
    EXPECT_EQ(-0xC000000D, ieee80211_vap_kel_info_dereg_notify(nullptr));
}

TEST_F(KelInfoTest, GetAndSetPassThrough)
{
    uint32_t a = 0, b = 0;
    EXPECT_EQ(0, ieee80211_vap_kel_info_get(vap_, 2, &a, &b));
    EXPECT_EQ(20u, a);
    EXPECT_EQ(200u, b);
    EXPECT_EQ(0, ieee80211_vap_kel_info_set(vap_, 2, 7, 0));
    EXPECT_EQ("set 2 7", dev_.calls.back());
    // The bridge hands back the device's status negated. In 32 bits the negation of 0xC000000D is
    // 0x3FFFFFF3, so the result is a positive int.
    dev_.get_answer = 0xC000000D;
    EXPECT_EQ(-0xC000000D, ieee80211_vap_kel_info_get(vap_, 2, &a, &b));
}

}  // namespace
}  // namespace umac_test
