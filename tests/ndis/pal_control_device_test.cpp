// The PAL control device with the host as the user-space Bluetooth stack:
// one device for the driver, held to the system and administrators; HCI
// commands queued for the PAL until it is ready; the PAL's events and ACL
// data read back once each (a buffer too short keeps the entry); close
// empties both queues; writes go to the PAL's ACL path; the companions'
// adapter queries behind the control device's own switch.
#include <cstring>

#include "ndis/btamp/pal_control_device.h"
#include "ndis/btamp/pal_object.h"
#include "ndis/mp_registry.h"
#include "pal/pal_events.h"
#include "platform/host/host_bt_stack.h"
#include "platform/wdm_control.h"
#include "umac/vap/ieee80211_vap.h"
#include "tests/fakes/fake_pal.h"
#include "tests/ndis/ndis_fixture.h"

namespace ndis_test {
namespace {

// Plays both ends of the control device: a host-side Bluetooth stack opens a handle and sends
// requests, while a fake PAL on the far side records what reaches it. Events and ACL packets enter
// through the PAL's callbacks and come back through two read IOCTLs; commands and writes travel
// the other way. Table-driven suites then cover buffer sizes, the adapter queries and the probing
// of the caller's memory. Tests need an adapter that is up before the handle is opened. The fake
// PAL's state is shared by the tests, so the fixture resets it on both sides of each one.
const std::u16string kName = u"\\Device\\KEL_WIFIDEV.00";
// HCI Read_Local_Version_Information: answered with a Command Complete.
const std::vector<uint8_t> kReadVersion = {0x01, 0x10, 0x00};

// Copies the value in the host's byte order, so on a little-endian host u32(5) gives 05 00 00 00.
// The query test turns the same four bytes back into a number with memcpy.
std::vector<uint8_t> u32(uint32_t v)
{
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Base of the parameterised suites below as well, so that they share up(), ready() and the read
// helpers. It adds to MiniportTest the stack's handle and the resets of the fake PAL.
class ControlDeviceTest : public MiniportTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        kel_fake::reset_pal_fake();
    }
    void TearDown() override
    {
        // The handle goes first, while the host and the adapter it refers to still exist. The fake
        // is reset last, so that nothing it records during the teardown is left for the next test.
        stack_.reset();
        MiniportTest::TearDown();
        kel_fake::reset_pal_fake();
    }

    // An adapter with its PAL and the control device ("ampEnable", bit 0 of
    // "ampDbgWdmEnable"), the stack's handle open.
    MP_ADAPTER* up(ULONG debug_flags = 1)
    {
        // Both values have to be in the registry before bring_up, because the adapter is
        // initialised there. The short run afterwards lets scheduled work finish before the handle
        // is opened.
        mp().set_u32(0, MP_G0_AMP, 1);
        mp().set_u32(0, MP_G0_PAL_ARGUMENT, debug_flags);
        MP_ADAPTER* a = bring_up();
        plat::run_for_ms(10);
        stack_ = std::make_unique<host::BtStack>(*host_);
        EXPECT_EQ(STATUS_SUCCESS, stack_->open());
        return a;
    }
    // Follows a->PalObject without a check, so it needs an adapter brought up with its PAL, as
    // up() does.
    PAL_CONTEXT* pal(MP_ADAPTER* a) { return &((PAL_OBJECT*)a->PalObject)->context; }
    // The adapter's control-device switch, as its registry value would set it.
    void set_switch(MP_ADAPTER* a, ULONG on) { a->Group0Block[(MP_G0_CONTROL_DEVICE - MP_G0_BLOCK_128) / 4] = on; }
    // Injects one report carrying a local address, then polls in up to 40 steps of 50 ms, at most
    // 2000 ms, and stops at the first READY. The assertions leave only this helper: a caller
    // carries on after a failure here.
    void ready(MP_ADAPTER* a)
    {
        static const uint8_t kLocal[6] = {0x02, 0x4B, 0x45, 0x00, 0x00, 0x01};
        ASSERT_EQ(0, kel_fake::inject_report(pal(a), 0, false, 100, kLocal));
        for (int i = 0; i < 40 && pal(a)->state != PAL_STATE_READY; i++)
            plat::run_for_ms(50);
        ASSERT_EQ((LONG)PAL_STATE_READY, pal(a)->state);
    }
    // The default rooms, 260 here and 1800 for ACL data, are one byte below the sizes that
    // EventsAndPacketsLargerThanAnEntryAreDropped sees dropped. A read with the default therefore
    // does not run into the short-buffer case.
    host::IoReply read_event(ULONG room = 260) { return stack_->control(MP_DEV_IOCTL_HCI_EVENT, {}, room); }
    host::IoReply read_acl(ULONG room = 1800) { return stack_->control(MP_DEV_IOCTL_ACL_DATA, {}, room); }
    // Takes the PAL's normal sending path, where event masks apply, so the tests use event code
    // 0xFF. The vector is passed by value to give the call a mutable pointer.
    void event(MP_ADAPTER* a, std::vector<uint8_t> e) { pal_send_hci_event(pal(a), e.data(), (uint32_t)e.size()); }
    void acl(MP_ADAPTER* a, const std::vector<uint8_t>& p) { pal_get_acl_data_cb()(pal(a), p.data(), (uint16_t)p.size()); }

