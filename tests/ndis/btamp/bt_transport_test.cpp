// The PAL's transport to the Bluetooth-side driver, with the host as that
// driver: which device and interface class it looks for, the registration
// record and cookie, HCI events and ACL data down (asynchronously at
// DISPATCH), commands and ACL data up, the Plug and Play arrivals and
// removals, and what a closed transport does.
#include <cstring>
#include <memory>
#include <string>

#include "ndis/btamp/amp_bt_transport.h"
#include "ndis/kel_hw_amp.h"
#include "ndis/mp_registry.h"
#include "pal/pal_events.h"
#include "platform/host/host_bt.h"
#include "tests/ndis/btamp/bt_transport_fixture.h"

namespace {

using host::BtSide;

using bt_test::BtTransportTest;
using bt_test::kReadVersion;
using bt_test::kRequestTag;


struct NameCase {
    const char* desc;
    std::string setting;      // "ampFilterName"
    uint8_t guid;             // "ampGUID"
    // The full device path the transport is expected to build from the setting.
    std::u16string device;
    // The one interface class under which that device should be found.
    const GUID* cls;
};

// Turns each char into one UTF-16 unit, which is right only for ASCII names such as those in the
// table.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A nonzero ampGUID decides first and gives the alternate class, even for the test driver's name.
// Otherwise the exact name PALTESTDRV12 gives the test class; one character more and it is an
// ordinary name again, so a matching prefix is not enough. In the last row the text fills the
// 40-byte setting and its final X is dropped.
const NameCase kNameCases[] = {
    {"default", "KELAMPFL", 0, u"\\Device\\KELAMPFL", &AMP_BT_CLASS_NORMAL},
    {"test_driver", "PALTESTDRV12", 0, u"\\Device\\PALTESTDRV12", &AMP_BT_CLASS_TEST},
    {"test_driver_with_ampGUID", "PALTESTDRV12", 1, u"\\Device\\PALTESTDRV12", &AMP_BT_CLASS_ALTERNATE},
    {"ampGUID", "KELAMPFL", 2, u"\\Device\\KELAMPFL", &AMP_BT_CLASS_ALTERNATE},
    {"longer_than_the_test_driver", "PALTESTDRV123", 0, u"\\Device\\PALTESTDRV123", &AMP_BT_CLASS_NORMAL},
    {"forty_characters_cut_to_39", std::string(39, 'N') + "X", 0, u"\\Device\\" + widen(std::string(39, 'N')),
     &AMP_BT_CLASS_NORMAL},
};

// Found by googletest through the type's namespace; a failing case is then shown by its
// description instead of its raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.desc; }

class BtTransportNameTest : public BtTransportTest, public ::testing::WithParamInterface<NameCase> {};

// Registered exactly when the driver has the expected name and class.
TEST_P(BtTransportNameTest, OpensTheNamedDeviceWithItsClassOnly)
{
    const NameCase& c = GetParam();
    // Replaces the default that SetUp stored, and has to come before start_pal, which opens the
    // device.
    set_name(c.setting, c.guid);
    const GUID* classes[] = {&AMP_BT_CLASS_NORMAL, &AMP_BT_CLASS_TEST, &AMP_BT_CLASS_ALTERNATE};
    // The right name is offered under each class in turn, with a new driver and a new PAL per
    // round. The PAL goes first, so that it releases the device before the driver is destroyed.
    for (const GUID* cls : classes) {
        const bool expected = cls == c.cls;
        plug(c.device, *cls);
        ASSERT_EQ(0, start_pal());
        EXPECT_EQ(expected, bt_->registered()) << "class " << (cls - classes[0]);
        EXPECT_EQ(expected, HwIsAmpActive(hw_.get()) != FALSE);
        free_pal();
        bt_.reset();
    }
    // Under a name one character longer nothing is found.
    plug(c.device + u"X", *c.cls);
    // A missing device is no error for the start: the PAL comes up and is merely unregistered.
    ASSERT_EQ(0, start_pal());
    EXPECT_FALSE(bt_->registered());
}

// googletest allows only letters, digits and underscores in these names, so the descriptions must
// keep to them and be unique.
INSTANTIATE_TEST_SUITE_P(Names, BtTransportNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.desc); });

