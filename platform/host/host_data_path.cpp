// The host's data path (host_data_path.h). The NBLs it sends are the host's
// own memory, not the pool's: the miniport only borrows them.
#include "platform/host/host_data_path.h"

#include <cstring>
#include <map>

#include "platform/sanitizers.h"

#ifdef KEL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace host {

namespace {

// Fills the space behind each guarded MDL; a different value found there on completion shows a
// write past the MDL's end.
constexpr uint8_t kGuardByte = 0xE7;

// Under AddressSanitizer a closed guard traps an access at once. In other builds this does
// nothing, and overruns show only when open_guards() compares the bytes.
void guard_access(std::vector<uint8_t>& bytes, size_t guard, bool open)
{
#ifdef KEL_ASAN
    uint8_t* g = bytes.data() + bytes.size() - guard;
    if (open)
        ASAN_UNPOISON_MEMORY_REGION(g, guard);
    else
        ASAN_POISON_MEMORY_REGION(g, guard);
#else
    (void)bytes;
    (void)guard;
    (void)open;
#endif
}

}  // namespace

// One frame handed to the miniport, with all the memory it can reach. The structures point at one
// another and the NBL's address is the search key, so a record stays at one heap address and only
// its unique_ptr moves.
struct DataPath::Sent {
    uint32_t id = 0;
    std::vector<std::vector<uint8_t>> storage;   // each MDL's bytes, then `guard` bytes of the host's
    size_t guard = 0;
    std::vector<std::unique_ptr<MDL>> mdls;
    NET_BUFFER nb[2]{};
    NET_BUFFER_LIST nbl{};
    DOT11_EXTSTA_SEND_CONTEXT send_context{};

    // The guards addressable again; false when one of them changed.
    bool open_guards()
    {
        bool intact = true;
        for (std::vector<uint8_t>& bytes : storage) {
            if (!guard)
                break;
            guard_access(bytes, guard, true);
            for (size_t i = bytes.size() - guard; i < bytes.size(); i++)
                intact = intact && bytes[i] == kGuardByte;
        }
        // With the guard size at zero a second call finds nothing to do, so the destructor can
        // call this again after a completion has.
        guard = 0;
        return intact;
    }
    // The guards must be addressable before the vectors give their memory back.
    ~Sent() { open_guards(); }
};

// The protocol's side of receive: a thread that gives the held NBLs back
// delay_us after they came.
struct DataPath::Returner {
    DataPath* path = nullptr;
    int64_t delay_us = 0;
    // Set by end() before it signals wake; the thread looks at it at the top of each round.
    bool stop = false;
    KEVENT wake{};
    PVOID thread = nullptr;

    static void main(PVOID context);
    void end();
};