    // Created by up(), or by the tests that bring the adapter up themselves. It stays null until
    // then, which the reset in TearDown allows for.
    std::unique_ptr<host::BtStack> stack_;
};

TEST_F(ControlDeviceTest, OneDeviceForTheDriverOpenToSystemAndAdministratorsOnly)
{
    up();
    // The second adapter holds pointers to these two locals, and they are destroyed at the end of
    // the test body, before TearDown runs. That is why the adapter is halted inside the test.
    sim::PciConfig pci2(kDevid);
    sim::RegisterBus regs2(0x10000);
    host::AdapterSpec s = spec(kLine + 1);
    s.config = &pci2;
    s.registers = &regs2;
    s.register_base = 0xF1000000;
    host::Adapter* second = host_->add_adapter(s);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, host_->initialize(second));
    EXPECT_EQ(1u, host_->control_devices());
    EXPECT_EQ(1u, host_->control_devices_registered());
    ASSERT_NE(nullptr, host_->control_device(kName));
    // A protected access list with two entries: generic all for Local System (SY) and for the
    // built-in administrators (BA). Another caller matches neither entry, so open(false) is
    // denied.
    EXPECT_EQ(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", host_->control_device_sddl(kName));
    host::BtStack user(*host_);
    EXPECT_EQ(STATUS_ACCESS_DENIED, user.open(false));
    host::BtStack admin(*host_);
    EXPECT_EQ(STATUS_SUCCESS, admin.open(true));
    admin.close();
    host_->halt(second);
    EXPECT_EQ(1u, host_->control_devices()) << "the first adapter still uses it";
}

// Brings the PAL to READY, forces its state back to STARTED, queues a command and checks that it
// waits. The second ready() then releases it, and the answer arrives as an event on the read side.
TEST_F(ControlDeviceTest, CommandBeforeThePalIsReadyIsAnsweredOnceItIs)
{
    MP_ADAPTER* a = up();
    ready(a);
    plat::run_for_ms(500);   // the port's own creation report handled too
    // As when the AMP port is gone again: commands wait.
    InterlockedExchange(&pal(a)->state, PAL_STATE_STARTED);
    // Success here means only that the command was accepted; its result comes later through the
    // event queue.
    const host::IoReply put = stack_->control(MP_DEV_IOCTL_HCI_COMMAND, kReadVersion, 0);
    EXPECT_EQ(STATUS_SUCCESS, put.status);
    plat::run_for_ms(300);
    EXPECT_EQ(0u, read_event().information) << "not answered before the PAL is ready";
    ready(a);
    plat::run_for_ms(200);
    const host::IoReply r = read_event();
    EXPECT_EQ(STATUS_SUCCESS, r.status);
    // A Command Complete event holds the code, the parameter length, the packet allowance and then
    // the opcode, low byte first. Bytes 3 and 4 are therefore 0x01 and 0x10 for opcode 0x1001, and
    // a sixth byte is needed to include the status that follows.
    ASSERT_GE(r.information, 6u);
    EXPECT_EQ(0x0E, r.output[0]) << "Command Complete";
    EXPECT_EQ(0x01, r.output[3]);
    EXPECT_EQ(0x10, r.output[4]) << "of Read_Local_Version_Information";
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              stack_->control(MP_DEV_IOCTL_HCI_COMMAND, std::vector<uint8_t>(389, 0), 0).status)
        << "longer than a message: refused";
}

