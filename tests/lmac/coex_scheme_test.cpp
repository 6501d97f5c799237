// Coexistence schemes on the table-driven hardware layer: the scheme rows
// and their corrections, the A2DP scheme on its two generic timers, the
// stomp table, the 3-wire and traffic-shaping periods, the SCO slot lock on
// the BT-active line, tuning from RSSI and the 2-wire detector, the WLAN
// state with the association stomp bits, the no-agent static scheme and the
// watchdog.
#include <cstring>

#include "lmac/kel_dev.h"
#include "lmac/kel_gen_timer.h"
#include "platform/sim_control.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// Bit 0x80 marks 2 GHz and bit 0x40 OFDM, so 0xC0 is both. The pair matters because an 11g channel
// halves the scheme period while a plain 0x80 channel keeps it.
constexpr uint32_t k11g = 0xC0;       // 2 GHz OFDM
constexpr uint32_t k2gCck = 0x80;     // 2 GHz, not OFDM: no halving
// 0x140 carries the same OFDM bit 0x40 but 0x100 in place of the 2 GHz bit 0x80, so it takes the
// paths that refuse coexistence work on 5 GHz.
constexpr uint32_t k5g = 0x140;
// The same number goes into the configuration as the BT-active pin and indexes the fake chip's
// gpio_levels, so the two have to stay equal for gpio_intr to see the level a test has set.
constexpr uint8_t kGpio = 5;

// Drives the coexistence code on a fake chip and reads back what it did from recorded HAL calls,
// callbacks and debug prints. A test first writes config_, then calls up(), which attaches the
// device and sets bt; before that bt is null. Functions that pick, stop or re-evaluate a scheme
// are called here with bt_lock held, whereas events, interrupts and timer expiries are delivered
// without it. Members are public because the row setups and check_table_rows() are not members of
// the class.
class CoexScheme : public LmacTest {
public:
    void SetUp() override
    {
        LmacTest::SetUp();
        // Set before up() attaches. Tests move time with run_for_ms() and then compare timer
        // starts against tsf2(), which needs the chip's TSF to advance with the simulated clock.
        next_chip().tsf_follows_clock = true;
    }
    void TearDown() override
    {
        // A test that ended before attaching has no device and therefore no scheme to stop.
        if (sc) {
            kdl_os_spin_lock(&sc->sc_btinfo.bt_lock);
            kel_bt_coex_stop_scheme(sc);
            os_spin_unlock(&sc->sc_btinfo.bt_lock);
            // Freed OS timers go on the timer thread.
            plat::run_for_ms(1);
        }
        // Comes last, because stopping the scheme and draining the timer thread both still need
        // the device.
        LmacTest::TearDown();
    }
    // Brings the device up with the chosen wiring. Configuration and capabilities are set ahead of
    // attach_ok(), so a test that wants other config_ values writes them before calling this;
    // later changes go to sc->sc_config. With agent false the configured static scheme starts on
    // connect; with agent true the scheme follows the Bluetooth and WLAN states.
    void up(uint8_t wiring, bool agent = true, bool mci = false)
    {
        start_services();
        coex_wiring(wiring);
        config_.btcoex.agent = agent ? 1 : 0;
        config_.btcoex.active_gpio = kGpio;
        config_.btcoex.active_polarity = 1;
        config_.debug_mask |= 1u << KEL_DBG_STATE;
        // The tests that read mci_state calls pass mci as true so that this capability is present.
        if (mci)
            cap(118);
        cap(83);  // generic timers
        // Capture begins before the attach and is not reset afterwards, so printed() counts from
        // here to the end of the test. The recorded calls, in contrast, are cleared once the
        // attach is done.
        plat::capture_debug_prints(true);
        attach_ok();
        bt = &sc->sc_btinfo;
        // The watchdog is driven by hand where a test wants it.
        kel_internal_timer_cancel(&bt->watchdog_timer);
        // Drops what the attach recorded, so the counts in a test start from zero.
        kel_fake::services().calls.clear();
        hal_state().calls.clear();
    }
    // Writes the current channel straight into the device and the coexistence state. No event is
    // sent and no scheme is re-evaluated, so a running scheme keeps its row until switch_scheme()
    // or update_state() follows.
    void chan(uint16_t freq, uint32_t flags)
    {
        sc->sc_curchan.channel = freq;
        sc->sc_curchan.channel_flags = flags;
        bt->wlan_chan = freq;
    }
    // Runs the scheme selection on the states as they stand. With force 0 a candidate equal to the
    // running scheme is left running; a nonzero force stops and recreates it. It takes bt_lock
    // itself, so a caller must have released the lock.
    void switch_scheme(uint32_t force = 0)
    {
        kdl_os_spin_lock(&bt->bt_lock);
        kel_bt_coex_switch_scheme(sc, force);
        os_spin_unlock(&bt->bt_lock);
    }
    // Puts the ACL link count into its own field of bt->flags and leaves the other flags alone;
    // the count selects the row in the ACL table.
    void acl(uint32_t n) { kel_bt_replace(&bt->flags, KEL_BTF_ACL_MASK, n << KEL_BTF_ACL_SHIFT); }
    // Edits one vap entry directly, bypassing the event path and its state checks. Nothing reacts
    // until update_state() runs. The default opmode 1 stands for a station; the watchdog test
    // passes 6 for an access point.
    void vap(uint32_t if_id, uint8_t state, uint16_t freq = 2437, uint32_t flags = k11g, uint8_t opmode = 1)
    {
        bt->vap[if_id].state = state;
        bt->vap[if_id].chan = freq;
        bt->vap[if_id].chanflags = flags;
        bt->vap[if_id].opmode = opmode;
    }
    // Sends the real up event, which checks the vap's state and index first. The channel travels
    // as an integer holding the address of a local, so that address is good only while the call
    // runs.
    void vap_up_event(uint32_t if_id, uint16_t freq = 2437, uint32_t flags = k11g)
    {
        kel_channel c{};
        c.channel = freq;
        c.channel_flags = flags;
        kel_bt_coex_vap_event ev = {(uint64_t)(uintptr_t)&c, if_id};
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_UP, &ev);
    }
    // Recomputes the WLAN state from the vap entries and the scan state. A change of state may
    // start, stop or restart the scheme, as the tests without an agent show.
    void update_state(uint32_t force = 0)
    {
        kdl_os_spin_lock(&bt->bt_lock);
        kel_bt_coex_wlan_state_update(sc, force);
        os_spin_unlock(&bt->bt_lock);
    }
    // Counts the messages that contain the fragment, not how often it occurs in one message. A
    // short fragment also matches longer texts: "Start a new scheme 3" is found inside "No agent.
    // Start a new scheme 3" too.
    size_t printed(const std::string& fragment) const
    {
        size_t n = 0;
        for (const auto& p : plat::debug_prints())
            n += p.text.find(fragment) != std::string::npos;
        return n;
    }
    // Returns the presets written to the hardware in call order since the calls were last cleared,
    // so a test can check both the values and their sequence.
    std::vector<uint64_t> weights()
    {
        std::vector<uint64_t> out;
        for (const kel_fake::HalCall& c : hal_state().only("bt_coex_set_weights"))
            out.push_back(c.a);
        return out;
    }
    // Filters the mci_state calls by their operation number and returns the argument of each in
    // order, so {2, 3} for operation 34 means 2 was sent before 3.
    std::vector<uint64_t> mci_ops(uint32_t op)
    {
        std::vector<uint64_t> out;
        for (const kel_fake::HalCall& c : hal_state().only("mci_state"))
            if (c.a == op)
                out.push_back(c.b);
        return out;
    }
    // Returns (id, value) for each write of one parameter. An empty list means the code left that
    // parameter alone, which several hysteresis checks rely on.
    std::vector<std::pair<uint64_t, uint64_t>> params(uint32_t id)
    {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const kel_fake::HalCall& c : hal_state().only("bt_coex_set_parameter"))
            if (c.a == id)
                out.push_back({c.a, c.b});
        return out;
    }
    // The last start of one hardware timer: (next, period).
    std::pair<uint32_t, uint32_t> started(const kel_gen_timer* t)
    {
        // If the timer was never started the result stays {0, 0}, so a comparison with an expected
        // start fails instead of matching an older one.
        std::pair<uint32_t, uint32_t> last{0, 0};
        for (const kel_fake::HalCall& c : hal_state().only("start_generic_timer"))
            if ((int32_t)c.a == t->index)
                last = {(uint32_t)c.b, (uint32_t)c.c};
        return last;
    }
    // Counts starts of this timer since the last clear. The hardware index is read from the timer
    // record, so the scheme that owns it must still exist.
    size_t starts(const kel_gen_timer* t)
    {
        size_t n = 0;
        for (const kel_fake::HalCall& c : hal_state().only("start_generic_timer"))
            n += (int32_t)c.a == t->index;
        return n;
    }
    // The chip's timer interrupt for one generic timer.
    void fire(const kel_gen_timer* t)
    {
        // Sets just this timer's trigger bit and runs the interrupt handler. The clock does not
        // move, so the expiry is delivered at the present TSF however far ahead the timer was
        // programmed.
        hal_state().gt_trigger = 1u << t->index;
        kel_gen_timer_isr(sc);
    }
    uint32_t tsf2() { return sc->sc_hal->kh_get_tsf2_32(sc->sc_hal); }
    // Lists the codes given to the pause-control callback. In these tests 3 puts the station into
    // power save, 4 wakes it and 5 ends traffic shaping.
    std::vector<uint32_t> pause_codes()
    {
        std::vector<uint32_t> out;
        for (const auto& p : kel_fake::callbacks().pause_controls)
            out.push_back(p.first);
        return out;
    }

    kel_bt_coex_info* bt = nullptr;
};

/* ---- scheme rows ------------------------------------------------------------------------------- */

struct RowCase {
    const char* desc;
    // The setup receives the fixture and the state as arguments since the lambdas capture nothing.
    // It runs after the reset at the top of the loop, so it states just what differs from the
    // default.
    std::function<void(CoexScheme*, kel_bt_coex_info*)> setup;
    // The initialisers read scheme, period in ms, Bluetooth duty in percent, four stomp bytes,
    // aggregation limit and reserved. {3, 40, 60, {2, 0, 0, 0}, 6, 0} is thus scheme 3 with 40 ms
    // at 60 percent and a limit of 6.
    kel_bt_coex_scheme_row want;
};

