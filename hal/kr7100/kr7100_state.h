// The kr7100 family's state block: the handle, then the family fields in
// the order the family keeps them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kel_hal_legacy_eeprom.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7100_ani.h"
#include "hal/kr7100/kr7100_radio.h"

constexpr uint32_t KR7100_NUM_TX_QUEUES = 10;
constexpr uint32_t KR7100_KEYCACHE_MAX = 128;          // entries 0x8800-0x97FF
constexpr uint32_t KR7100_MIC_ENTRY_OFFSET = 64;   // a TKIP key's MIC entry lies this far above it
constexpr uint32_t KR7100_STA_ID1_DEFAULTS = 0x08000000;  // bit 27: split TKIP MIC
constexpr uint32_t KR7100_TPC_REGISTER_DEFAULT = 0x3F3F3F;
constexpr int32_t KR7100_TIMING_UNSET = -1;

/* Power modes (kh_powerMode). */
constexpr uint32_t KR7100_PM_AWAKE = 0;
constexpr uint32_t KR7100_PM_FULL_SLEEP = 1;
constexpr uint32_t KR7100_PM_NETWORK_SLEEP = 2;

/* kh_chipFlags */
constexpr uint32_t KR7100_CHIP_OPTION_ZERO = 0x1;   // the caller's option word was 0
constexpr uint32_t KR7100_CHIP_ALT_CLOCK = 0x2;     // the alternate (32 kHz-free) clock option

/* One step of an RF gain ladder. */
struct kr7100_gain_step {
    uint16_t param[8];
    int32_t gain;               // dB
    const char* name;
};

/* A constant ladder: its steps, the step attach starts on, the triggers. */
struct kr7100_gain_ladder {
    const kr7100_gain_step* steps;
    uint32_t count;
    uint32_t default_step;
    uint32_t low_trigger;
    uint32_t high_trigger;
};
extern const kr7100_gain_ladder kr7100_gain_ladder1;  // radios outside the kr7120 class
extern const kr7100_gain_ladder kr7100_gain_ladder2;  // kr7120 radios (analog major 3-6)
struct kel_hal;
/* The ladder the chip's radio uses. */
const kr7100_gain_ladder* kr7100GainLadderOf(kel_hal* kh);

/* The radio's RF gain ladder as calibration walks it. */
struct kr7100_gain_state {
    uint32_t step_index;
    uint32_t current_gain;
    uint32_t target_gain;
    uint32_t low_trigger;
    uint32_t high_trigger;
    uint32_t gain_correction;
    uint32_t active;
    const kr7100_gain_step* cur_step;
};

struct kel_hal_kr7100 {
    kel_hal kh;                            // the handle; first, so a kel_hal* is the block
    kel_hal_legacy_eeprom kh_eeImage;      // parsed at attach
    uint16_t kh_eeProtect;                 // the image's protection word; bit 7: domain write-protected
    kr7100_gain_state kh_gainLadder;       // set up after the radio attach
    uint8_t kh_macAddr[6];                 // station address (image words 0x1F, 0x1E, 0x1D)
    uint8_t kh_bssid[6];
    uint8_t kh_bssidMask[6];               // all ones at attach
    uint16_t kh_assocId;
    uint32_t kh_imask;                     // HAL_INT mask last programmed
    kel_hal_ani_stats kh_aniStats;
    kr7100_rf_backend kh_rfBackend;        // filled by the radio's attach
    uint32_t kh_txOkMask, kh_txErrMask, kh_txDescMask, kh_txEolMask, kh_txUrnMask;  // bit n = queue n
    kel_hal_tx_queue kh_txq[KR7100_NUM_TX_QUEUES];
    uint32_t kh_powerMode;                 // KR7100_PM_*
    uint32_t kh_chipSlept;                 // set by every full-sleep request, cleared by the chip reset
    uint32_t kh_ibssWindow;                // TU
    uint32_t kh_antennaSetting;
    uint32_t kh_iqCalState;                // 0 idle, 1 measuring, 2 measured
    uint32_t kh_staId1Defaults;            // ORed into 0x8004 at every reset
    uint32_t kh_miscMode;                  // written to 0x8120 at every reset
    uint32_t kh_tpcRegister;               // 0x80E8: three 6-bit power fields
    uint32_t* kh_rfBanks;                  // the radio's bank shadow words (radio-owned)
    uint16_t* kh_powerTable;               // the radio's power-control table (radio-owned)
    uint32_t kh_powerTableSize;            // bytes
    void* kh_pwrScratch;                   // power-curve scratch (radio-owned; not kr7110)
    uint32_t kh_radio;                     // kr7100_radio_id, chosen at attach
    const kr7100_radio_ini* kh_radioIni;
    uint16_t kh_ratePowerTable[16];        // half dB by rate index
    uint32_t kh_highestRatePower;
    uint32_t kh_reportedPowerLevel;
    uint8_t kh_txPowerFloor;               // dB; 0 none
    kel_hal_ani_config kh_aniConfig;       // copied at attach, triggers and levels
    int16_t kh_powerOffset;                // added to per-frame power indices
    int32_t kh_slotTime;                   // us; -1 unset
    int32_t kh_ackTimeout;                 // us; -1 unset
    uint32_t kh_aniFlags;                  // bit 0: noise immunity active
    uint32_t kh_hasPhyCounters;
    uint32_t kh_aniPeriod;                 // ms
    kel_hal_ani_state* kh_aniCurState;
    kel_hal_ani_state kh_aniStates[KR7100_ANI_STATES];
    int32_t kh_aniLevelTables[KR7100_ANI_TABLES][KR7100_ANI_LEVELS];
    uint32_t kh_txIntrPending;             // queues with transmit interrupts not yet collected

    /* Fields of the handle's description this family keeps to itself. */
    uint32_t kh_chipFlags;                 // KR7100_CHIP_*
    uint32_t kh_isPciExpress;
    uint32_t kh_serdesVariant;             // PCIe SerDes programming variant
    uint8_t kh_kcReadBack;                 // read 0x4010 after every key-table write
    uint32_t kh_rfKillArmed;
    uint32_t kh_diagReg;                   // capability 11
    uint8_t kh_coverageClass;
    int16_t* kh_nfPointer;                 // points at kh_nfDefault
    int16_t kh_nfDefault;                  // -85
    uint32_t kh_rfGainState;               // 0 inactive, 1 probe requested, 2 change needed
    uint32_t kh_auxWord;                   // slots 204, 205
    kel_hal_rate_table kh_rateTables[8];   // this adapter's completed copies, by kr7100_rate_table_id
    uint16_t kh_txChainWord[2];            // the image's two transmit-chain words (no image word carries them yet)
};
static_assert(offsetof(kel_hal_kr7100, kh) == 0, "the handle begins the state block");

inline kel_hal_kr7100* kr7100_from_hal(kel_hal* kh) { return reinterpret_cast<kel_hal_kr7100*>(kh); }

/* The family's constant method template. */
extern const kel_hal kr7100_hal_template;

/* Allocation and template copy (attach step 1): the block or null with
   status 2. PASSIVE. */
kel_hal_kr7100* kr7100NewState(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                               uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                               uint32_t* status);
/* Attach after the block exists: KH_OK or the failing step's status. PASSIVE. */
uint32_t kr7100AttachChip(kel_hal* kh);