namespace {

constexpr int64_t kNoneHeld = -1;

// A completed send's record, its bytes' buffers and MDLs serve a later send,
// as the pool keeps blocks: a frame no longer costs a handful of trips
// through the C heap. Sanitizer builds take fresh memory each time unless a
// test asks otherwise.
#ifdef KEL_SANITIZED
constexpr size_t kSpareSends = 0;
#else
constexpr size_t kSpareSends = 256;
#endif

// Where the search for an outstanding NBL's record starts.
size_t home_slot(const void* nbl, size_t mask)
{
    // The shift by 4 drops low address bits that hardly vary, and the multiplication spreads the
    // rest over the high bits, 24 of which are kept. mask is the table size less one, so the size
    // must be a power of two.
    return (size_t)(((uintptr_t)nbl >> 4) * 0x9E3779B97F4A7C15ull >> 40) & mask;
}

std::map<Adapter*, std::unique_ptr<DataPath>>& records()
{
    static std::map<Adapter*, std::unique_ptr<DataPath>> r;
    return r;
}

// Null comes back only when there is no record and no host is running; the NDIS entry points then
// drop the call.
DataPath* record_of_handle(NDIS_HANDLE handle, const char* call)
{
    for (auto& [a, d] : records())
        if (a == handle)
            return d.get();
    // An adapter that never sent: its record starts now.
    Host* h = Host::current();
    if (!h) {
        plat::verifier_report("%s: no host is running", call);
        return nullptr;
    }
    return &DataPath::of(static_cast<Adapter*>(handle));
}

NDIS_HANDLE context_of(Adapter* a) { return a->context(); }

const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& chars() { return Host::current()->characteristics(); }

// Bytes of the NET_BUFFER's data, through its MDLs, into out.
void nb_bytes(PNET_BUFFER nb, std::vector<uint8_t>& out)
{
    // Clearing keeps the vector's capacity, so a buffer taken from the spares is usually filled
    // without a new allocation.
    out.clear();
    if (!nb)
        return;
    ULONG left = nb->DataLength;
    ULONG offset = nb->CurrentMdlOffset;
    for (PMDL m = nb->CurrentMdl; m && left; m = m->Next, offset = 0) {
        if (m->ByteCount <= offset) {
            offset -= m->ByteCount;
            continue;
        }
        const ULONG take = std::min(left, m->ByteCount - offset);
        const auto* va = (const uint8_t*)m->MappedSystemVa;
        if (!va)
            va = (const uint8_t*)MmGetMdlVirtualAddress(m);
        out.insert(out.end(), va + offset, va + offset + take);
        left -= take;
    }
    // A chain that ends too early is reported, and out keeps the bytes that were found.
    if (left)
        plat::verifier_report("indication: a NET_BUFFER claims %lu bytes more than its MDLs hold",
                              (unsigned long)left);
}

}  // namespace

// The record is created on first use. The map holds it by pointer, so the reference stays valid
// while other adapters are added, until end_data_paths() clears the map.
DataPath& DataPath::of(Adapter* adapter)
{
    auto& r = records();
    auto it = r.find(adapter);
    if (it == r.end()) {
        auto d = std::make_unique<DataPath>();
        d->adapter_ = adapter;
        it = r.emplace(adapter, std::move(d)).first;
    }
    return *it->second;
}

DataPath::DataPath() : spare_limit_(kSpareSends) { KeInitializeSpinLock(&indications_lock_); }

bool DataPath::next_indication(size_t* n, ReceiveIndication* out)
{
    KIRQL old;
    KeAcquireSpinLock(&indications_lock_, &old);
    // *n counts indications since the record began, including those cleared since. With 10
    // forgotten, a position of 4 starts at the oldest one kept and moves on to 11, while 12 picks
    // index 2 and moves on to 13.
    const size_t i = *n < forgotten_ ? 0 : *n - forgotten_;
    const bool there = i < indications_.size();
    if (there) {
        *out = indications_[i];
        *n = forgotten_ + i + 1;
    }
    KeReleaseSpinLock(&indications_lock_, old);
    return there;
}

// The total includes cleared indications, so it can serve as a starting position for
// next_indication() that skips everything recorded so far.
size_t DataPath::indications_recorded() const
{
    KIRQL old;
    KeAcquireSpinLock(&indications_lock_, &old);
    const size_t n = forgotten_ + indications_.size();
    KeReleaseSpinLock(&indications_lock_, old);
    return n;
}

// Asking does not create a record; an adapter without one counts as not running.
bool DataPath::running(Adapter* adapter)
{
    auto& r = records();
    auto it = r.find(adapter);
    return it != r.end() && it->second->running_;
}

void DataPath::halted(Adapter* adapter)
{
    auto& r = records();
    auto it = r.find(adapter);
    if (it != r.end()) {
        it->second->running_ = false;
        // Without this, a later return to device state 1 would restart the adapter on account of a
        // pause from before the halt.
        it->second->paused_for_power_ = false;
    }
}

// Lowering the limit frees the surplus at once. With 0 each completed record is freed, and the
// next send takes fresh memory.
void DataPath::keep_completed_sends(size_t n)
{
    spare_limit_ = n;
    while (spare_sent_.size() > n)
        spare_sent_.pop_back();
}

