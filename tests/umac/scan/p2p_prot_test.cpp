// The Wi-Fi Direct protocol object on the real scanner and P2P device:
// creation (settings, channels, every step failing in turn), deletion, the
// OS layer's parameters and channels, dialog tokens, request contexts and
// the device address of scan entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/scan/p2p_prot_fixture.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/rates/ieee80211_rates.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Planted by the parsing tests in the Device ID or Device Info attribute that should be read. The
// address test puts a different address where reading would be wrong, so a mix-up of the two
// attributes shows.
const uint8_t kDevAddr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// A WSC device type: category 7 (big-endian), the OUI 00 50 F2 with its type byte 04, then
// subcategory 1. The category must not be 0, as the P2P device refuses such an entry.
const uint8_t kCat7[8] = {0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};

TEST_F(P2pProtTest, NoObjectWithoutWifiDirectOrCallback)
{
    // The two refusals are kept apart: the first creation has a callback but Wi-Fi Direct is off,
    // the second has Wi-Fi Direct back on but no callback. Both must return null and leave the
    // allocation count where it was.
    ASSERT_EQ(0, wlan_set_device_param(ic(), IEEE80211_DEVICE_P2P_ENABLE, 0));
    size_t before = plat::outstanding_allocations();
    EXPECT_EQ(nullptr, wlan_p2p_prot_create(ic(), nullptr, this, on_event));
    EXPECT_EQ(before, plat::outstanding_allocations());
    ASSERT_EQ(0, wlan_set_device_param(ic(), IEEE80211_DEVICE_P2P_ENABLE, 1));
    EXPECT_EQ(nullptr, wlan_p2p_prot_create(ic(), nullptr, this, nullptr));
    EXPECT_EQ(before, plat::outstanding_allocations());
}

TEST_F(P2pProtTest, StartTakesTheMachineToIdle)
{
    // Passing false leaves the machine where creation left it, so OFF can still be seen. The START
    // event waits until run(5) below lets it through.
    create(false);
    EXPECT_EQ(P2P_DISC_OFF, state()) << "START is delivered later";
    // Written straight into the object while START is still queued, so that IDLE's entry finds 2
    // already there. It must turn that into is_discoverable and into the radio's listen bits.
    prot->listen_state = 2;
    mark_path();
    run(5);
    ASSERT_FALSE(path().empty());
    EXPECT_EQ("IDLE", path()[0]);
    EXPECT_EQ(1u, prot->is_discoverable) << "IDLE's entry takes the listen state up";
    EXPECT_EQ(2, ic()->ic_p2p_priv_flags & IEEE80211_P2P_DISCOVERABLE_MASK);
    EXPECT_STREQ("P2PPROTDISC", prot->disc_sm->name);
}

// The setting is what the radio holds before creation; the other value is what both the radio and
// the object must hold afterwards.
struct ListenCase {
    uint8_t setting;
    uint8_t used;
};

TEST_F(P2pProtTest, ListenChannelIsASocialChannel)
{
    // Channels 1, 6 and 11 are kept. 3 lies between them, 0 is unset and 36 is in another band,
    // and these three become 11.
    const ListenCase cases[] = {{1, 1}, {6, 6}, {11, 11}, {3, 11}, {0, 11}, {36, 11}};
    for (const auto& c : cases) {
        // This has to be in place before create(), which reads the radio's value and writes the
        // corrected one back. The destroy() at the end of the round lets the next creation start
        // from its own setting.
        ic()->ic_p2p_listen_chan = c.setting;
        create();
        EXPECT_EQ(c.used, ic()->ic_p2p_listen_chan) << (int)c.setting;
        EXPECT_EQ(c.used, prot->listen_chan_num);
        EXPECT_EQ(P2P_LISTEN_REG_CLASS, prot->listen_reg_class);
        ASSERT_NE(nullptr, prot->listen_chan);
        // A 2.4 GHz channel's centre is 2407 + 5 times its number in MHz, so channel 6 must
        // resolve to 2437 and channel 11 to 2462.
        EXPECT_EQ(2407u + 5u * c.used, prot->listen_chan->ic_freq);
        destroy();
    }
}

// The class and channel are the radio's settings before creation; the wanted pair is what must
// stand in the radio and in the object after it.
struct OpCase {
    const char* name;
    uint8_t reg_class, chan;
    bool with_5ghz_class;
    uint8_t want_class, want_chan;
};

