// A simulated UART function beside the WLAN one on a combo board: its PCI
// configuration (communication class 7), two memory windows onto one
// register file (0x04 interrupt enable, 0x08 interrupt cause, 0x104 and
// 0x114 the FIFO and line controls a quiesce writes), eight 16-bit I/O
// ports (the legacy UART registers, read back as written) and its
// interrupt line, asserted when a cause is raised while enabled and
// dropped once the cause register is read (reading clears it).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/wdm_control.h"
#include "sim/chip/pci_config.h"

namespace sim {

class UartFunction {
public:
    static constexpr uint16_t kDeviceId = 0x0A55;
    static constexpr uint32_t kEnable = 0x04;
    static constexpr uint32_t kCause = 0x08;
    static constexpr uint32_t kFifoControl = 0x104;
    static constexpr uint32_t kLineControl = 0x114;
    static constexpr uint32_t kWindow = 0x1000;
    static constexpr uint32_t kPorts = 8;

    explicit UartFunction(int line = -1);
    UartFunction(const UartFunction&) = delete;
    UartFunction& operator=(const UartFunction&) = delete;

    PciConfig& config() { return config_; }
    plat::MmioDevice* window(int i) { return i == 0 ? &w0_ : &w1_; }
    plat::IoPortDevice* ports() { return &ports_; }

    // Raises cause bits; with interrupts enabled (any bit of 0x04) the line
    // is asserted.
    void raise(uint32_t bits);
    uint32_t reg(uint32_t offset) const;
    void set_reg(uint32_t offset, uint32_t value) { regs_[offset] = value; }
    struct Write {
        int window;
        uint32_t offset;
        uint32_t value;
    };
    const std::vector<Write>& writes() const { return writes_; }
    void clear_writes() { writes_.clear(); }
    uint16_t port(uint32_t index) const { return port_values_[index % kPorts]; }
    void set_port(uint32_t index, uint16_t value) { port_values_[index % kPorts] = value; }
    unsigned port_accesses() const { return port_accesses_; }

private:
    class Window : public plat::MmioDevice {
    public:
        Window(UartFunction* u, int i) : u_(u), i_(i) {}
        uint32_t mmio_read32(uint32_t offset) override { return u_->read(offset); }
        void mmio_write32(uint32_t offset, uint32_t value) override { u_->write(i_, offset, value); }
        UartFunction* u_;
        int i_;
    };
    class Ports : public plat::IoPortDevice16 {
    public:
        explicit Ports(UartFunction* u) : u_(u) {}
        uint32_t port_read32(uint32_t port) override { return port_read16(port) | (uint32_t)port_read16(port + 2) << 16; }
        void port_write32(uint32_t port, uint32_t value) override
        {
            port_write16(port, (uint16_t)value);
            port_write16(port + 2, (uint16_t)(value >> 16));
        }
        uint16_t port_read16(uint32_t port) override;
        void port_write16(uint32_t port, uint16_t value) override;
        uint32_t base = 0;
        UartFunction* u_;
    };
    uint32_t read(uint32_t offset);
    void write(int window, uint32_t offset, uint32_t value);

    PciConfig config_;
    int line_;
    std::map<uint32_t, uint32_t> regs_;
    std::vector<Write> writes_;
    uint16_t port_values_[kPorts] = {};
    unsigned port_accesses_ = 0;
    Window w0_{this, 0};
    Window w1_{this, 1};
    Ports ports_{this};

public:
    // The first port of the I/O range the board assigns (ports decode modulo 8).
    void set_port_base(uint32_t base) { ports_.base = base; }
};

}  // namespace sim
