// Debug print framework.
#include <cstring>
#include <string>
#include <vector>

#include "tests/kdl/os/win_nwf/kdl_fixture.h"

namespace {

using kdl_test::KdlTest;

// Tests the print framework by capturing what reaches the kernel's debug print. A message passes
// its module's category mask, then goes to the module's own output callback or to the installed
// print routine. Most tests call install() first, because nothing is printed until a routine is
// present; the fixture supplies a cleared module and the lock that guards the registry. Further
// tests cover the gate by level, the module registry with its lock callbacks and the text form of
// MAC addresses.
class PrintTest : public KdlTest {
protected:
    void SetUp() override
    {
        KdlTest::SetUp();
        plat::capture_debug_prints(true);
        // Must be ready before install() hands it to the framework as data for the lock callbacks.
        kdl_os_spin_lock_init(&lock_);
        // Clears the mask too, so each category stays silent until a test enables it.
        std::memset(&module_, 0, sizeof module_);
        module_.name = "KEL";
        module_.level = 29;
    }
    void install() { kdl_print_framework_init(kdl_os_vprint, kdl_os_spin_lock_cb, kdl_os_spin_unlock_cb, &lock_); }
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const plat::DebugPrint& p : plat::debug_prints())
            out.push_back(p.text);
        return out;
    }

    kdl_os_spinlock lock_;
    kdl_print_module module_;
};

TEST_F(PrintTest, MessagePrintsOnlyWhenItsCategoryIsEnabled)
{
    install();
    kdl_print_mask_set_bit(module_.mask, 32, true);
    kdl_print_module_register(nullptr, &module_);
    // Category 32 lies in byte 32 / 8 = 4 at bit 32 % 8 = 0, which gives 0x01.
    EXPECT_EQ(0x01, module_.mask[4]);
    kdl_print_category(&module_, 32, "reset %d\n", 1);
    // 31 is the last bit of byte 3 and 33 is the second bit of byte 4, so a mistake of one in the
    // bit position would let one of these print.
    kdl_print_category(&module_, 31, "calibrate %d\n", 2);
    kdl_print_category(&module_, 33, "coex %d\n", 3);
    kdl_print_mask_set_bit(module_.mask, 33, true);
    kdl_print_category(&module_, 33, "coex %d\n", 4);
    kdl_print_mask_set_bit(module_.mask, 32, false);
    kdl_print_category(&module_, 32, "reset %d\n", 5);
    EXPECT_EQ((std::vector<std::string>{"reset 1\n", "coex 4\n"}), texts());
    EXPECT_EQ(0, kdl_print_module_unregister(nullptr, &module_));
}

TEST_F(PrintTest, CategoryAbove63NeverPrints)
{
    install();
    std::memset(module_.mask, 0xFF, sizeof module_.mask);
    uint8_t before[8];
    std::memcpy(before, module_.mask, 8);
    // The mask has 8 bytes for categories 0 to 63. Bit 64 would fall into a ninth byte, so the
    // call must change nothing, whether it clears or sets.
    kdl_print_mask_set_bit(module_.mask, 64, false);
    EXPECT_EQ(0, std::memcmp(before, module_.mask, 8));
    std::memset(module_.mask, 0, sizeof module_.mask);
    kdl_print_mask_set_bit(module_.mask, 64, true);
    kdl_print_mask_set_bit(module_.mask, 0xFFFFFFFF, true);
    for (uint8_t b : module_.mask)
        EXPECT_EQ(0, b);
    std::memset(module_.mask, 0xFF, sizeof module_.mask);
    // Every mask bit is on here, so the silence comes from the range check and not from the mask.
    kdl_print_category(&module_, 64, "never\n");
    kdl_print_category(&module_, 63, "last\n");
    EXPECT_EQ((std::vector<std::string>{"last\n"}), texts());
}

