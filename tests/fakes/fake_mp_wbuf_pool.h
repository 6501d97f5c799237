// Fake of the miniport's send and receive engines as far as packet buffers
// reach them (ndis/mp_wbuf_pool.h): a buffer pool of MP_TX_BUFFER entries
// with DMA areas at made-up bus addresses, receive buffers and kind-5 send
// descriptors built over platform MDLs and NBLs, the two adjustment
// lookaside lists, the device layer's receive queue and transmit start.
// Every record is platform pool memory, so a packet buffer that is never
// given back shows as a leak. Calls are recorded for the tests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "ndis/mp_adapter.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"

namespace kel_fake {

struct CompletedDesc {
    MP_TX_DESC* desc;
    uint32_t status;             // the packet buffer's completion status
    ULONG nb_data_offset;        // first NET_BUFFER as handed back to the stack
    ULONG nb_data_length;
    PVOID nb_reserved0;          // its MiniportReserved[0]
};

struct TxStart {
    wbuf* buf;
    std::vector<MP_TX_FRAGMENT> fragments;
    PVOID arg;
    KIRQL irql;                  // level the transmit start ran at
};

struct WbufPool {
    MP_ADAPTER* adapter = nullptr;
    std::vector<MP_TX_BUFFER*> entries;          // every pool entry
    std::deque<MP_TX_BUFFER*> free_entries;      // popped from the front, pushed at the back
    NPAGED_LOOKASIDE_LIST adjust16{};
    NPAGED_LOOKASIDE_LIST adjust8{};
    NDIS_HANDLE nbl_pool = nullptr;              // NBLs with NET_BUFFERs (kind 5 and the tests' stack frames)
    ULONGLONG next_bus_address = 0x40000000;

    // Recorded calls.
    int pool_pops = 0;
    int pool_pushes = 0;
    std::vector<MP_TX_DESC*> desc_frees;         // freed descriptors (addresses only)
    std::vector<MP_TX_DESC*> desc_recycles;
    std::vector<CompletedDesc> completions;
    std::vector<wbuf*> rx_frees;
    std::vector<wbuf*> rx_recycles;
    std::vector<wbuf*> requeued;                 // handed to HwRxRequeue, still allocated
    std::vector<KEL_HW*> requeue_hw;
    std::vector<TxStart> tx_starts;
    NDIS_STATUS tx_start_result = NDIS_STATUS_SUCCESS;
    // When set, MpCallAtDispatch hands the fragments to it at DISPATCH (the
    // device layer's kel_tx_start_dma) and returns its status.
    std::function<NDIS_STATUS(wbuf*, MP_TX_FRAGMENT*, ULONG, PVOID)> tx_start_hook;
    bool record = true;                          // false: keep no per-call records (benchmarks)
    std::vector<ULONG> rx_alloc_sizes;
    std::vector<ULONG> tx_alloc_sizes;
};

// A frame of the network stack as a send reaches the miniport: segments
// (the caller's bytes), their MDLs chained, an NBL whose NET_BUFFER starts
// data_offset bytes into the chain and runs data_length bytes, and a send
// descriptor whose packet buffer is bound to it as kind 0.
struct StackFrame {
    std::vector<std::vector<uint8_t>> storage;
    std::vector<PMDL> mdls;
    PNET_BUFFER_LIST nbl = nullptr;
    MP_TX_DESC* desc = nullptr;

    wbuf* buf() { return &desc->Wbuf; }
    PNET_BUFFER nb() { return nbl->FirstNetBuffer; }
};
StackFrame make_stack_frame(MP_ADAPTER* adapter, std::vector<std::vector<uint8_t>> segments, ULONG data_offset,
                            ULONG data_length);
// After the descriptor went back (its release frees it): the NBL and MDLs.
void free_stack_frame(StackFrame& f);

WbufPool& wbuf_pool();
// Creates the pool with the number of entries, the lookaside lists and the
// NBL pool for the adapter. PASSIVE.
void wbuf_pool_setup(MP_ADAPTER* adapter, size_t entries);
// Frees the pool entries, the lookaside lists and the NBL pool, and the
// buffers still waiting in the receive queue. Buffers given out and not
// returned stay allocated (and show as leaks).
void wbuf_pool_teardown();

}  // namespace kel_fake
