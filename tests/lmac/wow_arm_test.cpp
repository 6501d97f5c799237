// Wake-on-wireless arming and wake-up on the recording hardware layer: the
// order of the chip calls, the default patterns, the wake-event word, the
// PCI power-management word, the coexistence events, the wake reason and
// the offload read-back, and a refusal of the hardware layer.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lmac/kel_wow.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// Doubles as the address the default patterns must carry: up() copies it into sc_curbssid, and the
// table test expects it at pattern bytes 10 and 16.
const uint8_t kBssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// What a test chooses before up(). The fields turn into capabilities, chip data and configuration
// ahead of the attach, so changing an Opts afterwards has no effect.
struct Opts {
    uint32_t slots = 16;
    uint32_t version = 0;
    std::vector<uint32_t> caps;
    bool cfg16 = false;       // software offload enabled
    bool cfg17 = false;
    bool cfg19 = false;
    bool pme = false;
    bool transport = true;    // the Bluetooth-side transport flag (bit 22)
    uint8_t wiring = 0;       // Bluetooth coexistence
};

class WowArmTest : public LmacTest {
protected:
    // Brings up an opened device that is ready to arm. A failing ASSERT in here only leaves up(),
    // not the test that called it, so later failures in a test can stem from this step.
    void up(const Opts& o = Opts())
    {
        // Without capability 37 the attach leaves sc_wow_info null, and wow() would have nothing
        // to return.
        cap(37);
        cap(134, 0, o.slots);
        for (uint32_t c : o.caps)
            cap(c);
        // The version belongs to the chip that the next attach creates, so it has to be set before
        // attach_ok().
        next_chip().swwow_version = o.version;
        config_.wow_switch[0] = o.cfg16;
        config_.wow_switch[1] = o.cfg17;
        config_.wow_switch[3] = o.cfg19;
        config_.wow_pme = o.pme;
        if (o.wiring)
            coex_wiring(o.wiring);
        attach_ok();
        ASSERT_EQ(STATUS_SUCCESS, open(2437, CHANNEL_G | CHANNEL_HT20));
        if (o.transport)
            sc->sc_ops.set_wow_rekey_flag(sc, 1);
        std::memcpy(sc->sc_curbssid, kBssid, 6);
        // The two bytes differ so that their order shows: the default patterns carry 0x23 in byte
        // 2 and 0xC1 in byte 3, low byte first.
        wow()->assoc_id = 0xC123;
        // Both logs start empty here, so the counts and orders that tests check cover only what
        // they do after up().
        hal_state().calls.clear();
        kel_fake::services().calls.clear();
    }
    kel_wow_info* wow() { return sc->sc_wow_info; }
    NTSTATUS arm() { return sc->sc_ops.set_wow_enable(sc, 0); }
    // Stores a user pattern that can be told apart later: byte 0 is 0x08 and byte 4 is the seed,
    // which is also the id. Different seeds are needed because an identical pattern would take no
    // second slot. The buffers are 256 bytes whatever the length, and the answer is 0 when the
    // pattern is accepted.
    int32_t add(uint8_t seed, uint32_t length = 30)
    {
        std::vector<uint8_t> p(256, 0), m(256, 0);
        p[0] = 0x08;
        p[4] = seed;
        m[0] = 0xFF;
        return sc->sc_ops.wow_add_wakeup_pattern(sc, seed, p.data(), m.data(), length);
    }
    // The hardware-layer calls of arming that the order fixes, with the masks.
    std::vector<std::string> arming_calls()
    {
        // Calls outside this set are dropped, so unrelated chip calls do not disturb the
        // comparison. Names listed here but missing from an expected list, such as nlo_prep, are
        // thereby checked not to happen. A new arming call stays unchecked until it is added.
        static const std::set<std::string> keep = {
            "wait_bt_cal_done", "wow_apply_pattern", "set_interrupts", "wowoffload_prep",
            "wowoffload_download_rekey_data", "wowoffload_download_vexa_magic", "wowoffload_download_vexa_swka",
            "wowoffload_download_arp_info", "wowoffload_download_ns_info", "wowoffload_download_fixed_pattern",
            "wowoffload_download_timer_wakeup_interval", "nlo_prep", "wow_enable", "wow_set_offload_flag"};
        std::vector<std::string> out;
        for (const kel_fake::HalCall& c : hal_state().calls) {
            if (!keep.count(c.slot))
                continue;
            std::string s = c.slot;
            // For these calls the first argument is part of the check: the interrupt mask, the
            // flag value or the record index. It is appended in hexadecimal without a prefix, so a
            // mask of 0x80040000 gives "set_interrupts(80040000)".
            if (c.slot == "set_interrupts" || c.slot == "wow_set_offload_flag" ||
                c.slot.find("_info") != std::string::npos || c.slot.find("swka") != std::string::npos) {
                char buf[32];
                std::snprintf(buf, sizeof(buf), "(%llx)", (unsigned long long)c.a);
                s += buf;
            }
            out.push_back(s);
        }
        return out;
    }
    // Expects exactly one wow_enable since the log was cleared. With none it returns an empty
    // record, so the test goes on to fail on its values instead of indexing an empty list.
    kel_fake::HalCall enable_call()
    {
        const auto e = hal_state().only("wow_enable");
        EXPECT_EQ(1u, e.size());
        return e.empty() ? kel_fake::HalCall{} : e[0];
    }
    // The last power-management control word written (its PME status bit
    // is write-one-to-clear, so it does not read back).
    uint16_t pm_word()
    {
        const auto w = pci_.writes_at(0x44);
        // The bytes lie low byte first: 0x03 then 0x80 gives 0x8003. The result 0 can mean that no
        // full word was written at 0x44 as well as that the last word was 0.
        return w.empty() || w.back().bytes.size() < 2 ? 0 : (uint16_t)(w.back().bytes[0] | w.back().bytes[1] << 8);
    }
};