TEST_F(P2pProtTest, OperatingChannelOutsideTheListFallsBackTo11)
{
    // Class and channel are judged as a pair. Channel 6 is fine under 81, but the same channel
    // under 116 falls back to 81 and 11, and so does class 81 with channel 14. A listed 5 GHz
    // pair, 115 with 36, stays as it is.
    const OpCase cases[] = {
        {"listed", 81, 6, false, 81, 6},
        {"channel not listed", 81, 14, false, 81, 11},
        {"class not listed", 118, 52, false, 81, 11},
        {"5 GHz listed", 115, 36, true, 115, 36},
        {"listed under another class", 116, 6, false, 81, 11},
    };
    for (const auto& c : cases) {
        ic()->ic_p2p_op_reg_class = c.reg_class;
        ic()->ic_p2p_op_chan = c.chan;
        create();
        // The fallback is written back to the radio as well as kept in the object; if the two
        // differed, a later creation would start from the refused pair again.
        EXPECT_EQ(c.want_class, ic()->ic_p2p_op_reg_class) << c.name;
        EXPECT_EQ(c.want_chan, ic()->ic_p2p_op_chan) << c.name;
        EXPECT_EQ(c.want_class, prot->op_reg_class) << c.name;
        EXPECT_EQ(c.want_chan, prot->op_chan_num) << c.name;
        destroy();
    }
}

TEST_F(P2pProtTest, CountryAndScanChannels)
{
    // The radio's channels: 1-13, HT40 on 6, 36-48, HT40 on 36 and 40.
    create();
    char cc[3];
    ieee80211_get_country_code(ic(), cc);
    EXPECT_EQ(cc[0], (char)prot->country[0]);
    EXPECT_EQ(cc[1], (char)prot->country[1]);
    // The third country byte does not come from the radio. 0x04 is the value Wi-Fi Direct uses to
    // say that the operating classes follow the global table.
    EXPECT_EQ(0x04, prot->country[2]);
    // A channel number appears once even when the radio has several entries for it: the HT40
    // entries on 6, 36 and 40 add nothing, which leaves 13 + 4 = 17 numbers.
    const std::vector<uint32_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 36, 40, 44, 48};
    // The count is asserted before the next line builds a vector from the raw array, since that
    // line reads as many entries as the wanted list has.
    ASSERT_EQ(want.size(), prot->scan_ctx.num_scan_chans);
    EXPECT_EQ(want, std::vector<uint32_t>(prot->scan_ctx.scan_chans, prot->scan_ctx.scan_chans + want.size()));
    EXPECT_EQ(1u, prot->scan_ctx.social_chans[0]);
    EXPECT_EQ(6u, prot->scan_ctx.social_chans[1]);
    EXPECT_EQ(11u, prot->scan_ctx.social_chans[2]);
    EXPECT_EQ(prot->my_scan_requestor, prot->scan_ctx.scan_requestor);
    EXPECT_EQ(prot->vap, prot->scan_ctx.vap);
    EXPECT_EQ(1u, prot->min_disc_interval);
    EXPECT_EQ(3u, prot->max_disc_interval);
}

// Every allocation of a creation failing in turn (the object's own, then
// each one after the P2P device, whose own unwinding its tests cover): no
// object, and nothing left behind but what a deleted P2P device's vap
// leaves the radio until it goes; a later creation works (the scan handler
// and the requestor were given back).
TEST_F(P2pProtTest, EveryCreationStepFailingUnwinds)
{
    // A P2P device created and deleted alone gives two yardsticks: how many allocations it makes,
    // and how many blocks still stand once the deletion has settled. The steps to fail and the
    // leftovers to accept are worked out from them.
    size_t before = plat::outstanding_allocations();
    uint64_t a0 = plat::allocation_count();
    wlan_p2p_delete(wlan_p2p_create(ic(), nullptr));
    const uint64_t device_allocs = plat::allocation_count() - a0;
    // Deletion finishes in later work, so the leftovers are counted only after the machinery has
    // run for a while.
    run(200);
    const size_t device_rest = plat::outstanding_allocations() - before;
    before = plat::outstanding_allocations();
    a0 = plat::allocation_count();
    create();
    const uint64_t total = plat::allocation_count() - a0;
    destroy();
    // A creation that succeeds and is then deleted must leave just what the bare device leaves.
    // Without this the comparison for each failing step would have no sound base.
    ASSERT_EQ(before + device_rest, plat::outstanding_allocations()) << plat::leak_report();
    // Allocation 1 is the object's own and the device's come next, so the loop starts at
    // device_allocs + 2. If the device made 10, the steps would be 1, 12, 13 and so on up to the
    // total.
    std::vector<uint64_t> steps = {1};
    for (uint64_t n = device_allocs + 2; n <= total; n++)
        steps.push_back(n);
    int failures = 0;
    for (uint64_t n : steps) {
        before = plat::outstanding_allocations();
        // The failure is armed just before the creation and cleared right after it, so the
        // deletion and the runs that follow cannot be hit.
        plat::fail_nth_allocation(n);
        ieee80211_p2p_prot* p = wlan_p2p_prot_create(ic(), nullptr, this, on_event);
        plat::clear_failure_injection();
        // The total also covers what create() does around the creation call, so a step near the
        // end may still yield an object. It is then run and deleted normally and must meet the
        // same leftover check.
        if (p) {
            run(5);
            wlan_p2p_prot_delete(p);
        } else {
            failures++;
        }
        run(200);
        // When the first allocation fails there is no P2P device yet, so nothing may remain. After
        // the later steps a device has been made and torn down, and its usual leftovers are
        // accepted.
        EXPECT_EQ(n == 1 ? 0 : device_rest, plat::outstanding_allocations() - before) << "allocation " << n;
    }
    EXPECT_GE(failures, 4) << "object, machine, element handle and timers at least, of " << steps.size();
    create();
    EXPECT_EQ(P2P_DISC_IDLE, state());
}

