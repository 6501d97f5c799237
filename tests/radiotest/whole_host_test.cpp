// The radio-test personality as the operating system and a test tool meet
// it: the driver's one entry with "Zul" 1, the simulated kr7300 as the WLAN
// function beside a UART function, the host as PnP and I/O manager, and the
// tool's whole session; afterwards nothing is left of the driver.
#include "ndis/mp_main.h"
#include "sim/kr7300/kr7300_chip.h"
#include "tests/radiotest/radiotest_fixture.h"

namespace radiotest_test {
namespace {

class WholeHost : public RadioTest {};

TEST_F(WholeHost, AToolSessionFromLoadToUnload)
{
    sim::Kr7300ChipConfig cc;
    cc.interrupt_line = kWlanLine;
    auto chip = std::make_unique<sim::Kr7300Chip>(cc);

    host_->set_service_dword(u"Zul", 1);
    ASSERT_EQ(STATUS_SUCCESS, host_->load(DriverEntry));
    loaded_ = true;
    EXPECT_EQ(0u, host_->registrations()) << "no miniport";

    host::PciFunctionSpec wlan = wlan_spec();
    wlan.ranges[0].registers = &chip->bus();
    host::PciFunction* wf = bring_up(wlan);
    host::PciFunction* uf = bring_up(uart_spec());
    EXPECT_EQ(2u, plat::connected_interrupt_objects());

    // The tool on the WLAN function.
    host::WdmHost::Handle* h = open();
    ASSERT_NE(nullptr, h);
    host::IoReply v = ioctl(h, TARV_IOCTL_VERSION, {});
    EXPECT_EQ(1u, data(v, 0));
    EXPECT_EQ(5u, data(v, 1));
    host::IoReply res = ioctl(h, TARV_IOCTL_RESOURCES, words({0, 0}));
    ASSERT_EQ(0u, result(res));
    const uint32_t regs = data(res, TARV_REPORT_RANGE_USER / 4);
    const uint32_t srev_seen = plat::user_read32(regs + 0x4020);
    EXPECT_EQ(0xFFu, srev_seen & 0xFF) << "the chip's revision register, through the tool's mapping";
    EXPECT_EQ((0x280u << 12) | (3u << 8) | 0xFF, srev_seen);
    host::IoReply id = access(h, TARV_CONFIG_READ, 0, 4);
    EXPECT_EQ(0x00304B45u, data(id, 1));

    // Arm, let the chip raise a cause, fetch it.
    ASSERT_EQ(0u, result(arm(h, 0x10, false, 0xAB)));
    plat::user_write32(regs + sim::Kr7300Chip::kIer, 1);
    plat::user_write32(regs + sim::Kr7300Chip::kImr, 0x10);
    plat::user_write32(regs + 0x403C, 0x2);
    plat::user_write32(regs + 0x4030, 0x2);
    const size_t before = plat::interrupts_delivered(kWlanLine);
    chip->raise_mac(0x10);
    plat::pump();
    EXPECT_EQ(before + 1, plat::interrupts_delivered(kWlanLine));
    host::IoReply ev = fetch(h);
    EXPECT_EQ(1u, data(ev, 1));
    EXPECT_EQ(0xABu, data(ev, 7));
    EXPECT_EQ(0x10u, data(ev, 8)) << "the cause word read from the chip";
    close(h);

    // The tool on the UART function.
    host::WdmHost::Handle* u = open(TARV_INTERFACE_GUID_UART);
    ASSERT_NE(nullptr, u);
    uart_->set_port(1, 0x55AA);
    EXPECT_EQ(0x55AAu, data(access(u, TARV_PORT_READ, kUartPorts + 1, 2), 1));
    close(u);

    // Power requests pass down; query-remove stops, remove deletes.
    EXPECT_EQ(STATUS_SUCCESS, wdm_->power(wf, IRP_MN_SET_POWER));
    EXPECT_EQ(1u, wf->power_minors().size());
    for (host::PciFunction* f : {wf, uf}) {
        EXPECT_EQ(STATUS_SUCCESS, wdm_->pnp(f, IRP_MN_QUERY_REMOVE_DEVICE));
        EXPECT_NE(f->pdo(), f->top()) << "the device stays until removed";
    }
    EXPECT_EQ(0u, plat::connected_interrupt_objects());
    EXPECT_EQ(0u, plat::io_space_views());
    for (host::PciFunction* f : {wf, uf})
        EXPECT_EQ(STATUS_SUCCESS, wdm_->pnp(f, IRP_MN_REMOVE_DEVICE));
    unload();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
    EXPECT_EQ(0u, plat::device_objects());
    EXPECT_EQ(0u, plat::user_mappings());
    EXPECT_EQ(0u, plat::contiguous_blocks());
    EXPECT_EQ(0u, plat::live_irps());
    wdm_->unplug(wf);
    wdm_->unplug(uf);
    chip.reset();
}

}  // namespace
}  // namespace radiotest_test
