// The station's IAPP send pool and the copy area of the frames it forwards
// to the CCX companion.
#pragma once

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_main.h"
#include "platform/ndis_data_path.h"

constexpr ULONG STA_CCX_IAPP_PACKETS = 5;
constexpr ULONG STA_CCX_IAPP_MAX_FRAME = 2346;
constexpr ULONG STA_CCX_IAPP_DATA_OFFSET = 64;
constexpr ULONG STA_CCX_IAPP_BUFFER = STA_CCX_IAPP_DATA_OFFSET + STA_CCX_IAPP_MAX_FRAME;

typedef struct _STA_CCX_IAPP_POOL {
    NDIS_HANDLE NetBufferPool;
    NDIS_HANDLE NblPool;
    PNET_BUFFER_LIST FreeList;          // linked through Next; Lock
    ULONG FreeCount;                    // Lock
    kdl_os_spinlock Lock;
    NDIS_HANDLE AdapterHandle;
    // Every packet of the pool, fixed from creation to destruction.
    PNET_BUFFER_LIST Packets[STA_CCX_IAPP_PACKETS];
} STA_CCX_IAPP_POOL;

typedef struct _STA_CCX_FRAME_COPY {
    kdl_os_spinlock TxLock;
    kdl_os_spinlock RxLock;
    PUCHAR TxCopy;                      // STA_CCX_IAPP_BUFFER bytes; TxLock
    PUCHAR RxCopy;                      // STA_CCX_IAPP_BUFFER bytes; RxLock
} STA_CCX_FRAME_COPY;

NDIS_STATUS StaCcxIappSetup(MP_PORT* port);
NDIS_STATUS StaCcxIappPoolCreate(MP_PORT* port, STA_CCX_IAPP_POOL* pool);
void StaCcxIappRelease(MP_PORT* port);
void StaCcxIappPoolDestroy(MP_PORT* port, STA_CCX_IAPP_POOL* pool);
PNET_BUFFER_LIST StaCcxIappPoolGet(STA_CCX_IAPP_POOL* pool);
void StaCcxIappPoolPut(STA_CCX_IAPP_POOL* pool, PNET_BUFFER_LIST packet);
// A free packet holding the frame; null when none is free or the frame is too long.
PNET_BUFFER_LIST StaCcxIappPoolGetFrame(STA_CCX_IAPP_POOL* pool, const UCHAR* frame, ULONG length);
ULONG StaCcxIappPoolFreeCount(STA_CCX_IAPP_POOL* pool);
// The recognition rule of a received IAPP frame over its first mapped bytes.
BOOLEAN StaCcxIsIappFrame(const UCHAR* frame, ULONG length);
USHORT ByteSwap16(USHORT value);