// Creation refused by the scanner (no event-handler slot; no requestor id
// left once the P2P device took its own) unwinds: nothing left but what a
// deleted P2P device leaves, and creation works once the scanner has room.
TEST_F(P2pProtTest, ScannerRefusalsUnwind)
{
    size_t before = plat::outstanding_allocations();
    uint16_t registered = scanner()->ss_num_handlers;
    wlan_p2p_delete(wlan_p2p_create(ic(), nullptr));
    run(200);
    const size_t device_rest = plat::outstanding_allocations() - before;
    const uint16_t device_handlers = scanner()->ss_num_handlers - registered;   // what its vap leaves
    // One int for each slot the scanner can have. The same lambda is registered every time, so the
    // address of its int is what tells the registrations apart when they are taken back.
    static int args[IEEE80211_MAX_SCAN_EVENT_HANDLERS];
    auto handler = [](wlan_if_t, ieee80211_scan_event*, void*) {};
    for (const char* what : {"handlers", "requestors"}) {
        SCOPED_TRACE(what);
        std::vector<int*> handlers;
        std::vector<uint16_t> ids;
        if (std::string(what) == "handlers") {
            // This tries as many times as there are slots in total. Some are already taken, so the
            // refused attempts are expected, and just the successful ones are noted for the
            // clean-up.
            for (int i = 0; i < IEEE80211_MAX_SCAN_EVENT_HANDLERS; i++)
                if (wlan_scan_register_event_handler(vap_, handler, &args[i]) == 0)
                    handlers.push_back(&args[i]);
        } else {
            uint16_t id;
            // Ids are drawn until none is left and then one is returned. The P2P device takes that
            // one, and the protocol object's own request, which comes after it, is the one that
            // fails.
            while (wlan_scan_get_requestor_id(vap_, "filler", &id) == 0)
                ids.push_back(id);
            wlan_scan_clear_requestor_id(vap_, ids.back());   // room for the P2P device's only
            ids.pop_back();
        }
        before = plat::outstanding_allocations();
        registered = scanner()->ss_num_handlers;
        // With the handler table full, the device's vap could not register a handler either, so
        // the count must not move at all. With room left, the device's usual leftover is added to
        // the expected count.
        const bool room = registered < IEEE80211_MAX_SCAN_EVENT_HANDLERS;
        EXPECT_EQ(nullptr, wlan_p2p_prot_create(ic(), nullptr, this, on_event));
        run(200);
        EXPECT_EQ(before + device_rest, plat::outstanding_allocations()) << plat::leak_report();
        EXPECT_EQ(registered + (room ? device_handlers : 0), scanner()->ss_num_handlers)
            << "the protocol's scan handler given back";
        // The slots and ids go back before the next round and before the last creation, which both
        // need room in the scanner.
        for (int* a : handlers)
            wlan_scan_unregister_event_handler(vap_, handler, a);
        for (uint16_t id : ids)
            wlan_scan_clear_requestor_id(vap_, id);
    }
    create();
    EXPECT_EQ(P2P_DISC_IDLE, state());
}

TEST_F(P2pProtTest, DeletionReleasesEverythingFromAnyState)
{
    create();
    uint8_t types[16];
    memcpy(types, kCat7, 8);
    memcpy(types + 8, kCat7, 8);
    // The buffer comes from the radio's allocator because the setter takes it over on success.
    // Deletion of the object then has to release it, so a stack array would not do here.
    auto* owned = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(ic()), 16, nullptr);
    memcpy(owned, types, 16);
    ASSERT_EQ(0, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, owned, 16));
    const uint8_t ie[] = {0xDD, 0x03, 0x50, 0x6F, 0x9A};
    ASSERT_EQ(0, wlan_p2p_prot_set_appie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, ie, sizeof(ie)));
    run(5);
    // Both listen bits are set by hand. The radio outlives the object, so deletion has to clear
    // them or the radio would stay marked as listening with no machine behind it.
    ic()->ic_p2p_priv_flags = 3;
    // Events still queued are discarded with the machine.
    ASSERT_EQ(0, wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_STATE, 1));
    destroy();
    EXPECT_EQ(0, ic()->ic_p2p_priv_flags & 3);
}