/* ---- arming ------------------------------------------------------------------------ */

TEST_F(WowArmTest, ArmingCallsTheChipInItsOrder)
{
    Opts o;
    // Capability 120 alone is not enough for the downloads expected below; cfg16 has to be on as
    // well.
    o.caps = {120};   // group-key offload: the offload engine
    o.cfg16 = true;
    up(o);
    ASSERT_EQ(0, add(1));
    wow()->enable_word = KEL_WOW_EV_PATTERN | KEL_WOW_EV_BEACON_LOSS;
    // Only the mask in the hardware layer is set, so the saved value checked below has to come
    // from there.
    hal_state().imask = 0x1234;
    ASSERT_EQ(STATUS_SUCCESS, arm());
    // One wow_apply_pattern is expected, for the user pattern: with sixteen slots and the offload
    // engine the two default patterns are left out. The key, ARP and neighbour-solicitation
    // records are downloaded for index 0 and 1 although the test stored none. Interrupts are
    // masked before the downloads, and the offload flag is set only after wow_enable.
    const std::vector<std::string> want = {
        "wait_bt_cal_done",
        "wow_apply_pattern",
        "set_interrupts(0)", "set_interrupts(0)",
        "set_interrupts(80040000)", "set_interrupts(80040000)",
        "wowoffload_prep", "wowoffload_download_rekey_data", "wowoffload_download_vexa_magic",
        "wowoffload_download_vexa_swka(0)", "wowoffload_download_vexa_swka(1)",
        "wowoffload_download_arp_info(0)", "wowoffload_download_arp_info(1)",
        "wowoffload_download_ns_info(0)", "wowoffload_download_ns_info(1)",
        "wow_enable", "wow_set_offload_flag(1)",
    };
    EXPECT_EQ(want, arming_calls());
    EXPECT_EQ(0x1234u, wow()->saved_imask) << "the mask from before arming";
    EXPECT_EQ(1u, sc->sc_wow_state & 1) << "in wake-on-wireless";
    EXPECT_TRUE(sc->sc_flags2 & KEL_F2_WOW_SLEEP) << "armed";
    EXPECT_EQ(0, sc->sc_wow_running);
    EXPECT_EQ(0, sc->sc_pwrsave_hold);
    EXPECT_EQ(0u, sc->sc_wow_wake) << "cleared when the offloads are armed";
    // The low two bits hold power state 3 (D3), and 0x8000 is the PME status bit written as one to
    // clear it. The PME enable bit 0x0100 is absent because wow_pme is off.
    EXPECT_EQ(0x8003, pm_word());
    EXPECT_GE(kel_fake::services().count("hal:stop_dma_receive") + kel_fake::services().count("hal:stop_pcu_receive"),
              1u) << "receive stopped for the downloads";
}

