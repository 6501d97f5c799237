// Fixture of the adapter's unit tests: a fresh simulated machine, a miniport
// adapter with its timer service and worker (the radio's timers and the
// width manager's work items), the OS device record, the hardware object
// whose memory is the adapter's radio record, and the recording device layer
// and later units.
// Every test that attaches detaches again and ends with nothing allocated.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ndis/kel_hw_object.h"
#include "ndis/mp_adapter.h"
#include "tests/fakes/fake_adapter_deps.h"
#include "tests/fakes/fake_dev_ops.h"
#include "tests/fakes/fake_power.h"
#include "tests/fakes/fake_txrx_deps.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/support/platform_fixture.h"
#include "umac/adapter/kel_adapter.h"
#include "umac/adapter/kel_cwm.h"

namespace adapter_test {

constexpr uint16_t kDevid = 0x30;
constexpr size_t kPoolBuffers = 16;   // the send engine's pool buffers (management frames, clones)

/* Channel flags as the device hands them up. */
constexpr uint32_t kChan11g = 0xC0;
constexpr uint32_t kChanNgHt20 = 0x10080;
constexpr uint32_t kChanNgHt40Plus = 0x20080;
constexpr uint32_t kChanNgHt40Minus = 0x40080;
constexpr uint32_t kChan11a = 0x140;
constexpr uint32_t kChanNaHt40Plus = 0x20100;

class AdapterTest : public kel_test::PlatformTest {
protected:
    void SetUp() override;
    void TearDown() override;

    ieee80211_radio* ic() { return &kr_->radio; }
    kel_net80211_radio* kr() { return kr_; }
    kel_fake::FakeDev& dev() { return kel_fake::fake_dev(); }
    kel_fake::DevTable& table() { return kel_fake::fake_dev().table; }
    kel_fake::AdapterDeps& deps() { return kel_fake::adapter_deps(); }

    NTSTATUS attach();
    void attach_ok();
    void detach();
    // The radio's channel record of that frequency and flags.
    ieee80211_chan* chan(uint16_t freq, uint32_t flags);
    // Creates a vap through the radio's slot and links it as the vap
    // creation would; null when the adapter refuses.
    ieee80211_vap* create_vap(uint32_t opmode, uint32_t flags = 0x1, const uint8_t* mac = nullptr);
    ieee80211_node* give_bss_node(ieee80211_vap* vap);
    ieee80211_node* add_node(ieee80211_vap* vap, uint8_t last_byte);
    void destroy_vap(ieee80211_vap* vap);
    void set_ready(ieee80211_vap* vap) { vap->iv_state_flags |= 0x10 | 0x2; }
    void enable_debug(uint32_t category);
    // The argument lists of the recorded calls of a device operation.
    std::vector<std::vector<uint64_t>> args_of(const std::string& op);
    // The action frames (subtype 0xD0) the device was handed to send, in
    // order.
    std::vector<std::vector<uint8_t>> sent_actions();

    int handle_storage_ = 0;
    MP_ADAPTER adapter_{};
    HW_BUS_INFO bus_{};
    kdl_mem_handle* mem_ = nullptr;
    bool mem_destroyed_ = false;
    std::unique_ptr<KEL_HW> hw_;          // the hardware object whose memory is the radio record
    kel_net80211_radio* kr_ = nullptr;
    ieee80211_reg_params proto_{};
    kel_dev_config dev_config_{};
    kel_hal_config_block hal_config_{};
    kel_hal_bus_record hal_bus_{};
    std::vector<ieee80211_vap*> vaps_;
    bool attached_ = false;
    size_t baseline_ = 0;
};

}  // namespace adapter_test
