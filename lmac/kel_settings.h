// The device's settings operations: configuration ids, country and
// regulatory domain, the radio switch, MAC settings, transmit power and
// antennas, statistics and diagnostics, and the operations that only pass a
// request on to the hardware layer, rate control or a device feature.
#pragma once

#include <cstdint>

#include "lmac/kel_dev.h"

/* ---- configuration ids -------------------------------------------------------------- */

enum kel_config_id : uint32_t {
    KEL_CFG_TXCHAINMASK = 1,
    KEL_CFG_RXCHAINMASK = 2,
    KEL_CFG_TX_CHAINMASK_LEGACY = 3,
    KEL_CFG_RX_CHAINMASK_LEGACY = 4,
    KEL_CFG_CHAINMASK_SEL = 5,
    KEL_CFG_TX_AMPDU = 6,
    KEL_CFG_AMPDU_LIMIT = 7,
    KEL_CFG_AMPDU_SUBFRAMES = 8,
    KEL_CFG_BURST_ENABLE = 9,
    KEL_CFG_BURST_DURATION = 10,
    KEL_CFG_BURST_LENGTH_LIMIT = 11,
    KEL_CFG_TXPOWER_LIMIT_2G = 12,
    KEL_CFG_TXPOWER_LIMIT_5G = 13,
    KEL_CFG_TXPOWER_LIMIT_OVERRIDE = 14,
    KEL_CFG_PCIE_POWERSAVE = 15,
    KEL_CFG_PCIE_ASPM = 16,
    KEL_CFG_NO_STUCK_BEACON = 17,
    KEL_CFG_CABQ_READYTIME = 18,
    KEL_CFG_DEBUG_MASK = 19,
    KEL_CFG_TXPOWER_SCALE = 20,
    KEL_CFG_ACK_TIMEOUT = 21,
    KEL_CFG_RB_MANUAL = 22,
    KEL_CFG_RB_AUTO = 23,
    KEL_CFG_RB_TIMEOUT = 24,
    KEL_CFG_RB_THRESHOLD = 25,
    KEL_CFG_AMSDU_IN_AMPDU = 26,
    KEL_CFG_RX_STBC = 30,
    KEL_CFG_TX_STBC = 31,
    KEL_CFG_LDPC = 32,
    KEL_CFG_PARAM_33 = 33,
    KEL_CFG_BMISS_IMMUNITY = 34,
    KEL_CFG_CAP_65 = 35,
    KEL_CFG_CAP_66 = 36,
    KEL_CFG_LED_CONFIG_A = 37,
    KEL_CFG_LED_CONFIG_B = 38,
    KEL_CFG_EXTRA_PARAM_0 = 64,
    KEL_CFG_EXTRA_PARAM_3 = 67,
    KEL_CFG_CAP_109 = 71,
};

/* rb detector modes */
constexpr uint32_t KEL_RB_MODE_OFF = 0;
constexpr uint32_t KEL_RB_MODE_AUTO = 1;
constexpr uint32_t KEL_RB_MODE_MANUAL = 2;

/* 0, or -1 for an id not in the table (the result untouched). */
int32_t kel_get_config_param(kel_dev* sc, uint32_t id, uint32_t* value, void* reserved);
/* 0 when accepted, -1 when the id cannot be set or the value was refused. */
int32_t kel_set_config_param(kel_dev* sc, uint32_t id, const uint32_t* value, void* reserved);

/* ---- country, regulatory domain, quiet ---------------------------------------------- */

/* What get_current_country fills. */
struct kel_country_info {
    uint16_t country_code;      // 0 none
    uint16_t regdomain;         // as stored in the calibration image
    uint16_t regdomain_5ghz;
    uint16_t regdomain_2ghz;
    uint8_t is_world;
    char iso_name[3];           // two letters and the environment character
};

NTSTATUS kel_set_country(kel_dev* sc, const char* iso_name, uint16_t cc, uint32_t arg);
void kel_get_current_country(kel_dev* sc, void* info);
NTSTATUS kel_set_regdomain(kel_dev* sc, uint32_t regdomain, uint32_t mode_flag);
uint32_t kel_get_regdomain(kel_dev* sc);
uint32_t kel_set_quiet(kel_dev* sc, uint32_t period, uint32_t duration, uint32_t next_start, uint32_t enable);
uint16_t kel_find_countrycode(kel_dev* sc, const char* iso_name);
uint8_t kel_get_ctl_by_country(kel_dev* sc, const char* iso_name, uint32_t is_2ghz);

/* ---- radio switch ------------------------------------------------------------------------ */

/* 1 when the switch reads radio-off. */
uint32_t kel_rfkill_is_off(kel_dev* sc);
/* The poll timer's callback (the device as argument): 0 keeps polling,
   STATUS_UNSUCCESSFUL ends it. */
int kel_rfkill_poll(kel_dev* sc);
void kel_rfkill_poll_control(kel_dev* sc, uint32_t on);
uint32_t kel_update_hw_phystate(kel_dev* sc);

/* ---- receive filter, addresses, MAC settings ---------------------------------------------------- */

