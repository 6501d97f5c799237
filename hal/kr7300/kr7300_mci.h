// kr7300 message coexistence interface (MCI) on the combo chips (Morvath,
// MAC 0x280; Tesselin, MAC 0x2C0): messages to the Bluetooth core and the
// GPM ring they answer into (kr7300_mci.cpp), the link's bring-up, sleep and
// state operations (kr7300_mci_link.cpp), and the weights, band switch and
// statistics (kr7300_mci_weights.cpp).
//
// Everything runs at PASSIVE in the callers' contexts (the chip reset and
// calibration under the device layer's reset serialisation, the device
// layer's coexistence code); waits are busy waits in 10 us steps.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* ---- registers ------------------------------------------------------------------ */

constexpr uint32_t KR_MCI_COMMAND0 = 0x1800;        // bits 0-7 header, 8-12 length, 13 flag; writing sends
constexpr uint32_t KR_MCI_COMMAND2 = 0x1808;        // bit 0, 1 reset pulses; bit 10 wake request
constexpr uint32_t KR_MCI_TX_CTRL = 0x1810;         // bits 0-1 from the configuration; bit 2 WLAN keeps the LNA
constexpr uint32_t KR_MCI_MSG_ATTR = 0x1814;
constexpr uint32_t KR_MCI_SCHD_TABLE = 0x1818;
constexpr uint32_t KR_MCI_GPM_ADDR = 0x1820;
constexpr uint32_t KR_MCI_GPM_LEN = 0x1824;         // written: entries; read: bits 16-31 write pointer
constexpr uint32_t KR_MCI_INT_RAW = 0x1828;         // write-one-to-clear
constexpr uint32_t KR_MCI_INT_EN = 0x182C;
constexpr uint32_t KR_MCI_RX_RAW = 0x1838;          // write-one-to-clear
constexpr uint32_t KR_MCI_RX_EN = 0x183C;
constexpr uint32_t KR_MCI_RX_STAT = 0x1844;         // bits 8-11 last schedule message; bit 12 Bluetooth asleep
constexpr uint32_t KR_MCI_CPU_INT = 0x184C;         // 0x184C-0x1858, then 0x185C
constexpr uint32_t KR_MCI_PAYLOAD0 = 0x1898;        // payload word i at 0x1898 + 4 i
constexpr uint32_t KR_MCI_WLAN_WEIGHT0 = 0x18B0;    // 0x18B0-0x18BC
constexpr uint32_t KR_MCI_COEX_CTRL = 0x18AC;       // bit 2 MCI enabled
constexpr uint32_t KR_MCI_CONCUR_TX_PWR0 = 0x18C0;  // 0x18C0-0x18DC
constexpr uint32_t KR_MCI_COEX_CTRL2 = 0x1948;
constexpr uint32_t KR_MCI_COEX_CTRL3 = 0x1940;
constexpr uint32_t KR_MCI_SCHED_CTRL = 0x1A5C;
constexpr uint32_t KR_MCI_MISC = 0x1A60;
constexpr uint32_t KR_MCI_SCHED_CTRL2 = 0x1A74;
constexpr uint32_t KR_MCI_STAT_CTRL = 0x1A78;       // bit 0 on, 1 clear pulse, 2 freeze, 3-10 enables
constexpr uint32_t KR_MCI_STAT_COUNTER0 = 0x1A7C;   // 19 counters
constexpr uint32_t KR_GLB_SWREG_DISCONT = 0x20044;
constexpr uint32_t KR_GLB_GPIO_CONTROL = 0x20000;
constexpr uint32_t KR_PCU_MISC_MODE = 0x8120;
constexpr uint32_t KR_ACK_POWER = 0x80E8;
constexpr uint32_t KR_PHY_TX_PWR_CTRL = 0xA3D0;     // read for the concurrent-transmit messages
constexpr uint32_t KR_MORVATH_LNA_SEL = 0x832C;
constexpr uint32_t KR_MCI_OBS_MAC = 0x58;           // bits 12-17: observation selection
constexpr uint32_t KR_MCI_OBS_PHY = 0xA364;         // bits 29-31: observation selection
/* Host-interface roles of the observation set-up. */
constexpr uint32_t KR_HOSTIF_GPIO_IN_MUX = 24;
constexpr uint32_t KR_HOSTIF_OBS = 35;

