// Attach dispatch by PCI device id, completion of the handle, the
// configuration copy and the process-wide hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hal/kel_hal.h"
#include "hal/kel_hal_capability.h"
#include "ndis/kel_hw.h"
#include "tests/fakes/hal_stub_family.h"
#include "tests/support/platform_fixture.h"

namespace {

using kel_fake::stub_family;

// Shared fixture for the handle tests. A test fills config_, attaches through the helper and
// inspects the handle, while handles_ remembers what TearDown still has to detach. The stub record
// and the notify hook outlive a single test, so they are put back around each one.
class HalAttach : public kel_test::PlatformTest {
protected:
    // Clears the recorded calls so that calls[0] is the current test's own first attach, and
    // removes any hook an earlier test installed.
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_fake::reset_stub_family();
        kel_hal_set_ani_notify_hook(nullptr);
    }
    // Detaches before checking the live count, so a nonzero count means a handle was created but
    // neither tracked nor detached. A test that detaches a handle itself must also take it out of
    // handles_, or it would be detached twice here.
    void TearDown() override
    {
        for (kel_hal* kh : handles_)
            kel_hal_detach(kh);
        EXPECT_EQ(stub_family().live, 0u);
        kel_hal_set_ani_notify_hook(nullptr);
        PlatformTest::TearDown();
    }

    // Attaches with null OS and bus arguments and tracks the handle only on success, so a failed
    // attach leaves nothing for TearDown. Changes to config_ must be made before this call.
    kel_hal* attach(uint16_t devid, uint32_t* status)
    {
        kel_hal* kh = kel_hal_attach(devid, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &config_, status);
        if (kh)
            handles_.push_back(kh);
        return kh;
    }

    // Walks the process-wide list and compares addresses only. The argument is never dereferenced,
    // so it may point into a handle that has already been detached.
    static bool registered(const kdl_print_module* m)
    {
        for (const kdl_print_module* p = kdl_print_default_registry.first; p; p = p->next)
            if (p == m)
                return true;
        return false;
    }

    // Reads one bit of the byte-wise category mask, lowest bit first: category 13 is bit 5 of byte
    // 1. The index is not range checked.
    static bool category_on(const kel_hal* kh, uint32_t n)
    {
        return (kh->kh_print_module.mask[n / 8] >> (n % 8)) & 1;
    }

    kel_hal_config_block config_{};
    std::vector<kel_hal*> handles_;
};

// One row of the dispatch table: the id given to attach, the family expected to receive it, and
// the id that family should see, which can differ from the first.
struct DevidCase {
    uint16_t devid;
    const char* family;
    uint16_t passed;
};

class HalAttachDispatch : public HalAttach, public ::testing::WithParamInterface<DevidCase> {};

TEST_P(HalAttachDispatch, DeviceIdSelectsFamilyAndPassedId)
{
    const DevidCase& c = GetParam();
    uint32_t status = 99;
    kel_hal* kh = attach(c.devid, &status);
    // Fatal on failure, because the handle is dereferenced further down; the size check below
    // likewise guards calls[0].
    ASSERT_NE(kh, nullptr);
    EXPECT_EQ(status, KH_OK);
    ASSERT_EQ(stub_family().calls.size(), 1u);
    EXPECT_EQ(stub_family().calls[0].family, c.family);
    EXPECT_EQ(stub_family().calls[0].devid, c.passed);
    EXPECT_EQ(kh->kh_devid, c.passed);
}

// Most ids are passed on unchanged, including 0x1113 and 0xF013. The rows for 0x001A, 0x001B,
// 0x001C, 0x1014 and 0xFF19 expect kr7100 to be given 0x0013 instead.
const DevidCase kDevidCases[] = {
    {0x000B, "kr7200", 0x000B}, {0x0023, "kr7200", 0x0023}, {0x0024, "kr7200", 0x0024},
    {0x0027, "kr7200", 0x0027}, {0x0029, "kr7200", 0x0029}, {0x002E, "kr7200", 0x002E},
    {0x0013, "kr7100", 0x0013}, {0x001D, "kr7100", 0x001D}, {0x1113, "kr7100", 0x1113},
    {0xF013, "kr7100", 0xF013}, {0x001A, "kr7100", 0x0013}, {0x001B, "kr7100", 0x0013},
    {0x001C, "kr7100", 0x0013}, {0x1014, "kr7100", 0x0013}, {0xFF19, "kr7100", 0x0013},
    {0x0030, "kr7300", 0x0030}, {0x0031, "kr7300", 0x0031}, {0x0034, "kr7300", 0x0034},
    {0x0036, "kr7300", 0x0036}, {0x0037, "kr7300", 0x0037}, {0xABCD, "kr7300", 0xABCD},
};
INSTANTIATE_TEST_SUITE_P(Table, HalAttachDispatch, ::testing::ValuesIn(kDevidCases));