TEST_F(CoexScheme, SchemeRowsFollowTheStatesAndTheirCorrections)
{
    up(4);
    const RowCase cases[] = {
        {"BT_ON, one ACL and an SCO, connected",
         [](CoexScheme*, kel_bt_coex_info* b) {
             b->bt_state = KEL_BT_ON;
             b->wlan_state = KEL_WLAN_CONNECT;
             kel_bt_replace(&b->flags, KEL_BTF_ACL_MASK, 1u << KEL_BTF_ACL_SHIFT);
             kel_bt_set(&b->flags, KEL_BTF_SCO);
         },
         {3, 40, 60, {2, 0, 0, 0}, 6, 0}},
        {"BT_MGT while associating",
         [](CoexScheme*, kel_bt_coex_info* b) {
             b->bt_state = KEL_BT_MGT;
             b->wlan_state = KEL_WLAN_ASSOC;
         },
         {3, 40, 50, {1, 0, 0, 0}, 0, 0}},
        {"an 11g channel halves the period, the limit stays",
         [](CoexScheme* t, kel_bt_coex_info* b) {
             // Replaces the non-OFDM channel set by the loop, so the idle row's 40 ms becomes 20
             // ms. The WLAN share is then 20 x 60 / 100 = 12 ms, well above the 4 ms at which the
             // aggregation cap starts.
             t->chan(2437, k11g);
             b->bt_state = KEL_BT_IDLE;
             b->wlan_state = KEL_WLAN_CONNECT;
         },
         {3, 20, 40, {2, 0, 0, 0}, 0, 0}},
        {"duty 90: W = 4, the limit becomes 8",
         [](CoexScheme* t, kel_bt_coex_info* b) {
             // Six links give duty 90, so W = 40 x (100 - 90) / 100 = 4. The row has no limit of
             // its own, and the cap supplies 2 x 4 = 8.
             b->bt_state = KEL_BT_ON;
             b->wlan_state = KEL_WLAN_CONNECT;
             t->acl(6);
         },
         {3, 40, 90, {2, 0, 0, 0}, 8, 0}},
        {"duty 85: W = 6, no cap",
         [](CoexScheme* t, kel_bt_coex_info* b) {
             b->bt_state = KEL_BT_ON;
             b->wlan_state = KEL_WLAN_CONNECT;
             t->acl(5);
         },
         {3, 40, 85, {2, 0, 0, 0}, 0, 0}},
        {"a basic-rate link: duty 50 becomes 70",
         [](CoexScheme* t, kel_bt_coex_info* b) {
             // A nonzero btBDRHandle marks the basic-rate link and adds 20 to the table's duty: 50
             // + 20 = 70.
             b->bt_state = KEL_BT_ON;
             b->wlan_state = KEL_WLAN_CONNECT;
             t->acl(1);
             b->btBDRHandle = 3;
         },
         {3, 40, 70, {2, 0, 0, 0}, 0, 0}},
        {"a basic-rate link: duty 80 is capped at 90",
         [](CoexScheme* t, kel_bt_coex_info* b) {
             // 80 + 20 would be 100, and 90 is the ceiling. The aggregation limit stays 0 although
             // a table duty of 90 gets 8, so the raised duty does not feed the cap.
             b->bt_state = KEL_BT_ON;
             b->wlan_state = KEL_WLAN_CONNECT;
             t->acl(4);
             b->btBDRHandle = 3;
         },
         {3, 40, 90, {2, 0, 0, 0}, 0, 0}},
        {"a basic-rate link with traffic shaping on: duty unchanged",
         [](CoexScheme* t, kel_bt_coex_info* b) {
             b->bt_state = KEL_BT_ON;
             b->wlan_state = KEL_WLAN_CONNECT;
             t->acl(1);
             b->btBDRHandle = 3;
             kel_bt_set(&b->flags2, KEL_BTF2_TS_ON);
         },
         {3, 40, 50, {2, 0, 0, 0}, 0, 0}},
        {"slave PAN: twenty below a running 10 stops at 0",
         [](CoexScheme* t, kel_bt_coex_info* b) {
             // The twenty are taken from the duty of the scheme in cur_scheme, not from the new
             // row: 10 - 20 is held at 0, whereas the row's own 50 would have given 30. The value
             // is written here because the stop before the setup clears the old row.
             b->bt_state = KEL_BT_ON;
             b->wlan_state = KEL_WLAN_CONNECT;
             t->acl(1);
             kel_bt_set(&b->flags, KEL_BTF_SLAVE_PAN);
             b->cur_scheme.bt_dutyCycle = 10;
         },
         {3, 40, 0, {2, 0, 0, 0}, 0, 0}},
        {"slave PAN: twenty below a running 50",
         [](CoexScheme* t, kel_bt_coex_info* b) {
             b->bt_state = KEL_BT_ON;
             b->wlan_state = KEL_WLAN_CONNECT;
             t->acl(1);
             kel_bt_set(&b->flags, KEL_BTF_SLAVE_PAN);
             b->cur_scheme.bt_dutyCycle = 50;
         },
         {3, 40, 30, {2, 0, 0, 0}, 0, 0}},
    };
    // The cases share one attached device, so each turn stops the last scheme and resets the flags
    // that a setup may have touched. The Bluetooth and WLAN states need no reset because each
    // setup writes both.
    for (const RowCase& c : cases) {
        kdl_os_spin_lock(&bt->bt_lock);
        kel_bt_coex_stop_scheme(sc);
        os_spin_unlock(&bt->bt_lock);
        kel_bt_clear(&bt->flags, KEL_BTF_SCO | KEL_BTF_ACL_MASK | KEL_BTF_SLAVE_PAN);
        kel_bt_clear(&bt->flags2, KEL_BTF2_TS_ON);
        bt->btBDRHandle = 0;
        // The default channel keeps the period at 40 ms, and it has to be set before the setup,
        // which may replace it.
        chan(2437, k2gCck);
        c.setup(this, bt);
        switch_scheme();
        // cur_scheme holds the row after its corrections, so it is the place where halving, duty
        // changes and the cap can be seen together.
        const kel_bt_coex_scheme_row& r = bt->cur_scheme;
        EXPECT_EQ(c.want.scheme, r.scheme) << c.desc;
        EXPECT_EQ(c.want.bt_period, r.bt_period) << c.desc;
        EXPECT_EQ(c.want.bt_dutyCycle, r.bt_dutyCycle) << c.desc;
        EXPECT_EQ(kel_bt_coex_row_stomp(&c.want), kel_bt_coex_row_stomp(&r)) << c.desc;
        EXPECT_EQ(c.want.aggrLimit, r.aggrLimit) << c.desc;
        EXPECT_EQ(c.want.reserved, r.reserved) << c.desc;
        ASSERT_NE(nullptr, bt->scheme) << c.desc;
        EXPECT_EQ(KEL_BT_SCHEME_HW3WIRE, bt->scheme->type) << c.desc;
    }
}

struct TableRowCase {
    uint32_t bt_state;
    uint32_t wlan_state;
    uint32_t acl;
    bool sco;
    kel_bt_coex_scheme_row want;  // scheme 0: none starts
};

// Selects a scheme from scratch for each case and compares the resulting row. Taking the array by
// reference lets the compiler supply its length. It is a free function shared by the two table
// tests.
template <size_t N>
void check_table_rows(CoexScheme* t, kel_dev* sc, const TableRowCase (&cases)[N])
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    for (const TableRowCase& c : cases) {
        const std::string desc = "bt_state " + std::to_string(c.bt_state) + ", wlan_state " +
                                 std::to_string(c.wlan_state) + ", acl " + std::to_string(c.acl) +
                                 (c.sco ? ", sco" : "");
        // Without this stop an unforced switch would keep a running scheme whose candidate is the
        // same, and the case would check its predecessor's result.
        kdl_os_spin_lock(&bt->bt_lock);
        kel_bt_coex_stop_scheme(sc);
        os_spin_unlock(&bt->bt_lock);
        t->chan(2437, k2gCck);
        bt->bt_state = c.bt_state;
        bt->wlan_state = c.wlan_state;
        bt->coex_active = c.bt_state != KEL_BT_IDLE;   // no beacon re-configuration on the way
        t->acl(c.acl);
        if (c.sco)
            kel_bt_set(&bt->flags, KEL_BTF_SCO);
        else
            kel_bt_clear(&bt->flags, KEL_BTF_SCO);
        t->switch_scheme();
        const kel_bt_coex_scheme_row& r = bt->cur_scheme;
        EXPECT_EQ(c.want.scheme, r.scheme) << desc;
        EXPECT_EQ(c.want.bt_period, r.bt_period) << desc;
        EXPECT_EQ(c.want.bt_dutyCycle, r.bt_dutyCycle) << desc;
        EXPECT_EQ(kel_bt_coex_row_stomp(&c.want), kel_bt_coex_row_stomp(&r)) << desc;
        EXPECT_EQ(c.want.aggrLimit, r.aggrLimit) << desc;
        // A row with scheme 0 must leave no scheme object behind, and any other row must have
        // created one; comparing the row alone would miss a failed creation.
        EXPECT_EQ(c.want.scheme != 0, bt->scheme != nullptr) << desc;
    }
}

constexpr uint32_t kI = KEL_BT_IDLE, kO = KEL_BT_ON, kM = KEL_BT_MGT;
constexpr uint32_t kD = KEL_WLAN_DISCONNECT, kC = KEL_WLAN_CONNECT, kS = KEL_WLAN_SCAN, kA = KEL_WLAN_ASSOC;

// Every entry of the ACL-by-SCO table (Bluetooth on, WLAN connected) on a
// 2 GHz channel that keeps the period: only the aggregation cap changes a
// row (W = 40 x (100 - duty) / 100 ms of WLAN time; a limit above 2 W, or
// none, becomes 2 W once W is 4 or less).
TEST_F(CoexScheme, EveryAclTableEntryWithTheAggregationCap)
{
    up(4);
    // An SCO link weighs like one more ACL link for the duty: one ACL with SCO and two ACLs
    // without both give 60. The SCO rows also carry a limit of 6, which the cap lowers in the last
    // ones: at duty 95, W = 2 and 6 becomes 4; at 98, 40 x 2 / 100 truncates to 0.
    const TableRowCase cases[] = {
        {kO, kC, 0, false, {}},
        {kO, kC, 0, true, {3, 40, 50, {2, 0, 0, 0}, 6, 0}},
        {kO, kC, 1, false, {3, 40, 50, {2, 0, 0, 0}, 0, 0}},
        {kO, kC, 1, true, {3, 40, 60, {2, 0, 0, 0}, 6, 0}},
        {kO, kC, 2, false, {3, 40, 60, {2, 0, 0, 0}, 0, 0}},
        {kO, kC, 2, true, {3, 40, 70, {2, 0, 0, 0}, 6, 0}},
        {kO, kC, 3, false, {3, 40, 70, {2, 0, 0, 0}, 0, 0}},
        {kO, kC, 3, true, {3, 40, 80, {2, 0, 0, 0}, 6, 0}},
        {kO, kC, 4, false, {3, 40, 80, {2, 0, 0, 0}, 0, 0}},
        {kO, kC, 4, true, {3, 40, 85, {2, 0, 0, 0}, 6, 0}},   // W = 6: no cap
        {kO, kC, 5, false, {3, 40, 85, {2, 0, 0, 0}, 0, 0}},
        {kO, kC, 5, true, {3, 40, 90, {2, 0, 0, 0}, 6, 0}},   // W = 4: 6 is within 8
        {kO, kC, 6, false, {3, 40, 90, {2, 0, 0, 0}, 8, 0}},  // W = 4: none becomes 8
        {kO, kC, 6, true, {3, 40, 95, {2, 0, 0, 0}, 4, 0}},   // W = 2: 6 becomes 4
        {kO, kC, 7, false, {3, 40, 95, {2, 0, 0, 0}, 4, 0}},
        {kO, kC, 7, true, {3, 40, 98, {2, 0, 0, 0}, 0, 0}},   // W = 0: 2 W is 0, no limit
    };
    check_table_rows(this, sc, cases);
}

// Every entry of the table by Bluetooth and WLAN state.
TEST_F(CoexScheme, EveryStateTableEntry)
{
    up(4);
    // Bluetooth on with WLAN connected is absent here because that pair is looked up by ACL count
    // and SCO instead. Associating while Bluetooth is idle starts nothing, and the management rows
    // use stomp type 1 where the idle rows use 2.
    const TableRowCase cases[] = {
        {kI, kD, 0, false, {}},
        {kI, kC, 0, false, {3, 40, 40, {2, 0, 0, 0}, 0, 0}},
        {kI, kS, 0, false, {3, 40, 40, {2, 0, 0, 0}, 0, 0}},
        {kI, kA, 0, false, {}},
        {kO, kD, 0, false, {}},
        {kO, kS, 0, false, {3, 40, 60, {2, 0, 0, 0}, 0, 0}},
        {kO, kA, 0, false, {3, 40, 50, {1, 0, 0, 0}, 0, 0}},
        {kM, kD, 0, false, {}},
        {kM, kC, 0, false, {3, 40, 60, {1, 0, 0, 0}, 0, 0}},
        {kM, kS, 0, false, {3, 40, 60, {1, 0, 0, 0}, 0, 0}},
        {kM, kA, 0, false, {3, 40, 50, {1, 0, 0, 0}, 0, 0}},
    };
    check_table_rows(this, sc, cases);
}