TEST_F(P2pProtTest, DialogTokensSkipZero)
{
    create();
    // The token is one byte. After 255 a plain increment would give 0, which must not be handed
    // out, so the 256th call returns 1 and the 257th returns 2.
    for (int i = 1; i <= 255; i++)
        ASSERT_EQ(i, wlan_p2p_prot_gen_dialog_token(prot));
    EXPECT_EQ(1, wlan_p2p_prot_gen_dialog_token(prot));
    EXPECT_EQ(2, wlan_p2p_prot_gen_dialog_token(prot));
}

TEST_F(P2pProtTest, ScalarParameters)
{
    create();
    // The values are wider than what is kept, so the upper part must drop off: 0x12345188 leaves
    // 0x5188 in config_methods, and 0x125 leaves 0x25 in dev_capab.
    const struct {
        uint32_t id, value;
    } sets[] = {{2, 0x12345188}, {3, 0x125}, {10, 0x2AB}, {17, 0x310}, {18, 0x404}};
    for (const auto& s : sets)
        EXPECT_EQ(0, wlan_p2p_prot_set_param(prot, s.id, s.value));
    EXPECT_EQ(0x5188, prot->config_methods);
    EXPECT_EQ(0x25, prot->dev_capab);
    EXPECT_EQ(0xAB, prot->group_capab);
    EXPECT_EQ(0x10, prot->wps_versions);
    EXPECT_EQ(0x04, prot->max_group_count);

    // An unknown id changes nothing.
    std::vector<uint8_t> before((uint8_t*)prot, (uint8_t*)(prot + 1));
    // The object is compared byte by byte with a copy taken just before, so a stray write to an
    // unrelated field is caught too. Nothing may run the machine between the copy and the
    // comparison.
    EXPECT_EQ(0, wlan_p2p_prot_set_param(prot, 7, 99));
    EXPECT_EQ(before, std::vector<uint8_t>((uint8_t*)prot, (uint8_t*)(prot + 1)));

    // The pattern shows whether the getter writes at all. An unknown id returns 0 like a known
    // one, so the caller can tell them apart only by the untouched output.
    uint32_t out = 0xA5A5A5A5;
    EXPECT_EQ(0, wlan_p2p_prot_get_param(prot, 5, &out));
    EXPECT_EQ(0xA5A5A5A5u, out) << "unknown id leaves the output";
    EXPECT_EQ(0, wlan_p2p_prot_get_param(prot, WLAN_P2P_PROT_LISTEN_CHANNEL, &out));
    EXPECT_EQ(prot->listen_chan_num, out);
    // A spin lock holds the processor at DISPATCH_LEVEL, so a getter that returned with the lock
    // held would show here.
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
}

TEST_F(P2pProtTest, ListenStateZeroClearsTheRadioBitsAndTellsTheMachine)
{
    create();
    // Bit 0x80 lies outside the listen bits and must survive each step. The value goes from 0x83
    // to 0x82 once the machine applies state 2, then to 0x80 when the state is set to 0.
    ic()->ic_p2p_priv_flags = 0x83;
    EXPECT_EQ(0, wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_STATE, 2));
    EXPECT_EQ(0x83, ic()->ic_p2p_priv_flags) << "only 0 clears them at once";
    run(5);
    EXPECT_EQ(0x82, ic()->ic_p2p_priv_flags) << "the machine sets state 2's bit";
    EXPECT_EQ(1u, prot->is_discoverable);
    // Setting 0 takes effect in two steps. The radio bits and listen_state change within the call,
    // while is_discoverable falls only after the machine has handled the event.
    EXPECT_EQ(0, wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_STATE, 0));
    EXPECT_EQ(0x80, ic()->ic_p2p_priv_flags);
    EXPECT_EQ(0u, prot->listen_state);
    run(5);
    EXPECT_EQ(0u, prot->is_discoverable) << "the machine stopped listening";
}

// The lock is free again when the other side can take it.
static void expect_lock_free(ieee80211_p2p_prot* prot)
{
    // The level is checked first because a lock still held by this thread would keep it raised;
    // the acquire that follows would wait on such a lock.
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    kdl_os_spin_lock(&prot->lock);
    os_spin_unlock(&prot->lock);
}