TEST_F(WowArmTest, AnInvalidDeviceIsRefusedBeforeTheChipIsTouched)
{
    up();
    // Set after up(), since the device must first attach and open as a valid one.
    sc->sc_flags |= KEL_F_INVALID;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, arm());
    EXPECT_TRUE(arming_calls().empty());
    EXPECT_EQ(0, sc->sc_wow_running);
    sc->sc_flags &= ~KEL_F_INVALID;
}

TEST_F(WowArmTest, PmeIsEnabledWhenConfigured)
{
    Opts o;
    o.pme = true;
    up(o);
    ASSERT_EQ(STATUS_SUCCESS, arm());
    // This is the 0x8003 of ordinary arming plus the PME enable bit 0x0100.
    EXPECT_EQ(0x8103, pm_word());
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.wow_wakeup(sc));
    // Waking goes back to power state 0 and drops PME enable, while the status bit is again
    // written as one to clear it.
    EXPECT_EQ(0x8000, pm_word());
}

// One row of the default-pattern table. The mask holds just the first four of 32 mask bytes, the
// others being 0xFF. retry_copy tells whether a third default pattern follows the user patterns.
struct DefaultCase {
    const char* what;
    std::vector<uint32_t> caps;
    uint8_t mask[4];
    bool aid_bytes;
    uint32_t user;          // user patterns added
    bool retry_copy;
    uint32_t slots = 16;
};

class WowDefaultPatterns : public WowArmTest, public ::testing::WithParamInterface<DefaultCase> {};

// Capability 55 selects the mask, the association id needs both 55 and 62, and the retry copy
// needs 62 and room below index 16. Two defaults and 13 user patterns make 15, so the copy takes
// index 15; with 14 they make 16 and it is left out. The last rows report 22 slots because 16
// would accept only 13 user patterns.
const DefaultCase kDefaultCases[] = {
    {"without capability 55", {}, {0xEF, 0x3F, 0x00, 0xFC}, false, 1, false},
    {"capability 55", {55}, {0xFE, 0x03, 0xC0, 0xFF}, false, 1, false},
    {"capabilities 55 and 62", {55, 62}, {0xF0, 0x03, 0xC0, 0xFF}, true, 1, true},
    {"62 without 55", {62}, {0xEF, 0x3F, 0x00, 0xFC}, false, 1, true},
    {"62 with 13 user patterns: k 15", {55, 62}, {0xF0, 0x03, 0xC0, 0xFF}, true, 13, true, 22},
    {"62, but 14 user patterns fill k to 16", {55, 62}, {0xF0, 0x03, 0xC0, 0xFF}, true, 14, false, 22},
};