void kel_set_rxfilter(kel_dev* sc);
uint32_t kel_apply_rx_filter(kel_dev* sc);
void kel_set_mcastlist(kel_dev* sc);
void kel_get_macaddr(kel_dev* sc, uint8_t* mac);
void kel_get_hw_macaddr(kel_dev* sc, uint8_t* mac);
uint32_t kel_set_macaddr(kel_dev* sc, const uint8_t* mac);
kel_channel* kel_get_current_channel(kel_dev* sc);
void kel_update_slot(kel_dev* sc, uint32_t slottime);
void kel_set_macmode(kel_dev* sc, uint32_t macmode);
void kel_set_ht_macmode(kel_dev* sc, uint32_t value);
uint32_t kel_set_proxysta(kel_dev* sc, uint32_t on);
uint32_t kel_set_sel_evm(kel_dev* sc, uint32_t select, uint32_t query);
uint32_t kel_gettsf32(kel_dev* sc);
uint32_t kel_gettsf2_32(kel_dev* sc);
uint64_t kel_gettsf64(kel_dev* sc);
uint64_t kel_gettsf2_64(kel_dev* sc);
uint16_t kel_get_beacon_interval(kel_dev* sc);
int32_t kel_get_ext_busy(kel_dev* sc);
uint8_t kel_set_rx_timeout_ac(kel_dev* sc, uint8_t ac, uint8_t timeout_ms);
uint32_t kel_set_rx_mitigation_value(kel_dev* sc, uint32_t enable, uint32_t a, uint32_t b);
void kel_set_rx_mitigation_flag(kel_dev* sc, uint32_t a, uint32_t b, uint32_t c);
uint32_t kel_monitor_rx_error_filter(kel_dev* sc, uint32_t value, uint32_t query);

/* ---- transmit power, antennas, chain masks ------------------------------------------------------- */

void kel_update_tx_power_by_rssi(kel_dev* sc, int32_t rssi);
NTSTATUS kel_set_ht_power_limit(kel_dev* sc, uint16_t limit, uint32_t is_2ghz);
NTSTATUS kel_set_txpower_limit2(kel_dev* sc, uint32_t value, uint16_t limit, uint32_t is_2ghz);
NTSTATUS kel_set_txpower_user(kel_dev* sc, int16_t value, uint32_t is_2ghz);
uint8_t kel_set_tx_chainmask(kel_dev* sc, uint8_t mask);
uint8_t kel_set_rx_chainmask(kel_dev* sc, uint8_t mask);
void kel_set_tx_chainmask_cfg(kel_dev* sc, uint8_t mask);
void kel_set_rx_chainmask_cfg(kel_dev* sc, uint8_t mask);
NTSTATUS kel_set_tx_antenna_select(kel_dev* sc, uint32_t antenna);
uint32_t kel_set_diversity(kel_dev* sc, uint32_t on);
uint32_t kel_get_max_txpower(kel_dev* sc, uint32_t* power);
uint32_t kel_get_default_antenna(kel_dev* sc);
uint32_t kel_get_current_tx_antenna(kel_dev* sc);
/* LNA diversity on the Bluetooth antenna; nothing unless the configuration
   enables both LNA diversity and antenna sharing. PASSIVE or DISPATCH. */
void kel_set_lna_div_use_bt_ant(kel_dev* sc, uint32_t on);

/* ---- statistics, diagnostics, packet log, work-arounds ------------------------------------------- */

kel_dev_stats* kel_get_stats(kel_dev* sc);
void* kel_get_phy_stats(kel_dev* sc);
kel_dev_mode_stats* kel_get_stats_record(kel_dev* sc, uint32_t mode);
NTSTATUS kel_clear_stats(kel_dev* sc);
NTSTATUS kel_update_mib_macstats(kel_dev* sc);
NTSTATUS kel_get_mib_macstats(kel_dev* sc, kel_hal_mib_stats* stats);
NTSTATUS kel_get_mib_cycle_counts(kel_dev* sc, kel_hal_cycle_counts* counts);
void kel_clear_mib_counters(kel_dev* sc);
void kel_get_vow_stats(kel_dev* sc, uint32_t* stats);
uint32_t kel_get_diag_state(kel_dev* sc, uint16_t arg, uint32_t length, void* buf, uint32_t* size);
void kel_printreg(kel_dev* sc, uint32_t type);
uint32_t kel_log_text(kel_dev* sc, uint32_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
uint32_t kel_pktlog_hook_text(kel_dev* sc, const char* text, uint32_t reserved, uint32_t arg);
uint32_t kel_pktlog_hook_query(kel_dev* sc, uint32_t arg);
uint32_t kel_pktlog_hook_request_a(kel_dev* sc, void* buf, uint32_t length, uint32_t* needed, uint32_t* written);
uint32_t kel_pktlog_hook_request_b(kel_dev* sc, void* buf, uint32_t length, uint32_t* needed, uint32_t* written);
void kel_do_pwrworkaround(kel_dev* sc, uint16_t freq, uint32_t flags, uint32_t reserved, uint32_t reset_flag);
void kel_tx_flush_end_mark(kel_dev* sc);
uint32_t kel_get_osnetif_flowcntrl(kel_dev* sc);
uint32_t kel_set_legacy_single_chain(kel_dev* sc, uint32_t flag);
uint32_t kel_set_wow_rekey_flag(kel_dev* sc, uint32_t flag);
uint32_t kel_mac_version_ge_0x80(kel_dev* sc);

/* MCI flags of the coexistence block that printreg changes. */
constexpr uint32_t KEL_MCI_REQ_PENDING = 1u << 25;
constexpr uint32_t KEL_MCI_IF_READY = 1u << 26;

/* Diagnostic and MCI state requests. */
constexpr uint32_t KEL_DIAG_REQ_STATE = 17;
constexpr uint32_t KEL_DIAG_REQ_REGDUMP = 27;
constexpr uint32_t KEL_MCI_STATE_REQ_A = 27;
constexpr uint32_t KEL_MCI_STATE_REQ_B = 28;
constexpr uint32_t KEL_MCI_STATE_QUERY = 29;