class HalAttachUnsupported : public HalAttach, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(HalAttachUnsupported, UnknownDeviceIdGivesStatusOneAndNoFamilyCall)
{
    // Capture has to be on before the attach, since the message is printed during that call.
    plat::capture_debug_prints(true);
    uint32_t status = 0;
    EXPECT_EQ(attach(GetParam(), &status), nullptr);
    EXPECT_EQ(status, KH_STATUS_UNSUPPORTED_DEVID);
    EXPECT_TRUE(stub_family().calls.empty());
    char expect[64];
    // The id is printed in lower-case hex without padding, so 0x0025 is expected as "devid=0x25
    // not supported."
    snprintf(expect, sizeof expect, "devid=0x%x not supported.\n", GetParam());
    // Searches all captured prints for an exact match, so other output around the message does not
    // disturb the test.
    bool seen = false;
    for (const plat::DebugPrint& p : plat::debug_prints())
        seen |= p.text == expect;
    EXPECT_TRUE(seen) << expect;
}

// Several of these are gaps or edges next to accepted ids: 0x0025, 0x0026 and 0x0028 lie among the
// kr7200 ids, 0x0035 between 0x0034 and 0x0036, and 0x0038 just past 0x0037.
INSTANTIATE_TEST_SUITE_P(Table, HalAttachUnsupported,
                         ::testing::Values(0x0025, 0x0026, 0x0028, 0x0035, 0x0000, 0x0012, 0x0038, 0xFFFF));

TEST_F(HalAttach, FailedFamilyAttachReturnsItsStatusAndRegistersNothing)
{
    stub_family().fail_status = KH_STATUS_UNSUPPORTED;
    // The registry is shared by the whole process and may already hold modules, so the count is
    // compared with its earlier value and not with zero.
    int32_t before = kdl_print_default_registry.count;
    uint32_t status = 0;
    EXPECT_EQ(attach(0x30, &status), nullptr);
    EXPECT_EQ(status, KH_STATUS_UNSUPPORTED);
    EXPECT_EQ(kdl_print_default_registry.count, before);
}

TEST_F(HalAttach, CompletedHandleHasHalPrintModuleRegistered)
{
    uint32_t status;
    kel_hal* kh = attach(0x30, &status);
    ASSERT_NE(kh, nullptr);
    EXPECT_STREQ(kh->kh_print_module.name, "HAL");
    EXPECT_EQ(kh->kh_print_module.level, 30);
    ASSERT_NE(kh->kh_print_module.category_names, nullptr);
    EXPECT_STREQ(kh->kh_print_module.category_names[0], "reset");
    EXPECT_STREQ(kh->kh_print_module.category_names[13], "regulatory");
    EXPECT_STREQ(kh->kh_print_module.category_names[29], "radio retention");
    // The module's output context is the handle that contains it.
    EXPECT_EQ(kh->kh_print_module.output_ctx, kh);
    EXPECT_TRUE(registered(&kh->kh_print_module));
    EXPECT_EQ(kh->kh_init_channels_busy, 0u);

    // Both locks are usable.
    kdl_os_spin_lock(&kh->kh_chan_lock);
    os_spin_unlock(&kh->kh_chan_lock);
    kdl_os_spin_lock(&kh->kh_hw_lock);
    os_spin_unlock(&kh->kh_hw_lock);

    // Taken while the handle is alive; after the detach only the address is used.
    const kdl_print_module* pm = &kh->kh_print_module;
    kel_hal_detach(kh);
    // Keeps TearDown from detaching the same handle again.
    handles_.clear();
    EXPECT_FALSE(registered(pm));
}

