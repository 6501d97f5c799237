/*
 * Models a window of 32-bit device registers with stored values, hooks that stand in for a
 * register's behaviour, and observers that follow writes. Mapped accesses arrive in mmio_read32
 * and mmio_write32, which run the checks, hooks and log; peek and poke reach the stored values
 * without them. Storage is split into pages made on first need, each with the hook slots beside
 * its values. Accessed words that nothing models are collected until the next reset.
 */
#include "sim/chip/register_bus.h"

#include <cstring>

namespace sim {

// Both sizes round up: 0x1000 bytes are 1024 words, which need 16 entries of 64 bits.
RegisterBus::RegisterBus(uint32_t size)
    : size_(size), pages_((size + kPageBytes - 1) / kPageBytes), unmodelled_bits_((size / 4 + 63) / 64, 0)
{
    base_ = plat::map_mmio(this, size);
}

RegisterBus::~RegisterBus() { plat::unmap_mmio(base_); }

RegisterBus::Page& RegisterBus::page_made(uint32_t offset)
{
    std::unique_ptr<Page>& p = pages_[offset / kPageBytes];
    if (!p)
        p.reset(new Page());
    return *p;
}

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
    if (offset >= size_)
        return 0xFFFFFFFF;
    const Page* p = page(offset);
    // A page not yet made reads as zero, and peeking does not make it.
    return p ? p->regs[offset / 4 % kPageWords] : 0;
}

void RegisterBus::poke(uint32_t offset, uint32_t value)
{
    if (offset < size_) {
        Page& p = page_made(offset);
        p.regs[offset / 4 % kPageWords] = value;
        // Tells reset to clear this page; without it the value would survive a reset.
        p.dirty = true;
    }
}

void RegisterBus::reset()
{
    // Only the pages written since: a chip touches a few of its 128.
    for (const std::unique_ptr<Page>& p : pages_) {
        if (!p || !p->dirty)
            continue;
        // Only the values are cleared. The hook slots in the page stay, so hooks outlive a reset.
        std::memset(p->regs, 0, sizeof(p->regs));
        p->dirty = false;
    }
    log_.clear();
    // Clearing the whole 64-word entry is enough, as each bit set in it belongs to an offset in
    // this same set.
    for (uint32_t offset : unmodelled_)
        unmodelled_bits_[offset / 4 / 64] = 0;
    unmodelled_.clear();
}

// A hook outside the register space or unaligned is never called (the
// access is refused first), so it is not kept.
void RegisterBus::on_read(uint32_t offset, ReadHook hook)
{
    if (offset >= size_ || (offset & 3) != 0)
        return;
    // A slot holds the hook's index plus one, and 0 means no hook: the first hook is at index 0
    // with slot 1. Setting a hook again replaces it under the same slot.
    uint32_t& slot = page_made(offset).read_slot[offset / 4 % kPageWords];
    if (slot) {
        read_hooks_[slot - 1].second = std::move(hook);
        return;
    }
    read_hooks_.emplace_back(offset, std::move(hook));
    slot = (uint32_t)read_hooks_.size();
}

void RegisterBus::on_write(uint32_t offset, WriteHook hook)
{
    if (offset >= size_ || (offset & 3) != 0)
        return;
    uint32_t& slot = page_made(offset).write_slot[offset / 4 % kPageWords];
    if (slot) {
        write_hooks_[slot - 1].second = std::move(hook);
        return;
    }
    write_hooks_.emplace_back(offset, std::move(hook));
    slot = (uint32_t)write_hooks_.size();
}

// An offset may have several observers, called in the order they were added. The owner serves only
// as the key for drop_observers.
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
        // An emptied list must go, since mmio_write32 takes the mere presence of an entry as a
        // sign that the register is modelled.
        it = list.empty() ? observers_.erase(it) : std::next(it);
    }
}

void RegisterBus::clear_hooks()
{
    // The slots are zeroed while the lists still name their offsets; a slot left behind would
    // index into an emptied list.
    for (const auto& h : read_hooks_)
        page_made(h.first).read_slot[h.first / 4 % kPageWords] = 0;
    for (const auto& h : write_hooks_)
        page_made(h.first).write_slot[h.first / 4 % kPageWords] = 0;
    read_hooks_.clear();
    write_hooks_.clear();
    observers_.clear();
}

void RegisterBus::note_unmodelled(uint32_t offset)
{
    // Offset 0x104 is word 65, so entry 1, bit 1. The bit spares repeated accesses, such as
    // polling, the set insertion.
    uint64_t& word = unmodelled_bits_[offset / 4 / 64];
    const uint64_t bit = uint64_t{1} << (offset / 4 % 64);
    if (word & bit)
        return;
    word |= bit;
    unmodelled_.insert(offset);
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
    // After removal reads give all ones and writes vanish, with no hook run and nothing logged.
    // The check comes first, so a bad offset is reported even then.
    if (!check(offset, "read") || removed_)
        return 0xFFFFFFFF;
    const Page* p = page(offset);
    const uint32_t word = offset / 4 % kPageWords;
    uint32_t v = p ? p->regs[word] : 0;
    // The hook gets the stored value and its result goes to the reader without being stored. A
    // word with only a write hook still counts as modelled.
    if (const uint32_t slot = p ? p->read_slot[word] : 0)
        v = read_hooks_[slot - 1].second(offset, v);
    else if (!p || !p->write_slot[word])
        note_unmodelled(offset);
    // Runs before the logging, so the log shows the value the reader gets.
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
    // Logged before the hook runs, so accesses that a hook causes come after their cause in the
    // log.
    if (logging_)
        log_.push_back(Access{true, offset, value, plat::now_100ns()});
    const uint32_t word = offset / 4 % kPageWords;
    // A write hook replaces the store: it has to poke the value itself if later reads are to find
    // it.
    if (const uint32_t slot = page(offset) ? page(offset)->write_slot[word] : 0) {
        write_hooks_[slot - 1].second(offset, value);
    } else {
        Page& p = page_made(offset);
        if (!p.read_slot[word] && observers_.find(offset) == observers_.end())
            note_unmodelled(offset);
        p.regs[word] = value;
        p.dirty = true;
    }
    if (!observers_.empty()) {
        // Observers run after the hook or the store. They are called straight from the list, so an
        // observer must not add or drop observers.
        auto o = observers_.find(offset);
        if (o != observers_.end())
            for (const auto& fn : o->second)
                fn.second(offset, value);
    }
}

}  // namespace sim
