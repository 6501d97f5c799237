// The 802.11 side's host block of the PAL: the PAL's two data callbacks,
// the transmit frame pool and the receive gather buffer. Private to
// ndis/btamp.
#pragma once

#include "kdl/os/win_nwf/kdl_os.h"
#include "ndis/btamp/amp_pal_ops.h"

struct AMP_TX_ENTRY {
    AMP_TX_ENTRY* next;
    PNET_BUFFER_LIST nbl;
};

// The lists are guarded by lock; a frame is on exactly one of them, or on
// none when its allocation failed.
struct AMP_TX_POOL {
    NDIS_HANDLE miniport;
    NDIS_HANDLE nbl_pool;
    AMP_TX_ENTRY* entries;        // AMP_TX_FRAMES of them
    uint8_t initialised;
    ULONG data_size;              // AMP_TX_POOL_DATA_SIZE
    ULONG context_size;           // AMP_TX_CONTEXT_SIZE
    AMP_TX_ENTRY* free_list;
    ULONG free_count;
    AMP_TX_ENTRY* busy_list;      // handed to the PAL
    ULONG busy_count;
    AMP_TX_ENTRY* failed_list;    // preparation failed
    ULONG failed_count;
    kdl_os_spinlock lock;
    ULONG alloc_failures;         // frames the pool could not allocate
};

struct AMP_HOST {
    pal_rx_callback rx;                      // slot 22
    pal_tx_status_callback tx_status;        // slot 23
    AMP_TX_POOL pool;
    uint8_t gather[AMP_TX_FRAME_DATA];       // receive frames of several buffers; one receive at a time
};

inline AMP_HOST* amp_host(PAL_CONTEXT* context) { return (AMP_HOST*)context->amp_host; }

// Builds the 72 frames. PASSIVE.
void amp_tx_pool_init(PAL_CONTEXT* context, AMP_TX_POOL* pool);
// Frees every frame and the pool, whatever list a frame is on. PASSIVE.
void amp_tx_pool_free(PAL_CONTEXT* context, AMP_TX_POOL* pool);
// A free frame with room for the descriptor's length: its frame list and
// data pointer written into the descriptor. 0, 0xC000009A, or 0xC0010008
// for a pool not built.
NTSTATUS amp_tx_frame_alloc(AMP_TX_POOL* pool, PAL_TX_DESC* desc);
// Back to the free list: 0, 0xC000009A when the frame list is not busy (no
// list changes), 0xC0010008 for a pool not built.
NTSTATUS amp_tx_frame_release(AMP_TX_POOL* pool, PNET_BUFFER_LIST nbl);

// The frame slots of the operations table (15-18) and the receive and
// transmit-status callbacks' slots (22, 23).
NTSTATUS Amp11PalAllocTxFrame(PAL_CONTEXT* context, PAL_TX_DESC* desc);
BOOLEAN Amp11PalReleaseTxFrame(PAL_CONTEXT* context, PAL_TX_DESC* desc);
BOOLEAN Amp11PalFinishTxFrame(PAL_CONTEXT* context, PAL_TX_DESC* desc);
BOOLEAN Amp11PalSendNbl(PAL_CONTEXT* context, PAL_TX_DESC* desc);
BOOLEAN Amp11PalSetRxCallback(PAL_CONTEXT* context, pal_rx_callback callback);
BOOLEAN Amp11PalSetTxStatusCallback(PAL_CONTEXT* context, pal_tx_status_callback callback);