// The slot holding the NBL's record, or the empty slot where it would go.
size_t DataPath::sent_slot(PNET_BUFFER_LIST nbl) const
{
    // The table must not be empty, or the mask would be meaningless, and it needs a free slot for
    // the search to end; sent_add() sees to both.
    const size_t mask = sent_.size() - 1;
    size_t i = home_slot(nbl, mask);
    while (sent_[i] && &sent_[i]->nbl != nbl)
        i = (i + 1) & mask;
    return i;
}

void DataPath::sent_add(std::unique_ptr<Sent> s)
{
    // Keeps the table at most half full. It starts with 64 slots; the 33rd record makes 66 exceed
    // 64 and doubles it to 128.
    if ((sent_count_ + 1) * 2 > sent_.size()) {
        std::vector<std::unique_ptr<Sent>> old(std::max<size_t>(64, sent_.size() * 2));
        // After the swap sent_ is the larger, empty table, so sent_slot() finds each record's
        // place under the new mask. The count does not change, as the same records go back in.
        old.swap(sent_);
        for (auto& r : old)
            if (r)
                sent_[sent_slot(&r->nbl)] = std::move(r);
    }
    const size_t i = sent_slot(&s->nbl);
    sent_[i] = std::move(s);
    sent_count_++;
}

// Empties the slot and moves later records of its run back, so that every
// record stays reachable from where its search starts.
std::unique_ptr<DataPath::Sent> DataPath::sent_take(size_t slot)
{
    std::unique_ptr<Sent> out = std::move(sent_[slot]);
    sent_count_--;
    const size_t mask = sent_.size() - 1;
    // Take slots 5, 6 and 7 with homes 5, 5 and 7, and empty slot 5. The record in 6 has distance
    // 1 from its home and 1 from the hole, so it moves to 5 and the hole becomes 6. The record in
    // 7 is at home, distance 0 against 1, and stays. Leaving the hole at 5 would end a search for
    // the moved record too soon.
    for (size_t hole = slot, i = (slot + 1) & mask; sent_[i]; i = (i + 1) & mask) {
        const size_t home = home_slot(&sent_[i]->nbl, mask);
        // Stays unless its home lies cyclically outside (hole, i].
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            sent_[hole] = std::move(sent_[i]);
            hole = i;
        }
    }
    return out;
}

// The thread uses the lock and the held lists through its path pointer, so it must be gone before
// the members are destroyed.
DataPath::~DataPath()
{
    if (returner_)
        returner_->end();
}

void DataPath::Returner::main(PVOID context)
{
    auto* r = static_cast<Returner*>(context);
    for (;;) {
        if (r->stop)
            PsTerminateSystemThread(STATUS_SUCCESS);
        DataPath* d = r->path;
        const int64_t now = plat::now_us();
        size_t due = 0;
        KIRQL old;
        KeAcquireSpinLock(&d->indications_lock_, &old);
        // Arrival times are appended in order, so the due NBLs are the first ones in the list and
        // a count is enough to name them.
        while (due < d->held_at_us_.size() && d->held_at_us_[due] + r->delay_us <= now)
            due++;
        const int64_t next = d->held_at_us_.empty() ? kNoneHeld : d->held_at_us_[0] + r->delay_us;
        KeReleaseSpinLock(&d->indications_lock_, old);
        if (due) {
            // Called with the lock released, because return_indications() takes it itself. The
            // loop then looks again, as more may have fallen due meanwhile.
            d->return_indications(due);
            continue;
        }
        LARGE_INTEGER timeout;
        // A negative timeout is relative, in units of 100 ns: 1500 us to go gives -15000. With
        // nothing held the value is not used, and the wait lasts until wake is signalled.
        timeout.QuadPart = -(next - now) * 10;
        // The event stays signalled until a wait takes it, so an arrival or a stop between
        // releasing the lock and this wait is not lost.
        KeWaitForSingleObject(&r->wake, Executive, KernelMode, FALSE, next == kNoneHeld ? nullptr : &timeout);
    }
}