/* KR_MCI_INT_RAW bits. */
constexpr uint32_t KR_MCI_INT_SENT = 0x1;
constexpr uint32_t KR_MCI_INT_CLEAR_BEFORE_SEND = 0x1B1;
/* KR_MCI_RX_RAW bits. */
constexpr uint32_t KR_MCI_RX_GPM = 0x100;
constexpr uint32_t KR_MCI_RX_LNA_INFO = 0x200;
constexpr uint32_t KR_MCI_RX_CONT_INFO = 0x400;
constexpr uint32_t KR_MCI_RX_SYS_WAKING = 0x800;
constexpr uint32_t KR_MCI_RX_REQ_WAKE = 0x1000;
constexpr uint32_t KR_MCI_RX_SYS_SLEEPING = 0x10;

/* Interrupt enables of an unmasked interface. */
constexpr uint32_t KR_MCI_INT_EN_DEFAULT = 0x800007B9;
constexpr uint32_t KR_MCI_RX_EN_DEFAULT = 0x1F3F;

/* ---- messages -------------------------------------------------------------------- */

constexpr uint8_t KR7300_MCI_GPM = 0x80;
constexpr uint8_t KR7300_MCI_LNA_TAKE = 0x98;
constexpr uint8_t KR7300_MCI_LNA_TRANS = 0x9C;
constexpr uint8_t KR7300_MCI_SYS_SLEEPING = 0xA0;
constexpr uint8_t KR7300_MCI_SYS_WAKING = 0x70;
constexpr uint8_t KR7300_MCI_REQ_WAKE = 0xC0;
constexpr uint8_t KR7300_MCI_REMOTE_RESET = 0xFF;

constexpr uint32_t KR7300_MCI_PAYLOAD_WORDS = 4;
constexpr uint8_t KR7300_GPM_LEN = 16;

/* GPM layout: 16 bytes, little-endian words. */
constexpr uint32_t KR7300_GPM_TYPE = 4;
constexpr uint32_t KR7300_GPM_OPCODE = 5;
constexpr uint32_t KR7300_GPM_BODY = 6;
constexpr uint32_t KR7300_GPM_CAL_SEQ = 8;          // bytes 8-11
constexpr uint32_t KR7300_GPM_CAL_REQ_COUNT = 12;   // bytes 12-15 of BT_CAL_GRANT
constexpr uint32_t KR7300_GPM_STATUS_SEQ = 12;      // bytes 12-15 of a status update
constexpr uint32_t KR7300_GPM_CONSUMED = 0xFEFEFEFE; // over bytes 4-7 of a handled entry

/* GPM types. */
constexpr uint8_t KR7300_GPM_BT_CAL_REQ = 0;
constexpr uint8_t KR7300_GPM_BT_CAL_GRANT = 1;
constexpr uint8_t KR7300_GPM_BT_CAL_DONE = 2;
constexpr uint8_t KR7300_GPM_WLAN_CAL_REQ = 3;
constexpr uint8_t KR7300_GPM_WLAN_CAL_GRANT = 4;
constexpr uint8_t KR7300_GPM_WLAN_CAL_DONE = 5;
constexpr uint8_t KR7300_GPM_COEX = 0x0C;
constexpr uint8_t KR7300_GPM_RESERVED = 0xFE;

