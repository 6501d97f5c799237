// The private media-specific indication the user-mode companions read: one
// payload of two parts behind a signature and an event code.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_private_tags.h"

namespace {

// The payload's size counts four bytes beyond its header and data.
constexpr uint64_t kSizeOverData = MP_PRIVATE_PAYLOAD_HEADER + 4;

}  // namespace

// The first word counts what follows it: three more header words and the data, not itself. Six
// bytes of data give 18, while MpIndicatePrivatePayload hands NDIS a buffer of 26 bytes.
void MpPutPrivatePayloadHeader(UCHAR* out, ULONG signature, ULONG code, ULONG data_length)
{
    kdl_put_le32(out, data_length + 12);
    kdl_put_le32(out + 4, signature);
    kdl_put_le32(out + 8, code);
    kdl_put_le32(out + 12, data_length);
}

void MpIndicatePrivatePayload(MP_PORT* port, ULONG port_number, ULONG signature, ULONG code, const void* first,
                              ULONG first_length, const void* second, ULONG second_length, ULONG pool_tag,
                              const char* source)
{
    // A null part counts as empty whatever length came with it, so the other part follows without
    // a gap.
    if (!first)
        first_length = 0;
    if (!second)
        second_length = 0;
    // Added in 64 bits because two ULONG lengths can wrap. Data above 0xFFFFFFEB bytes would push
    // the size past 32 bits and is dropped silently.
    const uint64_t data = (uint64_t)first_length + second_length;
    const uint64_t size = data + kSizeOverData;
    if (size > 0xFFFFFFFFu)
        return;
    UCHAR on_stack[MP_PRIVATE_STACK_BUFFER];
    UCHAR* buffer = on_stack;
    // 1004 bytes of data make exactly 1024 and still fit the stack; 1005 go to the pool.
    if (size > sizeof on_stack) {
        buffer = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, (ULONG)size, pool_tag,
                                                  NormalPoolPriority, source, __LINE__, 0);
        if (!buffer)
            return;
    }
    // Also clears the four bytes behind the data, which no later step writes.
    std::memset(buffer, 0, (size_t)size);
    MpPutPrivatePayloadHeader(buffer, signature, code, (ULONG)data);
    if (first_length)
        std::memcpy(buffer + MP_PRIVATE_PAYLOAD_HEADER, first, first_length);
    if (second_length)
        std::memcpy(buffer + MP_PRIVATE_PAYLOAD_HEADER + first_length, second, second_length);

    NDIS_STATUS_INDICATION ind;
    NdisZeroMemory(&ind, sizeof ind);
    ind.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    ind.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    ind.Header.Size = sizeof ind;
    ind.SourceHandle = port->Adapter->MiniportAdapterHandle;
    // The caller's number, not one read from the port, so an event can be indicated on another
    // port's number.
    ind.PortNumber = port_number;
    ind.StatusCode = NDIS_STATUS_MEDIA_SPECIFIC_INDICATION;
    ind.RequestId = nullptr;
    ind.StatusBuffer = buffer;
    ind.StatusBufferSize = (ULONG)size;
    NdisMIndicateStatusEx(port->Adapter->MiniportAdapterHandle, &ind);
    // The payload stays this function's own and is released once the indication has returned.
    if (buffer != on_stack)
        kdl_os_mem_free_tracked(buffer);
}