TEST_F(PrintTest, KernelPrintGetsComponent80AndThePlainStringFormat)
{
    install();
    kdl_print_mask_set_bit(module_.mask, 1, true);
    kdl_print_category(&module_, 1, "100%% %s", "done");
    auto prints = plat::debug_prints();
    ASSERT_EQ(1u, prints.size());
    EXPECT_EQ(80u, prints[0].component);
    EXPECT_EQ(0u, prints[0].level);
    // The message is formatted first and then passed as an argument to "%s". Used as the format
    // itself, "100% done" would have its percent sign interpreted a second time.
    EXPECT_EQ("%s", prints[0].format);
    EXPECT_EQ("100% done", prints[0].text);
}

TEST_F(PrintTest, OutputIsCutAt511Characters)
{
    install();
    std::string longtext(700, 'x');
    // 705 characters go in and the first 511 come out; the end marker is lost with the rest.
    kdl_os_print("%s<end>", longtext.c_str());
    auto t = texts();
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ(std::string(511, 'x'), t[0]);
}

TEST_F(PrintTest, NothingPrintsBeforeTheFrameworkIsInstalled)
{
    // The category is enabled on purpose, so that only the missing print routine can explain the
    // silence.
    kdl_print_mask_set_bit(module_.mask, 3, true);
    kdl_print_category(&module_, 3, "early\n");
    kdl_print_mask_set_bit(kdl_print_default_module.mask, 3, true);
    kdl_print_category(nullptr, 3, "default module\n");
    EXPECT_TRUE(texts().empty());
    install();
    kdl_print_category(nullptr, 3, "default module\n");
    EXPECT_EQ((std::vector<std::string>{"default module\n"}), texts()) << "a null module means the default module";
}

struct Captured {
    void* ctx = nullptr;
    std::vector<std::string> lines;
};

// Formats the arguments at once, because the va_list is valid only during the call. Text beyond
// 127 characters is cut.
void capture_output(void* ctx, const char* format, va_list args)
{
    auto* c = (Captured*)ctx;
    char buf[128];
    std::vsnprintf(buf, sizeof buf, format, args);
    c->lines.push_back(buf);
}

TEST_F(PrintTest, ModuleCallbackReceivesItsMessagesInsteadOfTheKernel)
{
    install();
    Captured c;
    module_.output = capture_output;
    module_.output_ctx = &c;
    kdl_print_mask_set_bit(module_.mask, 5, true);
    kdl_print_category(&module_, 5, "chan %u", 36u);
    EXPECT_EQ((std::vector<std::string>{"chan 36"}), c.lines);
    EXPECT_TRUE(texts().empty());
}

// With a maximum of 1, level 2 is dropped and level 1 passes. Once the gate is disabled, even
// level 0 is dropped. No framework is installed, so the gate works without one.
TEST_F(PrintTest, GateDropsTextsAboveItsLevelOrWhenDisabled)
{
    kdl_print_gate_max_level = 1;
    kdl_os_print_gate(80, 2, "too verbose");
    kdl_os_print_gate(80, 1, "warning");
    kdl_print_gate_enable = 0;
    kdl_os_print_gate(80, 0, "disabled");
    EXPECT_EQ((std::vector<std::string>{"warning"}), texts());
}

TEST_F(PrintTest, SecondInstallationKeepsTheFirstAndNullClears)
{
    install();
    // Offers a routine that fails the test if it is ever called, while the first one is still
    // installed.
    kdl_print_framework_init(
        [](const char*, va_list) { ADD_FAILURE() << "second routine used"; }, nullptr, nullptr, nullptr);
    kdl_os_print("one");
    // A null routine removes the installed one, so "two" does not print even though its category
    // is enabled.
    kdl_print_framework_init(nullptr, nullptr, nullptr, nullptr);
    kdl_print_mask_set_bit(module_.mask, 0, true);
    kdl_print_category(&module_, 0, "two");
    EXPECT_EQ((std::vector<std::string>{"one"}), texts());
}

int g_locks, g_unlocks;
kdl_print_module* g_locked_module;
// Counts and then takes the real lock, so the registry changes run under the same conditions as in
// normal use.
void count_lock(void* data, kdl_print_module* m)
{
    g_locks++;
    g_locked_module = m;
    kdl_os_spin_lock_cb(data, m);
}
void count_unlock(void* data, kdl_print_module* m)
{
    g_unlocks++;
    kdl_os_spin_unlock_cb(data, m);
}