/* Coexistence opcodes (type 0x0C). */
constexpr uint8_t KR7300_COEX_VERSION_QUERY = 0;
constexpr uint8_t KR7300_COEX_VERSION_RESPONSE = 1;
constexpr uint8_t KR7300_COEX_STATUS_QUERY = 2;
constexpr uint8_t KR7300_COEX_HALT_BT_GPM = 3;
constexpr uint8_t KR7300_COEX_WLAN_CHANNELS = 4;
constexpr uint8_t KR7300_COEX_BT_PROFILE_INFO = 5;
constexpr uint8_t KR7300_COEX_BT_STATUS_UPDATE = 6;
constexpr uint8_t KR7300_COEX_BT_UPDATE_FLAGS = 7;

/* Operations of the update-flags message (byte 6). */
constexpr uint8_t KR7300_BT_FLAGS_READ = 0;
constexpr uint8_t KR7300_BT_FLAGS_SET = 1;
constexpr uint8_t KR7300_BT_FLAGS_CLEAR = 2;

/* Ring offsets and fetch results. */
constexpr uint32_t KR7300_GPM_NONE = 0xFFFFFFFF;
constexpr uint32_t KR7300_GPM_WRITE_PTR_INVALID = 0xFFFF;

/* ---- the MCI configuration word (kh_config.mciConfig) ----------------------------------- */

constexpr uint32_t KR7300_MCICFG_CONCUR_TX_MODE = 0x3;      // bits 0-1
constexpr uint32_t KR7300_MCICFG_OBS_SETS = 0x1C;           // bits 2-4
constexpr uint32_t KR7300_MCICFG_NO_WLAN_CAL = 1u << 5;
constexpr uint32_t KR7300_MCICFG_NO_OSLA = 1u << 6;
constexpr uint32_t KR7300_MCICFG_OP22_INVERSE = 1u << 7;
constexpr uint32_t KR7300_MCICFG_AGGR_THRESH_SHIFT = 8;     // bits 8-10
constexpr uint32_t KR7300_MCICFG_AGGR_THRESH_OFF = 1u << 11;
constexpr uint32_t KR7300_MCICFG_TX_CTRL_SHIFT = 12;        // bits 12-13
constexpr uint32_t KR7300_MCICFG_OP23_INVERSE = 1u << 14;
constexpr uint32_t KR7300_MCICFG_QUIET_ACK_OFF = 1u << 23;
constexpr uint32_t KR7300_MCICFG_ANT_ARCH_SHIFT = 24;       // bits 24-26
constexpr uint32_t KR7300_MCICFG_FORCE_QUIET_ACK = 1u << 27;
constexpr uint32_t KR7300_MCICFG_MORVATH_LNA = 1u << 28;
constexpr uint32_t KR7300_MCICFG_STATS = 1u << 29;
constexpr uint32_t KR7300_MCICFG_PRINT_WEIGHTS = 1u << 30;

/* MCI and coexistence messages go to the "BT coex" print category. */
#define KR7300_COEX_PRINT(kh, ...) kel_hal_debug_print((kh), KH_DBG_BT_COEX, __VA_ARGS__)

/* The MCI and coexistence records of the handle. */
inline kr7300_mci_block* kr7300_mci_of(kel_hal* kh) { return &kr7300_from_hal(kh)->kh_mci; }
inline kr7300_coex_block* kr7300_coex_of(kel_hal* kh) { return &kr7300_from_hal(kh)->kh_coex; }

/* ---- chip and configuration predicates ------------------------------------------------ */

