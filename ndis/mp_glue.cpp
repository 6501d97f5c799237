// The device layer's upcalls into the miniport (receive and transmit
// completion passes, radio switch, reset request, receive buffers), the
// bounded formatter, the PAL's callback block and the PAL control device's
// deregistration.
#include <cstdio>

#include "kdl/os/win_nwf/wbuf.h"
#include "lmac/kel_dev.h"
#include "lmac/kel_os_glue.h"
#include "ndis/btamp/pal_host.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_glue.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oids.h"

// Carries upcalls from the device object to the adapter behind its sc_osdev or, for a received
// frame, to the protocol layer's rx_indicate callback. The radio upcall compares the new state
// with a bit in sc_flags, so a repeated report goes no further. The formatters keep text within
// the caller's buffer. Deregistration takes an adapter off the control device's list under the
// caller's mutex and removes the device, clearing the two globals declared here, once that list is
// empty.
NDIS_HANDLE g_MpControlDeviceHandle;
PDEVICE_OBJECT g_MpControlDeviceObject;

namespace {

constexpr uint32_t kRadioSwitchBit = 1u << 24;

MP_ADAPTER* adapter_of(kel_dev* sc) { return sc->sc_osdev->Adapter; }

}  // namespace

void OsIndicateReceive(kel_dev* sc) { MpHandleReceive(adapter_of(sc)); }

void OsTxComplete(kel_dev* sc) { MpHandleTxComplete(adapter_of(sc)); }

void OsSetRadioState(kel_dev* sc, int radio_on)
{
    // Any nonzero value counts as on. The flag bit holds the last reported state, so a repeat
    // neither touches the word nor requests a state change.
    const bool on = radio_on != 0;
    if (on == ((sc->sc_flags & kRadioSwitchBit) != 0))
        return;
    /* Other bits of the word change concurrently: touch only this one. */
    volatile LONG* word = reinterpret_cast<volatile LONG*>(&sc->sc_flags);
    if (on)
        InterlockedOr(word, (LONG)kRadioSwitchBit);
    else
        InterlockedAnd(word, (LONG)~kRadioSwitchBit);
    MpRequestPhyStateChange(adapter_of(sc), on ? 1 : 0);
}

void OsRequestReset(kel_dev* sc) { MpRequestInternalReset(adapter_of(sc)); }

int32_t OsRxCallback(kel_dev* sc, wbuf* buf, kel_rx_ind* ind, uint32_t keyix)
{
    return sc->sc_ieee_ops->rx_indicate(sc->sc_ieee, buf, ind, (uint16_t)keyix);
}

wbuf* OsAllocRxWbuf(kel_dev* sc, uint32_t size) { return MpWbufAlloc(sc->sc_osdev, WBUF_RX, size); }

int MpFormatStringV(char* buffer, size_t size, const char* format, va_list args)
{
    if (!buffer || size == 0)
        return 0;
    // vsnprintf returns the length the whole text would need. For 10 characters and an 8-byte
    // buffer it gives 10, and the result becomes 7, the characters kept before the terminator.
    int n = vsnprintf(buffer, size, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return (size_t)n < size ? n : (int)(size - 1);
}

int MpFormatString(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = MpFormatStringV(buffer, size, format, args);
    va_end(args);
    return n;
}

NDIS_STATUS MpSetPalCallbacks(MP_ADAPTER* adapter, PVOID, const void* block)
{
    // The length comes from the adapter's own field, so the block must be at least that long.
    NdisMoveMemory(adapter->PalCallbacks, block, sizeof adapter->PalCallbacks);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpClearPalCallbacks(MP_ADAPTER* adapter, PVOID)
{
    NdisZeroMemory(adapter->PalCallbacks, sizeof adapter->PalCallbacks);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpDevDeregister(MP_ADAPTER* adapter, PKMUTEX mutex)
{
    KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
    auto* ext = g_MpControlDeviceObject ? (MP_DEV_EXTENSION*)NdisGetDeviceReservedExtension(g_MpControlDeviceObject)
                                        : nullptr;
    if (ext) {
        MpDevDetachPal(ext, adapter);
        // Unlink the adapter when it is in the list.
        for (MP_ADAPTER* a = ext->First; a; a = a->DevNext) {
            if (a != adapter)
                continue;
            // DevBackLink is the address of the pointer that leads to this adapter, so the first
            // entry needs no special case. With A and B listed, removing B sets Last to the
            // address of A's DevNext and clears that link.
            if (adapter->DevNext)
                adapter->DevNext->DevBackLink = adapter->DevBackLink;
            else
                ext->Last = adapter->DevBackLink;
            *adapter->DevBackLink = adapter->DevNext;
            adapter->DevNext = nullptr;
            adapter->DevBackLink = nullptr;
            break;
        }
        if (!ext->First) {
            // The queues live in the device's extension, so they are emptied before the device
            // goes.
            MpDevFlushDataQueue(ext);
            MpDevFlushEventQueue(ext);
            NdisDeregisterDeviceEx(g_MpControlDeviceHandle);
            g_MpControlDeviceHandle = nullptr;
            g_MpControlDeviceObject = nullptr;
        } else if (ext->Served == adapter) {
            // The served adapter has just left the list, so the first remaining one takes its
            // place.
            ext->Served = ext->First;
        }
    }
    KeReleaseMutex(mutex, FALSE);
    return NDIS_STATUS_SUCCESS;
}

ULONG MpGetVapDebugMask(void) { return 0; }

uint16_t wbuf_get_pktlen(wbuf* buf) { return buf->pktlen; }