TEST_F(P2pProtTest, DeviceTypesAndNameRefusedKeepTheStoredValues)
{
    create();
    uint8_t pri[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x02};
    // The type is stored in two places, the protocol object and the P2P device below it, and both
    // copies are checked.
    EXPECT_EQ(0, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, pri, 8));
    EXPECT_EQ(0, memcmp(pri, prot->pri_dev_type, 8));
    EXPECT_EQ(0, memcmp(pri, prot->p2p_device->pri_dev_type, 8));
    uint8_t pri2[8] = {0x00, 0x03};
    // 0xC000000D is STATUS_INVALID_PARAMETER, cast because the setters return int. Seven bytes are
    // one short of a device type, so the stored type must stay whole with no byte of the new one
    // in it.
    EXPECT_EQ((int)0xC000000D, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, pri2, 7));
    EXPECT_EQ(0, memcmp(pri, prot->pri_dev_type, 8));
    expect_lock_free(prot);

    auto* two = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(ic()), 16, nullptr);
    memcpy(two, kCat7, 8);
    memcpy(two + 8, kCat7, 8);
    ASSERT_EQ(0, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, two, 16));
    EXPECT_EQ(two, prot->sec_dev_types) << "the buffer is taken over";
    EXPECT_EQ(2, prot->num_sec_dev_types);

    struct BadList {
        const char* name;
        // Twelve bytes are one and a half types. 2048 bytes are 256 types, a count that would
        // become 0 in a single byte.
        uint32_t len;
    } bad[] = {{"12 bytes", 12}, {"more types than one byte counts", 256 * 8}};
    for (const auto& b : bad) {
        // The vector frees its own storage, so a refusing setter must neither keep nor free this
        // buffer. Taking it over is reserved for a list that is accepted.
        std::vector<uint8_t> buf(b.len, 0);
        for (uint32_t i = 0; i + 8 <= b.len; i += 8)
            memcpy(&buf[i], kCat7, 8);
        EXPECT_EQ((int)0xC000000D,
                  wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, buf.data(), b.len))
            << b.name;
        EXPECT_EQ(two, prot->sec_dev_types) << b.name;
        EXPECT_EQ(2, prot->num_sec_dev_types) << b.name;
        EXPECT_EQ(2u, prot->p2p_device->num_sec_dev_types) << b.name;
        expect_lock_free(prot);
    }
    // A list the device refuses (category 0) is refused too.
    uint8_t zero[8] = {};
    EXPECT_EQ((int)0xC000000D, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, zero, 8));
    EXPECT_EQ(two, prot->sec_dev_types);

    uint8_t name[] = "kelwifi-direct";
    // The length excludes the terminator. The setter adds its own, which is why the stored name
    // can be compared as a string.
    EXPECT_EQ(0, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, name, 14));
    EXPECT_STREQ("kelwifi-direct", prot->device_name);
    EXPECT_EQ(14, prot->device_name_len);
    uint8_t long_name[33];
    memset(long_name, 'x', sizeof(long_name));
    EXPECT_EQ((int)0xC000000D, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, long_name, 33));
    EXPECT_STREQ("kelwifi-direct", prot->device_name) << "kept";
    EXPECT_EQ(14, prot->device_name_len);
    expect_lock_free(prot);
    // 32 bytes is the longest name taken. Its terminator goes to index 32, so the stored array
    // needs 33 bytes.
    EXPECT_EQ(0, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, long_name, 32));
    EXPECT_EQ(32, prot->device_name_len);
    EXPECT_EQ(0, prot->device_name[32]);
    // A null buffer empties the name whatever length comes with it, here 5.
    EXPECT_EQ(0, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, nullptr, 5));
    EXPECT_EQ(0, prot->device_name_len);
    EXPECT_EQ(0, wlan_p2p_prot_set_param_array(prot, 4, name, 3)) << "other ids are ignored";
}

// The flag says whether the radio has the 11A mode during the case. For a refused channel the
// wanted class is 0 and is not looked at.
struct ChanCase {
    uint32_t chan;
    bool five_ghz_radio;
    int want;
    uint8_t want_class;
};