TEST_F(BtTransportTest, RegistersWithTheSignedRecordAndKeepsTheCookie)
{
    plug();
    ASSERT_EQ(0, start_pal());
    const auto requests = bt_->requests();
    ASSERT_EQ(1u, requests.size());
    const host::BtRequest& r = requests[0];
    // The tests give the request codes as numbers: 0x2A04C0 registers, 0x2A04EC deregisters,
    // 0x2A04E8 carries an event and 0x2A04E4 ACL data.
    EXPECT_EQ(0x2A04C0u, r.code);
    ASSERT_EQ(140u, r.input.size());
    EXPECT_EQ(8u, r.output_length);
    EXPECT_EQ(PASSIVE_LEVEL, r.level);
    std::vector<uint8_t> expected(140, 0);
    expected[0] = 1;
    expected[12] = 10;
    std::memcpy(expected.data() + 60, "BTW11P", 6);
    // The context and the two callbacks are pointers: nonzero, the rest as built.
    std::vector<uint8_t> got = r.input;
    // These 8-byte fields are not aligned to 8, hence the copies. Their values change from run to
    // run, so they are checked for nonzero and then blanked, which lets the whole 140 bytes be
    // compared and a stray byte anywhere else be caught.
    for (size_t field : {4u, 20u, 28u}) {
        uint64_t v = 0;
        std::memcpy(&v, got.data() + field, 8);
        EXPECT_NE(0u, v) << "field at " << field;
        std::memset(got.data() + field, 0, 8);
    }
    EXPECT_EQ(expected, got);
    EXPECT_TRUE(HwIsAmpActive(hw_.get()));
    EXPECT_EQ(0x2u, HwGetAmpCoexState(hw_.get())) << "open, flag clear";

    make_ready();
    ASSERT_EQ(0u, bt_->command(kReadVersion));
    // The command was only accepted so far; its answer goes down as an event while the PAL runs
    // these cycles.
    cycles(2);
    const auto down = bt_->requests();
    ASSERT_EQ(2u, down.size());
    EXPECT_EQ(0x2A04E8u, down[1].code);
    EXPECT_TRUE(down[1].cookie_matched) << "the cookie of the registration";
    ASSERT_GE(down[1].input.size(), 10u);
    // The input starts with 4 cookie bytes and 4 zero bytes, and the HCI packet follows at offset
    // 8.
    EXPECT_EQ(0u, down[1].input[4] | down[1].input[5] | down[1].input[6] | down[1].input[7]);
    EXPECT_EQ(0x0E, down[1].input[8]) << "Command Complete";
    // An HCI event has a code byte and a length byte before its parameters, so the length byte
    // plus 2 is the whole event.
    EXPECT_EQ(down[1].input.size() - 8, (size_t)down[1].input[9] + 2) << "input length = event length + 8";
}

TEST_F(BtTransportTest, CarriesEventsAndAclDownAndCommandsAndAclUp)
{
    up();
    event({0x4D, 0x01, 0x06});
    acl({0x01, 0x30, 0x03, 0x00, 0xAA, 0xBB, 0xCC});
    ASSERT_EQ(1u, bt_->events().size());
    EXPECT_EQ((std::vector<uint8_t>{0x4D, 0x01, 0x06}), bt_->events()[0]);
    ASSERT_EQ(1u, bt_->acl().size());
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x30, 0x03, 0x00, 0xAA, 0xBB, 0xCC}), bt_->acl()[0]);
    EXPECT_EQ(1u, bt_->count(0x2A04E4));

    // The ACL header is 4 bytes, the last two being the data length, low byte first: 2, for 0x11
    // and 0x22.
    const std::vector<uint8_t> up_acl = {0x01, 0x30, 0x02, 0x00, 0x11, 0x22};
    bt_->send_acl(up_acl);
    ASSERT_EQ(1u, fake().acl_from_host.size()) << "into the PAL's data path";
    EXPECT_EQ(up_acl, fake().acl_from_host[0]);
    EXPECT_EQ(0x12u, bt_->command(std::vector<uint8_t>(389, 0))) << "longer than a message: refused";
}