TEST_P(WowDefaultPatterns, DisassociationThenDeauthenticationFromTheAccessPoint)
{
    const DefaultCase& c = GetParam();
    Opts o;
    o.caps = c.caps;
    o.slots = c.slots;
    up(o);
    for (uint32_t i = 0; i < c.user; i++)
        ASSERT_EQ(0, add((uint8_t)(i + 1)));
    wow()->enable_word = KEL_WOW_EV_PATTERN;
    ASSERT_EQ(STATUS_SUCCESS, arm());
    const auto& p = hal_state().patterns;
    ASSERT_EQ(2 + c.user + (c.retry_copy ? 1 : 0), p.size()) << c.what;
    // The indexes must run from 0 without a gap, across defaults, user patterns and the retry copy
    // alike.
    for (uint32_t i = 0; i < p.size(); i++)
        EXPECT_EQ(i, p[i].index) << c.what;
    // The pattern is the start of an 802.11 management frame: 0xA0 in byte 0 is a disassociation,
    // and bytes 10 and 16 start the transmitter address and the BSSID, which are both the access
    // point. The receiver address in bytes 4 to 9 stays zero.
    std::vector<uint8_t> want(22, 0);
    want[0] = 0xA0;
    std::memcpy(&want[10], kBssid, 6);
    std::memcpy(&want[16], kBssid, 6);
    if (c.aid_bytes) {
        want[2] = 0x23;
        want[3] = 0xC1;
    }
    EXPECT_EQ(want, p[0].pattern) << c.what;
    EXPECT_EQ(22u, p[0].length);
    std::vector<uint8_t> mask(32, 0xFF);
    std::memcpy(mask.data(), c.mask, 4);
    EXPECT_EQ(mask, p[0].mask) << c.what;
    // Only the frame type changes for the second default, so the same buffer serves again; 0xC0 is
    // a deauthentication.
    want[0] = 0xC0;
    EXPECT_EQ(want, p[1].pattern) << c.what;
    EXPECT_EQ(0x08, p[2].pattern[0]) << "then the user patterns";
    EXPECT_EQ(30u, p[2].length);
    if (c.retry_copy) {
        // 0x08 in byte 1 is the retry bit of the frame control field. The copy comes after the
        // user patterns, hence the look at the last entry.
        want[1] = 0x08;
        EXPECT_EQ(want, p.back().pattern) << c.what << ": the retried deauthentication";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WowDefaultPatterns, ::testing::ValuesIn(kDefaultCases));

TEST_F(WowArmTest, NoDefaultPatternsWithSixteenSlotsAndTheOffloadEngine)
{
    Opts o;
    // 55 and 62 would shape the defaults and add the retry copy. Capability 126 brings in the
    // offload engine, and with sixteen slots that keeps all three from being written.
    o.caps = {55, 62, 126};
    up(o);
    ASSERT_EQ(0, add(1));
    ASSERT_EQ(0, add(2));
    wow()->enable_word = KEL_WOW_EV_PATTERN;
    ASSERT_EQ(STATUS_SUCCESS, arm());
    const auto& p = hal_state().patterns;
    ASSERT_EQ(2u, p.size());
    EXPECT_EQ(0x08, p[0].pattern[0]);
    EXPECT_EQ(1, p[0].pattern[4]);
    EXPECT_EQ(2, p[1].pattern[4]);
    // With no defaults in front, the user patterns start at index 0, so the second one is at 1.
    EXPECT_EQ(1u, p[1].index);
}

TEST_F(WowArmTest, WithoutThePatternEventNoPatternIsWritten)
{
    up();
    ASSERT_EQ(0, add(1));
    // The stored pattern stays in its slot, but without the pattern bit in the enable word neither
    // it nor the defaults reach the chip.
    wow()->enable_word = KEL_WOW_EV_MAGIC;
    ASSERT_EQ(STATUS_SUCCESS, arm());
    EXPECT_TRUE(hal_state().patterns.empty());
}

// One row of the event table: the settings made before arming, and the two results read from the
// wow_enable call, namely the event word and whether the offload engine is reported active.
struct EventCase {
    const char* what;
    Opts opts;
    uint32_t enable_word;
    uint32_t word3;          // option word 3 (option words 1 and 2 are 0)
    uint32_t timer_ms;
    bool nlo;
    bool magic_password;
    bool keepalive;
    uint32_t swoi;
    uint32_t events;
    bool active;
};

// Builds an Opts by position to keep the table rows short. The defaults match those of Opts, with
// the transport present.
Opts opts(std::vector<uint32_t> caps, bool cfg16, uint32_t version = 0, bool transport = true, bool cfg17 = false,
          bool cfg19 = false)
{
    Opts o;
    o.caps = caps;
    o.cfg16 = cfg16;
    o.version = version;
    o.transport = transport;
    o.cfg17 = cfg17;
    o.cfg19 = cfg19;
    return o;
}

class WowEvents : public WowArmTest, public ::testing::WithParamInterface<EventCase> {};

// Option word 3 is joined in: 0x1 | 0x30 gives 0x31. With cfg17, 0x9 | 0x10 loses 0x8 and gives
// 0x11, while 0x20 in word 3 keeps it, giving 0x29. A magic password turns 0x2 into 0x1000, so 0x3
// becomes 0x1001, and cfg19 restores the 0x2. A timer discards everything else and leaves 0x4000.
const EventCase kEventCases[] = {
    {"plain: the enable word", opts({}, false), 0x9, 0, 0, false, false, false, 0, 0x9, false},
    {"the option words join with the transport", opts({}, false), 0x1, 0x30, 0, false, false, false, 0, 0x31, false},
    {"and not without it", opts({}, false, 0, false), 0x1, 0x30, 0, false, false, false, 0, 0x1, false},
    {"SWOI option bits", opts({}, false), 0x1, 0, 0, false, false, false, 3, 0x601, false},
    {"bit 17 without AP loss drops beacon loss", opts({}, false, 0, true, true), 0x9, 0x10, 0, false, false, false,
     0, 0x11, false},
    {"bit 17 with AP loss keeps it", opts({}, false, 0, true, true), 0x9, 0x20, 0, false, false, false, 0, 0x29,
     false},
    {"timer: 0x4000 only", opts({132}, false, 1), 0x3, 0xE0, 1000, false, false, false, 0, 0x4000, true},
    {"network list without offload", opts({133}, false), 0x3, 0, 0, true, false, false, 0, 0, true},
    {"network list with the offload", opts({133, 120}, true), 0x3, 0, 0, true, false, false, 0, 0x3, true},
    {"magic password replaces the magic packet", opts({129}, true), 0x3, 0, 0, false, true, false, 0, 0x1001, true},
    {"bit 19 adds the magic packet back", opts({129}, true, 0, true, false, true), 0x3, 0, 0, false, true, false, 0,
     0x1003, true},
    {"no four-way handshake event without bit 24", opts({129}, true), 0x1, 0x80, 0, false, false, false, 0, 0x1,
     true},
    {"bit 24 keeps it", opts({128}, true), 0x1, 0x80, 0, false, false, false, 0, 0x81, true},
    {"keep-alive frames", opts({130}, true), 0x1, 0, 0, false, false, true, 0, 0x2001, true},
    {"offload engine but bit 16 off", opts({130}, false), 0x1, 0x80, 0, false, false, true, 0, 0x81, false},
};

TEST_P(WowEvents, TheWakeEventWord)
{
    const EventCase& c = GetParam();
    up(c.opts);
    wow()->enable_word = c.enable_word;
    // The last argument is option word 3; it goes in before arming because the event word is
    // composed there.
    sc->sc_ops.wow_set_timing(sc, 0, 0, c.word3);
    wow()->swoi_options = c.swoi;
    if (c.timer_ms) {
        ASSERT_EQ(1u, sc->sc_ops.wow_set_wakeup_timer(sc, c.timer_ms));
    }
    if (c.nlo) {
        const uint8_t profile[8] = {1};
        sc->sc_ops.set_nlo_profile(sc, 0, profile, sizeof(profile));
    }
    if (c.magic_password) {
        const uint8_t pw[6] = {1, 2, 3, 4, 5, 6};
        ASSERT_EQ(1u, sc->sc_ops.wow_enable_magic_password(sc, pw));
    }
    if (c.keepalive) {
        // The first byte must not leave the frame all zero, since such a frame is stored disabled
        // and would add no 0x2000 to the event word.
        const uint8_t frame[24] = {0x48};
        ASSERT_EQ(1u, sc->sc_ops.wow_set_keepalive(sc, 1, 1000, sizeof(frame), frame));
    }
    ASSERT_EQ(STATUS_SUCCESS, arm());
    const kel_fake::HalCall e = enable_call();
    // The first recorded argument is the event word; bit 0 of the third one says whether the
    // offload engine is active.
    EXPECT_EQ(c.events, (uint32_t)e.a) << c.what;
    EXPECT_EQ(c.active, (bool)(e.c & 1)) << c.what << ": offload active";
}

INSTANTIATE_TEST_SUITE_P(Table, WowEvents, ::testing::ValuesIn(kEventCases));

TEST_F(WowArmTest, ATimerArmsWithoutTheNetworkListAndIsOneShot)
{
    Opts o;
    // Both features are available, so it is the timer that pushes the network list aside, not a
    // missing capability. The timer also needs version 1.
    o.caps = {132, 133};
    o.version = 1;
    up(o);
    const uint8_t profile[8] = {1};
    sc->sc_ops.set_nlo_profile(sc, 0, profile, sizeof(profile));
    ASSERT_EQ(1u, sc->sc_ops.wow_set_wakeup_timer(sc, 5000));
    ASSERT_EQ(STATUS_SUCCESS, arm());
    EXPECT_EQ(1u, hal_state().count("wowoffload_download_timer_wakeup_interval"));
    EXPECT_EQ(5000u, hal_state().only("wowoffload_download_timer_wakeup_interval")[0].a);
    EXPECT_EQ(0u, sc->sc_flags3 & sc_nlo_enable) << "a timer clears the network-list offload";

    // The chip reports a different reason on purpose, to show that a wake-up from timer arming
    // answers 0x4000 regardless.
    hal_chip().wake_status = 0x1;
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.wow_wakeup(sc));
    EXPECT_EQ(0x4000u, sc->sc_ops.wow_get_info_field(sc)) << "the timer, whatever the chip says";
    // Cleared by the wake-up, so the interval has to be set again before another arming can use
    // it.
    EXPECT_EQ(0u, wow()->wakeup_timer_ms);
}