TEST_F(P2pProtTest, OperatingAndListenChannelSetters)
{
    // 13, 35, 170 and 0 are refused even on a radio with 5 GHz, while 36 is refused just when that
    // band is missing. An accepted channel also fixes its class: 1 and 11 give 81, 36 gives 115
    // and 149 gives 124.
    const ChanCase op[] = {
        {13, true, (int)0xC000000D, 0}, {35, true, (int)0xC000000D, 0}, {170, true, (int)0xC000000D, 0},
        {0, true, (int)0xC000000D, 0},  {36, false, (int)0xC000000D, 0}, {1, false, 0, 81},
        {11, true, 0, 81},              {36, true, 0, 115},             {149, true, 0, 124},
    };
    const uint32_t caps = ic()->ic_modecaps;
    for (const auto& c : op) {
        ic()->ic_modecaps = c.five_ghz_radio ? caps | (1u << IEEE80211_MODE_11A) : caps & ~(1u << IEEE80211_MODE_11A);
        // Both values are reset for each case, so that a result left from the case before cannot
        // pass for a setter that worked or for one that changed nothing.
        ic()->ic_p2p_op_chan = 6;
        ic()->ic_p2p_op_reg_class = 81;
        EXPECT_EQ(c.want, wlan_p2p_prot_set_operating_channel(ic(), c.chan)) << c.chan;
        if (c.want == 0) {
            EXPECT_EQ(c.chan, ic()->ic_p2p_op_chan);
            EXPECT_EQ(c.want_class, ic()->ic_p2p_op_reg_class) << c.chan;
        } else {
            EXPECT_EQ(6, ic()->ic_p2p_op_chan) << "refused: unchanged";
        }
    }
    ic()->ic_modecaps = caps;
    EXPECT_EQ((int)0xC0010008, wlan_p2p_prot_update_ic_settings(nullptr, ic()));
    create();
    // The setter changes the radio alone, and the object follows at
    // wlan_p2p_prot_update_ic_settings. Creating the object first matters: otherwise creation
    // itself would have picked up channel 1.
    ASSERT_EQ(0, wlan_p2p_prot_set_operating_channel(ic(), 1));
    EXPECT_EQ(0, wlan_p2p_prot_update_ic_settings(prot, ic()));
    EXPECT_EQ(1, prot->op_chan_num);
    EXPECT_EQ(81, prot->op_reg_class);

    // The listen setter refuses a channel that is not social instead of replacing it with 11 as
    // creation does, so a refused number leaves the 6 set at the top of the round.
    for (uint32_t ch = 0; ch <= 14; ch++) {
        ic()->ic_p2p_listen_chan = 6;
        const bool ok = ch == 1 || ch == 6 || ch == 11;
        EXPECT_EQ(ok ? 0 : (int)0xC000000D, wlan_p2p_prot_set_listen_channel(ic(), ch)) << ch;
        EXPECT_EQ(ok ? ch : 6u, ic()->ic_p2p_listen_chan);
    }
    EXPECT_EQ((int)0xC000000D, wlan_p2p_prot_set_listen_channel(ic(), 36));
}

TEST_F(P2pProtTest, ApplicationElementsByType)
{
    create();
    const uint8_t ie[] = {0xDD, 0x05, 0x00, 0x50, 0xF2, 0x04, 0x10};
    EXPECT_EQ(0, wlan_p2p_prot_set_appie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, ie, sizeof(ie)));
    run(5);
    ASSERT_EQ(sizeof(ie), prot->probe_req_ie_len);
    EXPECT_EQ(0, memcmp(ie, prot->probe_req_ie, sizeof(ie)));
    EXPECT_EQ(0, wlan_p2p_prot_set_appie(prot, IEEE80211_FRAME_TYPE_PROBERESP, ie, sizeof(ie)));
    // The call takes the probe request and probe response types above; 3 and 7 stand for frame
    // types it has no place for.
    EXPECT_EQ((int)0xC000000D, wlan_p2p_prot_set_appie(prot, 3, ie, sizeof(ie)));
    EXPECT_EQ((int)0xC000000D, wlan_p2p_prot_set_appie(prot, 7, ie, sizeof(ie)));
}

// ---- request contexts ----

// A P2P element with the attributes (id, body) given.
static Bytes p2p_ie(const std::vector<std::pair<uint8_t, Bytes>>& attrs)
{
    // The body starts with the Wi-Fi Alliance OUI and type 9. Each attribute then follows as an
    // id, a little-endian two-byte length and its bytes, so {4, {0x0F}} becomes 04 01 00 0F.
    Bytes body = {0x50, 0x6F, 0x9A, 0x09};
    for (const auto& a : attrs) {
        body.push_back(a.first);
        body.push_back((uint8_t)a.second.size());
        body.push_back((uint8_t)(a.second.size() >> 8));
        body.insert(body.end(), a.second.begin(), a.second.end());
    }
    // The element's length is a single byte and nothing is split here, so a caller must keep the
    // body within 255 bytes.
    Bytes ie = {0xDD, (uint8_t)body.size()};
    ie.insert(ie.end(), body.begin(), body.end());
    return ie;
}

static Bytes device_id(const uint8_t* a) { return Bytes(a, a + 6); }