// Covers two different reasons for having no scheme: a state pair whose row is empty, which also
// turns hardware coexistence off, and a 5 GHz channel, which blocks a state pair that did start a
// scheme on 2 GHz.
TEST_F(CoexScheme, IdleAndDisconnectedStopsTheSchemeAndA5GhzChannelStartsNone)
{
    up(4);
    chan(2437, k2gCck);
    bt->bt_state = KEL_BT_MGT;
    bt->wlan_state = KEL_WLAN_ASSOC;
    switch_scheme();
    ASSERT_NE(nullptr, bt->scheme);
    EXPECT_EQ(1u, bt->coex_active) << "a non-idle state went into the selection";

    bt->bt_state = KEL_BT_IDLE;
    bt->wlan_state = KEL_WLAN_DISCONNECT;
    switch_scheme();
    EXPECT_EQ(nullptr, bt->scheme);
    EXPECT_EQ(0u, bt->cur_scheme.scheme);
    EXPECT_EQ(1u, printed("Stop current scheme 3"));
    EXPECT_EQ(1u, printed("free scheme"));
    EXPECT_EQ(0u, bt->coex_active);
    EXPECT_FALSE(hal_state().only("bt_coex_disable").empty()) << "hardware coexistence off";

    // The states below are the same pair that started scheme 3 at the top of the test, so the
    // channel is the sole reason that nothing starts.
    chan(5180, k5g);
    bt->bt_state = KEL_BT_MGT;
    bt->wlan_state = KEL_WLAN_ASSOC;
    switch_scheme();
    EXPECT_EQ(nullptr, bt->scheme);
    EXPECT_EQ(1u, printed("No new scheme starts. wlan channel:5180"));
}

// Creating a 3-wire scheme allocates one generic timer, which makes the allocation count a way to
// tell a scheme that was kept from one that was rebuilt.
TEST_F(CoexScheme, TheSameCandidateIsKeptUnforcedAndRestartedWhenForced)
{
    up(4);
    chan(2437, k2gCck);
    bt->bt_state = KEL_BT_MGT;
    bt->wlan_state = KEL_WLAN_ASSOC;
    switch_scheme();
    ASSERT_NE(nullptr, bt->scheme);
    // Taken after the first start, so any later growth comes from a further creation.
    const size_t allocs = hal_state().only("alloc_generic_timer").size();
    switch_scheme(0);
    EXPECT_EQ(allocs, hal_state().only("alloc_generic_timer").size()) << "nothing new";
    EXPECT_EQ(0u, printed("Stop current scheme"));
    switch_scheme(1);
    EXPECT_EQ(1u, printed("Stop current scheme 3"));
    // Two in total: the first start and the forced one. The unforced switch in between printed
    // nothing.
    EXPECT_EQ(2u, printed("Start a new scheme 3"));
    EXPECT_EQ(allocs + 1, hal_state().only("alloc_generic_timer").size()) << "a new no-stomp timer";
}

struct TuningCase {
    const char* desc;
    uint32_t acl;
    bool sco;
    // The active profiles form a bit mask while the number of links comes from acl. Two links with
    // one profile bit set therefore mean two links of that kind, as in the two HIDs case.
    uint32_t active;
    int32_t T;
    uint8_t period, duty, aggr;
    const char* message;
};

// Calls the tuning on a row taken from the ACL table without starting a scheme. The order of the
// rules matters: A2DP with HID also fits "2 profiles", but the A2DP rule comes first and leaves
// the aggregation limit at 0 where the later one would set 6.
TEST_F(CoexScheme, MciTuningRowsFirstMatchWins)
{
    up(5, true, true);
    const TuningCase cases[] = {
        {"single eSCO", 0, true, KEL_BT_PROFILE_SCO, 12, 40, 50, 8, "Single eSCO"},
        {"single SCO", 0, true, KEL_BT_PROFILE_SCO, 6, 40, 30, 6, "Single SCO"},
        {"single FTP", 1, false, KEL_BT_PROFILE_ACL, 0, 53, 35, 0, "Single FTP/PAN"},
        {"single PAN", 1, false, KEL_BT_PROFILE_PAN, 0, 53, 35, 0, "Single FTP/PAN"},
        {"single HID", 1, false, KEL_BT_PROFILE_HID, 0, 40, 30, 6, "Single HID"},
        {"two HIDs", 2, false, KEL_BT_PROFILE_HID, 0, 40, 30, 6, "2 HIDs"},
        {"A2DP and another", 2, false, KEL_BT_PROFILE_A2DP | KEL_BT_PROFILE_HID, 0, 40, 60, 0, "A2DP + XXX"},
        {"two others", 2, false, KEL_BT_PROFILE_ACL | KEL_BT_PROFILE_HID, 0, 40, 60, 6, "2 profiles"},
        {"three", 3, false, KEL_BT_PROFILE_ACL, 0, 40, 70, 4, "3 or more profiles"},
    };
    for (const TuningCase& c : cases) {
        // A copy, because the tuning writes into the row it is given and the table row must stay
        // intact for the comparison further down.
        kel_bt_coex_scheme_row row = *kel_bt_coex_acl_row(c.acl, c.sco);
        acl(c.acl);
        kel_bt_put(&bt->flags, KEL_BTF_SCO, c.sco);
        bt->activeProfile = c.active;
        bt->mci_profile[0].T = c.T;
        kel_bt_set(&bt->flags, KEL_BTF_MCI_TUNING);
        kel_bt_coex_mci_perform_tuning(sc, &row);
        EXPECT_EQ(c.period, row.bt_period) << c.desc;
        EXPECT_EQ(c.duty, row.bt_dutyCycle) << c.desc;
        EXPECT_EQ(c.aggr, row.aggrLimit) << c.desc;
        // At least one, since FTP and PAN share the same message and the captured prints are not
        // cleared between cases.
        EXPECT_GE(printed(c.message), 1u) << c.desc;
        // Tuning off: the row stays as the table has it.
        kel_bt_coex_scheme_row same = *kel_bt_coex_acl_row(c.acl, c.sco);
        kel_bt_clear(&bt->flags, KEL_BTF_MCI_TUNING);
        kel_bt_coex_mci_perform_tuning(sc, &same);
        EXPECT_EQ(0, std::memcmp(&same, kel_bt_coex_acl_row(c.acl, c.sco), sizeof same)) << c.desc;
    }
}

/* ---- the A2DP scheme --------------------------------------------------------------------------- */

TEST_F(CoexScheme, TheStaticA2dpSchemeSplitsItsPeriodOnTwoTimers)
{
    // Scheme, period, duty and stomp type must be in the configuration before up(), because
    // without an agent the row is built from them when the WLAN connects.
    config_.btcoex.scheme = KEL_BT_SCHEME_A2DP;
    config_.btcoex.period = 40;
    config_.btcoex.duty_cycle = 50;
    config_.btcoex.stomp_type = 2;
    up(4, false, true);
    kel_fake::HalChip& chip = hal_chip();
    chip.mci_answers[35] = 0;
    // For a create event the first field is a plain number, not a channel address as in an up
    // event. The vap has to be created before it can come up.
    kel_bt_coex_vap_event create = {1, 0};
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_CREATE, &create);
    // Read just before the scheme starts and with the clock standing still, so the programmed
    // start can be compared exactly.
    const uint32_t t0 = tsf2();
    vap_up_event(0);
    ASSERT_EQ(KEL_WLAN_CONNECT, bt->wlan_state);
    ASSERT_NE(nullptr, bt->scheme);
    ASSERT_EQ(KEL_BT_SCHEME_A2DP, bt->scheme->type);
    auto* a = (kel_bt_a2dp_scheme*)bt->scheme;
    // The WLAN part is 40 ms x (100 - 50) / 100 = 20 ms, held in microseconds; Bluetooth gets the
    // other 20 ms.
    EXPECT_EQ(20000u, a->wlan_us);
    EXPECT_EQ(40000u, a->period_us);

    // Resume: coexistence on, the station dozes, the period timer waits out the WLAN part.
    EXPECT_FALSE(hal_state().only("bt_coex_enable").empty());
    EXPECT_EQ((std::vector<uint32_t>{3}), pause_codes());
    EXPECT_EQ((std::vector<uint64_t>{3}), mci_ops(34));
    // The first expiry lies one WLAN part ahead, t0 + 20000, and then repeats each 40000
    // microseconds.
    EXPECT_EQ(std::make_pair(t0 + 20000, 40000u), started(a->period_timer));
    EXPECT_EQ(1u, bt->period_timer_on);

    // A period: the row's stomp, the duty timer, awake.
    hal_state().calls.clear();
    // Pause codes are kept apart from the HAL calls, so both records have to be emptied to look at
    // one period alone.
    kel_fake::callbacks().pause_controls.clear();
    const uint32_t t1 = tsf2();
    fire(a->period_timer);
    EXPECT_EQ((std::vector<uint64_t>{2}), weights());
    // The duty timer is aimed at the end of the WLAN part, 20000 after the period expiry. Its own
    // repeat of 400000 is ten times the scheme period; the test fires it by hand instead of
    // waiting.
    EXPECT_EQ(std::make_pair(t1 + 20000, 400000u), started(a->duty_timer));
    EXPECT_EQ((std::vector<uint32_t>{4}), pause_codes());
    EXPECT_EQ((std::vector<uint64_t>{2}), mci_ops(34));

    // Duty expiries alternate deferring and applying the stomp.
    for (int round = 0; round < 3; round++) {
        // One round is two duty expiries. The first sets stomp_deferred and writes no weights, the
        // second writes them and adds one to realign_count, so three rounds leave the count at 3.
        hal_state().calls.clear();
        fire(a->duty_timer);
        EXPECT_TRUE(weights().empty()) << "deferred, round " << round;
        EXPECT_TRUE(a->a2dp_flags & stomp_deferred);
        fire(a->duty_timer);
        EXPECT_EQ((std::vector<uint64_t>{2}), weights()) << "applied, round " << round;
        EXPECT_EQ(round + 1, a->realign_count);
        EXPECT_EQ(0u, starts(a->period_timer)) << "the period timer is left alone";
    }
    // Operation 224 type 3 applies a deferred stomp.
    hal_state().calls.clear();
    fire(a->duty_timer);
    ASSERT_TRUE(a->a2dp_flags & stomp_deferred);
    // This application is not counted towards the realignment. Were it the fourth, the count would
    // return to 0 here and the next pair would leave it at 1, yet the end of the test finds 0.
    EXPECT_EQ(1u, sc->sc_ops.bt_coex_op(sc, 3));
    EXPECT_EQ((std::vector<uint64_t>{2}), weights());
    EXPECT_FALSE(a->a2dp_flags & stomp_deferred);
    // The next pair: the fourth application realigns the period.
    fire(a->duty_timer);
    hal_state().calls.clear();
    // Taken right before the expiry that realigns, since the new period start is measured from
    // that moment.
    const uint32_t t2 = tsf2();
    fire(a->duty_timer);
    EXPECT_EQ(0, a->realign_count);
    // The fourth counted application restarts the period timer at t2 + 2 x 20000 and puts the
    // count back to 0, so the two timers are lined up again after each four rounds.
    EXPECT_EQ(std::make_pair(t2 + 40000, 40000u), started(a->period_timer)) << "restarted at + 2 x wlan_us";
}

TEST_F(CoexScheme, AFailedA2dpCreationLeavesNoTimerBehind)
{
    config_.btcoex.scheme = KEL_BT_SCHEME_A2DP;
    config_.btcoex.period = 40;
    config_.btcoex.duty_cycle = 50;
    up(4, false);
    // The used mask below is 0xFE, which leaves slot 0 free but also shows bits 8 to 15 as free.
    // The setup counts on tsf2_timers being off to keep those upper slots from being handed out.
    hal_chip().tsf2_timers = false;
    // One hardware slot left: the period timer gets it, the duty timer none.
    hal_state().gt_used = 0xFF & ~0x1;
    kel_bt_coex_vap_event create = {1, 0};
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_CREATE, &create);
    vap_up_event(0);
    // Creation is all or nothing: when the second timer cannot be had, the scheme object, its row
    // and the timer already obtained all have to go.
    EXPECT_EQ(nullptr, bt->scheme);
    EXPECT_EQ(0u, bt->cur_scheme.scheme) << "the row cleared";
    EXPECT_EQ(1u, printed("Coex new scheme 2 failed"));
    // Slot 0 is the one the period timer had received, so an empty entry proves that it was
    // released.
    EXPECT_EQ(nullptr, sc->sc_gen_timers.gt_timers[0]) << "the period timer went back";
}

/* ---- stomp table, 3-wire, SCO ------------------------------------------------------------------ */

struct StompCase {
    uint32_t type;
    uint8_t wiring;
    uint32_t flags2;
    // A nonzero forced weight is returned as it is, here 0x55, in place of a preset derived from
    // the type.
    uint32_t forced;
    uint32_t preset;
};

