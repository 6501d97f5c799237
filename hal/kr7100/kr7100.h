// The kr7100 family's entry point, its operations (the kel_hal slots it
// fills and the routines its reset shares), and the kr7100 operations other
// families borrow for their templates.
#pragma once

#include "hal/kel_hal.h"
#include "hal/kel_hal_records.h"

/* Attaches a kr7100-family chip (device ids 0x13, 0x1D, 0x1113, 0xF013; the
   dispatch passes 0x1A, 0x1B, 0x1C, 0x1014 and 0xFF19 as 0x13), or null
   with the status set. Resolves serialised register mode 2 to 0. PASSIVE. */
kel_hal* kr7100Attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                      uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                      uint32_t* status);

/* Shared stubs of the method templates. */
bool kel_stub_one_a(kel_hal* kh);                           // slot 181: 1
bool kel_stub_one_b(kel_hal* kh, uint32_t q);               // slot 23: 1, nothing else
void kel_stub_void_c(kel_hal* kh, uint32_t a, uint32_t b);  // slot 136: nothing
uint32_t kel_stub_zero_a(kel_hal* kh);                      // slot 84: 0
// The parameters are there to fit the slot's signature; the result is 0 whatever they hold.
uint32_t kel_stub_zero_b(kel_hal* kh, uint32_t unused, uint32_t a, uint32_t b);  // slot 195: 0

/* ---- attach and detach ---------------------------------------------------- */
void kr7100Detach(kel_hal* kh);
// Takes the bare version and revision instead of a kel_hal, so it can be asked before any HAL
// state exists.
bool kr7100IsMacSupported(uint8_t version, uint8_t revision);
bool kr7100ChipTest(kel_hal* kh);
bool kr7100CheckClockOption(kel_hal* kh);
uint8_t kr7100GetRadioRev(kel_hal* kh);
void kr7100ReadCustomerData(kel_hal* kh, uint8_t* area);
bool kr7100GetChannelEdges(kel_hal* kh, uint16_t flags, uint16_t* low, uint16_t* high);
bool kr7100GetChipPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans);
// The list comes back by pointer: the caller passes the address of a pointer variable, not storage
// for the entries.
uint32_t kr7100GetCalIntervals(kel_hal* kh, kel_hal_cal_interval** list, uint32_t query);
void kr7100GetChainNoiseFloor(kel_hal* kh, int16_t* nf, const kel_channel* chan);
bool kr7100CheckChannel(kel_hal* kh, const kel_channel* chan);

/* ---- reset primitives --------------------------------------------------------- */
bool kr7100SetResetReg(kel_hal* kh, uint32_t bits);
bool kr7100MacStop(kel_hal* kh);
// Works on the HAL's own channel entry, the type of kh_curchan. kr7100CheckChannel and
// kr7100GetChipPowerLimits take the caller's kel_channel instead, and the two types are not
// interchangeable.
bool kr7100ChipReset(kel_hal* kh, const kel_hal_chan_entry* chan);
void kr7100SetOperatingMode(kel_hal* kh, uint32_t opmode);
bool kr7100PhyDisable(kel_hal* kh);
bool kr7100Disable(kel_hal* kh);

/* ---- EEPROM, GPIO, interrupts ------------------------------------------------- */
bool kr7100EepromRead(kel_hal* kh, uint32_t off, uint16_t* data);
bool kr7100EepromWrite(kel_hal* kh, uint32_t off, uint16_t data);
bool kr7100GpioCfgInput(kel_hal* kh, uint32_t pin);
bool kr7100GpioCfgOutput(kel_hal* kh, uint32_t pin, uint32_t type);
bool kr7100GpioCfgOutputLEDoff(kel_hal* kh, uint32_t pin, uint32_t type);
uint32_t kr7100GpioGet(kel_hal* kh, uint32_t pin);
// The pin comes first and the value second. Both are uint32_t, so swapped arguments compile
// without a warning.
bool kr7100GpioSet(kel_hal* kh, uint32_t pin, uint32_t value);
void kr7100GpioSetIntr(kel_hal* kh, uint32_t pin, uint32_t level);
bool kr7100IsInterruptPending(kel_hal* kh);
bool kr7100GetPendingInterrupts(kel_hal* kh, uint32_t* masked, uint32_t type, uint8_t msi_vector, bool no_rtc);
uint32_t kr7100GetInterrupts(kel_hal* kh);
uint32_t kr7100SetInterrupts(kel_hal* kh, uint32_t ints, bool no_rtc);
void kr7100SetTxQInterrupts(kel_hal* kh);