// One packet of `length` bytes is queued and read into `room` bytes. `information` is the byte
// count that the first read reports, and `kept` decides what the second read must find.
struct ReadCase {
    const char* desc;
    ULONG code;
    size_t length;     // of the queued packet
    ULONG room;        // output buffer
    NTSTATUS status;
    ULONG_PTR information;
    bool kept;         // still there for the next read
};

// Three rows sit on a boundary: 257 bytes into 257 fit, while 10 into 9 and 104 into 103 miss by
// one byte, report no bytes and keep the entry. 257 is also the longest event that its own length
// byte can describe, as 257 - 2 = 255.
const ReadCase kReadCases[] = {
    {"event", MP_DEV_IOCTL_HCI_EVENT, 3, 260, STATUS_SUCCESS, 3, false},
    {"event_exactly_fitting", MP_DEV_IOCTL_HCI_EVENT, 257, 257, STATUS_SUCCESS, 257, false},
    {"event_too_long_for_the_buffer", MP_DEV_IOCTL_HCI_EVENT, 10, 9, STATUS_BUFFER_OVERFLOW, 0, true},
    {"acl", MP_DEV_IOCTL_ACL_DATA, 104, 1800, STATUS_SUCCESS, 104, false},
    {"acl_too_long_for_the_buffer", MP_DEV_IOCTL_ACL_DATA, 104, 103, STATUS_BUFFER_OVERFLOW, 0, true},
};

// googletest finds this overload by argument-dependent lookup and prints the description in place
// of the struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.desc; }

class ControlDeviceReadTest : public ControlDeviceTest, public ::testing::WithParamInterface<ReadCase> {};

// The second read offers exactly the packet's length, so it tells the two outcomes apart: an entry
// already consumed gives 0 bytes, a kept one gives all of them. Both are a success, since reading
// an empty queue is no error.
TEST_P(ControlDeviceReadTest, ReadsEachEntryOnceThenNothing)
{
    const ReadCase& c = GetParam();
    MP_ADAPTER* a = up();
    std::vector<uint8_t> packet(c.length);
    for (size_t i = 0; i < packet.size(); i++)
        packet[i] = (uint8_t)(i + 1);
    if (c.code == MP_DEV_IOCTL_HCI_EVENT) {
        packet[0] = 0xFF;   // a vendor event passes every mask
        // The length byte counts what follows the two-byte event header: 8 for the 10-byte case.
        // The rest of the packet keeps its counting pattern, so a shifted or truncated copy would
        // not compare equal.
        packet[1] = (uint8_t)(c.length - 2);
        event(a, packet);
    } else {
        acl(a, packet);
    }
    host::IoReply r = stack_->control(c.code, {}, c.room);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.information, r.information);
    if (c.information) {
        EXPECT_EQ(packet, std::vector<uint8_t>(r.output.begin(), r.output.begin() + c.information));
    }
    r = stack_->control(c.code, {}, c.length);
    EXPECT_EQ(STATUS_SUCCESS, r.status);
    EXPECT_EQ(c.kept ? c.length : 0u, r.information);
}

INSTANTIATE_TEST_SUITE_P(Reads, ControlDeviceReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.desc); });

// Calls the two dispatch functions directly, with 261 and 1801 bytes. The allocation count shows
// that no entry was left behind, and the reads offer 4096 bytes so that a queued entry could not
// hide behind a short buffer.
TEST_F(ControlDeviceTest, EventsAndPacketsLargerThanAnEntryAreDropped)
{
    up();
    std::vector<uint8_t> big(261, 0xFF);
    MpDevEventDispatch(nullptr, big.data(), (uint16_t)big.size());
    std::vector<uint8_t> huge(1801, 0x11);
    MpDevDataDispatch(nullptr, huge.data(), (uint16_t)huge.size());
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(MP_DEV_ENTRY_TAG));
    EXPECT_EQ(0u, read_event(4096).information);
    EXPECT_EQ(0u, read_acl(4096).information);
}