// Builds a 25-byte Device Info body: address, config methods 0x0188, primary type, a count of 0
// secondary types, then the WSC Device Name attribute holding "peer". The WSC id and length are
// big-endian, unlike the length of the P2P attribute around them.
static Bytes device_info(const uint8_t* a)
{
    Bytes b(a, a + 6);
    b.insert(b.end(), {0x01, 0x88});
    b.insert(b.end(), kCat7, kCat7 + 8);
    b.push_back(0);
    b.insert(b.end(), {0x10, 0x11, 0x00, 0x04, 'p', 'e', 'e', 'r'});
    return b;
}

TEST_F(P2pProtTest, ADuplicateContextOutlivesItsSource)
{
    create();
    // Attribute 2 is the capability, 3 the Device ID and 4 the GO intent. Their bytes differ, so
    // each pointer in the duplicate can be checked for its own content.
    Bytes ies = p2p_ie({{2, {0x25, 0x0A}}, {3, device_id(kDevAddr)}, {4, {0x0F}}});
    auto* src = new ieee80211_p2p_rx_context{};
    ASSERT_EQ(0, ieee80211_p2p_parse_ies(ic(), prot->vap, ies.data(), (uint32_t)ies.size(), &src->msg));
    src->rx_freq = 2437;
    src->peer_go_intent = 0x0F;
    src->rx_kind = P2P_TX_GO_NEG_REQ;
    ieee80211_p2p_rx_context* dup = wlan_p2p_prot_dup_req_context(prot, src);
    ASSERT_NE(nullptr, dup);
    ASSERT_NE(nullptr, dup->msg.p2p_attributes);
    EXPECT_NE(src->msg.p2p_attributes, dup->msg.p2p_attributes);
    // The source goes away with its buffer (scribbled over first).
    memset(src->msg.p2p_attributes->data, 0xEE, src->msg.p2p_attributes->used);
    p2p_free_parsed_ies(&src->msg);
    delete src;
    // The parsed message holds pointers into its attribute buffer. A plain copy of the record
    // would leave them aimed at the source's buffer, so the duplicate must have its own buffer and
    // pointers that lie inside it.
    const uint8_t* lo = dup->msg.p2p_attributes->data;
    const uint8_t* hi = lo + dup->msg.p2p_attributes->used;
    for (const uint8_t* p : {dup->msg.capability, dup->msg.device_id, dup->msg.go_intent}) {
        ASSERT_NE(nullptr, p);
        EXPECT_TRUE(p >= lo && p < hi) << "points into the duplicate's own copy";
    }
    EXPECT_EQ(0, memcmp(kDevAddr, dup->msg.device_id, 6));
    EXPECT_EQ(0x25, dup->msg.capability[0]);
    EXPECT_EQ(0x0F, dup->msg.go_intent[0]);
    EXPECT_EQ(2437, dup->rx_freq);
    EXPECT_EQ((uint32_t)P2P_TX_GO_NEG_REQ, dup->rx_kind);

    // A reply of a request type carries none: nothing freed.
    const size_t held = plat::outstanding_allocations();
    // 1, 4 and 6 are the request types, and 0 and 8 lie outside the known range. None may touch
    // the context, which is still needed for the reply type below.
    for (uint32_t t : {1u, 4u, 6u, 0u, 8u}) {
        p2p_os_reply_head reply{t, dup};
        wlan_p2p_prot_free_req_context(prot, &reply);
        EXPECT_EQ(held, plat::outstanding_allocations()) << "type " << t;
    }
    p2p_os_reply_head reply{P2P_TX_GO_NEG_RESP, dup};
    wlan_p2p_prot_free_req_context(prot, &reply);
    EXPECT_EQ(held - 2, plat::outstanding_allocations()) << "the record and its attribute copy";
}

TEST_F(P2pProtTest, ADuplicateOfAnUnparsableCopyIsRefused)
{
    create();
    Bytes ies = p2p_ie({{3, device_id(kDevAddr)}});
    ieee80211_p2p_rx_context src{};
    ASSERT_EQ(0, ieee80211_p2p_parse_ies(ic(), prot->vap, ies.data(), (uint32_t)ies.size(), &src.msg));
    // The length byte goes from 6 to 0x40, so the attribute claims 64 bytes. Duplication parses
    // its copy again and has to release both the copy and the record when that fails.
    src.msg.p2p_attributes->data[1] = 0x40;   // the Device ID now claims more than the buffer holds
    const size_t held = plat::outstanding_allocations();
    EXPECT_EQ(nullptr, wlan_p2p_prot_dup_req_context(prot, &src));
    EXPECT_EQ(held, plat::outstanding_allocations());
    // The first allocation is the record and the second the attribute copy, so the record already
    // exists and must be given back. The length is put right again below, which leaves memory as
    // the one reason to fail.
    plat::fail_nth_allocation(2);
    src.msg.p2p_attributes->data[1] = 6;
    EXPECT_EQ(nullptr, wlan_p2p_prot_dup_req_context(prot, &src)) << "no memory for the copy";
    plat::clear_failure_injection();
    EXPECT_EQ(held, plat::outstanding_allocations());
    p2p_free_parsed_ies(&src.msg);
}