inline uint32_t kr7300_mci_config(const kel_hal* kh) { return kh->kh_config.mciConfig; }
/* Antenna arrangement; 1 and 3 share the LNA with Bluetooth on 2 GHz. */
inline uint32_t kr7300_mci_ant_arch(const kel_hal* kh) { return (kr7300_mci_config(kh) >> 24) & 7; }
inline bool kr7300_mci_shares_lna(const kel_hal* kh)
{
    const uint32_t a = kr7300_mci_ant_arch(kh);
    return a == 1 || a == 3;
}
inline uint32_t kr7300_mci_concur_tx_mode(const kel_hal* kh) { return kr7300_mci_config(kh) & 3; }
/* MCI support of the capability record (capability word 3, bit 5). */
inline bool kr7300_has_mci(const kel_hal* kh) { return (kh->kh_caps.hc_word3 >> 5) & 1; }
inline bool kr7300_is_morvath(const kel_hal* kh) { return kh->kh_mac_version == KR7300_MAC_MORVATH; }
inline bool kr7300_is_tesselin(const kel_hal* kh) { return kh->kh_mac_version == KR7300_MAC_TESSELIN; }
inline bool kr7300_is_morvath_r0(const kel_hal* kh) { return kr7300_is_morvath(kh) && kh->kh_mac_rev == 0; }
/* Morvath revision 2 and later, or Tesselin. */
inline bool kr7300_mci_is_new_chip(const kel_hal* kh)
{
    return (kr7300_is_morvath(kh) && kh->kh_mac_rev >= 2) || kr7300_is_tesselin(kh);
}

/* ---- messages and the GPM ring ------------------------------------------------------------- */

/* Slot 232. Sends one message: false (nothing written to the command
   register) when the interface is off, the chip gone, a state-checked
   message finds Bluetooth asleep, or the length is above 16 bytes or has no
   payload behind it; with wait_done, false when the completion did not come
   within 500 us (the interrupt enable is restored). */
bool kr7300_mci_send_message(kel_hal* kh, uint8_t header, uint32_t flag, const uint32_t* payload, uint8_t len,
                             bool wait_done, bool check_bt);
/* Polls reg (0x1828 or 0x1838) for any bit of mask every 10 us and
   acknowledges it: the time left, 0 on time-out. */
int32_t kr7300_mci_wait_for_interrupt(kel_hal* kh, uint32_t reg, uint32_t mask, int32_t timeout_us);
/* Waits for a GPM of the type (and, above type 5, the opcode), answering the
   calibration handshake and handling coexistence GPMs met on the way: the
   time left, 0 on time-out. A time-out of 0 only drains the ring (at most
   101 entries). */
int32_t kr7300_mci_await_gpm(kel_hal* kh, uint8_t type, uint8_t opcode, int32_t timeout_us);
/* True when the ring entry exists and its type byte is not 0xFE. */
bool kr7300_mci_gpm_entry_valid(kel_hal* kh, int32_t index);
/* One received coexistence GPM (type 0x0C; other types are ignored). */
void kr7300_mci_handle_coex_gpm(kel_hal* kh, uint8_t type, uint8_t opcode, const uint8_t* entry);
/* Records a send's outcome in the flags it governs; len bounds the payload. */
void kr7300_mci_note_send_result(kel_hal* kh, uint8_t header, const uint32_t* payload, uint8_t len, bool failed);

/* Ring operations 1-4 of kr7300_mci_state. */
uint32_t kr7300_mci_gpm_init_index(kel_hal* kh);
uint32_t kr7300_mci_gpm_check_pointer(kel_hal* kh);
/* Byte offset of the next unread entry, KR7300_GPM_NONE when none; *more
   (when given) tells whether further entries are pending. */
uint32_t kr7300_mci_gpm_next(kel_hal* kh, bool* more);
uint32_t kr7300_mci_gpm_last(kel_hal* kh);