TEST_F(BtTransportTest, AclAtDispatchIsSentWithoutWaiting)
{
    up();
    // The driver now holds its answers back, so a sender that waits can be told from one that does
    // not.
    bt_->pend(true);
    KIRQL old;
    // Blocking is forbidden at DISPATCH_LEVEL, so the send has to return with the request still
    // open and leave its release to the completion.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    acl({0x01, 0x30, 0x01, 0x00, 0x5A});
    KeLowerIrql(old);
    EXPECT_EQ(1u, bt_->pending()) << "handed over, not waited for";
    const auto r = bt_->requests().back();
    EXPECT_EQ(0x2A04E4u, r.code);
    EXPECT_EQ(DISPATCH_LEVEL, r.level);
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x30, 0x01, 0x00, 0x5A}), bt_->acl().back());
    // The held answer completes only as simulated time passes; the request and its memory can be
    // counted as gone only after that.
    plat::run_for_ms(5);
    EXPECT_EQ(0u, bt_->pending());
    EXPECT_EQ(0u, plat::live_irps()) << "the completion freed the request";
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(kRequestTag));

    // At PASSIVE the sender waits for the pended answer.
    event({0x4D, 0x01, 0x06});
    EXPECT_EQ(0u, bt_->pending());
    EXPECT_EQ(0u, plat::live_irps());
}

TEST_F(BtTransportTest, SameInterfaceArrivingTwiceDoesNotReopen)
{
    up();
    const size_t files = plat::open_file_objects();
    bt_->arrive_again();
    // No second registration, and the unchanged number of file objects shows that the repeated
    // arrival took no extra reference either.
    EXPECT_EQ(1u, bt_->count(0x2A04C0));
    EXPECT_EQ(files, plat::open_file_objects());
    EXPECT_TRUE(bt_->registered());
    // Closed for a removal that may still be cancelled: a repeated arrival
    // of the interface does not open it again.
    bt_->query_remove();
    bt_->arrive_again();
    EXPECT_EQ(1u, bt_->count(0x2A04C0));
    EXPECT_FALSE(HwIsAmpActive(hw_.get()));
}

TEST_F(BtTransportTest, QueryRemoveClosesAndRemoveCancelledReopensAndRegisters)
{
    up();
    const ULONG first = bt_->cookie();
    bt_->query_remove();
    // The deregistration has to go out while the device is still open, and with the cookie then in
    // force.
    EXPECT_EQ(1u, bt_->count(0x2A04EC));
    EXPECT_TRUE(bt_->requests().back().cookie_matched);
    EXPECT_FALSE(bt_->registered());
    EXPECT_FALSE(HwIsAmpActive(hw_.get()));
    EXPECT_EQ(0x1u, HwGetAmpCoexState(hw_.get())) << "closed, flag set";
    EXPECT_EQ(0u, plat::open_file_objects()) << "nothing holds the device against its removal";

    // Closed: nothing is sent.
    const size_t before = bt_->requests().size();
    event({0x4D, 0x01, 0x06});
    acl({0x01, 0x30, 0x01, 0x00, 0x5A});
    EXPECT_EQ(before, bt_->requests().size());

    bt_->cancel_remove();
    // One registration from the start and one from the reopening, which also brings a new cookie.
    EXPECT_EQ(2u, bt_->count(0x2A04C0));
    ASSERT_TRUE(bt_->registered());
    EXPECT_NE(first, bt_->cookie());
    EXPECT_TRUE(HwIsAmpActive(hw_.get()));
    event({0x4D, 0x01, 0x06});
    EXPECT_EQ(1u, bt_->events().size()) << "with the new cookie";
}