TEST_F(PrintTest, RegistryChangesRunUnderTheInstalledLock)
{
    // The counters are globals and would otherwise carry over from an earlier run of the test.
    g_locks = g_unlocks = 0;
    kdl_print_framework_init(kdl_os_vprint, count_lock, count_unlock, &lock_);
    kdl_print_module other = {};
    kdl_print_registry list = {0, nullptr, KDL_PRINT_REGISTRY_TAG};
    kdl_print_module_register(&list, &module_);
    kdl_print_module_register(&list, &other);
    EXPECT_EQ(2, list.count);
    // New modules go in at the front: after two registrations the list runs from other to module_.
    EXPECT_EQ(&other, list.first);
    EXPECT_EQ(&module_, other.next);
    EXPECT_EQ(2, g_locks);
    EXPECT_EQ(&other, g_locked_module);
    EXPECT_EQ(0, kdl_print_module_unregister(&list, &module_)) << "found behind the first";
    EXPECT_EQ(1, kdl_print_module_unregister(&list, &module_)) << "not registered any more";
    EXPECT_EQ(0, kdl_print_module_unregister(&list, &other));
    EXPECT_EQ(0, list.count);
    EXPECT_EQ(nullptr, list.first);
    // Two registrations and three removals make 5, so the removal that found nothing also took the
    // lock, and each lock was matched by an unlock.
    EXPECT_EQ(5, g_locks);
    EXPECT_EQ(5, g_unlocks);
    EXPECT_EQ(1, kdl_print_module_unregister(&list, nullptr));
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());

    // The first installation has to be cleared, since a second one would otherwise be ignored.
    kdl_print_framework_init(nullptr, nullptr, nullptr, nullptr);
    kdl_print_framework_init(kdl_os_vprint, count_lock, nullptr, &lock_);
    kdl_print_module_register(&list, &module_);
    // The count is unchanged although a module was registered with count_lock supplied: the unlock
    // callback was null, so neither was kept. It also shows that the removal of a null module took
    // no lock.
    EXPECT_EQ(5, g_locks) << "lock callbacks are kept only when all three are given";
    EXPECT_EQ(0, kdl_print_module_unregister(&list, &module_));
}

// Registering on a list with a foreign tag must not write to it, and removing reports 1, the same
// answer as for a module that is not found.
TEST_F(PrintTest, ListWithAWrongTagIsLeftAlone)
{
    kdl_print_registry bad = {0, nullptr, 0xDEADBEEF};
    kdl_print_module_register(&bad, &module_);
    EXPECT_EQ(0, bad.count);
    EXPECT_EQ(nullptr, bad.first);
    EXPECT_EQ(1, kdl_print_module_unregister(&bad, &module_));
    kdl_print_module_register(nullptr, nullptr);
    // A null list stands for the default registry, so a null module wrongly accepted above would
    // be counted here.
    EXPECT_EQ(0, kdl_print_default_registry.count);
}

TEST_F(PrintTest, MacTextIsLowerCaseHexWithColons)
{
    const uint8_t mac[6] = {0x02, 0x1A, 0xFF, 0x30, 0x4B, 0x5C};
    EXPECT_STREQ("02:1a:ff:30:4b:5c", os_mac_to_text(mac).text);
    // Six pairs of digits and five colons: 12 + 5 = 17.
    EXPECT_EQ(17u, std::strlen(os_mac_to_text(mac).text));
    EXPECT_STREQ("(null)", os_mac_to_text(nullptr).text);
}

TEST_F(PrintTest, TwoMacTextsInOneMessageStayDistinct)
{
    install();
    const uint8_t a[6] = {0, 1, 2, 3, 4, 5};
    const uint8_t b[6] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};
    // Both texts must exist at the same time while the message is formatted; one shared buffer
    // would print the same address twice.
    kdl_os_print("%s -> %s", os_mac_to_text(a).text, os_mac_to_text(b).text);
    EXPECT_EQ((std::vector<std::string>{"00:01:02:03:04:05 -> a0:b1:c2:d3:e4:f5"}), texts());
}

}  // namespace