// Checks the mapping on a bare structure, with no device. Type 6 and the ultimate force flag
// depend on the wiring: 4 on wiring 4 and 6 on wiring 5. Types 0 and 7 both become 3, the preset
// that hands the air to Bluetooth in the scheme tests. The receive flag gives 4 and the
// association flag 5.
TEST(CoexStomp, StompTypesBecomeThePresets)
{
    const StompCase cases[] = {
        {2, 4, 0, 0x55, 0x55}, {2, 4, KEL_BTF2_FORCE_ASSOC, 0, 5}, {2, 4, 0, 0, 2},
        {6, 4, 0, 0, 4},       {6, 5, 0, 0, 6},                    {7, 5, 0, 0, 3},
        {0, 5, 0, 0, 3},       {1, 5, KEL_BTF2_FORCE_ULTIMATE, 0, 6}, {1, 4, KEL_BTF2_FORCE_ULTIMATE, 0, 4},
        {1, 4, KEL_BTF2_FORCE_RX, 0, 4}, {1, 4, 0, 0, 1},           {4, 4, KEL_BTF2_FORCE_ULTIMATE, 0, 4},
        {5, 5, KEL_BTF2_FORCE_ASSOC, 0, 5}, {3, 5, KEL_BTF2_FORCE_ULTIMATE, 0, 6},
    };
    for (const StompCase& c : cases) {
        kel_bt_coex_info info{};
        info.hal_info.bt_coex_config = c.wiring;
        info.flags2 = c.flags2;
        info.forcedWeight = c.forced;
        EXPECT_EQ(c.preset, kel_bt_stomp_preset(&info, c.type))
            << "type " << c.type << " wiring " << int(c.wiring) << " flags2 " << c.flags2;
    }
}

// The 3-wire scheme uses two clocks: an OS timer runs the period and writes the row's stomp, and a
// hardware timer ends the WLAN part. run_for_ms() therefore drives the first, while fire() is
// needed for the second.
TEST_F(CoexScheme, ThreeWireSplitsThePeriodAndDutyZeroAlwaysStomps)
{
    config_.btcoex.scheme = KEL_BT_SCHEME_HW3WIRE;
    config_.btcoex.period = 40;
    config_.btcoex.duty_cycle = 30;
    config_.btcoex.stomp_type = 2;
    up(4, false);
    kel_bt_coex_vap_event create = {1, 0};
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_CREATE, &create);
    vap_up_event(0);
    ASSERT_NE(nullptr, bt->scheme);
    auto* h = (kel_bt_hw3wire_scheme*)bt->scheme;
    EXPECT_EQ(40000u, h->period_us);
    // 40 ms x (100 - 30) / 100 = 28 ms for the WLAN; the remaining 12 ms belong to Bluetooth.
    EXPECT_EQ(28000u, h->no_stomp_us);
    hal_state().calls.clear();
    plat::run_for_ms(40);
    ASSERT_EQ(1u, starts(h->no_stomp_timer)) << "one period went by";
    const auto s = started(h->no_stomp_timer);
    // The repeat is 16 x 28000 = 448000 microseconds, far beyond the 40 ms period, so the timer is
    // started anew by the next period before it could repeat on its own.
    EXPECT_EQ(16u * 28000, s.second);
    EXPECT_EQ((std::vector<uint64_t>{2}), weights()) << "the row's stomp at the period start";
    fire(h->no_stomp_timer);
    EXPECT_EQ((std::vector<uint64_t>{2, 3}), weights()) << "Bluetooth owns the rest";

    // Duty 0: the WLAN part is the whole period.
    kdl_os_spin_lock(&bt->bt_lock);
    kel_bt_coex_stop_scheme(sc);
    os_spin_unlock(&bt->bt_lock);
    // The device already has its own copy of the configuration in use, so the change is made in
    // sc->sc_config; writing config_ now would come too late.
    sc->sc_config.btcoex.duty_cycle = 0;
    // The static scheme starts on the change to connected, so the WLAN state has to fall back to
    // disconnected before the next up event can start it.
    bt->vap[0].state = KEL_VAP_DOWN;
    update_state();
    vap_up_event(0);
    ASSERT_NE(nullptr, bt->scheme);
    // The old scheme was stopped and replaced, so the earlier pointer must not be used any more.
    h = (kel_bt_hw3wire_scheme*)bt->scheme;
    EXPECT_EQ(1u, printed("Always stomp low priority BT. period = 40000us"));
    hal_state().calls.clear();
    // With duty 0 the WLAN part equals the whole 40 ms and there is no Bluetooth part to switch
    // to, so three periods write the weights three times and leave the hardware timer idle.
    plat::run_for_ms(120);
    EXPECT_EQ(0u, starts(h->no_stomp_timer)) << "the no-stomp timer never starts";
    EXPECT_EQ(3u, weights().size()) << "each period re-applies the row's stomp";
}

// On a running device each stop gives the scheme's hardware timer and its
// OS timer back: the chip has sixteen generic timers, and the scheme is
// created again on every connect. (Until the first open the device is
// invalid and a freed timer's hardware slot is not touched.)
TEST_F(CoexScheme, TheThreeWireSchemeComesBackAfterEveryStop)
{
    config_.btcoex.scheme = KEL_BT_SCHEME_HW3WIRE;
    config_.btcoex.period = 40;
    config_.btcoex.duty_cycle = 30;
    up(4, false);
    ASSERT_EQ(STATUS_SUCCESS, open(2437, CHANNEL_G | CHANNEL_HT20));
    // Set after open(), which was given its own channel flags, so that the cycles below run with
    // the test's values.
    chan(2437, k11g);
    // Lets pending timer work finish before the baseline counts are taken; otherwise a late free
    // would make the later comparison fail.
    plat::run_for_ms(1);
    const uint16_t slots = hal_state().gt_used;
    const size_t allocations = plat::outstanding_allocations();
    // Forty turns exceed the sixteen generic timers, so losing even one slot per turn would run
    // out well before the end.
    for (int i = 0; i < 40; i++) {
        vap(0, KEL_VAP_UP);
        update_state();
        ASSERT_NE(nullptr, bt->scheme) << "cycle " << i;
        auto* h = (kel_bt_hw3wire_scheme*)bt->scheme;
        hal_state().calls.clear();
        plat::run_for_ms(40);
        // A single start in 40 ms also shows that the configured static period is used as it is on
        // an 11g channel; a period halved to 20 ms would start the timer twice.
        ASSERT_EQ(1u, starts(h->no_stomp_timer)) << "cycle " << i << ": the period ran";
        vap(0, KEL_VAP_DOWN);
        update_state();
        ASSERT_EQ(nullptr, bt->scheme) << "cycle " << i;
        // The OS timer's record is freed on the timer thread, so that thread has to run before the
        // allocations are counted.
        plat::run_for_ms(1);
        ASSERT_EQ(slots, hal_state().gt_used) << "cycle " << i << ": the hardware timer went back";
        ASSERT_EQ(allocations, plat::outstanding_allocations()) << "cycle " << i << ": the timers' records";
    }
    EXPECT_EQ(0u, printed("Unable to create a new coex scheme"));
}

// Three outcomes come from the frame count of a window: 4 switches the stomp on, 6 switches it off
// and 5 leaves either state as it was.
struct FtpCase {
    uint32_t rx_frames;
    bool was_on;
    int param;  // -1: no call
    bool now_on;
};

TEST_F(CoexScheme, TheSpecialFtpStompFollowsTheReceivedFrames)
{
    config_.btcoex.scheme = KEL_BT_SCHEME_HW3WIRE;
    config_.btcoex.period = 40;
    config_.btcoex.duty_cycle = 30;
    up(4, false, true);
    // The answer has to be in place before the vap comes up, because the capability flag is
    // expected right after that event.
    hal_chip().mci_answers[22] = 1;
    kel_bt_coex_vap_event create = {1, 0};
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_CREATE, &create);
    vap_up_event(0);
    ASSERT_TRUE(bt->flags & mci_ftp_stomp_cap) << "query 22 offers it";
    bt->activeProfile = KEL_BT_PROFILE_PAN;
    const FtpCase cases[] = {{4, false, 1, true}, {6, true, 0, false}, {5, true, -1, true}, {5, false, -1, false}};
    for (const FtpCase& c : cases) {
        plat::run_for_ms(40);
        // Steps one period at a time until the window counter is back at 0, so each case begins on
        // a window boundary and not halfway through one.
        while (bt->window_ms != 0)
            plat::run_for_ms(40);
        // Sets the earlier state by hand, which lets the frame count of 5 be checked once with the
        // stomp on and once with it off.
        kel_bt_put(&bt->flags, ftp_stomp_low_on, c.was_on);
        // A window starts: its frames, then the window closes.
        hal_state().calls.clear();
        plat::run_for_ms(80);
        // A window lasts three 40 ms periods. The count is written after two of them, just ahead
        // of the period that closes the window and judges it.
        bt->rx_frames = c.rx_frames;
        plat::run_for_ms(40);
        const auto p = params(4);
        if (c.param < 0)
            EXPECT_TRUE(p.empty()) << c.rx_frames;
        else
            EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{4, (uint64_t)c.param}}), p) << c.rx_frames;
        EXPECT_EQ(c.now_on, (bt->flags & ftp_stomp_low_on) != 0) << c.rx_frames;
    }
}

struct PulseCase {
    uint32_t width_us;
    bool locks;
};

// Measures one pulse per case, from the rise to the fall of the BT-active line. Widths of 1011 and
// 1100 microseconds lock while 1010, 1220 and 1300 do not, so the lower limit is exclusive at 1010
// and 1220 is already too long.
TEST_F(CoexScheme, TheScoSchemeLocksOntoPulsesOfTheSlotWidth)
{
    config_.btcoex.scheme = KEL_BT_SCHEME_SCO;
    config_.btcoex.period = 40;
    config_.btcoex.duty_cycle = 30;
    up(4, false);
    kel_bt_coex_vap_event create = {1, 0};
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_CREATE, &create);
    vap_up_event(0);
    ASSERT_NE(nullptr, bt->scheme);
    ASSERT_EQ(KEL_BT_SCHEME_SCO, bt->scheme->type);
    auto* s = (kel_bt_sco_scheme*)bt->scheme;
    ASSERT_EQ(1u, bt->hw_gpio_armed);
    kel_fake::HalChip& chip = hal_chip();
    const PulseCase cases[] = {{1100, true}, {1300, false}, {1010, false}, {1220, false}, {1011, true}};
    for (const PulseCase& c : cases) {
        hal_state().calls.clear();
        chip.gpio_levels[kGpio] = 1;
        kel_bt_coex_gpio_intr(sc);
        // The clock has not moved since the rise was handled, so this is the moment from which the
        // pulse is measured.
        const uint32_t start = tsf2();
        // The width is made by pushing the chip's TSF forward directly; no OS timer runs
        // meanwhile.
        chip.tsf2_64 += c.width_us;
        chip.gpio_levels[kGpio] = 0;
        kel_bt_coex_gpio_intr(sc);
        if (c.locks) {
            // The slot timer counts from the rise, not from the fall, so the pulse width does not
            // shift it. Its period of 3750 microseconds is six Bluetooth slots of 625, and the
            // first expiry comes 15 microseconds after one such period.
            EXPECT_EQ(std::make_pair(start + 3765, 3750u), started(s->slot_timer)) << c.width_us;
            EXPECT_EQ(1u, bt->period_timer_on);
            EXPECT_EQ(0u, bt->hw_gpio_armed) << "the line is left alone while locked";
            // Back to waiting for the next pulse.
            kdl_os_spin_lock(&bt->bt_lock);
            // Calls the scheme's own pause and resume, with the lock held as they are called in
            // the driver's scheme functions, to drop the lock onto the pulses without recreating
            // the scheme.
            bt->scheme->pause(sc, bt);
            bt->scheme->resume(sc, bt);
            os_spin_unlock(&bt->bt_lock);
        } else {
            EXPECT_EQ(0u, starts(s->slot_timer)) << c.width_us;
            // A rejected pulse must arm the pin for the active level again, or the scheme would
            // never see another pulse to try.
            const auto arms = hal_state().only("gpio_set_intr");
            ASSERT_FALSE(arms.empty());
            EXPECT_EQ(1u, arms.back().b) << "re-armed for the next rise, " << c.width_us;
        }
    }
}