class HalAttachPrintMask : public HalAttach, public ::testing::WithParamInterface<uint32_t> {};

// Only bits 0 to 29 of the configured mask take effect: with 0xFFFFFFFF categories 30 and 31 still
// stay off. Category 32 has no bit in the 32-bit value and is on even for a zero mask.
TEST_P(HalAttachPrintMask, CategoriesFollowConfiguredMaskAndCategory32StaysOn)
{
    config_.kc_common.kc_print_mask = GetParam();
    uint32_t status;
    kel_hal* kh = attach(0x13, &status);
    ASSERT_NE(kh, nullptr);
    for (uint32_t n = 0; n < 30; n++)
        EXPECT_EQ(category_on(kh, n), ((GetParam() >> n) & 1) != 0) << "category " << n;
    EXPECT_FALSE(category_on(kh, 30));
    EXPECT_FALSE(category_on(kh, 31));
    EXPECT_TRUE(category_on(kh, 32));

    // A message of an enabled category reaches the sink, a disabled one not.
    kel_hal_print(kh, "before");
    // The text printed just before acts as a marker: if category 5 is off, the buffer must still
    // hold it. Mask 0x21 has bit 5 set and gives "category 5", while 0x20000000 leaves "before".
    kel_hal_debug_print(kh, 5, "category %d\n", 5);
    EXPECT_STREQ(kel_hal_print_text(), (GetParam() >> 5) & 1 ? "category 5\n" : "before");
    kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "always\n");
    EXPECT_STREQ(kel_hal_print_text(), "always\n");
}

INSTANTIATE_TEST_SUITE_P(Masks, HalAttachPrintMask,
                         ::testing::Values(0x00000000u, 0xFFFFFFFFu, 0x2AAAAAAAu, 0x00000021u, 0x20000000u));

TEST_F(HalAttach, OsAttachTakesBusRecordWordsAndKeepsOsCallback)
{
    // Static because a member function of a local struct cannot use the automatic variables of the
    // enclosing test.
    static kel_dev* seen_sc;
    static uint32_t seen_a, seen_c;
    static void* seen_b;
    struct Cb {
        static int fn(kel_dev* sc, uint32_t a, void* b, uint32_t c)
        {
            seen_sc = sc;
            seen_a = a;
            seen_b = b;
            seen_c = c;
            return 77;
        }
    };
    // These only supply distinct addresses to compare; their values are never set or read by the
    // test. b_word serves both as the OS context and later as a callback argument.
    int tag_word, sc_word, b_word;
    HW_BUS_INFO osdev_word = {};
    osdev_word.RegisterLength = 0x20000;
    volatile uint32_t regs[4] = {};
    // The last word is wider than 32 bits on purpose: 0x100000007 must reach the family as bus
    // type 7, its low half.
    kel_hal_bus_record bus = {&tag_word, regs, 0x100000007ull};
    kel_hal_os_callbacks cbs = {Cb::fn};
    kdl_mem_handle* ctx = reinterpret_cast<kdl_mem_handle*>(&b_word);
    uint32_t status = 5;
    kel_hal* kh = kel_hal_os_attach(0x31, &osdev_word, (kel_dev*)&sc_word, &bus, &config_, ctx, &cbs, &status);
    ASSERT_NE(kh, nullptr);
    // This attach bypasses the fixture helper, so the handle has to be tracked by hand.
    handles_.push_back(kh);
    EXPECT_EQ(status, KH_OK);
    const kel_fake::StubAttachCall& call = stub_family().calls.at(0);
    EXPECT_EQ(call.bus_tag, &tag_word);
    EXPECT_EQ(call.reg_base, regs);
    EXPECT_EQ(call.bus_type, 7u);
    EXPECT_EQ(call.osdev, &osdev_word);
    EXPECT_EQ(call.os_context, ctx);
    EXPECT_EQ(call.config, &config_);
    EXPECT_EQ(kh->kh_reg_window, 0x20000u);  // diagnostic register limit from the OS device record

    // The caller passes no device pointer; the callback must receive the one given at attach,
    // along with the three arguments, and its 77 must come back.
    EXPECT_EQ(kel_hal_os_callback(kh, 3, &b_word, 4), 77);
    EXPECT_EQ(seen_sc, (kel_dev*)&sc_word);
    EXPECT_EQ(seen_a, 3u);
    EXPECT_EQ(seen_b, &b_word);
    EXPECT_EQ(seen_c, 4u);

    // A later attach without a callback replaces it: the callback answers 0.
    kel_hal_os_callbacks none = {nullptr};
    kel_hal* kh2 = kel_hal_os_attach(0x13, nullptr, nullptr, &bus, &config_, nullptr, &none, &status);
    ASSERT_NE(kh2, nullptr);
    handles_.push_back(kh2);
    // Asked through the first handle, which was attached with a callback, so the 0 shows that the
    // callback is shared between handles and not kept in each.
    EXPECT_EQ(kel_hal_os_callback(kh, 3, nullptr, 4), 0);
}