TEST_F(WowArmTest, CoexistenceHearsThePowerStateThenTheStop)
{
    Opts o;
    o.wiring = 4;
    config_.btcoex.agent = 1;
    up(o);
    ASSERT_TRUE(sc->sc_flags3 & KEL_F3_BTCOEX);
    RecordingScheme scheme(KEL_BT_SCHEME_SCO);
    std::vector<std::string> seen;
    // Each action is tagged with what the chip has been asked to do so far. "free+patterns"
    // therefore means that patterns were written but wow_enable had not yet been called.
    scheme.action = [&](kel_dev*, const char* what) {
        seen.push_back(std::string(what) + (hal_state().count("wow_apply_pattern") ? "+patterns" : "") +
                       (hal_state().count("wow_enable") ? "+enabled" : ""));
    };
    // The recorder is installed by hand after the attach. It lives on this test's stack, so it
    // must still exist while arm() pauses and frees it.
    sc->sc_btinfo.scheme = &scheme.base;
    sc->sc_btinfo.cur_scheme.scheme = KEL_BT_SCHEME_SCO;
    // Without the pattern event wow_apply_pattern would never be called, and the "+patterns" tags
    // could not appear.
    wow()->enable_word = KEL_WOW_EV_PATTERN;
    ASSERT_EQ(STATUS_SUCCESS, arm());
    // Event 6 with 1 pauses the scheme before the patterns; event 7 stops
    // it (pause, free) before the chip is armed.
    EXPECT_EQ((std::vector<std::string>{"pause", "pause+patterns", "free+patterns"}), seen);
    EXPECT_EQ(nullptr, sc->sc_btinfo.scheme);
}