TEST_F(ControlDeviceTest, CloseEmptiesBothQueues)
{
    MP_ADAPTER* a = up();
    event(a, {0xFF, 0x01, 0x01});
    event(a, {0xFF, 0x01, 0x02});
    acl(a, {0x01, 0x30, 0x01, 0x00, 0xAA});
    // Two events and one packet make three tagged allocations, one for each entry. Without this
    // count, the zero after the close could also mean that nothing had been queued.
    EXPECT_EQ(3u, plat::outstanding_allocations_with_tag(MP_DEV_ENTRY_TAG));
    EXPECT_EQ(STATUS_SUCCESS, stack_->close());
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(MP_DEV_ENTRY_TAG));
    // A new handle is needed to look at the queues again; it must not see what was meant for the
    // old one.
    ASSERT_EQ(STATUS_SUCCESS, stack_->open());
    EXPECT_EQ(0u, read_event().information);
    EXPECT_EQ(0u, read_acl().information);
}

TEST_F(ControlDeviceTest, WriteGoesToThePalsAclPath)
{
    up();
    // An ACL header and its payload: the handle and flags 0x3001, low byte first, then the length
    // 0x0003 and three data bytes. The PAL must receive the header too, as the comparison covers
    // the whole vector.
    const std::vector<uint8_t> data = {0x01, 0x30, 0x03, 0x00, 0x11, 0x22, 0x33};
    host::IoReply w = stack_->write(data);
    EXPECT_EQ(STATUS_SUCCESS, w.status);
    EXPECT_EQ(data.size(), w.information);
    ASSERT_EQ(1u, kel_fake::pal_fake().acl_from_host.size());
    EXPECT_EQ(data, kel_fake::pal_fake().acl_from_host[0]);
    // 0x10000 is the first length that does not fit; cut to 16 bits it would read as 0. The
    // unchanged packet count shows that the refusal comes before the PAL is reached.
    w = stack_->write(std::vector<uint8_t>(0x10000, 0));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, w.status) << "longer than 16 bits can say";
    EXPECT_EQ(1u, kel_fake::pal_fake().acl_from_host.size());
}

// Bring-up registers no device here, so the test registers it by hand. A command is still accepted
// and a read still succeeds with 0 bytes, but a write fails, and the PAL sees nothing of it.
TEST_F(ControlDeviceTest, WithoutItsQueuesTheDeviceDoesNothingForThePal)
{
    // The control-device switch alone: no "ampDbgWdmEnable", no queues.
    mp().set_u32(0, MP_G0_AMP, 1);
    MP_ADAPTER* a = bring_up();
    ASSERT_EQ(0u, host_->control_devices());
    MpDevRegister(g_MpDriverHandle, a, &g_MpControlDeviceMutex);
    a->DevRegistered = TRUE;
    stack_ = std::make_unique<host::BtStack>(*host_);
    ASSERT_EQ(STATUS_SUCCESS, stack_->open());
    EXPECT_EQ(STATUS_SUCCESS, stack_->control(MP_DEV_IOCTL_HCI_COMMAND, kReadVersion, 0).status);
    EXPECT_EQ(0u, read_event().information);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stack_->write({0x01, 0x30, 0x00, 0x00}).status);
    EXPECT_TRUE(kel_fake::pal_fake().acl_from_host.empty());
}

struct QueryCase {
    const char* desc;
    ULONG code;
    std::vector<uint8_t> input;
    ULONG room;
    NTSTATUS status;
    ULONG_PTR information;
};

// The size limits are tried from just below: a 3-byte selector, 3 bytes of output, 15 bytes for
// the address and no input for the parameter. Each of these gives STATUS_BUFFER_OVERFLOW with 0
// bytes.
const QueryCase kQueryCases[] = {
    {"pci_selector_5", MP_DEV_IOCTL_PCI_CONFIG, u32(5), 4, STATUS_SUCCESS, 4},
    {"pci_selector_0", MP_DEV_IOCTL_PCI_CONFIG, u32(0), 4, STATUS_SUCCESS, 4},
    {"pci_selector_2", MP_DEV_IOCTL_PCI_CONFIG, u32(2), 4, STATUS_SUCCESS, 4},
    {"pci_selector_8", MP_DEV_IOCTL_PCI_CONFIG, u32(8), 4, STATUS_SUCCESS, 4},
    {"pci_selector_44", MP_DEV_IOCTL_PCI_CONFIG, u32(44), 4, STATUS_SUCCESS, 4},
    {"pci_short_selector", MP_DEV_IOCTL_PCI_CONFIG, {5, 0, 0}, 4, STATUS_BUFFER_OVERFLOW, 0},
    {"pci_short_output", MP_DEV_IOCTL_PCI_CONFIG, u32(0), 3, STATUS_BUFFER_OVERFLOW, 0},
    {"address_into_15_bytes", MP_DEV_IOCTL_STATION_ADDRESS, {}, 15, STATUS_BUFFER_OVERFLOW, 0},
    {"address", MP_DEV_IOCTL_STATION_ADDRESS, {}, 16, STATUS_SUCCESS, 16},
    {"vap_parameter_without_input", MP_DEV_IOCTL_VAP_PARAM, {}, 0, STATUS_BUFFER_OVERFLOW, 0},
    {"vap_parameter", MP_DEV_IOCTL_VAP_PARAM, {1}, 0, STATUS_SUCCESS, 0},
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.desc; }