TEST_F(CoexScheme, TheThirdSlotTickWithTheStompRaisedDropsIt)
{
    config_.btcoex.scheme = KEL_BT_SCHEME_SCO;
    config_.btcoex.period = 40;
    config_.btcoex.duty_cycle = 30;
    config_.btcoex.stomp_type = 2;
    up(4, false);
    kel_bt_coex_vap_event create = {1, 0};
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_CREATE, &create);
    vap_up_event(0);
    auto* s = (kel_bt_sco_scheme*)bt->scheme;
    kel_fake::HalChip& chip = hal_chip();
    chip.gpio_levels[kGpio] = 1;
    kel_bt_coex_gpio_intr(sc);
    // 1100 microseconds lies inside the accepted pulse range, so the scheme locks and the slot
    // timer runs from here on.
    chip.tsf2_64 += 1100;
    chip.gpio_levels[kGpio] = 0;
    kel_bt_coex_gpio_intr(sc);
    ASSERT_EQ(1u, bt->period_timer_on);
    chip.gpio_levels[kGpio] = 1;  // the slot keeps its line

    // A tick without the stomp: the PS-poll window is announced.
    fire(s->slot_timer);
    ASSERT_EQ(1u, kel_fake::callbacks().sco_notifies.size());
    // The PS-poll window is open while duty_timer_on is set; the expiry of pspoll_timer then
    // reports 0 to close it.
    EXPECT_EQ(1u, bt->duty_timer_on);
    fire(s->pspoll_timer);
    EXPECT_EQ(0u, kel_fake::callbacks().sco_notifies.back()) << "and closed";

    // Operation 0 raises the SCO stomp and returns 1 when it took effect. From here the slot ticks
    // are counted against it.
    EXPECT_EQ(1u, sc->sc_ops.bt_coex_op(sc, 0));
    ASSERT_TRUE(bt->flags & KEL_BTF_SCO_STOMP);
    fire(s->slot_timer);
    fire(s->slot_timer);
    EXPECT_TRUE(bt->flags & KEL_BTF_SCO_STOMP);
    // Cleared just before the third tick, so the weights checked below are those written when the
    // stomp is dropped.
    hal_state().calls.clear();
    fire(s->slot_timer);
    EXPECT_FALSE(bt->flags & KEL_BTF_SCO_STOMP);
    EXPECT_EQ(1u, printed("Stomp SCO for too long. Remove stomp."));
    EXPECT_EQ((std::vector<uint64_t>{2}), weights()) << "back to the row's stomp";
}

/* ---- traffic shaping ----------------------------------------------------------------------------- */

TEST(CoexClamp, TheLeadTimeIsClampedToTheWindow)
{
    // Each entry is window, learnt lead, result. Five ms are added to the lead, the sum is cut to
    // the window less 10 ms when the window exceeds 10 ms, and raised to 15 ms when the window
    // exceeds 15 ms. So 30000 with 18000 gives 23000, cut to 20000, and 20000 with 3000 gives
    // 8000, raised to 15000. The floor comes after the cut: 15001 with 0 yields 15000, not 5001.
    const uint32_t cases[][3] = {{8000, 2000, 7000}, {30000, 18000, 20000}, {30000, 12000, 17000}, {20000, 3000, 15000},
                                 // Each side of the window's 10 ms and of the 15 ms floor.
                                 {10000, 0, 5000}, {10001, 0, 1}, {15000, 0, 5000}, {15001, 0, 15000},
                                 {30000, 15000, 20000}, {30000, 15001, 20000}, {40000, 9999, 15000}, {40000, 10001, 15001}};
    for (const auto& c : cases)
        EXPECT_EQ(c[2], kel_bt_ts_clamp_pfs_period(c[0], c[1])) << c[0] << " " << c[1];
}

// Adds the path to a running traffic-shaping scheme: an MCI device, a connected station and one
// FTP link, followed by a scheme switch. ts points into that scheme and has to be fetched again
// after any restart.
class CoexTrafficShaping : public CoexScheme {
protected:
    // Morvath, one FTP link, one station vap connected: the single-link preset.
    void single_link(bool pfs)
    {
        // Value 2 enables traffic shaping; 6 adds bit 4, the PFS detection.
        config_.btcoex.misc = pfs ? 6 : 2;  // traffic shaping, PFS detection
        up(5, true, true);
        kel_bt_set(&bt->flags, KEL_BTF_MORVATH);
        chan(2437, k11g);
        kel_bt_coex_vap_event create = {1, 0};
        kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_CREATE, &create);
        vap_up_event(0);
        // The Bluetooth fields are changed together under the lock, which is released before
        // switch_scheme() because that takes it again.
        kdl_os_spin_lock(&bt->bt_lock);
        acl(1);
        bt->activeProfile = KEL_BT_PROFILE_ACL;
        bt->bt_state = KEL_BT_ON;
        os_spin_unlock(&bt->bt_lock);
        switch_scheme();
        ASSERT_NE(nullptr, bt->scheme);
        ASSERT_EQ(KEL_BT_SCHEME_TRAFFIC_SHAPING, bt->scheme->type);
        ts = (kel_bt_ts_scheme*)bt->scheme;
    }
    kel_bt_ts_scheme* ts = nullptr;
};

// A period stomps low-rate SCO (type 6) only where that is allowed and more
// than seven low-rate frames came in; otherwise the row's stomp type.
TEST_F(CoexTrafficShaping, ThePeriodsLowRateStompWantsItsPermissionAndEightFrames)
{
    single_link(false);
    const struct {
        bool allowed;
        uint8_t count;
        uint64_t weight;
    } cases[] = {{false, 8, 2}, {true, 7, 2}, {true, 8, 6}};
    for (const auto& c : cases) {
        kel_bt_put(&bt->flags2, KEL_BTF2_LOW_RATE_SCO, c.allowed);
        bt->rx_rate_count = c.count;
        hal_state().calls.clear();
        // One full period of the 100 ms scheme, which is where the frame count is judged and the
        // weights are written.
        plat::run_for_ms(100);
        const auto w = weights();
        ASSERT_FALSE(w.empty());
        // The first write is the one made at the period start. With permission, 7 frames still
        // give the row's type 2, and 8 give type 6.
        EXPECT_EQ(c.weight, w.front()) << c.allowed << " " << int(c.count);
    }
}

TEST_F(CoexTrafficShaping, APeriodLeavesPowerSaveAndAnnouncesItAgainBeforeTheWindowEnds)
{
    single_link(false);
    const kel_bt_coex_scheme_row& r = bt->cur_scheme;
    EXPECT_EQ(100, r.bt_period);
    EXPECT_EQ(40, r.bt_dutyCycle);
    EXPECT_EQ(35, r.reserved);
    // The WLAN window is 100 ms x (100 - 40) / 100 = 60 ms. The row's reserved value, 35, is the
    // initial lead time in ms.
    EXPECT_EQ(60000u, ts->no_stomp_us);
    EXPECT_EQ(35000u, ts->ts_pfs_period);
    EXPECT_TRUE(bt->flags2 & KEL_BTF2_TS_ON);
    EXPECT_EQ((std::vector<uint64_t>{1, 3}), mci_ops(34)) << "traffic shaping on in the chip, the station dozes";
    EXPECT_EQ((std::vector<uint32_t>{3}), pause_codes());

    kel_fake::callbacks().pause_controls.clear();
    hal_state().calls.clear();
    plat::run_for_ms(100);
    // The period expires at the end of the 100 ms run, so the TSF read here is that of the period
    // start.
    const uint32_t t = tsf2();
    EXPECT_EQ((std::vector<uint32_t>{4}), pause_codes()) << "awake at the period start";
    // One hardware timer serves two purposes in turn. Its first expiry is the announcement, at
    // 60000 - 35000 = 25000 into the period, and its second is the end of the window.
    EXPECT_EQ(t + 60000 - 35000, started(ts->no_stomp_timer).first);
    fire(ts->no_stomp_timer);
    EXPECT_EQ((std::vector<uint32_t>{4, 3}), pause_codes()) << "the announcement";
    // The expiry was delivered by hand and the clock still stands at t, so the second leg shows as
    // t + 35000 and not as t + 60000.
    EXPECT_EQ(t + 35000, started(ts->no_stomp_timer).first) << "the window ends a lead time later";
    fire(ts->no_stomp_timer);
    // Preset 2 opens the period for the WLAN, and preset 3 hands the rest to Bluetooth when the
    // window ends.
    EXPECT_EQ((std::vector<uint64_t>{2, 3}), weights());
    EXPECT_EQ((std::vector<uint64_t>{2, 3}), mci_ops(34));

    // The link goes: shaping ends (code 5, mode 0).
    kel_fake::callbacks().pause_controls.clear();
    hal_chip().mci_answers[35] = 1;
    hal_state().calls.clear();
    kdl_os_spin_lock(&bt->bt_lock);
    acl(0);
    bt->activeProfile = 0;
    bt->bt_state = KEL_BT_IDLE;
    os_spin_unlock(&bt->bt_lock);
    switch_scheme();
    EXPECT_EQ((std::vector<uint32_t>{4, 5}), pause_codes());
    EXPECT_EQ((std::vector<uint64_t>{0, 2}), mci_ops(34)) << "the mode goes off, then the pause wakes the station";
    EXPECT_EQ(KEL_BT_SCHEME_HW3WIRE, bt->cur_scheme.scheme);
    EXPECT_EQ(20, bt->cur_scheme.bt_period) << "the idle row, halved on 11g";
    EXPECT_EQ(40, bt->cur_scheme.bt_dutyCycle);
}

TEST_F(CoexTrafficShaping, DetectionLearnsTheLeadTimeOverFourteenPeriods)
{
    single_link(true);
    ASSERT_TRUE(bt->flags2 & KEL_BTF2_PFS_DET_ALLOWED);
    // Detection starts only when a period has seen enough traffic: eleven received frames are too
    // few and twelve suffice.
    bt->rx_frames = 11;
    plat::run_for_ms(100);
    EXPECT_FALSE(bt->flags2 & KEL_BTF2_PFS_DET_RUNNING) << "eleven frames are not enough";
    // These two expiries, the announcement and the window's end, complete the period before the
    // next one is run.
    fire(ts->no_stomp_timer);
    fire(ts->no_stomp_timer);
    bt->rx_frames = 12;
    plat::run_for_ms(100);
    ASSERT_TRUE(bt->flags2 & KEL_BTF2_PFS_DET_RUNNING);
    for (uint32_t period = 0; period < 14; period++) {
        // The first of the fourteen periods was already started by the run above, so the clock
        // moves only from the second one on.
        if (period)
            plat::run_for_ms(100);
        fire(ts->no_stomp_timer);  // the announcement: the segment starts
        // Places the last received frame 3 ms after the announcement, and 8 ms in one period, so
        // the longest delay can be told from an average or from the last value.
        bt->pfs_last_rx = bt->pfs_seg_start + (period == 5 ? 8000 : 3000);
        fire(ts->no_stomp_timer);  // the window's end
        EXPECT_EQ(period < 13, (bt->flags2 & KEL_BTF2_PFS_DET_RUNNING) != 0) << period;
    }
    EXPECT_EQ(8000u, ts->pfs_det_max_duration);
    // The learnt value moves one eighth of the way to the longest delay: 35000 - 4375 + 1000 =
    // 31625. The clamp on the next line turns that into 36625, five ms more and within the 60 ms
    // window's limits.
    EXPECT_EQ(35000u - 35000 / 8 + 8000 / 8, ts->ts_pfs_period_raw);
    EXPECT_EQ(kel_bt_ts_clamp_pfs_period(60000, ts->ts_pfs_period_raw), ts->ts_pfs_period);

    // A restart takes the learnt value back.
    const uint32_t raw = ts->ts_pfs_period_raw;
    switch_scheme(1);
    // The forced switch built a new scheme object, so the old pointer is replaced before the
    // restored value is read.
    ts = (kel_bt_ts_scheme*)bt->scheme;
    EXPECT_EQ(raw, ts->ts_pfs_period_raw);
    EXPECT_EQ(1u, printed("Restore from saved data!"));
}