/* HAL_INT bits this family produces beyond the register-aligned ones. */
constexpr uint32_t KR7100_INT_RX = 0x1;
// Bit 5 is also set in KR7100_INT_COMMON (low byte 0xBE), so it survives that mask unchanged.
constexpr uint32_t KR7100_INT_RXORN = 0x20;
// Bit 6 is missing from KR7100_INT_COMMON, as is bit 0 for KR7100_INT_RX: 0xBE is binary 1011
// 1110. Masking a status word with the common bits drops both, so they have to be set by name.
constexpr uint32_t KR7100_INT_TX = 0x40;
// Bit 24 is the top bit of KR7100_INT_COMMON and so is covered by that mask too.
constexpr uint32_t KR7100_INT_GPIO = 0x01000000;
// This bit and the two below lie above KR7100_INT_COMMON, whose highest bit is 24, so a masked
// copy of the status register does not carry them.
constexpr uint32_t KR7100_INT_TSFOOR = 0x04000000;
constexpr uint32_t KR7100_INT_FATAL = 0x40000000;
// Bit 31, so masks that hold it must stay in an unsigned 32-bit type; in a signed one the value
// turns negative and comparisons change.
constexpr uint32_t KR7100_INT_GLOBAL = 0x80000000;
// The bits set are 1 to 5, 7, 11, 12, 14 to 18 and 24. Because the positions agree on both sides,
// these can be copied with a single AND. A bit may be added here only if its position is the same
// in HAL_INT and in the register.
constexpr uint32_t KR7100_INT_COMMON = 0x0107D8BE;   // same bit in HAL_INT and the status register

/* ---- key cache ---------------------------------------------------------------- */
uint16_t kr7100GetKeyCacheSize(kel_hal* kh);
bool kr7100ResetKeyCacheEntry(kel_hal* kh, uint16_t entry);
bool kr7100IsKeyCacheEntryValid(kel_hal* kh, uint16_t entry);
bool kr7100SetKeyCacheEntry(kel_hal* kh, uint16_t entry, const kel_hal_keyval* key, const uint8_t* mac, bool masked);
// Takes the address without a key, so the address of an entry can be set in a call separate from
// kr7100SetKeyCacheEntry.
bool kr7100SetKeyCacheEntryMac(kel_hal* kh, uint16_t entry, const uint8_t* mac);

/* ---- addresses, TSF, beacon timers, counters, MAC timing ------------------------ */
void kr7100GetMacAddress(kel_hal* kh, uint8_t* mac);
bool kr7100SetMacAddress(kel_hal* kh, const uint8_t* mac);
void kr7100GetBssIdMask(kel_hal* kh, uint8_t* mask);
bool kr7100SetBssIdMask(kel_hal* kh, const uint8_t* mask);
void kr7100WriteAssocid(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id);
void kr7100ForceTsfSync(kel_hal* kh, const uint8_t* bssid, uint16_t assoc_id);
// The TSF counts microseconds, so 32 bits wrap after about 71.6 minutes. Compare two values by
// unsigned difference, or use kr7100GetTsf64 where longer spans matter.
uint32_t kr7100GetTsf32(kel_hal* kh);
uint64_t kr7100GetTsf64(kel_hal* kh);
uint64_t kr7100GetTsf2_64(kel_hal* kh);
void kr7100ResetTsf(kel_hal* kh);
bool kr7100DetectCardPresent(kel_hal* kh);
// The noise-immunity code calls this whenever it turns the counters on or off, restarts a
// measuring window on chips with hardware phy counters, or handles a MIB interrupt. It therefore
// has to be callable with the interrupt's lock held.
void kr7100UpdateMibMacStats(kel_hal* kh);
void kr7100GetMibMacStats(kel_hal* kh, kel_hal_mib_stats* stats);
uint32_t kr7100GetDefAntenna(kel_hal* kh);
bool kr7100SetSlotTime(kel_hal* kh, uint32_t us);
bool kr7100SetAckTimeout(kel_hal* kh, uint32_t us);
uint32_t kr7100GetAckTimeout(kel_hal* kh);
void kr7100SetCoverageClass(kel_hal* kh, uint8_t coverage_class, uint32_t now);
// Four uint32_t in a row: period, duration, start, flags. The compiler cannot catch a wrong order
// here, nor in kr7100BeaconInit, where the next beacon comes before the period.
uint32_t kr7100SetQuiet(kel_hal* kh, uint32_t period, uint32_t duration, uint32_t next_start, uint32_t flags);
void kr7100BeaconInit(kel_hal* kh, uint32_t next_beacon, uint32_t period, uint32_t opmode);
void kr7100SetStaBeaconTimers(kel_hal* kh, const kel_hal_beacon_state* bs);
void kr7100GetMibCycleCounts(kel_hal* kh, kel_hal_cycle_counts* counts);
void kr7100ClearMibCounters(kel_hal* kh);
uint32_t kr7100GetCcaThreshold(kel_hal* kh);
uint32_t kr7100GetCurRssi(kel_hal* kh);
uint32_t kr7100MarkCurrentChannel(kel_hal* kh, kel_channel* out);

