// The host's side of an adapter's data path: it builds NET_BUFFER_LISTs from
// frame bytes (several MDLs, a data offset) and sends them as NDIS does,
// checks that every NBL comes back exactly once with the send-complete flag
// matching the level, records receive indications per port with their
// receive context and gives them back when told (those indicated with the
// resources flag at once) or, as a protocol does, from its own thread a
// while after they came, and calls pause, restart, reset and surprise
// removal under the NDIS rules. Breaches are verifier reports.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host/host.h"
#include "platform/ndis_data_path.h"

namespace host {

// One frame to send: the bytes of each MDL, where the data starts in the
// chain and how long it runs (0: to the end of the chain).
struct SendFrame {
    std::vector<std::vector<uint8_t>> mdls;
    ULONG data_offset = 0;
    ULONG data_length = 0;
    PVOID cancel_id = nullptr;
    // A second NET_BUFFER behind the first (an NBL the miniport refuses).
    bool second_net_buffer = false;
    // Exemption action of a send context; -1: no send context.
    int exemption = -1;
    // Bytes of the host's own behind each MDL's bytes: a known pattern,
    // unaddressable under AddressSanitizer, found changed when the frame
    // completes a verifier report (the miniport never writes past a buffer
    // it was handed).
    size_t guard = 0;
};

struct SendCompletion {
    uint32_t id;          // the frame's number (send order, from 1)
    NDIS_STATUS status;
    ULONG flags;          // NdisMSendNetBufferListsComplete flags
    unsigned call;        // which completion call carried it (from 1)
};

struct ReceiveIndication {
    ULONG port;
    ULONG flags;
    unsigned call;                       // which indication call carried it (from 1)
    std::vector<uint8_t> data;           // the NET_BUFFER's bytes
    DOT11_EXTSTA_RECV_CONTEXT context;   // copy of the receive metadata (zero when none)
    uintptr_t ieee8021q;                 // Ieee8021QNetBufferListInfo
    bool held;                           // not yet returned
};

struct ResetCompletion {
    NDIS_STATUS status;
    BOOLEAN addressing_reset;
};

class DataPath {
public:
    // The record of an adapter (created on first use, ended with the host).
    static DataPath& of(Adapter* adapter);

    // Sends the frames as one chain on the port at the caller's level; the
    // number of the first frame.
    uint32_t send(const std::vector<SendFrame>& frames, ULONG port_number = 0);
    const std::vector<SendCompletion>& completions() const { return completions_; }
    // Forgets the completions recorded so far (a long run's record stays small).
    void clear_completions() { completions_.clear(); }
    unsigned completion_calls() const { return completion_calls_; }
    // Frames sent and not completed.
    size_t outstanding_sends() const;
    // The NBL of a frame still outstanding (null otherwise).
    PNET_BUFFER_LIST nbl_of(uint32_t id) const;
    void cancel(PVOID cancel_id);
    // Up to n completed sends' records (NBL, MDLs, buffers) serve later
    // sends; 0: a fresh record for every send, as in sanitizer builds by
    // default, so that a driver touching an NBL after its completion is
    // caught there.
    void keep_completed_sends(size_t n);

    const std::vector<ReceiveIndication>& indications() const { return indications_; }
    // The host's supplicant and authenticator threads read the record while
    // the driver's deferred routines add to it, and outlive
    // clear_indications: a reader numbers the indications from the record's
    // start, forgotten ones too: the one numbered *n copied under the lock
    // and *n moved past it, a number already forgotten moving on to the first
    // one kept; false past the end. indications_recorded() is the number the
    // next one gets.
    bool next_indication(size_t* n, ReceiveIndication* out);
    size_t indications_recorded() const;
    // Forgets the indications recorded so far, all of them returned (a held
    // one is reported and nothing forgotten); their byte buffers serve the
    // next ones, so a long run records frames without the C heap.
    void clear_indications();
    unsigned indication_calls() const { return indication_calls_; }
    size_t held_indications() const;
    // Returns up to max held NBLs (oldest first) through the return handler,
    // at DISPATCH level when asked.
    void return_indications(size_t max = SIZE_MAX, bool at_dispatch = false);
    // From now on the host's own thread returns each held NBL delay_us of
    // virtual time after it was indicated (at PASSIVE level), as a protocol
    // does; a negative delay stops that (the test returns them). Call at
    // PASSIVE level.
    void return_after(int64_t delay_us);