class ControlDeviceQueryTest : public ControlDeviceTest, public ::testing::WithParamInterface<QueryCase> {};

// The same request is sent twice, first with the switch off and then with it on. The order matters
// because up() leaves the switch off, and no new initialisation is needed for the change to take
// effect.
TEST_P(ControlDeviceQueryTest, AnswersBehindTheSwitchOnly)
{
    const QueryCase& c = GetParam();
    MP_ADAPTER* a = up();
    host::IoReply r = stack_->control(c.code, c.input, c.room);
    EXPECT_EQ(STATUS_NOT_SUPPORTED, r.status) << "without the control-device switch";
    EXPECT_EQ(0u, r.information);

    set_switch(a, 1);
    // The output is filled with 0xEE beforehand, so that a failing request which wrote even one
    // byte would show in the comparison below.
    r = stack_->control(c.code, c.input, c.room, 0xEE);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.information, r.information);
    if (c.status != STATUS_SUCCESS) {
        EXPECT_EQ(std::vector<uint8_t>(c.room, 0xEE), r.output) << "nothing written";
        return;
    }
    if (c.code == MP_DEV_IOCTL_PCI_CONFIG) {
        uint32_t selector = 0;
        std::memcpy(&selector, c.input.data(), 4);
        uint32_t expected = 0;
        // The selectors match offsets in PCI configuration space, but the width differs. Selector
        // 0 gives the vendor id in the low half and the device id in the high half, 2 the device
        // id alone, 8 a single byte and 44 (0x2C) 16 bits. Selector 5 has no case: it succeeds and
        // answers 0.
        switch (selector) {
        case 0: expected = pci_.vendor_id() | (uint32_t)pci_.device_id() << 16; break;
        case 2: expected = pci_.device_id(); break;
        case 8: expected = pci_.read8(sim::PciConfig::kRevisionId); break;
        case 44: expected = pci_.read16(sim::PciConfig::kSubsystemVendorId); break;
        default: break;
        }
        EXPECT_EQ(expected, r.word(0));
    } else if (c.code == MP_DEV_IOCTL_STATION_ADDRESS) {
        // The 16-byte answer starts with the six address bytes; words 2 and 3 are the 32-bit
        // values at offsets 8 and 12.
        EXPECT_EQ(0, std::memcmp(r.output.data(), a->PortList[0]->MacAddress, 6));
        EXPECT_EQ(2u, r.word(2));
        EXPECT_EQ(0u, r.word(3));
    }
}

INSTANTIATE_TEST_SUITE_P(Queries, ControlDeviceQueryTest, ::testing::ValuesIn(kQueryCases),
                         [](const auto& info) { return std::string(info.param.desc); });

// The registry value alone makes bring_up register the device, without a PAL. The address query is
// answered with no call to set_switch(), because the registry has already set that same switch.
TEST_F(ControlDeviceTest, TheRegistrySwitchAloneRegistersTheDeviceForTheCompanions)
{
    mp().set_u32(0, MP_G0_CONTROL_DEVICE, 1);   // "ctrlDeviceEnable", no AMP
    MP_ADAPTER* a = bring_up();
    ASSERT_EQ(1u, host_->control_devices());
    stack_ = std::make_unique<host::BtStack>(*host_);
    ASSERT_EQ(STATUS_SUCCESS, stack_->open());
    const host::IoReply r = stack_->control(MP_DEV_IOCTL_STATION_ADDRESS, {}, 16);
    EXPECT_EQ(STATUS_SUCCESS, r.status);
    ASSERT_EQ(16u, r.information);
    EXPECT_EQ(0, std::memcmp(r.output.data(), a->PortList[0]->MacAddress, 6));
}