/* ---- wake-up ------------------------------------------------------------------------ */

TEST_F(WowArmTest, WakeUpRestoresTheMaskAndRecordsTheChipsReason)
{
    up();
    // The chip's mask and the driver's copy start out equal, so that both can be checked for
    // restoration after the wake-up.
    hal_state().imask = 0x0ABC;
    sc->sc_imask = 0x0ABC;
    const LONG refs = sc->sc_wake_refs;
    ASSERT_EQ(STATUS_SUCCESS, arm());
    EXPECT_EQ(KEL_INT_GLOBAL, sc->sc_imask);
    hal_chip().wake_status = 0x20001;
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.wow_wakeup(sc));
    EXPECT_EQ(0x0001u, sc->sc_ops.wow_get_info_field(sc)) << "low 16 bits";
    EXPECT_EQ(0x0ABCu, hal_state().imask);
    EXPECT_EQ(0x0ABCu, sc->sc_imask);
    EXPECT_EQ(0u, sc->sc_wow_state & 1);
    EXPECT_FALSE(sc->sc_flags2 & KEL_F2_WOW_SLEEP);
    EXPECT_EQ(refs + 1, sc->sc_wake_refs);
    EXPECT_EQ(1u, sc->sc_wow_wakeups);
    EXPECT_EQ(1u, sc->sc_wow_wakeups_status);
    EXPECT_EQ(0x8000, pm_word());
    EXPECT_EQ(0, sc->sc_pwrsave_hold);
    const auto flag = hal_state().only("wow_set_offload_flag");
    // Arming made the first call, with 1, and the wake-up the second, with 0.
    ASSERT_EQ(2u, flag.size());
    EXPECT_EQ(0u, flag[1].a);

    ASSERT_EQ(STATUS_SUCCESS, arm());
    // With no reason from the chip, the beacon-miss flag supplies 0x8. Reading it consumes the
    // flag, and the wake-up still counts among those with a status.
    hal_chip().wake_status = 0;
    sc->sc_flags2 |= KEL_F2_WOW_BMISS;  // what the interrupt classification leaves for a beacon miss while armed
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.wow_wakeup(sc));
    EXPECT_EQ(0x8u, sc->sc_ops.wow_get_info_field(sc));
    EXPECT_FALSE(sc->sc_flags2 & KEL_F2_WOW_BMISS);
    EXPECT_EQ(2u, sc->sc_wow_wakeups);
    EXPECT_EQ(2u, sc->sc_wow_wakeups_status);
}