struct AddrCase {
    const char* name;
    uint32_t subtype;
    bool with_id, with_info;
    bool malformed;
    int want;
};

TEST_F(P2pProtTest, DeviceAddressFromBeaconOrProbeResponse)
{
    create();
    const uint8_t other[6] = {0x02, 0x99, 0, 0, 0, 9};
    // A beacon gives the address through its Device ID and a probe response through its Device
    // Info. The other attribute is not accepted in its place, and a probe request yields nothing
    // even with both.
    const AddrCase cases[] = {
        {"beacon with Device ID", 0x80, true, false, false, 1},
        {"beacon with Device Info only", 0x80, false, true, false, 0},
        {"probe response with Device Info", 0x50, false, true, false, 1},
        {"probe response with Device ID only", 0x50, true, false, false, 0},
        {"probe request", 0x40, true, true, false, 0},
        {"malformed", 0x80, true, false, true, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<uint8_t, Bytes>> attrs = {{2, {0x25, 0x0A}}};
        // The attribute that counts for the subtype carries kDevAddr and the other carries a
        // different address. Reading the wrong one would fail the comparison even though a result
        // came back.
        if (c.with_id)
            attrs.push_back({3, device_id(c.subtype == 0x80 ? kDevAddr : other)});
        if (c.with_info)
            attrs.push_back({13, device_info(c.subtype == 0x50 ? kDevAddr : other)});
        // An SSID element of 9 bytes comes first, so the P2P element has to be found among others.
        Bytes ies = {0x00, 0x09, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y'};
        Bytes p = p2p_ie(attrs);
        // Byte 8 is the high length byte of the first attribute, after two header bytes, the
        // four-byte OUI and type, the id and the low length byte. The length grows from 2 to
        // 0x3002, far past the end.
        if (c.malformed)
            p[8] = 0x30;
        ies.insert(ies.end(), p.begin(), p.end());
        uint8_t out[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        // The address is copied out and the parsed attributes are released before the call
        // returns, on success and on failure alike, so the count must not change.
        const size_t held = plat::outstanding_allocations();
        EXPECT_EQ(c.want, wlan_p2p_prot_get_dev_addr_from_ie(prot->vap, ies.data(), (uint32_t)ies.size(), c.subtype,
                                                             ic(), out))
            << c.name;
        if (c.want)
            EXPECT_EQ(0, memcmp(kDevAddr, out, 6)) << c.name;
        else
            EXPECT_EQ(0xAA, out[0]) << c.name << ": output left alone";
        EXPECT_EQ(held, plat::outstanding_allocations()) << c.name;
    }
}

// The radio's Wi-Fi Direct settings come from the protocol layer's registry
// group ("KELP2pCertificate" 74, "WfdListenChan" 97, "WfdOpChan" 98,
// "WfdRegClass" 100, "WfdForceSetOpChan" 101).
class P2pProtSettings : public P2pProtTest {
protected:
    void configure_radio() override
    {
        // The values are written by byte offset into the configuration structure, so these offsets
        // must follow any change in its layout.
        uint8_t* g = (uint8_t*)&config;
        g[74] = 1;
        g[97] = 1;
        g[98] = 44;
        g[100] = 115;
        g[101] = 1;
    }
    void SetUp() override
    {
        // Calls ScanTest's set-up directly, so a step that P2pProtTest puts into its own SetUp
        // does not run for these tests.
        ScanTest::SetUp();
    }
};

TEST_F(P2pProtSettings, RadioTakesTheRegistryValues)
{
    EXPECT_EQ(1, ic()->ic_p2p_cert);
    EXPECT_EQ(1, ic()->ic_p2p_listen_chan);
    EXPECT_EQ(44, ic()->ic_p2p_op_chan);
    EXPECT_EQ(115, ic()->ic_p2p_op_reg_class);
    EXPECT_EQ(1, ic()->ic_p2p_force_set_op_chan);
    // Creation may correct what the radio holds. Channel 1 is social and 44 is listed under class
    // 115, so here both must reach the object as configured.
    create();
    EXPECT_EQ(1, prot->listen_chan_num);
    EXPECT_EQ(44, prot->op_chan_num) << "listed under its class: kept";
    EXPECT_EQ(115, prot->op_reg_class);
}

}  // namespace
}  // namespace umac_test