// ---- the first port's table of SSIDs seen ----------------------------------------------------

struct SeenEntry {
    const char* ssid;
    uint8_t rssi[3];
    uint32_t word;
};

// `in` and `out` are the two buffer sizes of the request, and 40 bytes is the least that either
// may have. `rssi` and `word` matter only when `information` is not zero.
struct SeenCase {
    const char* desc;
    const char* key;
    ULONG in, out;
    NTSTATUS status;
    ULONG_PTR information;
    uint8_t rssi[3];
    uint32_t word;
};

const SeenEntry kSeen[] = {
    {"kel", {40, 41, 42}, 0x11223344},
    {"other", {20, 21, 22}, 0x55},
    {"kel", {50, 51, 52}, 0x66778899},   // a second entry of one key: the last wins
};

// A key that is not found is a success with 0 bytes, which sets it apart from a short buffer. The
// row with 64 bytes of room shows that extra space does not raise the count above 40.
const SeenCase kSeenCases[] = {
    {"match", "other", 40, 40, STATUS_SUCCESS, 40, {20, 21, 22}, 0x55},
    {"last_match_wins", "kel", 40, 64, STATUS_SUCCESS, 40, {50, 51, 52}, 0x66778899},
    {"prefix_is_no_match", "ke", 40, 40, STATUS_SUCCESS, 0, {}, 0},
    {"output_short", "kel", 40, 39, STATUS_BUFFER_OVERFLOW, 0, {}, 0},
    {"input_short", "kel", 39, 40, STATUS_BUFFER_OVERFLOW, 0, {}, 0},
};

void PrintTo(const SeenCase& c, std::ostream* os) { *os << c.desc; }

class ControlDeviceSeenTest : public ControlDeviceTest, public ::testing::WithParamInterface<SeenCase> {};

// Writes the entries straight into the first port's table instead of receiving frames, then sends
// a record holding only the key and checks the rest of the record in the answer.
TEST_P(ControlDeviceSeenTest, LooksUpTheFirstPortsTableByItsKey)
{
    const SeenCase& c = GetParam();
    MP_ADAPTER* a = up();
    ieee80211_vap_mgmt_rx* st = &a->PortList[0]->Vap->iv_mgmt_rx;
    for (size_t i = 0; i < std::size(kSeen); i++) {
        ieee80211_seen_ssid& e = st->seen_ssid[i];
        // The length is stored beside the bytes and no terminator is copied. "ke" and "kel"
        // therefore differ by length, which the prefix case relies on.
        e.len = (uint8_t)std::strlen(kSeen[i].ssid);
        std::memcpy(e.ssid, kSeen[i].ssid, e.len);
        std::memcpy(e.chain_rssi, kSeen[i].rssi, 3);
        e.rx_word = kSeen[i].word;
    }
    st->seen_ssid_count = (uint8_t)std::size(kSeen);
    std::vector<uint8_t> record(c.in, 0);
    std::memcpy(record.data(), c.key, std::strlen(c.key));
    const host::IoReply r = stack_->control(MP_DEV_IOCTL_SEEN_SSID, record, c.out, 0xEE);
    EXPECT_EQ(c.status, r.status);
    ASSERT_EQ(c.information, r.information);
    if (!c.information)
        return;
    // The answer has the layout of the request: 32 bytes of key, the three RSSI bytes at offset 32
    // and the 32-bit word at offset 36, which is word 9.
    EXPECT_EQ(0, std::memcmp(r.output.data(), record.data(), 32)) << "the key stays";
    EXPECT_EQ(0, std::memcmp(r.output.data() + 32, c.rssi, 3));
    EXPECT_EQ(c.word, r.word(9));
}

INSTANTIATE_TEST_SUITE_P(Lookups, ControlDeviceSeenTest, ::testing::ValuesIn(kSeenCases),
                         [](const auto& info) { return std::string(info.param.desc); });

// ---- the caller's own buffers, probed ---------------------------------------------------------

enum class Owned { no, read_only, writable };

// The two ownership fields decide whether, and with what access, each buffer is registered as the
// caller's memory before the request is sent.
struct ProbeCase {
    const char* desc;
    ULONG code;
    std::vector<uint8_t> input;
    Owned input_owned;
    ULONG room;
    Owned output_owned;
    ULONG output_owned_bytes;   // of room
    NTSTATUS status;
};