/* Senders; each returns whether the message went out. */
bool kr7300_mci_send_remote_reset_msg(kel_hal* kh, bool wait);
bool kr7300_mci_send_req_wake(kel_hal* kh, bool wait);
bool kr7300_mci_send_sys_waking(kel_hal* kh, bool wait);
bool kr7300_mci_send_sys_sleeping(kel_hal* kh, bool wait);
bool kr7300_mci_send_lna_take(kel_hal* kh, bool wait);
bool kr7300_mci_send_lna_transfer(kel_hal* kh, bool wait);
bool kr7300_mci_send_coex_version_query(kel_hal* kh, bool wait);
bool kr7300_mci_send_coex_version_response(kel_hal* kh, bool wait);
bool kr7300_mci_send_coex_status_query(kel_hal* kh, bool wait, uint8_t query_type);
bool kr7300_mci_send_coex_halt_bt_gpm(kel_hal* kh, bool halt, bool wait);
bool kr7300_mci_send_coex_wlan_channels(kel_hal* kh, bool wait);
bool kr7300_mci_send_coex_bt_flags(kel_hal* kh, bool wait, uint8_t operation, uint32_t flags);
/* A calibration GPM (types 0-5) with the sequence number in bytes 8-11. */
bool kr7300_mci_send_cal_gpm(kel_hal* kh, uint8_t type, uint32_t seq, bool wait);
/* The band status, when pending, to Bluetooth (Morvath 2.0 and later, Tesselin). */
void kr7300_mci_send_band_flags(kel_hal* kh, bool wait);
/* Start of a reset: marks the band status pending when the band changes. */
void kr7300_mci_note_band(kel_hal* kh, bool is_2g);

/* ---- link control and state operations --------------------------------------------------------- */

/* What the kr7300 attach does on the combo chips: the three coexistence
   slots take their MCI versions, the MCI state its initial values. Other
   chips are left alone. */
void kr7300_mci_attach_defaults(kel_hal* kh);

/* Slots 231, 233, 234, 235, 242. */
void kr7300_mci_setup(kel_hal* kh, uint32_t gpm_pa, void* gpm_va, uint16_t gpm_len, uint32_t sched_pa);
uint32_t kr7300_mci_get_interrupt(kel_hal* kh, uint32_t* raw_intr, uint32_t* rx_msg_intr);
uint32_t kr7300_mci_state(kel_hal* kh, uint32_t op, uint32_t* arg);
void kr7300_mci_detach(kel_hal* kh);
void kr7300_wait_bt_cal_done(kel_hal* kh);

/* The chip reset's: the interface brought up (nothing when the buffers are
   missing or the chip reads 0xDEADBEEF), Bluetooth muted. */
void kr7300_mci_reset(kel_hal* kh, bool en_int, bool is_2g, bool full_sleep);
void kr7300_mci_prep_interface(kel_hal* kh);
void kr7300_mci_mute_bt(kel_hal* kh);
/* Wake-on-wireless arming: Bluetooth told WLAN sleeps; the interface off. */
void kr7300_mci_shutdown(kel_hal* kh);
void kr7300_mci_sync_bt_state(kel_hal* kh);
void kr7300_mci_reset_req_wakeup(kel_hal* kh);
void kr7300_mci_mask_interrupts(kel_hal* kh);
void kr7300_mci_unmask_interrupts(kel_hal* kh);
/* True when every bit of mask is set in 0x1838. */
bool kr7300_mci_check_int(kel_hal* kh, uint32_t mask);