// The flag is set before the event, so the woken thread sees it. Waiting for the thread itself is
// what allows the Returner to be freed afterwards; a second call finds no thread and returns.
void DataPath::Returner::end()
{
    if (!thread)
        return;
    stop = true;
    KeSetEvent(&wake, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    thread = nullptr;
}

// A negative delay stops the automatic return and leaves the held NBLs held. Otherwise a running
// thread takes the new delay, or a thread is started.
void DataPath::return_after(int64_t delay_us)
{
    if (delay_us < 0) {
        if (returner_)
            returner_->end();
        returner_.reset();
        return;
    }
    if (returner_) {
        returner_->delay_us = delay_us;
        // The thread may be asleep on a deadline worked out from the old delay; waking it makes it
        // compute a new one.
        KeSetEvent(&returner_->wake, IO_NO_INCREMENT, FALSE);
        return;
    }
    auto r = std::make_unique<Returner>();
    r->path = this;
    r->delay_us = delay_us;
    KeInitializeEvent(&r->wake, SynchronizationEvent, FALSE);
    HANDLE h = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Returner::main, r.get()))) {
        plat::verifier_report("host: no thread to return receive indications");
        return;
    }
    // The object reference is what end() waits on and later drops, so the handle can be closed
    // right away.
    ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &r->thread, nullptr);
    ZwClose(h);
    // Only the ownership moves; the Returner the thread was given stays at its address.
    returner_ = std::move(r);
}

void end_data_paths()
{
    for (auto& [a, d] : records()) {
        (void)a;
        // The returner is stopped first so that it cannot change the held list while the leftovers
        // are counted.
        d->return_after(-1);
        if (d->outstanding_sends())
            plat::verifier_report("host: %zu sent NBL(s) never completed", d->outstanding_sends());
        if (d->held_indications())
            plat::verifier_report("host: %zu indicated NBL(s) never returned", d->held_indications());
    }
    records().clear();
}

// Frames get consecutive ids, so frame i of the list has the returned id plus i, which is how a
// completion is matched to its frame. All frames go down as one chain in a single call.
uint32_t DataPath::send(const std::vector<SendFrame>& frames, ULONG port_number)
{
    const uint32_t first = next_id_;
    PNET_BUFFER_LIST head = nullptr;
    PNET_BUFFER_LIST* link = &head;
    for (const SendFrame& f : frames) {
        std::unique_ptr<Sent> record;
        if (!spare_sent_.empty()) {
            // Everything the miniport can reach is zeroed again; the second
            // NET_BUFFER and the send context only when this frame has them.
            record = std::move(spare_sent_.back());
            spare_sent_.pop_back();
            record->nb[0] = {};
            record->nbl = {};
        } else {
            record = std::make_unique<Sent>();
        }
        Sent* s = record.get();
        // Ownership goes to the table before the miniport sees the NBL, since a completion may
        // arrive from within the send handler. s stays valid because the record itself does not
        // move.
        sent_add(std::move(record));
        s->id = next_id_++;
        s->storage = f.mdls;
        s->guard = f.guard;
        // A reused record keeps the MDL objects it already has; missing ones are created below,
        // and each is zeroed before use.
        s->mdls.resize(s->storage.size());
        ULONG total = 0;
        MDL* prev = nullptr;
        for (size_t i = 0; i < s->storage.size(); i++) {
            std::vector<uint8_t>& bytes = s->storage[i];
            const size_t count = bytes.size();
            if (f.guard) {
                // The vector grows before its address is taken, as growing may move the bytes.
                // ByteCount keeps the size without the guard, so the miniport is not told of the
                // extra space.
                bytes.resize(count + f.guard, kGuardByte);
                guard_access(bytes, f.guard, false);
            }
            if (!s->mdls[i])
                s->mdls[i] = std::make_unique<MDL>();
            MDL* m = s->mdls[i].get();
            std::memset(m, 0, sizeof(MDL));
            m->StartVa = bytes.data();
            m->MappedSystemVa = bytes.data();
            m->ByteCount = (ULONG)count;
            m->Size = (SHORT)sizeof(MDL);
            total += m->ByteCount;
            if (prev)
                prev->Next = m;
            prev = m;
        }
        PNET_BUFFER nb = &s->nb[0];
        nb->MdlChain = s->mdls.empty() ? nullptr : s->mdls[0].get();
        nb->DataOffset = f.data_offset;
        // A length of 0 means everything after the offset: 60 bytes in all with an offset of 10
        // give 50.
        nb->DataLength = f.data_length ? f.data_length : total - f.data_offset;
        ULONG rem = f.data_offset;
        PMDL m = nb->MdlChain;
        // Finds the MDL in which the data starts. With MDLs of 10 and 50 bytes and an offset of
        // 10, the first is stepped over and the data starts at offset 0 of the second. The last
        // MDL is not stepped over, so m stays non-null whenever there is a chain.
        while (m && rem >= m->ByteCount && m->Next) {
            rem -= m->ByteCount;
            m = m->Next;
        }
        nb->CurrentMdl = m;
        nb->CurrentMdlOffset = rem;
        if (f.second_net_buffer) {
            // The copy is taken before Next is set, so the second NET_BUFFER ends the list. Both
            // describe the same bytes.
            s->nb[1] = *nb;
            nb->Next = &s->nb[1];
        }
        s->nbl.FirstNetBuffer = nb;
        s->nbl.SourceHandle = nullptr;
        s->nbl.ProtocolReserved[0] = (PVOID)(uintptr_t)s->id;
        s->nbl.NetBufferListInfo[NetBufferListCancelId] = f.cancel_id;
        // A negative exemption sends the frame without a send context, leaving its info slot null.
        if (f.exemption >= 0) {
            s->send_context = {};
            s->send_context.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof(DOT11_EXTSTA_SEND_CONTEXT)};
            s->send_context.usExemptionActionType = (USHORT)f.exemption;
            s->nbl.NetBufferListInfo[MediaSpecificInformation] = &s->send_context;
        }
        *link = &s->nbl;
        link = &s->nbl.Next;
    }
    // The flag has to tell the miniport the level it is really called at.
    const ULONG flags = KeGetCurrentIrql() == DISPATCH_LEVEL ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0;
    // From here on a record may already be completed and recycled, so none of them is touched
    // after the call.
    chars().SendNetBufferListsHandler(context_of(adapter_), head, port_number, flags);
    return first;
}