/* ---- tuning ------------------------------------------------------------------------------------ */

TEST_F(CoexScheme, PtaFollowsTheRssiWithTwoTicksAndHysteresis)
{
    config_.btcoex.module = 2;
    up(4);
    chan(2437, k11g);
    vap(0, KEL_VAP_UP);
    update_state();
    ASSERT_EQ(40, bt->pta_rssi_threshold);
    // The threshold is 40. Two ticks at 45 disable PTA. At 39 the signal is below the threshold
    // yet inside the hysteresis, so that tick does not count: the first 37 after it changes
    // nothing and the second enables PTA again.
    const struct {
        int8_t rssi;
        uint32_t disabled;
    } ticks[] = {{45, 0}, {45, 1}, {39, 1}, {37, 1}, {37, 0}};
    for (const auto& t : ticks) {
        kel_bt_coex_rssi_record r = {t.rssi, 0};
        kel_bt_coex_rssi_update(sc, &r);
        EXPECT_EQ(t.rssi, bt->wlan_rssi);
        EXPECT_EQ(t.disabled, bt->pta_disabled) << int(t.rssi);
    }
    // The parameter is written once per change, 1 for disabled and 0 for enabled, and not on each
    // tick.
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {1, 0}}), params(1));
}

// Low ACK power needs the RSSI reason, bit 0x10, together with another one. 0x10 alone keeps
// normal power, 0x18 lowers it, and 0x08 alone, once the RSSI reason is withdrawn, restores it.
TEST_F(CoexScheme, AckPowerIsLoweredWhileTheRssiReasonHasCompany)
{
    up(4);
    kel_bt_coex_lower_ACK_power(sc, 1);  // R 0x10
    EXPECT_TRUE(params(0).empty()) << "the RSSI reason alone keeps normal power";
    kel_bt_coex_lower_ACK_power(sc, KEL_BT_ACK_A2DP_SET);  // R 0x18
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}}), params(0));
    kel_bt_coex_lower_ACK_power(sc, 0);  // R 0x08
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {0, 0}}), params(0));
    kel_bt_coex_lower_ACK_power(sc, 42);
    EXPECT_EQ(2u, params(0).size()) << "an unknown case changes nothing";
}

struct PeakCase {
    uint32_t bt_state;
    bool on;
    int8_t rssi;
    bool pending;
    // 0 reports no change, 1 a switch to on and 2 a switch to off.
    uint32_t result;
    bool now_on;
};

// With Bluetooth on the detector goes off below 20 and returns at 23, so 20 to 22 keep the present
// state. With Bluetooth idle it is on whatever the RSSI. A pending mark makes the result 1 or 2
// even if the state is already the wanted one, and the call clears that mark.
TEST_F(CoexScheme, ThePeakDetectorFollowsBluetoothAndTheRssiWithItsHysteresis)
{
    // Bit 0 enables the detector, the RSSI threshold sits from bit 1 and the hysteresis from bit
    // 8.
    config_.btcoex.peakdet = 1 | 20 << 1 | 3 << 8;  // off below 20, on again at 23
    up(5, true, true);
    sc->sc_hal->kh_mac_version = 0x280;
    chan(2437, k11g);
    bt->wlan_state = KEL_WLAN_CONNECT;
    kel_bt_set(&bt->flags2, KEL_BTF2_PEAKDET_ENABLED);
    const PeakCase cases[] = {
        {KEL_BT_ON, true, 19, false, 2, false},  {KEL_BT_ON, true, 20, false, 0, true},
        {KEL_BT_ON, false, 22, false, 0, false}, {KEL_BT_ON, false, 23, false, 1, true},
        {KEL_BT_IDLE, false, 5, false, 1, true}, {KEL_BT_IDLE, true, 5, false, 0, true},
        {KEL_BT_ON, true, 25, true, 1, true},    {KEL_BT_ON, false, 10, true, 2, false},
    };
    for (const PeakCase& c : cases) {
        bt->bt_state = c.bt_state;
        bt->wlan_rssi = c.rssi;
        kel_bt_put(&bt->flags2, KEL_BTF2_PEAKDET_ON, c.on);
        kel_bt_put(&bt->flags2, KEL_BTF2_PEAKDET_PENDING, c.pending);
        EXPECT_EQ(c.result, kel_bt_coex_peakdet_cfg_update(sc)) << c.bt_state << " " << int(c.rssi) << " " << c.on;
        EXPECT_EQ(c.now_on, (bt->flags2 & KEL_BTF2_PEAKDET_ON) != 0) << int(c.rssi);
        EXPECT_FALSE(bt->flags2 & KEL_BTF2_PEAKDET_PENDING);
    }
    chan(5180, k5g);
    EXPECT_EQ(0u, kel_bt_coex_peakdet_cfg_update(sc)) << "never on 5 GHz";
    // A switch-off the two combo chips would take (the first row) on any other chip.
    chan(2437, k11g);
    bt->bt_state = KEL_BT_ON;
    bt->wlan_rssi = 19;
    kel_bt_set(&bt->flags2, KEL_BTF2_PEAKDET_ON);
    for (uint32_t mac : {0x2C0u, 0x240u}) {
        sc->sc_hal->kh_mac_version = mac;
        EXPECT_EQ(mac == 0x2C0u ? 2u : 0u, kel_bt_coex_peakdet_cfg_update(sc)) << std::hex << mac;
        // The call on the first chip switched the detector off, so it is set on again to give the
        // second chip the same starting point.
        kel_bt_set(&bt->flags2, KEL_BTF2_PEAKDET_ON);
    }
}

// A vap coming up marks a peak-detector change only with the detector
// configured, on one of the two combo chips, with a Tesselin MCI variant.
TEST_F(CoexScheme, VapUpMarksAPeakDetectorChangeOnlyOnTesselinMciVariants)
{
    const struct {
        uint32_t peakdet;
        uint32_t mac;
        uint32_t variant;
        bool pending;
    } cases[] = {
        {1, 0x280, KEL_BTF_TESSELIN_1, true}, {1, 0x2C0, KEL_BTF_TESSELIN_2, true}, {0, 0x280, KEL_BTF_TESSELIN_1, false},
        {1, 0x240, KEL_BTF_TESSELIN_1, false}, {1, 0x2C0, 0, false},
    };
    config_.btcoex.peakdet = 1;
    up(5, true, true);
    for (const auto& c : cases) {
        // Changed in the device's copy, since the attach has already taken config_.
        sc->sc_config.btcoex.peakdet = c.peakdet;
        sc->sc_hal->kh_mac_version = c.mac;
        kel_bt_clear(&bt->flags, KEL_BTF_TESSELIN_1 | KEL_BTF_TESSELIN_2);
        kel_bt_set(&bt->flags, c.variant);
        kel_bt_clear(&bt->flags2, KEL_BTF2_PEAKDET_PENDING);
        // An up event is refused for a vap that is already up, so each case puts the vap back to
        // its created state first.
        vap(0, KEL_VAP_CREATE);
        vap_up_event(0);
        EXPECT_EQ(c.pending, (bt->flags2 & KEL_BTF2_PEAKDET_PENDING) != 0)
            << c.peakdet << " " << std::hex << c.mac << " " << c.variant;
    }
}

TEST_F(CoexScheme, ConcurrentTransmitNeedsTwoQualifyingTicksEachWay)
{
    // Packed like the peak-detector setting: enabled, threshold 20, hysteresis 3. It qualifies to
    // go on from 20 + 3 = 23 and to go off below 20.
    config_.btcoex.concur_tx = 1 | 20 << 1 | 3 << 8;
    up(5, true, true);
    sc->sc_hal->kh_mac_version = 0x280;
    chan(2437, k11g);
    // The states and flags up to the loop are the other conditions for concurrent transmission;
    // with them all met, the RSSI and coex_active alone decide.
    bt->wlan_state = KEL_WLAN_CONNECT;
    bt->coex_active = 1;
    kel_bt_set(&bt->flags, KEL_BTF_CONCUR_ALLOWED);
    kel_bt_set(&bt->flags2, KEL_BTF2_CHAN_IN_VAPS);
    const struct {
        int8_t rssi;
        uint32_t coex_active;
        bool on;
    } ticks[] = {{23, 1, false}, {23, 1, true}, {19, 1, true}, {30, 1, true}, {19, 1, true},
                 {19, 1, false}, {30, 0, false}, {30, 0, false}};
    for (const auto& t : ticks) {
        bt->wlan_rssi = t.rssi;
        bt->coex_active = t.coex_active;
        kel_bt_coex_concur_tx_update(sc);
        EXPECT_EQ(t.on, (bt->flags & KEL_BTF_CONCUR_ON) != 0) << int(t.rssi);
    }
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{3, 1}, {3, 0}}), params(3));
}

TEST_F(CoexScheme, AntennaDiversityIsOnWhileBluetoothIsOffAndTheWlanConnected)
{
    // Three separate settings have to agree before diversity is used: the coexistence option, LNA
    // diversity and the shared Bluetooth antenna.
    config_.btcoex.ant_div = 1;
    config_.lna_div_enable = 1;
    config_.bt_ant_share = 1;
    up(4);
    chan(2437, k11g);
    bt->bt_state = KEL_BT_IDLE;
    bt->wlan_state = KEL_WLAN_CONNECT;
    switch_scheme();
    EXPECT_TRUE(bt->flags & KEL_BTF_ANTDIV_ON);
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{2, 1}}), params(2));
    auto lna = hal_state().only("ant_ctrl_set_lna_div_use_bt_ant");
    ASSERT_EQ(1u, lna.size());
    EXPECT_EQ(1u, lna[0].a);

    // Bluetooth comes on: diversity off again (with the lock let go around the device call).
    bt->bt_state = KEL_BT_MGT;
    switch_scheme();
    EXPECT_FALSE(bt->flags & KEL_BTF_ANTDIV_ON);
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{2, 1}, {2, 0}}), params(2));
    lna = hal_state().only("ant_ctrl_set_lna_div_use_bt_ant");
    ASSERT_EQ(2u, lna.size());
    EXPECT_EQ(0u, lna[1].a);

    // Off, connected, but a 5 GHz channel: stays off.
    bt->bt_state = KEL_BT_IDLE;
    chan(5180, k5g);
    // Forced so that the selection is carried through on the new channel. Bluetooth is idle and
    // the WLAN connected as in the first step, which leaves the 5 GHz channel as the reason for
    // staying off.
    switch_scheme(1);
    EXPECT_FALSE(bt->flags & KEL_BTF_ANTDIV_ON);
}

TEST_F(CoexScheme, TheScoSchemeAsksForPowerSaveOnlyOutsideAReset)
{
    config_.btcoex.scheme = KEL_BT_SCHEME_SCO;
    config_.btcoex.period = 40;
    config_.btcoex.duty_cycle = 30;
    up(4, false);
    kel_bt_coex_vap_event create = {1, 0};
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_CREATE, &create);
    vap_up_event(0);
    ASSERT_NE(nullptr, bt->scheme);
    EXPECT_EQ((std::vector<uint32_t>{3}), pause_codes()) << "resume: power save toward the access point";
    // A reset pauses and resumes the scheme too, but the in-reset flag keeps it from telling the
    // access point. Hence the list of codes does not grow, while the pin is still armed again at
    // the end.
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_RESET_START, nullptr);
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_RESET_END, nullptr);
    EXPECT_EQ((std::vector<uint32_t>{3}), pause_codes()) << "nothing around a reset";
    EXPECT_EQ(0u, bt->scheme->sco_flags & KEL_BT_SCO_IN_RESET);
    EXPECT_EQ(1u, bt->hw_gpio_armed) << "armed again after the reset";
    // The power-state event takes the address of a flag; 1 means entering the low-power state,
    // which pauses the scheme.
    uint32_t enter = 1;
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_POWER_STATE, &enter);
    EXPECT_EQ((std::vector<uint32_t>{3, 4}), pause_codes()) << "a pause leaves power save";
    EXPECT_EQ(0u, bt->hw_gpio_armed);
}