// The rows change one thing at a time. In the row with 8 of 16 bytes owned the output begins in
// the caller's memory but runs past its end, so checking the start alone would not be enough. The
// address rows have no input, so Owned::no there just skips the registration.
const ProbeCase kProbeCases[] = {
    {"selector_from_memory_not_the_callers", MP_DEV_IOCTL_PCI_CONFIG, u32(0), Owned::no, 4, Owned::writable, 4,
     STATUS_ACCESS_VIOLATION},
    {"selector_from_read_only_memory", MP_DEV_IOCTL_PCI_CONFIG, u32(0), Owned::read_only, 4, Owned::writable, 4,
     STATUS_SUCCESS},
    {"answer_into_read_only_memory", MP_DEV_IOCTL_PCI_CONFIG, u32(0), Owned::read_only, 4, Owned::read_only, 4,
     STATUS_ACCESS_VIOLATION},
    {"address_into_memory_not_the_callers", MP_DEV_IOCTL_STATION_ADDRESS, {}, Owned::no, 16, Owned::no, 0,
     STATUS_ACCESS_VIOLATION},
    {"address_past_the_callers_buffer", MP_DEV_IOCTL_STATION_ADDRESS, {}, Owned::no, 16, Owned::writable, 8,
     STATUS_ACCESS_VIOLATION},
    {"parameter_from_memory_not_the_callers", MP_DEV_IOCTL_VAP_PARAM, {1}, Owned::no, 0, Owned::no, 0,
     STATUS_ACCESS_VIOLATION},
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.desc; }

class ControlDeviceProbeTest : public ControlDeviceTest, public ::testing::WithParamInterface<ProbeCase> {};

// control_at() is given raw pointers, and the test itself decides which ranges count as the
// caller's. The buffers are local vectors that are not resized, so the registered addresses stay
// valid through the request.
TEST_P(ControlDeviceProbeTest, NeitherMethodBuffersAreTheCallersOrRefused)
{
    const ProbeCase& c = GetParam();
    MP_ADAPTER* a = up();
    set_switch(a, 1);
    std::vector<uint8_t> in(c.input);
    std::vector<uint8_t> out(c.room, 0xEE);
    if (c.input_owned != Owned::no)
        plat::user_space_add(in.data(), in.size(), c.input_owned == Owned::writable);
    if (c.output_owned != Owned::no)
        plat::user_space_add(out.data(), c.output_owned_bytes, c.output_owned == Owned::writable);
    const host::IoReply r = stack_->control_at(c.code, in.empty() ? nullptr : in.data(), (ULONG)in.size(),
                                               out.empty() ? nullptr : out.data(), c.room);
    // Both ranges are removed whether or not they were added, and before the vectors are freed. A
    // range left behind could cover memory that a later allocation reuses.
    plat::user_space_remove(in.data());
    plat::user_space_remove(out.data());
    EXPECT_EQ(c.status, r.status);
    if (c.status == STATUS_SUCCESS)
        return;
    EXPECT_EQ(0u, r.information);
    EXPECT_EQ(std::vector<uint8_t>(c.room, 0xEE), out) << "nothing written";
}

INSTANTIATE_TEST_SUITE_P(Probes, ControlDeviceProbeTest, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ControlDeviceTest, AWriteFromMemoryNotTheCallersIsRefused)
{
    up();
    const std::vector<uint8_t> data = {0x01, 0x30, 0x03, 0x00, 0x11, 0x22, 0x33};
    EXPECT_EQ(STATUS_ACCESS_VIOLATION, stack_->write_at(data.data(), (ULONG)data.size()).status);
    EXPECT_TRUE(kel_fake::pal_fake().acl_from_host.empty());
    // Only 4 of the 7 bytes are registered, so the start of the buffer is the caller's and its end
    // is not. The first attempt above had no range at all.
    plat::user_space_add(data.data(), 4, false);
    EXPECT_EQ(STATUS_ACCESS_VIOLATION, stack_->write_at(data.data(), (ULONG)data.size()).status)
        << "longer than the caller's buffer";
    plat::user_space_remove(data.data());
    EXPECT_TRUE(kel_fake::pal_fake().acl_from_host.empty());
}

}  // namespace
}  // namespace ndis_test
