// The common half of the capability and configuration slots: every family
// answers the ids it knows and passes the others here. Also the queue
// property copy, device information, diagnostics and one-field accessors.
//
// These read and write handle fields without a lock: the device layer
// serialises capability, configuration and queue changes itself.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* Capability query: 0 yes (value in *result when given), 13 not supported,
   12 id or sub-id not handled. result may be null. */
uint32_t kel_hal_get_capability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t* result);
/* Capability switches 15/3, 25/1 and 70; anything else is false with 12 in
   *status when status is given. */
bool kel_hal_set_capability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t value, uint32_t* status);

/* Configuration values by id (32-bit on the interface). */
constexpr uint32_t KH_CONFIG_PRINT_MASK = 34;   // low 32 bits of the HAL print mask
constexpr uint32_t KH_CONFIG_DEFAULT_ANTENNA = 36;
/* 4 (bytes written) for a handled id, 0 otherwise (*out untouched). */
uint32_t kel_hal_get_config_param(kel_hal* kh, uint32_t id, uint32_t* out);
/* 0, or -1 for an id not handled; byte and 16-bit values take the low bits. */
int kel_hal_set_config_param(kel_hal* kh, uint32_t id, const uint32_t* value);

/* Queue property copies between the caller's record and a family queue
   record: 1, or 0 for an inactive queue. */
bool kel_hal_get_tx_q_props(kel_hal* kh, kel_hal_txq_info* props, const kel_hal_tx_queue* q);
bool kel_hal_set_tx_q_props(kel_hal* kh, kel_hal_tx_queue* q, const kel_hal_txq_info* props);

/* 0 family magic, 1 MAC version, 2 MAC revision, 3 PHY revision, 4 5 GHz
   radio revision, 5 2 GHz radio revision; other types print and give 0. */
uint32_t kel_hal_get_device_info(kel_hal* kh, uint32_t type);
/* Copies 1..12 bytes of customer data and returns 13 - length; any other
   length copies all 13 bytes and returns 0. */
uint32_t kel_hal_get_customer_data(kel_hal* kh, uint8_t* buf, uint32_t length);
uint32_t kel_hal_get_mfp_support(kel_hal* kh);
/* Stores 0 or 1 into kh_mfp_support and returns 0; other values give 12. */
uint32_t kel_hal_set_bool_option(kel_hal* kh, uint32_t value);
/* kh_cfend_pending, which becomes 0. */
uint8_t kel_hal_get_and_clear_flag(kel_hal* kh);
/* Configuration value 22. */
uint32_t kel_hal_get_cal_interval_flag(kel_hal* kh);

/* Diagnostic requests of slot 57, which arrive from user mode through the
   device layer's pass-through: every field is untrusted. For requests that
   answer into the caller's buffer, *result points at it and *result_size
   gives its capacity on entry; other requests point *result at the answer.
   *result_size is the answer's size on return. True when answered. */
constexpr uint32_t KH_DIAG_REVISIONS = 0;
constexpr uint32_t KH_DIAG_EEPROM_IMAGE = 1;
constexpr uint32_t KH_DIAG_REG_DUMP = 13;
constexpr uint32_t KH_DIAG_EEPROM_READ = 17;
constexpr uint32_t KH_DIAG_EEPROM_WRITE = 18;
constexpr uint32_t KH_DIAG_REG_READ = 24;
constexpr uint32_t KH_DIAG_REG_WRITE = 25;
constexpr uint32_t KH_DIAG_REG_BASE = 26;
constexpr uint32_t KH_DIAG_SET_REGDOMAIN = 28;
constexpr uint32_t KH_DIAG_GET_REGDOMAIN = 29;
bool kel_hal_getdiagstate(kel_hal* kh, uint32_t request, const void* args, uint32_t args_size, void** result,
                          uint32_t* result_size);

/* Dumps register ranges (pairs of first and last register) into buf: per
   range a header word (first << 16 | last), then each register in steps of
   4. Stops when the ranges are used up, the buffer is full, or at the first
   range outside the register window. Returns the bytes written. */
uint32_t kel_hal_getregdump(kel_hal* kh, const uint32_t* ranges, uint32_t nranges, void* buf, uint32_t size);