TEST_F(BtTransportTest, RemovedDriverIsFoundAgainWhenItComesBack)
{
    up();
    // With no query before it, the removal itself has to deregister and release the device.
    bt_->remove();   // without a query first
    EXPECT_FALSE(HwIsAmpActive(hw_.get()));
    EXPECT_EQ(1u, bt_->count(0x2A04EC));
    EXPECT_EQ(0u, plat::open_file_objects());
    // The arrival alone makes the running PAL open and register again; it is not restarted.
    bt_->plug();   // a new device object
    ASSERT_TRUE(bt_->registered());
    EXPECT_EQ(2u, bt_->count(0x2A04C0));
    event({0x4D, 0x01, 0x06});
    EXPECT_EQ(1u, bt_->events().size());
}

TEST_F(BtTransportTest, DriverArrivingAfterThePalIsOpenedThen)
{
    ASSERT_EQ(0, start_pal());
    EXPECT_FALSE(HwIsAmpActive(hw_.get()));
    EXPECT_EQ(0x1u, HwGetAmpCoexState(hw_.get()));
    // The PAL's wait for the interface is already in place, so plugging the driver in is enough.
    plug();
    EXPECT_TRUE(bt_->registered());
    EXPECT_TRUE(HwIsAmpActive(hw_.get()));
}

TEST_F(BtTransportTest, WithoutAmpEnableOpensButNeitherRegistersNorSends)
{
    adapter_.AmpValue = 0;
    plug();
    ASSERT_EQ(0, start_pal());
    // Active means that the device is open, not that a registration was made, so it is true here
    // with no request sent.
    EXPECT_TRUE(HwIsAmpActive(hw_.get()));
    EXPECT_EQ(0u, bt_->requests().size());
}

TEST_F(BtTransportTest, RefusedRegistrationIsTriedAgainOnTheNextOpen)
{
    plug().refuse_registration(STATUS_UNSUCCESSFUL);
    ASSERT_EQ(0, start_pal());
    EXPECT_FALSE(bt_->registered());
    EXPECT_TRUE(HwIsAmpActive(hw_.get())) << "open though unregistered";
    bt_->refuse_registration(0);
    Amp11BtReregister(ctx());
    // The 1 is the refused attempt. Registering again does nothing without a registration; only
    // closing and opening the device makes the second attempt below.
    EXPECT_EQ(1u, bt_->count(0x2A04C0)) << "not registered: nothing to register again";
    bt_->query_remove();
    bt_->cancel_remove();
    EXPECT_TRUE(bt_->registered());
    EXPECT_EQ(2u, bt_->count(0x2A04C0));
}

TEST_F(BtTransportTest, ReregisterAndDeregisterOnlyWhenRegistered)
{
    up();
    Amp11BtReregister(ctx());
    EXPECT_EQ(2u, bt_->count(0x2A04C0));
    const ULONG second = bt_->cookie();
    event({0x4D, 0x01, 0x06});
    EXPECT_EQ(1u, bt_->events().size()) << "behind the new cookie";
    // The result is true on failure: the first call succeeds and returns false, the second is
    // turned down by the driver and returns true.
    EXPECT_FALSE(Amp11BtDeregister(ctx()));
    EXPECT_EQ(second, bt_->cookie());
    EXPECT_FALSE(bt_->registered());
    EXPECT_TRUE(Amp11BtDeregister(ctx())) << "refused by the driver: reported";
}

TEST_F(BtTransportTest, ShutdownDeregistersAndLeavesNothing)
{
    up();
    // Called directly instead of through free_pal, so that the state after the shutdown can be
    // examined while the object's memory still exists.
    PalFree(pal_);
    EXPECT_EQ(1u, bt_->count(0x2A04EC));
    EXPECT_FALSE(bt_->registered());
    EXPECT_EQ(0u, plat::pnp_notifications());
    EXPECT_EQ(0u, plat::open_file_objects());
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(KEL_POOL_TAG("VDTB")));
    bt_->arrive_again();
    EXPECT_EQ(1u, bt_->count(0x2A04C0)) << "no open after the shutdown";
    // PalFree left the object's own memory to its owner. Clearing the pointer afterwards keeps
    // TearDown from freeing the PAL a second time.
    kdl_os_mem_free_tracked(pal_);
    pal_ = nullptr;
}

}  // namespace
