// Fixture of the protocol-core tests: a fresh simulated machine, a miniport
// adapter with its timer service (for the radio's inactivity timer), the OS
// device record with an allocator handle, and a radio filled as the adapter
// would fill it (channels, rate sets, the recording method slots).
#pragma once

#include <memory>
#include <vector>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "tests/fakes/fake_ciphers.h"
#include "tests/fakes/fake_frames.h"
#include "tests/fakes/fake_key_slots.h"
#include "tests/fakes/fake_power.h"
#include "tests/fakes/fake_radio.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/support/platform_fixture.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace umac_test {

// Every cipher capability a vap may have.
constexpr uint32_t kHwCiphers = IEEE80211_C_CIPHER_WEP | IEEE80211_C_CIPHER_TKIP | IEEE80211_C_CIPHER_AES_CCM |
                                IEEE80211_C_CIPHER_WPI_SMS4 | IEEE80211_C_TKIPMIC | IEEE80211_C_WME_TKIPMIC;

// A partial frame whose release counts in frees.
struct CountedFrame {
    static int frees;
    wbuf buf{};
    CountedFrame();
};

// The adapter's per-vap record: the vap first.
struct TestVap {
    ieee80211_vap vap;
};

class UmacTest : public kel_test::PlatformTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registry group with every member zero.
    ieee80211_reg_params config{};

    ieee80211_radio* ic() { return &radio_->radio; }
    kel_fake::FakeRadio& fake() { return *radio_; }

    // Runs the protocol attach on the filled radio (once per test).
    void attach();
    // Creates a vap as the vap creation would: initialisation, a place at the
    // tail of ic_vaps, late attach (which gives it a BSS node of its own).
    ieee80211_vap* create_vap(uint32_t opmode, uint32_t flags = 0);
    // A zeroed record, initialised and kept for teardown.
    ieee80211_vap* new_vap(uint32_t opmode, uint32_t flags);
    // The adapter's part of the vap creation (the radio's slot 1, installed
    // by SetUp): the record, initialisation and late attach, not listed.
    ieee80211_vap* adapter_vap_create(uint32_t opmode, uint32_t flags);
    // Makes a node of the vap's own address its BSS node, kept in the table
    // (the table's and the vap's reference).
    ieee80211_node* give_bss_node(ieee80211_vap* vap);
    // Removes the vap's nodes and BSS node, unlinks (when still listed),
    // tears down and frees it.
    void destroy_vap(ieee80211_vap* vap);
    // Turns on a category of the radio's and every later vap's print mask.
    void enable_debug(uint32_t category);
    // Channel-switch announcements handed to the radio: (sending vap,
    // announced channel number).
    std::vector<std::pair<ieee80211_vap*, uint32_t>> csa_announcements();
    // Notification handlers registered with the radio's resource manager
    // under the context (all of them for null).
    int resmgr_handlers(const void* context = nullptr);

    int32_t handle_storage_ = 0;
    MP_ADAPTER adapter_{};
    HW_BUS_INFO bus_{};
    std::unique_ptr<kel_fake::FakeRadio> radio_;
    std::vector<TestVap*> vaps_;
    bool attached_ = false;
    uint32_t debug_category_ = 64;
};

}  // namespace umac_test