TEST_F(WowArmTest, TheOffloadValuesAreReadBackToTheirOffsets)
{
    Opts o;
    o.caps = {120};
    o.cfg16 = true;
    up(o);
    ASSERT_EQ(STATUS_SUCCESS, arm());
    // Each kind gets its own high digit, for example 0x33 for kind 2, byte 3, so a value copied
    // from the wrong kind or shifted by a byte shows up.
    for (uint32_t k = 0; k < 7; k++)
        for (uint32_t i = 0; i < 16; i++)
            hal_chip().retrieved[k][i] = (uint8_t)(0x10 * (k + 1) + i);
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.wow_wakeup(sc));
    const uint8_t* b = wow()->offload->bytes;
    // The rows are sorted by offset, not by kind: the values fill bytes 120 to 155 and 908 to 931
    // without gaps, and kinds 6, 5 and 4 come in reverse.
    struct {
        uint32_t kind, at, bytes;
    } const want[] = {{0, 120, 8}, {1, 128, 8}, {2, 136, 4}, {3, 140, 16}, {6, 908, 2}, {5, 910, 16}, {4, 926, 6}};
    for (const auto& w : want)
        EXPECT_EQ(0, std::memcmp(b + w.at, hal_chip().retrieved[w.kind], w.bytes)) << "kind " << w.kind;
    EXPECT_EQ(1u, hal_state().count("wowoffload_post"));
    EXPECT_EQ(1u, sc->sc_wow_wake) << "the software wake flag";
}

// The chip may raise a cause the moment wake-up unmasks it: the interrupt
// routine then already filters with the restored mask and takes the cause
// as the device's, rather than reading it away as someone else's.
TEST_F(WowArmTest, AnInterruptTheMomentWakeUpUnmasksTheChipIsTheDevices)
{
    up();
    hal_state().imask = KEL_INT_GLOBAL | KEL_INT_RX;
    sc->sc_imask = KEL_INT_GLOBAL | KEL_INT_RX;
    ASSERT_EQ(STATUS_SUCCESS, arm());
    ASSERT_FALSE(sc->sc_imask & KEL_INT_RX);
    uint32_t answers = 0, answer = 0;
    // Runs inside the set_interrupts call, as a real interrupt could. Masks without receive are
    // passed over, and the counter lets only the first unmasking raise the cause; later ones are
    // still counted, so the check for 1 also proves a single unmasking.
    hal_state().on_set_interrupts = [&](uint32_t mask) {
        if (!(mask & KEL_INT_RX) || answers++)
            return;
        hal_state().causes = KEL_INT_RX;
        hal_state().intr_pending = true;
        answer = sc->sc_ops.intr(sc);
    };
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.wow_wakeup(sc));
    // The hook refers to locals of this test, so it must be gone before they are.
    hal_state().on_set_interrupts = nullptr;
    EXPECT_EQ(1u, answers);
    EXPECT_EQ(1u, answer) << "receive scheduled";
    EXPECT_EQ(KEL_INT_RX, sc->sc_intr_status & KEL_INT_RX) << "left for the deferred routine";
}

TEST_F(WowArmTest, ARefusalOfTheChipLeavesTheDeviceHearing)
{
    Opts o;
    o.caps = {120};
    o.cfg16 = true;
    up(o);
    hal_state().imask = 0x0ABC;
    sc->sc_imask = 0x0ABC;
    // Taken before the refused arming, so the check below proves that any hold it took was
    // released.
    const LONG hold = sc->sc_pwrsave_hold;
    hal_chip().wow_enable_ok = false;
    kel_fake::services().calls.clear();
    EXPECT_EQ((NTSTATUS)-1, arm());
    EXPECT_EQ(0u, sc->sc_wow_state & 1) << "not in wake-on-wireless";
    EXPECT_FALSE(sc->sc_flags2 & KEL_F2_WOW_SLEEP);
    EXPECT_EQ(hold, sc->sc_pwrsave_hold);
    EXPECT_EQ(0, sc->sc_wow_running);
    EXPECT_EQ(0x0ABCu, hal_state().imask) << "its own mask back";
    EXPECT_EQ(0x0ABCu, sc->sc_imask);
    const auto& log = kel_fake::services();
    EXPECT_LT(log.index_of("hal:wow_enable"), log.index_of("hal:start_pcu_receive")) << "receive running again";
    EXPECT_EQ(0u, hal_state().count("wow_set_offload_flag"));
    EXPECT_EQ(0, pm_word()) << "the PCI function stays awake";
}

}  // namespace
}  // namespace lmac_test