TEST_F(CoexScheme, AudioStompingStartsOnItsRowsAndTakesTheirIntervals)
{
    // Bit 0 enables the stomp, three intervals sit in the nibbles from bits 8, 12 and 16, and a
    // last value starts at bit 20. The signals used below, 50 and 20, lie on either side of both
    // last values, 30 and 25.
    config_.btcoex.stomp_a2dp = 1 | 2 << 8 | 3 << 12 | 4 << 16 | 30 << 20;
    config_.btcoex.stomp_sco = 1 | 5 << 8 | 6 << 12 | 7 << 16 | 25 << 20;
    up(5, true, true);
    kel_bt_set(&bt->flags, KEL_BTF_TESSELIN_1);
    // A basic-rate A2DP link beside another profile.
    acl(2);
    bt->activeProfile = KEL_BT_PROFILE_A2DP | KEL_BT_PROFILE_ACL;
    bt->btBDRHandle = 1;
    bt->cur_scheme.bt_dutyCycle = 70;
    bt->wlan_rssi = 50;
    // Nonzero on purpose: starting the stomp has to begin its counting afresh, and the checks
    // below expect both counters at 0.
    bt->wlanStompAudioCnt = bt->wlanStompAudioNoneCnt = 9;
    kel_bt_coex_audio_stomp_tuning(sc);
    EXPECT_TRUE(bt->audio_stomp & wlanStompAudio);
    // The three intervals land in adjacent nibbles, so 2, 3 and 4 read back as 0x432; the SCO set
    // 5, 6 and 7 reads back as 0x765.
    EXPECT_EQ(2u | 3u << 4 | 4u << 8, (bt->audio_stomp >> KEL_BT_STOMP_INTRVL_SHIFT) & 0xFFF) << "the A2DP intervals";
    EXPECT_EQ(0, bt->wlanStompAudioCnt);
    EXPECT_EQ(0, bt->wlanStompAudioNoneCnt);
    EXPECT_EQ(1u, printed("A2DP_BR + 1 other profile"));
    // The link alone with a good signal: stomping stops.
    acl(1);
    bt->activeProfile = KEL_BT_PROFILE_A2DP;
    kel_bt_coex_audio_stomp_tuning(sc);
    EXPECT_FALSE(bt->audio_stomp & wlanStompAudio);
    // An SCO link with a weak signal: the SCO intervals.
    acl(0);
    kel_bt_set(&bt->flags, KEL_BTF_SCO);
    bt->activeProfile = KEL_BT_PROFILE_SCO;
    bt->wlan_rssi = 20;
    kel_bt_coex_audio_stomp_tuning(sc);
    EXPECT_TRUE(bt->audio_stomp & wlanStompAudio);
    EXPECT_EQ(5u | 6u << 4 | 7u << 8, (bt->audio_stomp >> KEL_BT_STOMP_INTRVL_SHIFT) & 0xFFF) << "the SCO intervals";
    EXPECT_EQ(1u, printed("SCO/eSCO + low rssi"));
    // A2DP beside HID with two vaps up and a good signal: three links stomp, two do not.
    kel_bt_clear(&bt->flags, KEL_BTF_SCO);
    bt->btBDRHandle = 0;
    bt->wlan_rssi = 50;
    // Two vaps up replace the weak signal as the reason here, so the RSSI is set high to keep that
    // reason out.
    bt->vap_up_count = 2;
    bt->activeProfile = KEL_BT_PROFILE_A2DP | KEL_BT_PROFILE_HID;
    acl(2);
    kel_bt_coex_audio_stomp_tuning(sc);
    EXPECT_FALSE(bt->audio_stomp & wlanStompAudio) << "two links";
    acl(3);
    kel_bt_coex_audio_stomp_tuning(sc);
    EXPECT_TRUE(bt->audio_stomp & wlanStompAudio) << "three links";
    EXPECT_EQ(1u, printed("A2DP + HID + 1 other profile + 2 VAPs"));
}

// Feeds the 2-wire detector with interrupts on the BT-active line and runs its once-a-second check
// by hand. The tests cancel the real check timer, so a second passes exactly when second() is
// called.
class CoexTwoWire : public CoexScheme {
protected:
    // n BT-active edges (the line leaving its polarity and coming back).
    void edges(uint32_t n)
    {
        // Each turn takes the line to 0 and back to 1 with an interrupt for each level. It ends at
        // 1, so the next turn starts with a real change again.
        for (uint32_t i = 0; i < n; i++) {
            hal_chip().gpio_levels[kGpio] = 0;
            kel_bt_coex_gpio_intr(sc);
            hal_chip().gpio_levels[kGpio] = 1;
            kel_bt_coex_gpio_intr(sc);
        }
    }
    void second(uint32_t n)
    {
        edges(n);
        kel_bt_coex_active_check(sc, nullptr, nullptr, nullptr);
    }
};

TEST_F(CoexTwoWire, BusySecondsFindBluetoothAndApplyTheChainMask)
{
    up(2, false);
    kel_internal_timer_cancel(&bt->active_check_timer);
    kel_dev_vap fake_vap{};
    int protocol_vap = 0;
    // The vap only has to carry a recognisable pointer, so the address of a local integer serves
    // as the protocol layer's handle.
    fake_vap.av_if_data = &protocol_vap;
    sc->sc_vaps[0] = &fake_vap;
    // Two busy seconds move the detector from state 0 to the suspecting state 2, which has no
    // effect on the device yet. A third second with a moderate 10 edges confirms Bluetooth as
    // state 1, and only then come the reset request, the rate update and the chain masks.
    second(25);
    EXPECT_EQ(0, bt->detect_state);
    second(25);
    EXPECT_EQ(2, bt->detect_state);
    EXPECT_EQ(0u, kel_fake::services().count("OsRequestReset"));
    second(10);
    EXPECT_EQ(1, bt->detect_state);
    EXPECT_EQ(1u, kel_fake::services().count("OsRequestReset"));
    ASSERT_EQ(1u, kel_fake::callbacks().rate_vap_updates.size());
    EXPECT_EQ(&protocol_vap, kel_fake::callbacks().rate_vap_updates[0]);
    EXPECT_EQ(2, sc->sc_tx_chainmask) << "wiring 2 keeps chain 2";
    EXPECT_EQ(2, sc->sc_cur_rxchainmask);
    // Once Bluetooth is found the line has nothing more to tell, so the pin is left disarmed.
    EXPECT_EQ(0u, bt->hw_gpio_armed);
    // fake_vap lives on this function's stack, so the device must let go of it before the teardown
    // walks its vaps.
    sc->sc_vaps[0] = nullptr;
}

// Settled after its first 30 seconds, the detector wants more than 20 edges
// in each of two seconds running.
TEST_F(CoexTwoWire, SettledItTakesTwoSecondsOfMoreThanTwentyEdges)
{
    up(2, false);
    kel_internal_timer_cancel(&bt->active_check_timer);
    for (int i = 0; i < 29; i++)
        second(0);
    EXPECT_EQ(0u, bt->detect_settled) << "29 seconds";
    second(0);
    ASSERT_EQ(1u, bt->detect_settled) << "30 seconds";
    // Two seconds of 20 check that the limit itself does not count; with 21 the first second is
    // only remembered and the second one decides.
    second(20);
    second(20);
    EXPECT_EQ(0, bt->detect_state) << "20 edges are not more than 20";
    second(21);
    EXPECT_EQ(0, bt->detect_state) << "one second";
    second(21);
    EXPECT_EQ(1, bt->detect_state) << "two seconds";
}

// The line rests at its idle level, the pin armed for the active one: the
// first interrupt (Bluetooth going active) is a change, re-armed for the
// idle level, so that a level-sensitive cause does not stay asserted.
TEST_F(CoexTwoWire, TheFirstActiveLevelReArmsForTheIdleOne)
{
    up(2, false);
    kel_internal_timer_cancel(&bt->active_check_timer);
    // Forgets the arming done while coming up, so the counts below cover just the two interrupts
    // of this test.
    hal_state().calls.clear();
    hal_chip().gpio_levels[kGpio] = 1;
    kel_bt_coex_gpio_intr(sc);
    auto arms = hal_state().only("gpio_set_intr");
    ASSERT_EQ(1u, arms.size()) << "the first active level is a change";
    EXPECT_EQ(0u, arms[0].b) << "re-armed for the idle level";
    EXPECT_EQ(0u, bt->gpio_intr_count);
    hal_chip().gpio_levels[kGpio] = 0;
    kel_bt_coex_gpio_intr(sc);
    arms = hal_state().only("gpio_set_intr");
    ASSERT_EQ(2u, arms.size());
    EXPECT_EQ(1u, arms[1].b);
    EXPECT_EQ(1u, bt->gpio_intr_count) << "one edge: the line back at rest";
}

TEST_F(CoexTwoWire, AStormOfEdgesIsNotBluetooth)
{
    up(2, false);
    kel_internal_timer_cancel(&bt->active_check_timer);
    // Four seconds of 500 edges raise the suspicion but are far too many to confirm it, and the
    // quiet second that follows returns the detector to 0. The pin stays armed because the search
    // goes on.
    for (int i = 0; i < 4; i++)
        second(500);
    EXPECT_EQ(2, bt->detect_state);
    second(0);
    EXPECT_EQ(0, bt->detect_state);
    EXPECT_EQ(0u, kel_fake::services().count("OsRequestReset"));
    EXPECT_EQ(1u, bt->hw_gpio_armed);
}

struct RxCase {
    uint32_t mac;
    uint8_t rate;
    uint16_t len;
    uint8_t err;
    uint8_t add;
    // The bits expected in the rate history of flags2, which is cleared before each frame.
    uint32_t history;
};

TEST_F(CoexScheme, ReceivedFramesCountLowRatesAndErrorsMarkTheHistory)
{
    up(5, true, true);
    // The weight depends on chip and rate: a 600-byte frame at code 27 adds 4 on 0x2C0 and nothing
    // on 0x280. Length matters as well, since 401 bytes count and 400 do not. A history bit needs
    // status 1 and a suitable rate: code 130 sets bit 13, while code 134 or status 2 sets none.
    const RxCase cases[] = {
        {0x2C0, 27, 600, 0, 4, 0}, {0x2C0, 27, 400, 0, 0, 0}, {0x2C0, 29, 401, 0, 2, 0}, {0x2C0, 128, 500, 0, 1, 0},
        {0x280, 27, 600, 0, 0, 0}, {0x280, 24, 600, 0, 1, 0}, {0x280, 130, 600, 1, 0, 1u << 13},
        {0x280, 134, 600, 1, 0, 0}, {0x280, 130, 600, 2, 0, 0},
    };
    for (const RxCase& c : cases) {
        // This path reads the version from the device structure, not from the HAL field
        // kh_mac_version that the peak-detector tests change.
        sc->sc_mac_version = c.mac;
        bt->rx_rate_count = 0;
        kel_bt_clear(&bt->flags2, KEL_BTF2_RX_RATE_MASK);
        kel_rx_status rs{};
        rs.rs_rate = c.rate;
        rs.rs_datalen = c.len;
        rs.rs_status = c.err;
        kel_bt_coex_rx_update(sc, &rs);
        EXPECT_EQ(c.add, bt->rx_rate_count) << c.mac << " " << int(c.rate) << " " << c.len;
        EXPECT_EQ(c.history, bt->flags2 & KEL_BTF2_RX_RATE_MASK) << int(c.rate);
    }
}

TEST_F(CoexScheme, LowRatesOfAMorvathOn2GhzSendOnChainTwo)
{
    up(4);
    sc->sc_curchan.channel_flags = k11g;
    sc->sc_mac_version = 0x280;
    // Codes 24 to 30 turn chain mask 3 into 2. The codes on either side, 23 and 31, keep 3, and so
    // do a 5 GHz channel and the other chip; a mask of 7 is passed through unchanged.
    for (uint32_t code = 24; code <= 30; code++)
        EXPECT_EQ(2u, kel_bt_coex_series_adjust(sc, 3, code)) << code;
    EXPECT_EQ(3u, kel_bt_coex_series_adjust(sc, 3, 31));
    EXPECT_EQ(3u, kel_bt_coex_series_adjust(sc, 3, 23));
    EXPECT_EQ(7u, kel_bt_coex_series_adjust(sc, 7, 24));
    sc->sc_curchan.channel_flags = k5g;
    EXPECT_EQ(3u, kel_bt_coex_series_adjust(sc, 3, 24));
    sc->sc_curchan.channel_flags = k11g;
    sc->sc_mac_version = 0x2C0;
    EXPECT_EQ(3u, kel_bt_coex_series_adjust(sc, 3, 24));
}

