// The simulated register space of one device: sparse 32-bit registers that
// read back what was last written, unless a chip model hooks the address.
// Every driver access can be logged so tests can check write sequences.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sim_control.h"

namespace sim {

class RegisterBus : public plat::MmioDevice {
public:
    // Called for a driver read; receives the stored value and returns the one read.
    using ReadHook = std::function<uint32_t(uint32_t offset, uint32_t stored)>;
    // Called for a driver write in place of storing the value; use poke() to store.
    using WriteHook = std::function<void(uint32_t offset, uint32_t value)>;

    struct Access {
        bool write;
        uint32_t offset;
        uint32_t value;
        int64_t time_100ns;
    };

    explicit RegisterBus(uint32_t size = 0x80000);
    ~RegisterBus() override;
    RegisterBus(const RegisterBus&) = delete;
    RegisterBus& operator=(const RegisterBus&) = delete;

    // The mapped base address the driver receives.
    volatile ULONG* base() const { return base_; }
    uint32_t size() const { return size_; }

    // Model and test access: no hooks, no log.
    uint32_t peek(uint32_t offset) const;
    void poke(uint32_t offset, uint32_t value);

    // Every register back to 0, the log and the unmodelled set emptied; the
    // hooks stay (a chip model's power-on state without rebuilding it).
    void reset();

    // Applied to every driver read after the hooks (a chip model's asleep or
    // gone answers); an empty filter removes it.
    using ReadFilter = std::function<uint32_t(uint32_t offset, uint32_t value)>;
    void set_read_filter(ReadFilter filter) { read_filter_ = std::move(filter); }

    // Off the bus: every driver read gives all ones, writes go nowhere.
    void set_removed(bool removed) { removed_ = removed; }
    bool removed() const { return removed_; }

    void on_read(uint32_t offset, ReadHook hook);
    void on_write(uint32_t offset, WriteHook hook);
    // Called after every driver write of the offset (after its hook or the
    // store), beside the hook: for a second model that follows a register
    // another one owns. The owner drops its observers before it goes.
    void after_write(uint32_t offset, const void* owner, WriteHook observer);
    void drop_observers(const void* owner);
    void clear_hooks();

    void set_logging(bool on) { logging_ = on; }
    const std::vector<Access>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    // The values the driver wrote to one register, in order.
    std::vector<uint32_t> writes_to(uint32_t offset) const;
    // Offsets the driver touched that no model hook handles.
    const std::set<uint32_t>& unmodelled() const { return unmodelled_; }

    uint32_t mmio_read32(uint32_t offset) override;
    void mmio_write32(uint32_t offset, uint32_t value) override;

private:
    bool check(uint32_t offset, const char* what) const;
    void note_unmodelled(uint32_t offset);

    // The register space by 4 KB page, each page made (zeroed) when first
    // written or hooked: a chip touches a few of its pages, and a page
    // never made reads as zeros with no hooks.
    static constexpr uint32_t kPageBytes = 4096;
    static constexpr uint32_t kPageWords = kPageBytes / 4;
    struct Page {
        uint32_t regs[kPageWords];
        // Hooks by register word: 1 + the hook's index, 0 none.
        uint32_t read_slot[kPageWords];
        uint32_t write_slot[kPageWords];
        bool dirty;   // registers written since the last reset
    };
    const Page* page(uint32_t offset) const { return pages_[offset / kPageBytes].get(); }
    Page& page_made(uint32_t offset);

    uint32_t size_;
    volatile ULONG* base_;
    std::vector<std::unique_ptr<Page>> pages_;
    // A deque keeps a running hook in place while it installs others.
    std::deque<std::pair<uint32_t, ReadHook>> read_hooks_;
    std::deque<std::pair<uint32_t, WriteHook>> write_hooks_;
    std::unordered_map<uint32_t, std::vector<std::pair<const void*, WriteHook>>> observers_;
    ReadFilter read_filter_;
    bool logging_ = false;
    bool removed_ = false;
    std::vector<Access> log_;
    std::vector<uint64_t> unmodelled_bits_;   // per register word: in unmodelled_
    std::set<uint32_t> unmodelled_;
};

}  // namespace sim