size_t DataPath::outstanding_sends() const { return sent_count_; }

// When general attributes were registered more than once the last record counts; with none the
// answer is 0. The bytes are copied into a structure instead of being read in place.
ULONG DataPath::backfill() const
{
    ULONG room = 0;
    for (const AttributeRecord& r : adapter_->attributes_of(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES))
        if (r.bytes.size() >= sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES)) {
            NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES g;
            std::memcpy(&g, r.bytes.data(), sizeof g);
            room = g.DataBackFillSize;
        }
    return room;
}

// The table is keyed by address, so a search by id walks all of it. A completed frame is no longer
// there and gives null.
PNET_BUFFER_LIST DataPath::nbl_of(uint32_t id) const
{
    for (const auto& s : sent_)
        if (s && s->id == id)
            return &s->nbl;
    return nullptr;
}

// cancel_id is the value send() stored in NetBufferListCancelId. The records stay outstanding
// until the miniport completes them.
void DataPath::cancel(PVOID cancel_id) { chars().CancelSendHandler(context_of(adapter_), cancel_id); }

size_t DataPath::held_indications() const
{
    KIRQL old;
    KeAcquireSpinLock(&indications_lock_, &old);
    const size_t n = held_.size();
    KeReleaseSpinLock(&indications_lock_, old);
    return n;
}

void DataPath::clear_indications()
{
    // held_index_ holds positions in indications_, which clearing would make wrong, so nothing is
    // cleared while an NBL is held.
    if (!held_.empty()) {
        plat::verifier_report("host: %zu indication(s) still held when the record was cleared", held_.size());
        return;
    }
    constexpr size_t kSpareData = 1024;
    KIRQL old;
    KeAcquireSpinLock(&indications_lock_, &old);
    for (ReceiveIndication& r : indications_)
        if (spare_data_.size() < kSpareData)
            spare_data_.push_back(std::move(r.data));
    // Adding the cleared count keeps positions handed out earlier valid for next_indication().
    forgotten_ += indications_.size();
    indications_.clear();
    KeReleaseSpinLock(&indications_lock_, old);
}

