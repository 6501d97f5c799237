// Control side of the platform's scatter-gather DMA, for tests and the host
// (never for driver code): when lists reach the miniport's handler, and
// refusals.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

enum class SgDelivery {
    Inside,  // the handler runs inside NdisMAllocateNetBufferSGList (the default)
    Later,   // lists are held until sg_deliver / sg_deliver_all
};
void sg_set_delivery(SgDelivery mode);
// The n-th list request from now is refused (1 = the next; 0 off).
void sg_refuse_nth(uint64_t n);
// Lists held back (SgDelivery::Later), in request order.
size_t sg_held();
// Hands the held list at the index to its handler at DISPATCH level
// (any order: an index other than 0 delivers out of order).
void sg_deliver(size_t index);
void sg_deliver_all();
// Lists built and not yet freed.
size_t sg_lists_outstanding();
// Elements of the lists built so far with their bus addresses, for checks.
uint64_t sg_requests();

}  // namespace plat