/* ---- power modes, PCI Express power save, wake-on-wireless ---------------------- */
bool kr7100SetPowerMode(kel_hal* kh, uint32_t mode, bool set_chip);
// Waking is the one of these three transitions that reports a result; the two sleep calls below
// return nothing, so a caller can check for failure here alone.
bool kr7100SetPowerModeAwake(kel_hal* kh, bool set_chip);
void kr7100SetPowerModeSleep(kel_hal* kh, bool set_chip);
void kr7100SetPowerModeNetworkSleep(kel_hal* kh, bool set_chip);
void kr7100ConfigPciPowerSave(kel_hal* kh, uint32_t restore, uint32_t power_off);
void kr7100WowApplyPattern(kel_hal* kh, const uint8_t* pattern, const uint8_t* mask, uint32_t index,
                           uint32_t length);
bool kr7100WowEnable(kel_hal* kh, uint32_t events, uint32_t timer_s, bool clear_bssid, bool offload);
uint32_t kr7100WowWakeUp(kel_hal* kh, bool offload);
void kr7100WowLoadKeepAlive(kel_hal* kh);

/* ---- capabilities, modes, rate tables, antennas, LEDs, RF kill, clock ----------- */
/* Wireless modes and radio-kill capability from the first-generation image. */
bool kr7100FillCapabilityInfo(kel_hal* kh);
uint32_t kr7100GetCapability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t* result);
bool kr7100SetCapability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t value, uint32_t* status);
// Result and size are both outputs. The caller passes the address of a pointer, so the call hands
// back a location and does not fill a buffer the caller supplied.
bool kr7100GetDiagState(kel_hal* kh, uint32_t request, const void* args, uint32_t args_size, void** result,
                        uint32_t* result_size);
uint32_t kr7100GetWirelessModes(kel_hal* kh);
kel_hal_rate_table* kr7100GetRateTable(kel_hal* kh, uint32_t mode);
bool kr7100SetRegulatoryDomain(kel_hal* kh, uint16_t regdomain, uint32_t* status);
void kr7100GetDescInfo(kel_hal* kh, kel_hal_desc_info* info);
uint32_t kr7100SelectAntConfig(kel_hal* kh, uint32_t cfg);
uint32_t kr7100SetProxySta(kel_hal* kh, bool on);
void kr7100SetPcuConfig(kel_hal* kh);
void kr7100EnableTpc(kel_hal* kh);
void kr7100SetLedState(kel_hal* kh, uint32_t state);
void kr7100SetNetworkLedState(kel_hal* kh, uint32_t on);
void kr7100SetPowerLedState(kel_hal* kh, uint32_t on);
bool kr7100SetAntennaSwitch(kel_hal* kh, uint32_t setting, const kel_channel* chan, uint8_t* tx_chainmask,
                            uint8_t* rx_chainmask, uint8_t* changed);
void kr7100SetDefAntenna(kel_hal* kh, uint32_t antenna);
void kr7100EnableRfKill(kel_hal* kh);
void kr7100SetupClock(kel_hal* kh, uint32_t opmode);
void kr7100RestoreClock(kel_hal* kh, uint32_t opmode);
int16_t kr7100GetNfAdjust(kel_hal* kh, const kel_hal_chan_entry* chan);