// Gives back the oldest held NBLs, at most max of them, as one chain. The three held lists run in
// parallel, so the same number of entries leaves the front of each.
void DataPath::return_indications(size_t max, bool at_dispatch)
{
    KIRQL locked;
    KeAcquireSpinLock(&indications_lock_, &locked);
    size_t n = std::min(max, held_.size());
    if (!n) {
        KeReleaseSpinLock(&indications_lock_, locked);
        return;
    }
    PNET_BUFFER_LIST head = nullptr;
    PNET_BUFFER_LIST* link = &head;
    for (size_t i = 0; i < n; i++) {
        // The recorded indication stays with its data; only its held mark goes.
        indications_[held_index_[i]].held = false;
        *link = held_[i];
        link = &held_[i]->Next;
    }
    *link = nullptr;
    held_.erase(held_.begin(), held_.begin() + (long)n);
    held_index_.erase(held_index_.begin(), held_index_.begin() + (long)n);
    held_at_us_.erase(held_at_us_.begin(), held_at_us_.begin() + (long)n);
    // The miniport's return takes its own locks: called with the host's released.
    KeReleaseSpinLock(&indications_lock_, locked);
    KIRQL old = PASSIVE_LEVEL;
    // The level is raised so that it agrees with the dispatch flag passed to the handler, then put
    // back.
    if (at_dispatch)
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    chars().ReturnNetBufferListsHandler(context_of(adapter_), head,
                                        at_dispatch ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0);
    if (at_dispatch)
        KeLowerIrql(old);
}

NDIS_STATUS DataPath::pause()
{
    if (!running_) {
        plat::verifier_report("host: pause of an adapter that is already paused");
        return NDIS_STATUS_FAILURE;
    }
    // Cleared before the handler runs, so running() already answers false while the miniport is
    // pausing.
    running_ = false;
    NDIS_MINIPORT_PAUSE_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof p};
    NDIS_STATUS s = chars().PauseHandler(context_of(adapter_), &p);
    // A pause may complete only when every send has come back, so success with records still in
    // the table is reported.
    if (s == NDIS_STATUS_SUCCESS && outstanding_sends())
        plat::verifier_report("pause completed with %zu send(s) outstanding", outstanding_sends());
    return s;
}

NDIS_STATUS DataPath::restart()
{
    NDIS_MINIPORT_RESTART_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof p};
    const NDIS_STATUS s = chars().RestartHandler(context_of(adapter_), &p);
    running_ = s == NDIS_STATUS_SUCCESS;
    return s;
}

// Leaving state 1 pauses a running adapter before the power request; coming back restarts it after
// the request. Going 1, 4, 1 therefore gives pause, request, request, restart. An adapter that was
// already paused is not restarted, since paused_for_power_ was not set.
NDIS_STATUS DataPath::set_power(ULONG device_state)
{
    constexpr ULONG kOidPnpSetPower = 0xFD010101;
    const ULONG from = device_state_;
    if (from == 1 && device_state != 1 && running_) {
        const NDIS_STATUS paused = pause();
        // A pause that does not succeed ends the change here: no power request is sent and the
        // recorded state stays as it was.
        if (paused != NDIS_STATUS_SUCCESS)
            return paused;
        paused_for_power_ = true;
    }
    ULONG state = device_state;
    NDIS_OID_REQUEST r{};
    r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, 1, (USHORT)sizeof r};
    r.RequestType = NdisRequestSetInformation;
    r.DATA.SET_INFORMATION.Oid = kOidPnpSetPower;
    r.DATA.SET_INFORMATION.InformationBuffer = &state;
    r.DATA.SET_INFORMATION.InformationBufferLength = sizeof state;
    NDIS_STATUS s = Host::current()->oid_request(adapter_, &r);
    // NDIS records the new state whatever the miniport answered.
    device_state_ = device_state;
    if (device_state == 1 && from != 1 && paused_for_power_) {
        paused_for_power_ = false;
        const NDIS_STATUS restarted = restart();
        // A failure of the power request outweighs the restart's result.
        if (s == NDIS_STATUS_SUCCESS)
            s = restarted;
    }
    return s;
}

