// The PAL's physical-link slots and the logical links inside them. Changed
// on the PAL worker (the control device's test link excepted). Two searches
// run at DISPATCH beside it: the receive path's (by remote address, under the
// transmit lock) and the send completion's (by handle, under the link lock;
// it counts failures into a logical link). What they read the worker changes
// under their locks: a slot's use, handle and remote address (and the bytes
// it points at) under both, a logical link's handle and count under the link
// lock.
#pragma once

#include "pal/pal_types.h"

// Both locks of the DISPATCH-level searches, transmit lock first. PASSIVE.
void pal_link_slots_lock(PAL_CONTEXT* context);
void pal_link_slots_unlock(PAL_CONTEXT* context);

// The first free slot: its handle, default supervision timeout and
// regulatory groups, then in use. Null when all five are taken.
PAL_PHYS_LINK* pal_link_alloc(PAL_CONTEXT* context, uint8_t handle);
// Reports and frees every logical link, then clears the whole slot (key
// material included) under the transmit lock, once no receive path holds
// it. PASSIVE.
void pal_link_free(PAL_PHYS_LINK* link);
// Clears all five slots without reporting.
void pal_links_clear(PAL_CONTEXT* context);
PAL_PHYS_LINK* pal_find_link(PAL_CONTEXT* context, uint8_t handle);
PAL_PHYS_LINK* pal_find_link_by_state(PAL_CONTEXT* context, uint8_t minor);
PAL_PHYS_LINK* pal_link_by_addr(PAL_CONTEXT* context, const uint8_t* address);
// Links other than that handle whose major state is not 0.
uint32_t pal_busy_link_count(PAL_CONTEXT* context, uint8_t handle);

// Next free index after the last one given, cycling; the handle, or 0 when
// all 16 are in use. Given and cleared (pal_logical_free) under the link lock.
uint16_t pal_logical_alloc(PAL_PHYS_LINK* link, const PAL_FLOW_SPEC* tx, const PAL_FLOW_SPEC* rx);
// The slot at (handle >> 8) & 15 when it is in use.
PAL_LOGICAL_LINK* pal_logical_find(PAL_PHYS_LINK* link, uint16_t handle);
bool pal_logical_free(PAL_PHYS_LINK* link, uint16_t handle);
// Frees every logical link, each reported with Disconnection Logical Link
// Complete (reason 0x08 after supervision loss, else 0x16). For a slot the
// searches no longer find (pal_link_free).
void pal_logical_release_all(PAL_PHYS_LINK* link);

// The control device's test link: a connected link carrying ACL data
// without any 802.11 connection. Its logical handle, 0 when no slot is free.
uint16_t pal_get_default_link(PAL_CONTEXT* context, uint8_t handle);