/* ---- transmit power ------------------------------------------------------------ */
struct kel_hal_legacy_target_list;
/* Slot 9: limit (half dB, at most 63) and extra offset stored, the power
   recomputed on the current channel; false before the first reset. */
bool kr7100SetTxPowerLimit(kel_hal* kh, uint32_t limit, uint16_t extra, uint32_t tpc);
// Here power_limit comes before tpc, while kr7100SetRateTable takes tpc before limit. Both are
// int32_t in both calls, so check the order when passing them on.
bool kr7100SetTransmitPower(kel_hal* kh, kel_hal_chan_entry* e, uint16_t* xpd_gains, int32_t power_limit,
                            uint32_t unused, int32_t tpc);
bool kr7100SetRateTable(kel_hal* kh, const kel_hal_chan_entry* e, int32_t tpc, int32_t limit, int16_t* lowest,
                        int16_t* highest);
// The list type is only forward declared in this header, which is enough for a reference; code
// that builds or reads a list needs its full definition.
void kr7100TargetPowerForChannel(kel_hal* kh, const kel_hal_chan_entry* e, const kel_hal_legacy_target_list& list,
                                 int16_t* out);
/* Twice the edge power of the band edges' entry for freq, or 63. */
int32_t kr7100CtlEdgePower(uint16_t freq, const uint16_t* chans, const int16_t* powers, const uint16_t* flags);
void kr7100CorrectCckPower(kel_hal* kh, int32_t delta);

/* ---- receive -------------------------------------------------------------------- */
uint32_t kr7100GetRxDP(kel_hal* kh, uint32_t queue);
// The descriptor address comes before the queue, unlike kr7100GetRxDP, where the queue is the sole
// argument after kh. Both are uint32_t, so a swap goes unnoticed by the compiler.
void kr7100SetRxDP(kel_hal* kh, uint32_t rxdp, uint32_t queue);
bool kr7100StopDmaReceive(kel_hal* kh, uint32_t timeout_us);
void kr7100StartPcuReceive(kel_hal* kh, bool scanning);
void kr7100StopPcuReceive(kel_hal* kh);
void kr7100SetMulticastFilter(kel_hal* kh, uint32_t lo, uint32_t hi);
uint32_t kr7100GetRxFilter(kel_hal* kh);
// Replaces the filter with bits. To change one bit, read with kr7100GetRxFilter, modify and write
// back, as kr7100AniReset does for the phy-error bit; passing just the one bit would drop the
// others.
void kr7100SetRxFilter(kel_hal* kh, uint32_t bits);
bool kr7100SetupRxDesc(kel_hal* kh, void* ds, uint32_t size, uint32_t flags);
uint32_t kr7100ProcRxDesc(kel_hal* kh, void* ds, uint32_t pa, void* next_ds, uint64_t tsf, kel_rx_status* rs);
uint32_t kr7100GetRxKeyIdx(kel_hal* kh, void* ds, uint8_t* key_ix, uint8_t* status);
// Differs from kr7100ProcRxDesc in its arguments: no tsf, but the receive buffer, after the
// status.
uint32_t kr7100ProcRxDescFast(kel_hal* kh, void* ds, uint32_t pa, void* next_ds, kel_rx_status* rs, void* buf);
void kr7100PromiscMode(kel_hal* kh, bool on);
void kr7100ReadPktlogReg(kel_hal* kh, uint32_t* filter, uint32_t* config, uint32_t* phy_mask, uint32_t* pktlog);
// The four values follow the same order as the outputs of kr7100ReadPktlogReg, so a saved set can
// be passed back as it was read, with enable in front.
void kr7100WritePktlogReg(kel_hal* kh, bool enable, uint32_t filter, uint32_t config, uint32_t phy_mask,
                          uint32_t pktlog);

/* ---- RF gain ladder ----------------------------------------------------------- */
void kr7100InitGainLadder(kel_hal* kh);

/* ---- small slots -------------------------------------------------------------- */
void kr7100SetAuxWord(kel_hal* kh, uint32_t value);
uint32_t kr7100GetAuxWord(kel_hal* kh);
uint32_t kr7100GetWlanActiveGpio(kel_hal* kh, uint32_t unused, uint32_t value, uint32_t pin);