NDIS_STATUS DataPath::reset(BOOLEAN* addressing_reset)
{
    BOOLEAN addressing = FALSE;
    // Taken before the call, because the completion may be recorded while the handler is still
    // running; the wait below then ends at once.
    const size_t before = resets_.size();
    NDIS_STATUS s = chars().ResetHandlerEx(context_of(adapter_), &addressing);
    if (addressing_reset)
        *addressing_reset = addressing;
    if (s != NDIS_STATUS_PENDING) {
        return s;
    }
    const int64_t until = plat::now_ms() + 10000;
    // Work that is ready runs first, and the clock moves on by a millisecond only if that did not
    // bring the completion.
    while (resets_.size() == before && plat::now_ms() < until) {
        plat::pump();
        if (resets_.size() == before)
            plat::run_for_ms(1);
    }
    if (resets_.size() == before) {
        plat::verifier_report("a pending reset was not completed within 10 s");
        return NDIS_STATUS_FAILURE;
    }
    // For a pending reset the flag given on completion replaces the one the handler left.
    if (addressing_reset)
        *addressing_reset = resets_.back().addressing_reset;
    return resets_.back().status;
}

// Only notifies the miniport; the running state and the outstanding sends are left as they are.
void DataPath::surprise_remove()
{
    NET_DEVICE_PNP_EVENT e{};
    e.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof e};
    e.DevicePnPEvent = NdisDevicePnPEventSurpriseRemoved;
    chars().DevicePnPEventNotifyHandler(context_of(adapter_), &e);
}

