#include "sim/chip/register_bus.h"

#include <cstring>

namespace sim {

RegisterBus::RegisterBus(uint32_t size)
    : size_(size), regs_(size / 4, 0), dirty_((size + kPageBytes - 1) / kPageBytes, 0)
{
    base_ = plat::map_mmio(this, size);
}

RegisterBus::~RegisterBus() { plat::unmap_mmio(base_); }

bool RegisterBus::check(uint32_t offset, const char* what) const
{
    if (offset >= size_ || (offset & 3) != 0) {
        plat::verifier_report("register %s at offset %#x: outside the register space or unaligned", what, offset);
        return false;
    }
    return true;
}

uint32_t RegisterBus::peek(uint32_t offset) const
{
    return offset < size_ ? regs_[offset / 4] : 0xFFFFFFFF;
}

void RegisterBus::poke(uint32_t offset, uint32_t value)
{
    if (offset < size_) {
        regs_[offset / 4] = value;
        dirty_[offset / kPageBytes] = 1;
    }
}

void RegisterBus::reset()
{
    // Only the pages written since: a chip touches a few of its 128.
    const uint32_t words = kPageBytes / 4;
    for (size_t page = 0; page < dirty_.size(); page++) {
        if (!dirty_[page])
            continue;
        const size_t first = page * words;
        const size_t n = first + words <= regs_.size() ? words : regs_.size() - first;
        std::memset(regs_.data() + first, 0, n * sizeof(regs_[0]));
        dirty_[page] = 0;
    }
    log_.clear();
    unmodelled_.clear();
}

void RegisterBus::on_read(uint32_t offset, ReadHook hook) { read_hooks_[offset] = std::move(hook); }
void RegisterBus::on_write(uint32_t offset, WriteHook hook) { write_hooks_[offset] = std::move(hook); }

void RegisterBus::after_write(uint32_t offset, const void* owner, WriteHook observer)
{
    observers_[offset].emplace_back(owner, std::move(observer));
}

void RegisterBus::drop_observers(const void* owner)
{
    for (auto it = observers_.begin(); it != observers_.end();) {
        auto& list = it->second;
        for (auto o = list.begin(); o != list.end();)
            o = o->first == owner ? list.erase(o) : std::next(o);
        it = list.empty() ? observers_.erase(it) : std::next(it);
    }
}

void RegisterBus::clear_hooks()
{
    read_hooks_.clear();
    write_hooks_.clear();
    observers_.clear();
}

std::vector<uint32_t> RegisterBus::writes_to(uint32_t offset) const
{
    std::vector<uint32_t> out;
    for (const Access& a : log_)
        if (a.write && a.offset == offset)
            out.push_back(a.value);
    return out;
}

uint32_t RegisterBus::mmio_read32(uint32_t offset)
{
    if (!check(offset, "read") || removed_)
        return 0xFFFFFFFF;
    uint32_t v = regs_[offset / 4];
    auto it = read_hooks_.find(offset);
    if (it != read_hooks_.end())
        v = it->second(offset, v);
    else if (write_hooks_.find(offset) == write_hooks_.end())
        unmodelled_.insert(offset);
    if (read_filter_)
        v = read_filter_(offset, v);
    if (logging_)
        log_.push_back(Access{false, offset, v, plat::now_100ns()});
    return v;
}

void RegisterBus::mmio_write32(uint32_t offset, uint32_t value)
{
    if (!check(offset, "write") || removed_)
        return;
    if (logging_)
        log_.push_back(Access{true, offset, value, plat::now_100ns()});
    auto it = write_hooks_.find(offset);
    if (it != write_hooks_.end()) {
        it->second(offset, value);
    } else {
        if (read_hooks_.find(offset) == read_hooks_.end() && observers_.find(offset) == observers_.end())
            unmodelled_.insert(offset);
        regs_[offset / 4] = value;
        dirty_[offset / kPageBytes] = 1;
    }
    if (!observers_.empty()) {
        auto o = observers_.find(offset);
        if (o != observers_.end())
            for (const auto& fn : o->second)
                fn.second(offset, value);
    }
}

}  // namespace sim