/* ---- WLAN state, vap up, watchdog ---------------------------------------------------------------- */

// The peak detector goes back on when the last up vap goes down, not before.
TEST_F(CoexScheme, ThePeakDetectorReturnsWhenTheLastUpVapGoesDown)
{
    config_.btcoex.peakdet = 1;
    up(5, true, true);
    sc->sc_hal->kh_mac_version = 0x280;
    kel_bt_set(&bt->flags2, KEL_BTF2_PEAKDET_ENABLED | KEL_BTF2_PEAKDET_READ);   // the configuration is read
    // Starts with the detector off so that the flag can show the moment it is switched back on.
    kel_bt_clear(&bt->flags2, KEL_BTF2_PEAKDET_ON);
    vap(0, KEL_VAP_UP);
    vap(1, KEL_VAP_UP);
    kel_bt_coex_vap_event ev = {0, 0};
    kel_bt_coex_vap_down(sc, &ev);
    EXPECT_FALSE(bt->flags2 & KEL_BTF2_PEAKDET_ON) << "another vap is still up";
    ev.if_id = 1;
    kel_bt_coex_vap_down(sc, &ev);
    EXPECT_TRUE(bt->flags2 & KEL_BTF2_PEAKDET_ON) << "the last one";
}

TEST_F(CoexScheme, TheWlanStateSummarisesTheVaps)
{
    up(4);
    vap(0, KEL_VAP_UP);
    vap(1, KEL_VAP_JOIN);
    update_state();
    EXPECT_EQ(KEL_WLAN_ASSOC, bt->wlan_state) << "a joining vap wins over an up one";

    // Six vaps with number 2 down give five up, but the 2 GHz list has room for four, so vap 5 is
    // counted in vap_up_count and left out of the list.
    for (uint32_t i = 0; i < 6; i++)
        vap(i, i == 2 ? KEL_VAP_DOWN : KEL_VAP_UP, 2412 + 5 * i, 0x80);
    update_state();
    EXPECT_EQ(KEL_WLAN_CONNECT, bt->wlan_state);
    EXPECT_EQ(5, bt->vap_up_count);
    EXPECT_EQ(4, bt->up2g_count);
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 3, 4}), std::vector<uint8_t>(bt->up2g_list, bt->up2g_list + 4));

    // Only the listed 2 GHz vaps count for the current channel; an entry
    // left behind past the count is not read.
    for (uint32_t i = 0; i < 6; i++)
        vap(i, KEL_VAP_DOWN);
    vap(0, KEL_VAP_UP, 2412, 0x80);
    vap(1, KEL_VAP_UP, 2437, 0x80);
    update_state();
    // Moving vap 1 to 5 GHz shrinks the list to one entry, while its old number may still lie in
    // the second place. Its channel is now 5180, so reading past the count would wrongly match the
    // check below.
    vap(1, KEL_VAP_UP, 5180, k5g);
    update_state();
    ASSERT_EQ(1, bt->up2g_count);
    sc->sc_curchan.channel = 2412;
    EXPECT_EQ(1u, kel_bt_coex_chan_in_up_vaps(sc));
    sc->sc_curchan.channel = 5180;
    EXPECT_EQ(0u, kel_bt_coex_chan_in_up_vaps(sc)) << "a 5 GHz vap is not listed";

    // A scan outranks vaps that are up; the state returns to what the vaps say once the scan state
    // is cleared.
    bt->wlan_scanState = KEL_BT_COEX_SCANNING;
    update_state();
    EXPECT_EQ(KEL_WLAN_SCAN, bt->wlan_state);
    for (uint32_t i = 0; i < 6; i++)
        vap(i, KEL_VAP_DOWN);
    bt->wlan_scanState = KEL_BT_COEX_SCAN_NONE;
    update_state();
    EXPECT_EQ(KEL_WLAN_DISCONNECT, bt->wlan_state);
}

struct AssocCase {
    const char* desc;
    bool ultimate_cfg;
    bool sco;
    uint32_t active;
    uint32_t joined_bits;
};

// Joining sets at most one force bit. The configured ultimate stomp wins even with an SCO link;
// otherwise the association bit is set unless an SCO link or a HID profile needs the air. Coming
// up clears the bit again.
TEST_F(CoexScheme, AssociationSetsAndClearsTheStompBits)
{
    up(4);
    const AssocCase cases[] = {
        {"ultimate configured", true, true, 0, KEL_BTF2_FORCE_ULTIMATE},
        {"no SCO, no HID", false, false, 0, KEL_BTF2_FORCE_ASSOC},
        {"an SCO link", false, true, 0, 0},
        {"a HID profile", false, false, KEL_BT_PROFILE_HID, 0},
    };
    for (const AssocCase& c : cases) {
        kel_bt_put(&bt->flags2, assocUtilimateStomp, c.ultimate_cfg);
        kel_bt_put(&bt->flags, KEL_BTF_SCO, c.sco);
        bt->activeProfile = c.active;
        kel_bt_clear(&bt->flags2, KEL_BTF2_FORCE_MASK);
        vap(0, KEL_VAP_JOIN);
        update_state();
        EXPECT_EQ(c.joined_bits, bt->flags2 & KEL_BTF2_FORCE_MASK) << c.desc;
        vap(0, KEL_VAP_UP);
        update_state();
        EXPECT_EQ(0u, bt->flags2 & KEL_BTF2_FORCE_MASK) << c.desc;
    }
    // The end clears the ultimate bit only, not a force bit from before.
    kel_bt_set(&bt->flags2, assocUtilimateStomp);
    kel_bt_clear(&bt->flags2, KEL_BTF2_FORCE_MASK);
    vap(0, KEL_VAP_JOIN);
    update_state();
    // Set while the association is running with the ultimate stomp configured, so it is not a bit
    // that this association put there and it must survive the end.
    kel_bt_set(&bt->flags2, KEL_BTF2_FORCE_ASSOC);
    vap(0, KEL_VAP_UP);
    update_state();
    EXPECT_EQ(KEL_BTF2_FORCE_ASSOC, bt->flags2 & KEL_BTF2_FORCE_MASK);
    EXPECT_EQ(2u, printed("Association end disables utilimate stomp")) << "once in the table, once here";
}

TEST_F(CoexScheme, WithoutAnAgentTheStaticSchemeRunsFromEveryConnect)
{
    config_.btcoex.scheme = KEL_BT_SCHEME_HW3WIRE;
    config_.btcoex.period = 40;
    // Duty 90 of 40 ms leaves W = 4, so the unset aggregation limit becomes 8: the cap applies to
    // the static row as well.
    config_.btcoex.duty_cycle = 90;
    config_.btcoex.stomp_type = 2;
    config_.btcoex.weight = 0x55;
    up(4, false);
    // DISCONNECT -> SCAN -> CONNECT: started once.
    bt->wlan_scanState = KEL_BT_COEX_SCANNING;
    update_state();
    EXPECT_EQ(KEL_WLAN_SCAN, bt->wlan_state);
    EXPECT_EQ(nullptr, bt->scheme);
    bt->wlan_scanState = KEL_BT_COEX_SCAN_NONE;
    vap(0, KEL_VAP_UP);
    update_state();
    ASSERT_NE(nullptr, bt->scheme);
    EXPECT_EQ(1u, printed("No agent. Start a new scheme 3"));
    EXPECT_EQ(8, bt->cur_scheme.aggrLimit) << "the limit capped (W = 4)";
    EXPECT_EQ(0x55u, bt->forcedWeight);
    // With no agent to report Bluetooth, starting the static scheme marks it as on and coexistence
    // as active.
    EXPECT_EQ(KEL_BT_ON, bt->bt_state);
    EXPECT_EQ(1u, bt->coex_active);
    // A second vap leaves the WLAN state at connected. The scheme starts on the change of state,
    // not on each vap, so the message count stays at one.
    vap(1, KEL_VAP_UP);
    update_state();
    EXPECT_EQ(1u, printed("No agent. Start a new scheme"));
    // SCAN keeps it; CONNECT again restarts it.
    bt->wlan_scanState = KEL_BT_COEX_SCANNING;
    update_state();
    EXPECT_NE(nullptr, bt->scheme);
    EXPECT_EQ(0u, printed("Stop current scheme"));
    bt->wlan_scanState = KEL_BT_COEX_SCAN_NONE;
    // Returning from the scan is a new change to connected, so the running scheme is stopped and
    // started again.
    update_state();
    EXPECT_EQ(1u, printed("Stop current scheme 3"));
    EXPECT_EQ(2u, printed("No agent. Start a new scheme 3"));
    // DISCONNECT stops it.
    vap(0, KEL_VAP_DOWN);
    vap(1, KEL_VAP_DOWN);
    update_state();
    EXPECT_EQ(nullptr, bt->scheme);
}

TEST_F(CoexScheme, TheWatchdogTakesTheVapsRssiAndRenewsStatisticsEveryFifthTick)
{
    up(5, true, true);
    hal_chip().mci_answers[24] = 1;
    kel_node nodes[3]{};  // no RSSI ever measured: each answers 0xFF
    // Opmode 6 makes this vap an access point, whose RSSI is worked out from its nodes.
    vap(0, KEL_VAP_UP, 2437, k11g, 6);
    bt->vap[0].node_num = 3;
    for (uint32_t i = 0; i < 3; i++)
        bt->vap[0].node[i] = &nodes[i];
    vap(1, KEL_VAP_UP, 2437, k11g, 1);
    bt->vap[1].rssi = 33;
    update_state();
    for (uint32_t tick = 1; tick <= 15; tick++) {
        // The scheme starts between the tenth and the eleventh tick. Ticks 5 and 10 thus pass
        // without a statistics request, and tick 15 is the first multiple of five that has a
        // scheme running.
        if (tick == 11) {
            chan(2437, k2gCck);
            bt->bt_state = KEL_BT_ON;
            acl(1);
            switch_scheme();
            ASSERT_NE(nullptr, bt->scheme);
        }
        hal_state().calls.clear();
        // Called directly, since up() cancelled the timer that would otherwise trigger it.
        kel_bt_watchdog_defer(sc, nullptr);
        EXPECT_EQ(tick == 15 ? 1u : 0u, mci_ops(37).size()) << "tick " << tick;
    }
    EXPECT_EQ(80, bt->vap[0].rssi) << "an access point whose nodes tell nothing";
    EXPECT_EQ(33, bt->vap[1].rssi) << "a station without nodes keeps its value";
    EXPECT_EQ(15u, printed("vap 1: Invalid node#")) << "every tick";
    // The smaller of 80 and 33. The access point's 80 stands in for nodes that answer 0xFF, so it
    // does not pull the result down.
    EXPECT_EQ(33, bt->wlan_rssi) << "the lowest of the up vaps";
}

TEST_F(CoexScheme, VapUpRecordsTheChannelAndAsksBluetoothForItsVersion)
{
    up(5, true, true);
    kel_bt_coex_vap_event create = {1, 2};
    kel_bt_coex_event(sc, KEL_BT_COEX_EVENT_VAP_CREATE, &create);
    vap_up_event(2, 2462, k11g);
    EXPECT_EQ(KEL_VAP_UP, bt->vap[2].state);
    EXPECT_EQ(2462, bt->vap[2].chan);
    EXPECT_EQ(KEL_WLAN_CONNECT, bt->wlan_state);
    EXPECT_EQ(1u, mci_ops(17).size()) << "the version query";
    EXPECT_EQ((std::vector<uint64_t>{0}), mci_ops(38)) << "one vap, no link: not busy";
    // The vap is already up, so the repeated event is refused and names the state it found, 3.
    vap_up_event(2);
    EXPECT_EQ(1u, printed("Incorrect vap state 3"));
    // An index of 8 is out of range and has to be rejected before it is used to reach a vap entry.
    vap_up_event(8);
    EXPECT_EQ(1u, printed("invalid if_id = 8"));
}

}  // namespace
}  // namespace lmac_test