struct DataPathAccess {
    static void complete(DataPath* d, PNET_BUFFER_LIST nbls, ULONG flags)
    {
        const bool dispatch = KeGetCurrentIrql() == DISPATCH_LEVEL;
        if (((flags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0) != dispatch)
            plat::verifier_report("NdisMSendNetBufferListsComplete: flags 0x%lx at level %d", (unsigned long)flags,
                                  (int)KeGetCurrentIrql());
        if (!nbls)
            plat::verifier_report("NdisMSendNetBufferListsComplete: an empty chain");
        // NBLs completed in one call share this number, so a chain can be told from separate
        // completions.
        const unsigned call = ++d->completion_calls_;
        for (PNET_BUFFER_LIST n = nbls; n;) {
            // Nothing of an NBL is read before it is known to be outstanding.
            const size_t slot = d->sent_.empty() ? 0 : d->sent_slot(n);
            if (d->sent_.empty() || !d->sent_[slot]) {
                plat::verifier_report("NdisMSendNetBufferListsComplete: %p was not sent or completed twice", (void*)n);
                // An unknown NBL's Next is not read, so the rest of the chain is left unprocessed.
                break;
            }
            // Read before the record is taken, as the NBL lies inside the record and may be freed
            // at the end of this round.
            PNET_BUFFER_LIST next = n->Next;
            std::unique_ptr<DataPath::Sent> s = d->sent_take(slot);
            if (!s->open_guards())
                plat::verifier_report("NdisMSendNetBufferListsComplete: frame %u came back with bytes written "
                                      "past the end of one of its MDLs", (unsigned)s->id);
            d->completions_.push_back({s->id, n->Status, flags, call});
            // Above the limit the record is destroyed when s goes out of scope.
            if (d->spare_sent_.size() < d->spare_limit_)
                d->spare_sent_.push_back(std::move(s));
            n = next;
        }
    }
    static void indicate(DataPath* d, PNET_BUFFER_LIST nbls, ULONG port, ULONG count, ULONG flags)
    {
        const bool dispatch = KeGetCurrentIrql() == DISPATCH_LEVEL;
        if (((flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) != 0) != dispatch)
            plat::verifier_report("NdisMIndicateReceiveNetBufferLists: flags 0x%lx at level %d",
                                  (unsigned long)flags, (int)KeGetCurrentIrql());
        const unsigned call = ++d->indication_calls_;
        ULONG n = 0;
        for (PNET_BUFFER_LIST l = nbls; l; l = l->Next) {
            n++;
            ReceiveIndication r{};
            r.port = port;
            r.flags = flags;
            r.call = call;
            if (!d->spare_data_.empty()) {
                r.data = std::move(d->spare_data_.back());
                d->spare_data_.pop_back();
            }
            // The bytes are copied at once, so the record outlives the NBL's return to the
            // miniport.
            nb_bytes(l->FirstNetBuffer, r.data);
            if (auto* ctx = (const DOT11_EXTSTA_RECV_CONTEXT*)l->NetBufferListInfo[MediaSpecificInformation])
                r.context = *ctx;
            r.ieee8021q = (uintptr_t)l->NetBufferListInfo[Ieee8021QNetBufferListInfo];
            // With the resources flag the miniport has its NBLs back as soon as this call returns,
            // so they must not be held or returned later.
            r.held = !(flags & NDIS_RECEIVE_FLAGS_RESOURCES);
            KIRQL old;
            // Kept apart because r is moved into the record before the value is needed.
            const bool held = r.held;
            KeAcquireSpinLock(&d->indications_lock_, &old);
            d->indications_.push_back(std::move(r));
            if (held) {
                d->held_.push_back(l);
                // Remembers which record belongs to the NBL, so that return_indications() can
                // clear its held mark.
                d->held_index_.push_back(d->indications_.size() - 1);
                d->held_at_us_.push_back(plat::now_us());
            }
            KeReleaseSpinLock(&d->indications_lock_, old);
        }
        if (n != count)
            plat::verifier_report("NdisMIndicateReceiveNetBufferLists: count %lu for a chain of %lu",
                                  (unsigned long)count, (unsigned long)n);
        if (d->returner_ && !(flags & NDIS_RECEIVE_FLAGS_RESOURCES))
            KeSetEvent(&d->returner_->wake, IO_NO_INCREMENT, FALSE);
        if (d->watch_)
            KeSetEvent(d->watch_, IO_NO_INCREMENT, FALSE);
        // The held NBLs are the host's until returned: unlink them now.
        for (PNET_BUFFER_LIST l = nbls; l;) {
            PNET_BUFFER_LIST next = l->Next;
            if (!(flags & NDIS_RECEIVE_FLAGS_RESOURCES))
                l->Next = nullptr;
            l = next;
        }
    }
    static void reset_complete(DataPath* d, NDIS_STATUS status, BOOLEAN addressing)
    {
        if (KeGetCurrentIrql() != DISPATCH_LEVEL)
            plat::verifier_report("NdisMResetComplete below DISPATCH_LEVEL");
        // The new entry is what DataPath::reset() waits for, by watching the list grow.
        d->resets_.push_back({status, addressing});
    }
};

}  // namespace host

using host::DataPathAccess;

void NdisMSendNetBufferListsComplete(NDIS_HANDLE adapter_handle, PNET_BUFFER_LIST nbls, ULONG flags)
{
    if (auto* d = host::record_of_handle(adapter_handle, "NdisMSendNetBufferListsComplete"))
        DataPathAccess::complete(d, nbls, flags);
}

void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE adapter_handle, PNET_BUFFER_LIST nbls, ULONG port_number,
                                        ULONG count, ULONG flags)
{
    if (auto* d = host::record_of_handle(adapter_handle, "NdisMIndicateReceiveNetBufferLists"))
        DataPathAccess::indicate(d, nbls, port_number, count, flags);
}

void NdisMResetComplete(NDIS_HANDLE adapter_handle, NDIS_STATUS status, BOOLEAN addressing_reset)
{
    if (auto* d = host::record_of_handle(adapter_handle, "NdisMResetComplete"))
        DataPathAccess::reset_complete(d, status, addressing_reset);
}