    // The backfill the miniport asked for in its general attributes
    // (DataBackFillSize): the room a protocol leaves before the data of
    // what it sends (0 when none was declared).
    ULONG backfill() const;

    // Signals the event after every receive indication call (null: none),
    // for a party of the host that reads the indications on its own thread.
    void watch_receives(PKEVENT event) { watch_ = event; }

    // The miniport's handlers, as NDIS calls them (PASSIVE). NDIS pauses only
    // a running adapter: a pause of one already paused (never restarted, or
    // paused since) is a verifier report and reaches no handler.
    NDIS_STATUS pause();
    NDIS_STATUS restart();
    // Restarted and not paused since (an adapter is paused once initialised).
    bool running() const { return running_; }
    // Whether the adapter has a data-path record that is running.
    static bool running(Adapter* adapter);
    // A halt leaves the adapter neither running nor paused for a power state.
    static void halted(Adapter* adapter);
    // A pending reset is waited for (virtual time, at most 10 s); the final status.
    NDIS_STATUS reset(BOOLEAN* addressing_reset = nullptr);
    // A device power state (1 D0 ... 4 D3) in NDIS's order: a running adapter
    // paused before OID_PNP_SET_POWER takes the miniport out of D0, and
    // restarted after the request brought it back. The request's status (a
    // failed pause's first).
    NDIS_STATUS set_power(ULONG device_state);
    ULONG device_state() const { return device_state_; }
    void surprise_remove();
    const std::vector<ResetCompletion>& reset_completions() const { return resets_; }

    struct Sent;
    struct Private;
    struct Returner;
    DataPath();
    ~DataPath();

private:
    friend struct DataPathAccess;
    Adapter* adapter_ = nullptr;
    uint32_t next_id_ = 1;
    // The sends outstanding, by the NBL handed down: an open-addressed
    // table of a power-of-two size, at most half full, so that a completion
    // finds its record without a division or a node to unlink, and an NBL
    // that is not outstanding is known before anything of it is read.
    std::vector<std::unique_ptr<Sent>> sent_;
    size_t sent_count_ = 0;
    std::vector<std::unique_ptr<Sent>> spare_sent_;   // completed, kept for later sends
    size_t spare_limit_;
    size_t sent_slot(PNET_BUFFER_LIST nbl) const;
    void sent_add(std::unique_ptr<Sent> s);
    std::unique_ptr<Sent> sent_take(size_t slot);
    std::vector<SendCompletion> completions_;
    unsigned completion_calls_ = 0;
    std::vector<ReceiveIndication> indications_;
    // indications_ and the held lists: the driver's indications (DISPATCH)
    // against the returner thread and the tests' readers.
    mutable KSPIN_LOCK indications_lock_{};
    size_t forgotten_ = 0;   // indications clear_indications forgot, under the lock
    std::vector<std::vector<uint8_t>> spare_data_;   // buffers of forgotten indications
    std::vector<PNET_BUFFER_LIST> held_;     // parallel to the held entries of indications_
    std::vector<size_t> held_index_;
    std::vector<int64_t> held_at_us_;       // when each was indicated
    std::unique_ptr<Returner> returner_;
    PKEVENT watch_ = nullptr;
    unsigned indication_calls_ = 0;
    std::vector<ResetCompletion> resets_;
    ULONG device_state_ = 1;
    bool running_ = false;
    bool paused_for_power_ = false;   // a set-power out of D0 paused it; D0 restarts it
};

// Ends every adapter's data-path record (frames still outstanding are
// reported). Called by the host's destructor.
void end_data_paths();

}  // namespace host