/* State operations (kr7300_mci_state). */
constexpr uint32_t KR7300_MCI_STATE_ENABLE = 0;
constexpr uint32_t KR7300_MCI_STATE_INIT_GPM_OFFSET = 1;
constexpr uint32_t KR7300_MCI_STATE_CHECK_GPM_OFFSET = 2;
constexpr uint32_t KR7300_MCI_STATE_NEXT_GPM_OFFSET = 3;
constexpr uint32_t KR7300_MCI_STATE_LAST_GPM_OFFSET = 4;
constexpr uint32_t KR7300_MCI_STATE_BT = 5;
constexpr uint32_t KR7300_MCI_STATE_SET_BT_SLEEP = 6;
constexpr uint32_t KR7300_MCI_STATE_SET_BT_AWAKE = 7;
constexpr uint32_t KR7300_MCI_STATE_SET_BT_CAL_START = 8;
constexpr uint32_t KR7300_MCI_STATE_SET_BT_CAL = 9;
constexpr uint32_t KR7300_MCI_STATE_LAST_SCHD_MSG_OFFSET = 10;
constexpr uint32_t KR7300_MCI_STATE_REMOTE_SLEEP = 11;
constexpr uint32_t KR7300_MCI_STATE_CONT_STATUS = 12;
constexpr uint32_t KR7300_MCI_STATE_RESET_REQ_WAKE = 13;
constexpr uint32_t KR7300_MCI_STATE_SEND_WLAN_COEX_VERSION = 14;
constexpr uint32_t KR7300_MCI_STATE_SET_BT_COEX_VERSION = 15;
constexpr uint32_t KR7300_MCI_STATE_SEND_WLAN_CHANNELS = 16;
constexpr uint32_t KR7300_MCI_STATE_SEND_VERSION_QUERY = 17;
constexpr uint32_t KR7300_MCI_STATE_SEND_STATUS_QUERY = 18;
constexpr uint32_t KR7300_MCI_STATE_NEED_FLUSH_BT_INFO = 19;
constexpr uint32_t KR7300_MCI_STATE_SET_CONCUR_TX_PRI = 20;
constexpr uint32_t KR7300_MCI_STATE_RECOVER_RX = 21;
constexpr uint32_t KR7300_MCI_STATE_NEED_FTP_STOMP = 22;
constexpr uint32_t KR7300_MCI_STATE_NEED_TUNING = 23;
constexpr uint32_t KR7300_MCI_STATE_NEED_STAT_DEBUG = 24;
constexpr uint32_t KR7300_MCI_STATE_SHARED_CHAIN_CONCUR_TX = 25;
constexpr uint32_t KR7300_MCI_STATE_AIC_CAL = 26;
constexpr uint32_t KR7300_MCI_STATE_AIC_START = 27;
constexpr uint32_t KR7300_MCI_STATE_AIC_CAL_RESET = 28;
constexpr uint32_t KR7300_MCI_STATE_AIC_CAL_SINGLE = 29;
constexpr uint32_t KR7300_MCI_STATE_IS_MORVATH = 30;
constexpr uint32_t KR7300_MCI_STATE_IS_TESSELIN_ARCH1 = 31;
constexpr uint32_t KR7300_MCI_STATE_IS_TESSELIN_ARCH2 = 32;
constexpr uint32_t KR7300_MCI_STATE_WEAK_SIGNAL = 33;
constexpr uint32_t KR7300_MCI_STATE_SET_MODE = 34;
constexpr uint32_t KR7300_MCI_STATE_GET_MODE = 35;
constexpr uint32_t KR7300_MCI_STATE_QUERY_BT_DEBUG = 36;
constexpr uint32_t KR7300_MCI_STATE_STAT_RENEW = 37;
constexpr uint32_t KR7300_MCI_STATE_CAL_REUSE = 38;

/* ---- weights, band switch, look-ahead, observation, statistics -------------------------------- */

/* Slots 190, 193, 194 on the combo chips. */
void kr7300_mci_bt_coex_choose_weights(kel_hal* kh, uint32_t stomp);
void kr7300_mci_bt_coex_disable(kel_hal* kh);
uint32_t kr7300_mci_bt_coex_enable(kel_hal* kh);
void kr7300_mci_bt_coex_write_weights_regs(kel_hal* kh);
void kr7300_mci_2g5g_switch(kel_hal* kh, bool force);
void kr7300_mci_osla_setup(kel_hal* kh, bool enable);
void kr7300_mci_observation_set_up(kel_hal* kh);
void kr7300_mci_stat_init(kel_hal* kh);
void kr7300_mci_stat_setup(kel_hal* kh);
/* Flags bit 0 or 1: freeze, read, clear and accumulate the counters (-1 when
   the chip reads 0xDEADBEEF); bit 2: clear both arrays. */
int32_t kr7300_mci_stat_renew_counter(kel_hal* kh, uint32_t flags);