TEST_F(HalAttach, OsAttachCopiesOutStatusOfUnsupportedDevice)
{
    kel_hal_bus_record bus = {};
    uint32_t status = 0;
    // Status starts at 0, so the expected code can only come from the call. The callback table is
    // null here, not just its entry.
    EXPECT_EQ(kel_hal_os_attach(0x35, nullptr, nullptr, &bus, &config_, nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status, KH_STATUS_UNSUPPORTED_DEVID);
}

TEST_F(HalAttach, AniNotifyWithoutHookDoesNothingAndLastHookWins)
{
    kel_hal_ani_notify(nullptr, nullptr, 1);  // no hook: nothing happens, nothing crashes

    static int first_calls, second_calls;
    static void* got_a;
    static void* got_b;
    static uint16_t got_c;
    struct Hooks {
        static void first(void*, void*, uint16_t) { first_calls++; }
        static void second(void* a, void* b, uint16_t c)
        {
            second_calls++;
            got_a = a;
            got_b = b;
            got_c = c;
        }
    };
    // Statics keep their values if the test is repeated within one process, so the counters are
    // reset before use.
    first_calls = second_calls = 0;
    kel_hal_set_ani_notify_hook(Hooks::first);
    kel_hal_set_ani_notify_hook(Hooks::second);
    int a, b;
    kel_hal_ani_notify(&a, &b, 0xBEEF);
    EXPECT_EQ(first_calls, 0);
    EXPECT_EQ(second_calls, 1);
    EXPECT_EQ(got_a, &a);
    EXPECT_EQ(got_b, &b);
    EXPECT_EQ(got_c, 0xBEEF);
}

// Fills the block with recognisable values, then checks three groups in the handle's
// configuration: fixed defaults, option bits unpacked into flags, and fields copied from the
// block.
TEST_F(HalAttach, ConfigInitCopiesBlockAndSetsFixedDefaults)
{
    config_.kc_common.kc_cfg5 = 0x55555555;
    config_.kc_common.kc_cfg7 = 1;
    config_.kc_common.kc_cfg14 = 0xE;
    config_.kc_common.kc_cfg22 = 22;
    config_.kc_common.kc_cfg28 = -3;
    config_.kc_common.kc_cfg31 = 0x3131;
    config_.kc_common.kc_default_antenna = 2;
    config_.kc_serialize_reg_mode = 1;
    config_.kc_nlo = 5;
    config_.kc_common.kc_wow_feature = 0x81;
    config_.kc_common.kh_defaultShortRetry = 9;
    config_.kc_common.kc_long_retry = 4;
    config_.kc_option_bits = 0xFA;  // bits 0-3: 0, 1, 0, 1
    // Creates the handle directly in the stub, past the dispatch and the fixture's list, which is
    // why the test detaches it at the end.
    kel_hal* kh = kel_fake::stub_create(KH_MAGIC_KR7300, 0x30, &config_);
    const kel_hal_config& c = kh->kh_config;
    EXPECT_EQ(c.kh_beacon_dma_lead, 512u);
    EXPECT_EQ(c.kh_beacon_sw_lead, 10240u);
    EXPECT_EQ(c.kh_beacon_extra_backoff, 0u);
    EXPECT_EQ(c.kc_cfg3, 0u);
    EXPECT_EQ(c.kc_cfg4, 0u);
    EXPECT_EQ(c.kc_mac2040_disable, 0u);
    EXPECT_EQ(c.kc_zero_word, 0u);
    EXPECT_EQ(c.kc_zero_byte, 0u);
    EXPECT_EQ(c.kh_tpcEnabled, 1u);
    // Both entries of every pair must hold the not-set marker, not zero.
    for (const auto& pair : c.kc_spur_chans) {
        EXPECT_EQ(pair[0], KH_CONFIG_NOT_SET);
        EXPECT_EQ(pair[1], KH_CONFIG_NOT_SET);
    }
    EXPECT_EQ(c.kc_wow_timeout, 900u);
    EXPECT_FALSE(c.kc_option[0]);
    EXPECT_TRUE(c.kc_option[1]);
    EXPECT_FALSE(c.kc_option[2]);
    EXPECT_TRUE(c.kc_option[3]);
    EXPECT_EQ(c.kc_common.kc_cfg5, 0x55555555u);
    EXPECT_EQ(c.kc_common.kc_cfg7, 1);
    EXPECT_EQ(c.kc_common.kc_cfg14, 0xE);
    EXPECT_EQ(c.kc_common.kc_cfg28, -3);
    EXPECT_EQ(c.kc_common.kc_cfg31, 0x3131);
    EXPECT_EQ(c.kc_common.kc_default_antenna, 2);
    // This value and the next are copied into fields with different names: kc_serialize_reg_mode
    // lands here and kc_nlo in halNlo.
    EXPECT_EQ(c.kel_hal_serialize_reg_mode, 1u);
    EXPECT_EQ(c.halNlo, 5u);
    EXPECT_EQ(c.kc_common.kc_wow_feature, 0x81u);
    EXPECT_EQ(c.kc_common.kh_defaultShortRetry, 9);
    EXPECT_EQ(c.kc_common.kc_long_retry, 4);
    // Reads the 22 stored in kc_cfg22 back through the accessor.
    EXPECT_EQ(kel_hal_get_cal_interval_flag(kh), 22u);

    // Both fields were nonzero before this call, 0x81 and 5, so the zeros below are its doing.
    kel_hal_disable_offloads(kh);
    EXPECT_EQ(kh->kh_config.kc_common.kc_wow_feature, 0u);
    EXPECT_EQ(kh->kh_config.halNlo, 0u);
    kel_hal_detach(kh);
}

TEST_F(HalAttach, DetachCallsFamilyDetach)
{
    uint32_t status;
    // The live count is checked on both sides of the detach, which shows that the generic detach
    // reaches the family that made the handle.
    kel_hal* kh = attach(0x1A, &status);
    ASSERT_NE(kh, nullptr);
    EXPECT_EQ(stub_family().live, 1u);
    kel_hal_detach(kh);
    handles_.clear();
    EXPECT_EQ(stub_family().live, 0u);
}

TEST(HalMacToText, LowerCaseHexJoinedByColons)
{
    const uint8_t mac[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    const char* text = kel_hal_mac_to_text(mac);
    EXPECT_STREQ(text, "0a:1b:2c:3d:4e:5f");
    // Six two-digit bytes and five colons make 17 characters, so a small byte such as 0x0A needs
    // its leading zero.
    EXPECT_EQ(strlen(text), 17u);
    const uint8_t other[6] = {0xFF, 0, 0, 0, 0, 1};
    // EXPECT_EQ on char pointers compares addresses, not text. A caller must therefore use or copy
    // the result before the next call.
    EXPECT_EQ(kel_hal_mac_to_text(other), text);  // the same buffer, overwritten
    EXPECT_STREQ(text, "ff:00:00:00:00:01");
}

// 2000 characters must exceed the buffer for this to test anything. One byte is kept for the
// terminator, hence the length of size minus one. Printing also has to work with a null handle.
TEST(HalPrint, LongMessageIsCutToTheBuffer)
{
    std::string long_text(2000, 'x');
    kel_hal_print(nullptr, "%s", long_text.c_str());
    EXPECT_EQ(strlen(kel_hal_print_text()), KH_PRINT_BUFFER_SIZE - 1);
}

}  // namespace
