// The whole driver as three fuzz targets drive it, the way the operating
// system and the air do: one world per process, the driver loaded on a
// simulated kr7300 beside a scripted access point, brought up, scanned and
// connected (open system) on first use. An input may end the association
// (a deauthentication, a disconnect OID): the next one connects again.
#pragma once

#include "fuzz/fuzz_support.h"
#include "tools/kelsim/scenario.h"

namespace kel_fuzz {

// The process's driver, connected on first use (a failure aborts: the
// harness is broken, not the input).
kelsim::Scenario& driver();
// Connects the station again when the access point no longer has it.
void keep_connected();
// Lets the driver's deferred work, timers and receive returns run.
void settle(int64_t ms);

// The process's world, made once, with a verifier that aborts: a report is
// a finding. Every whole-driver target sets it up before its scenario.
void process_world();
// A broken harness, not an input: says which step failed and aborts.
[[noreturn]] void harness_failed(const char* step);
// An OID request of the given type as NDIS hands it to the miniport.
NDIS_OID_REQUEST oid_request(ULONG type, ULONG oid, ULONG port, void* buffer, uint32_t length, uint32_t out_length,
                             PVOID id);

}  // namespace kel_fuzz
