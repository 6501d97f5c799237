// The simulated UART function.
#include "sim/chip/uart_function.h"

namespace sim {

// With a negative line, the default, raise() still records causes but asserts no interrupt.
UartFunction::UartFunction(int line) : config_(kDeviceId), line_(line)
{
    // Class code 07 (communication), subclass 00 (serial), interface 02.
    config_.write32(PciConfig::kRevisionId, 0x07000201);
}

uint32_t UartFunction::reg(uint32_t offset) const
{
    auto it = regs_.find(offset);
    return it == regs_.end() ? 0 : it->second;
}

void UartFunction::raise(uint32_t bits)
{
    // Latched even while interrupts are off; enabling them later only stores the register and does
    // not assert the line.
    regs_[kCause] |= bits;
    if (reg(kEnable) && line_ >= 0)
        plat::raise_interrupt(line_);
}

uint32_t UartFunction::read(uint32_t offset)
{
    uint32_t v = reg(offset);
    if (offset == kCause)
        regs_[kCause] = 0;   // read to clear
    return v;
}

void UartFunction::write(int window, uint32_t offset, uint32_t value)
{
    writes_.push_back(Write{window, offset, value});
    // A write to the cause register is logged but leaves the pending causes alone.
    if (offset != kCause)
        regs_[offset] = value;
}

uint16_t UartFunction::Ports::port_read16(uint32_t port)
{
    u_->port_accesses_++;
    // The modulo keeps the index in 0-7: with base 0x3F8, port 0x3FA is entry 2.
    return u_->port_values_[(port - base) % kPorts];
}

void UartFunction::Ports::port_write16(uint32_t port, uint16_t value)
{
    u_->port_accesses_++;
    u_->port_values_[(port - base) % kPorts] = value;
}

}  // namespace sim
