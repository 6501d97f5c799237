// The lower layers' configuration records from the registry groups: the
// device layer's from group 4 (some LED options from group 3), the hardware
// layer's from group 5, and the switches the NDIS layer reads itself.
// Values reach here range-checked by their records (an out-of-range value
// took the record's default).
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_registry.h"

namespace {

// Where the values live in their groups (the records of
// mp_registry_records.cpp put them there).
// Group 4: the device layer's.
constexpr uint32_t kG4LedPin0 = 0;               // "gpioPinFunc0": the link LED's pin
constexpr uint32_t kG4LedFunc0 = 2;              // "LinkLEDFunc": enable, pin, active high
constexpr uint32_t kG4LedPin1 = 6;               // "gpioPinFunc1": the activity LED's pin
constexpr uint32_t kG4LedFunc1 = 8;              // "ActivityLEDFunc"
constexpr uint32_t kG4LedFunc2 = 10;             // "ConnectionLEDFunc"
constexpr uint32_t kG4LedCustom = 12;            // "gpioLedCustom": the pattern set
constexpr uint32_t kG4LedDefaultOn = 14;         // "LinkLEDDefaultOn"
constexpr uint32_t kG4LedHwStateOff = 18;        // "DisableLED01": no hardware LED state
constexpr uint32_t kG4LedSharedPin0 = 20;        // "sharedGpioFunc0": the link LED's pin is shared
constexpr uint32_t kG4LedPin2 = 46;              // "gpioPinFunc2": the connection LED's pin
constexpr uint32_t kG4ExtChanMode = 32;          // "extendedChanMode"
constexpr uint32_t kG4TxPower = 36;              // "overRideTxPower"
constexpr uint32_t kG4WfdOnChanTime = 40;        // "WfdOnChanTime"
constexpr uint32_t kG4TxAggr = 64;               // "txAggrEnable"
constexpr uint32_t kG4RxAggr = 70;               // "rxAggrEnable"
constexpr uint32_t kG4TxAmsdu = 72;              // "txAmsduEnable"
constexpr uint32_t kG4AggrLimit = 74;            // "aggrLimit"
constexpr uint32_t kG4AggrSubframes = 76;        // "aggrSubframes"
constexpr uint32_t kG4RtsProtection = 84;        // "rtsProtectionEnable"
constexpr uint32_t kG4EdmaStopRecvDelay = 90;    // "edmaStopRecvDelay"
constexpr uint32_t kG4Spectral = 92;             // "spectralEnable", then the scan count, scan and FFT periods
constexpr uint32_t kG4SpectralCount = 94;
constexpr uint32_t kG4SpectralPeriod = 96;
constexpr uint32_t kG4SpectralFftPeriod = 98;
constexpr uint32_t kG4RxRifs = 102;              // "rxRifsEnable", "rxRifsTimeout", "rxRifsSkipThresh": the rb
constexpr uint32_t kG4RxRifsTimeout = 104;       //   detector's mode, quiet time (ms) and gap pairs
constexpr uint32_t kG4RxRifsThreshold = 106;
constexpr uint32_t kG4TxChainMask = 108;         // "txChainMask", "rxChainMask", then the legacy pair
constexpr uint32_t kG4RxChainMask = 110;
constexpr uint32_t kG4TxChainMaskLegacy = 112;
constexpr uint32_t kG4RxChainMaskLegacy = 114;
constexpr uint32_t kG4RxChainDetectRef = 118;    // "rxChainDetectRef", thresholds 5/2 GHz, deltas 5/2 GHz
constexpr uint32_t kG4WowEnable = 128;           // "wowEnable": software wake offload
constexpr uint32_t kG4NoWakeOnApLost = 130;      // "disableWakeOnApLost"
constexpr uint32_t kG4NoStopSoftApWow = 132;     // "disableStopSoftAPWow"
constexpr uint32_t kG4ForceMagicOffload = 138;   // "forceSTDMagicOffload": magic packet always armed
constexpr uint32_t kG4ShmemAllocRetry = 144;     // "shMemAllocRetry"
constexpr uint32_t kG4SwBeaconProcess = 146;     // "swBeaconProcess"
constexpr uint32_t kG4DisableRfSilent = 148;     // "disableRFSilent"
constexpr uint32_t kG4RfKillDelayDetect = 150;   // "rfKillDelayDetect"
constexpr uint32_t kG4AntDivDbg = 158;           // "showAntDivDbgInfo", "antDivLowRssiCfg", "antDivFastDivBias"
constexpr uint32_t kG4AntDivLowRssi = 160;
constexpr uint32_t kG4AntDivFastBias = 162;
constexpr uint32_t kG4SlowAntDiv = 164;          // "slowAntDivEnable", threshold, minimum dwell, settle
constexpr uint32_t kG4SlowAntDivThreshold = 166;
constexpr uint32_t kG4SlowAntDivMinDwell = 168;
constexpr uint32_t kG4SlowAntDivSettle = 170;
constexpr uint32_t kG4Stbc = 172;                // "stbcEnable"
constexpr uint32_t kG4Ldpc = 174;                // "ldpcEnable"
constexpr uint32_t kG4Paprd = 176;               // "paprdEnable"
constexpr uint32_t kG4BtLowAckPwr = 178;         // "btCoexLowACKPwr", then the coexistence group in order:
constexpr uint32_t kG4BtCoex = 180;              // "btCoexEnable"
constexpr uint32_t kG4BtModule = 182;            // "btModule", the three GPIO selections, "btActivePolarity",
constexpr uint32_t kG4BtScheme = 192;            // "btScheme", "btPeriod", "btDutyCycle"
constexpr uint32_t kG4BtAgent = 200;             // "btCoexAgent", stomp type, aggregation limit, weight,
constexpr uint32_t kG4BtAntDiv = 208;            // "btCoexAntDivEnable", PTA, isolation, RSSI-mode profile,
constexpr uint32_t kG4BtEnhanceA2dp = 216;       // "btCoexEnhanceA2DP", the two stomp words, misc,
constexpr uint32_t kG4BtPeakDet = 224;           // "btCoexdisablePKDET", "btCoexConCurTx"
constexpr uint32_t kG4MciIntDefer = 256;         // "mci_int_defer"
constexpr uint32_t kG4BtSingleAnt = 198;         // "btSingleAnt": the board shares an antenna with Bluetooth
constexpr uint32_t kG4C3WarPeriod = 228;         // "c3WarTimerPeriod", "c3WarEnable", "c3WarTimer2"
constexpr uint32_t kG4C3WarEnable = 230;
constexpr uint32_t kG4C3WarTimer2 = 232;
constexpr uint32_t kG4SmartAntenna = 234;        // "forceSmartAntenna"
constexpr uint32_t kG4LnaDivBtAnt = 246;         // "lnaDivUseBtAntEnable"
constexpr uint32_t kG4HwTxRetries = 24;          // "HwTxRetries": tries per frame over the rate series
constexpr uint32_t kG411nTxRetry = 260;          // "11nTXRetry", one byte
constexpr uint32_t kG4EapolRetry = 264;          // "maxTxEpaolRetry"
constexpr uint32_t kG4MgmtRetry = 266;           // "maxTxMgmtRetry"
constexpr uint32_t kG4TxqMinDepth = 268;         // "NonAggrMaxTxqDepth"
constexpr uint32_t kG4GenTimerCheck = 270;       // "genTimerIsrCheckIntval"
constexpr uint32_t kG4Country = 278;             // "ccode", 4 bytes of text
constexpr uint32_t kG4NetworkAddress = 282;      // "NetworkAddress"
constexpr uint32_t kG4WmodeSelect = 288;         // "wModeSelect", 32-bit
constexpr uint32_t kG4WmodeSelectHt = 292;       // "NetBand", 32-bit
// Group 5: the hardware layer's.
constexpr uint32_t kG5PciePowerSave = 4;         // "halPciePowerSaveEnable"
constexpr uint32_t kG5PcieSerdesWrite = 6;       // "halPcieSerDesWrite"
constexpr uint32_t kG5PcieClockReq = 12;         // "halPcieClockReq"
constexpr uint32_t kG5PllPowerSave = 20;         // "halPllPwrSave"
constexpr uint32_t kG5HtEnable = 22;             // "htEnable"
constexpr uint32_t kG5PilotDeweight = 24;        // "pDeweight"
constexpr uint32_t kG5MciConfig = 26;            // "mciConfig"
constexpr uint32_t kG5RttCtrl = 28;              // "halRttCtrl"
constexpr uint32_t kG5CalReuse = 30;             // "halCalReuse"
constexpr uint32_t kG5WowOffload = 34;           // "halWowOffload": the offload feature word
constexpr uint32_t kG5Nlo = 54;                  // "halNlo"
constexpr uint32_t kG5AniEnable = 64;            // "enableANI"
constexpr uint32_t kG5AntennaSwitch = 80;        // "antennaSwitch"
constexpr uint32_t kG5ForceBias = 84;            // "forceBias": the kr7200's forced synthesiser divider
constexpr uint32_t kG5ForceBiasAuto = 86;        // "forceBiasAuto": the divider chosen by frequency
constexpr uint32_t kG5SerializeRegMode = 90;     // "serializeRegMode"
constexpr uint32_t kG5FastClock = 96;            // "fastClockEnable"
constexpr uint32_t kG5DefaultAntCfg = 98;        // "defaultAntCfg"
constexpr uint32_t kG5Msi = 110;                 // "MSISupported"
constexpr uint32_t kG5HwMfp = 112;               // "hwMfpSupport"
constexpr uint32_t kG5ShortRetry = 128;          // "halShortRetry"
constexpr uint32_t kG5LongRetry = 130;           // "halLGRetry"
// Group 3 (the protocol layer's record as it is): the transmit-status
// reporting switch "CCXUpdateXmitStatus", and the LED options whose
// one-byte records sit in the part of the record the protocol layer leaves
// to the miniport.
constexpr uint32_t kG3TxStatusReporting = 86;
constexpr uint32_t kG3LedActiveHigh0 = 115;      // "gpioFunc0ActHi", "gpioFunc1ActHi", "gpioFunc2ActHi"
constexpr uint32_t kG3LedActiveHigh1 = 117;
constexpr uint32_t kG3LedActiveHigh2 = 119;
constexpr uint32_t kG3LedChip = 121;             // "WiFiLEDEnable": the chip's own LED outputs too
constexpr uint32_t kG3LedSteadyOn = 123;         // "softLEDEnable": the steady patterns
constexpr uint32_t kG3LedSwap = 125;             // "swapDefaultLED": link and activity roles exchanged
// The station power-save values, by name: the group keeps them where their
// records put them, which are not the places the protocol layer's record
// reads them from.
constexpr uint32_t kG3PsPoll = 1;                // "psPollEnabled"
constexpr uint32_t kG3SleepPwrSave = 12;         // "SleepTimePwrSave", "SleepTimePerf", "SleepTimePwrSaveMax": 16-bit
constexpr uint32_t kG3SleepPerf = 14;
constexpr uint32_t kG3SleepPwrSaveMax = 16;
constexpr uint32_t kG3AwakePwrSave = 20;         // "AwakeTimePwrSave", "AwakeTimePerf", "AwakeTimePwrSaveMax": 32-bit
constexpr uint32_t kG3AwakePerf = 24;
constexpr uint32_t kG3AwakePwrSaveMax = 28;
constexpr uint32_t kG3SmpsDynamic = 185;         // "smpsDynamic"

// The group, or its records' defaults when the adapter has no block.
const UCHAR* group_or_defaults(const UCHAR* group, ULONG index, UCHAR* scratch)
{
    if (group)
        return group;
    NdisZeroMemory(scratch, MP_REG_GROUP_SIZE[index]);
    MpReadRegistryEntry(nullptr, scratch, MpRegGroups[index].Table, MpRegGroups[index].Count);
    return scratch;
}

uint8_t u8(const UCHAR* g, uint32_t off) { return (uint8_t)MpRegU16(g, off); }

}  // namespace

void MpRegistryProtocolConfig(const UCHAR* group3, ieee80211_reg_params* c)
{
    NdisZeroMemory(c, sizeof *c);
    if (!group3)
        return;
    NdisMoveMemory(c, group3, sizeof *c);
    // Power save per mode 3, 2, 1 (maximum saving, saving, performance), then
    // the SM power-save switch and the PS-Poll flag.
    c->rp_ps_param_a = MpRegU16(group3, kG3SleepPwrSaveMax);
    c->rp_ps_param_b = MpRegU16(group3, kG3SleepPwrSave);
    c->rp_ps_param_c = MpRegU16(group3, kG3SleepPerf);
    c->rp_ps_param_d = MpRegU32(group3, kG3AwakePwrSaveMax);
    c->rp_ps_param_e = MpRegU32(group3, kG3AwakePwrSave);
    c->rp_ps_param_f = MpRegU32(group3, kG3AwakePerf);
    c->rp_ps_param_g = group3[kG3SmpsDynamic];
    c->rp_ps_param_h = group3[kG3PsPoll];
}

void MpRegistryDeviceConfig(const UCHAR* group4, const UCHAR* group3, kel_dev_config* c)
{
    UCHAR scratch[MP_REG_GROUP_SIZE[4]];
    const UCHAR* g = group_or_defaults(group4, 4, scratch);
    UCHAR scratch3[MP_REG_GROUP_SIZE[3]];
    const UCHAR* g3 = group_or_defaults(group3, 3, scratch3);
    NdisZeroMemory(c, sizeof *c);

    NdisMoveMemory(c->macaddr, g + kG4NetworkAddress, 6);
    NdisMoveMemory(c->country, g + kG4Country, sizeof c->country);
    c->country[sizeof c->country - 1] = 0;
    c->xchanmode = u8(g, kG4ExtChanMode);
    c->txpow = MpRegU16(g, kG4TxPower);
    c->wmode_sel = MpRegU32(g, kG4WmodeSelect);
    c->wmode_sel_ht = MpRegU32(g, kG4WmodeSelectHt);
    c->p2p_on_chan_time = MpRegU16(g, kG4WfdOnChanTime);

    c->tx_aggr = u8(g, kG4TxAggr);
    c->rx_aggr = u8(g, kG4RxAggr);
    c->rb_mode = MpRegU16(g, kG4RxRifs);
    c->rb_timeout = MpRegU16(g, kG4RxRifsTimeout);
    c->rb_threshold = u8(g, kG4RxRifsThreshold);
    c->amsdu_in_ampdu = u8(g, kG4TxAmsdu);
    c->max_aggr_len = MpRegU16(g, kG4AggrLimit);
    c->max_aggr_subframes = MpRegU16(g, kG4AggrSubframes);
    c->rts_all_data = u8(g, kG4RtsProtection);
    c->rx_stop_delay_ms = MpRegU16(g, kG4EdmaStopRecvDelay);
    c->spectral_enable = u8(g, kG4Spectral);

    kel_led_config& led = c->led;
    led.gpio_pin[0] = u8(g, kG4LedPin0);
    led.gpio_pin[1] = u8(g, kG4LedPin1);
    led.gpio_pin[2] = u8(g, kG4LedPin2);
    led.function_word[0] = MpRegU16(g, kG4LedFunc0);
    led.function_word[1] = MpRegU16(g, kG4LedFunc1);
    led.function_word[2] = MpRegU16(g, kG4LedFunc2);
    led.custom_mode = (int8_t)u8(g, kG4LedCustom);
    led.default_on = u8(g, kG4LedDefaultOn);
    led.hw_led_off = u8(g, kG4LedHwStateOff);
    led.shared_pin[0] = u8(g, kG4LedSharedPin0);
    led.active_high[0] = g3[kG3LedActiveHigh0];
    led.active_high[1] = g3[kG3LedActiveHigh1];
    led.active_high[2] = g3[kG3LedActiveHigh2];
    led.chip_led = g3[kG3LedChip];
    led.steady_on = g3[kG3LedSteadyOn];
    led.swap = g3[kG3LedSwap];
    c->spectral_scan_count = MpRegU16(g, kG4SpectralCount);
    c->spectral_scan_period = MpRegU16(g, kG4SpectralPeriod);
    c->spectral_fft_period = MpRegU16(g, kG4SpectralFftPeriod);

    c->ht_tx_chainmask = u8(g, kG4TxChainMask);
    c->ht_rx_chainmask = u8(g, kG4RxChainMask);
    c->legacy_tx_chainmask = u8(g, kG4TxChainMaskLegacy);
    c->legacy_rx_chainmask = u8(g, kG4RxChainMaskLegacy);
    for (uint32_t i = 0; i < 5; i++)
        c->rx_config[i] = u8(g, kG4RxChainDetectRef + 2 * i);

    c->hw_beacon_proc_disable = u8(g, kG4SwBeaconProcess);
    c->shmem_attempts = u8(g, kG4ShmemAllocRetry);
    c->rfkill_disable = u8(g, kG4DisableRfSilent);
    c->rfkill_delay_detect = u8(g, kG4RfKillDelayDetect);
    c->slow_antdiv_enable = u8(g, kG4SlowAntDiv);
    c->slow_antdiv_threshold = (int8_t)u8(g, kG4SlowAntDivThreshold);
    c->slow_antdiv_min_dwell_ms = MpRegU16(g, kG4SlowAntDivMinDwell);
    c->slow_antdiv_settle_ms = MpRegU16(g, kG4SlowAntDivSettle);
    c->ant_div_dbg = u8(g, kG4AntDivDbg);
    c->ant_div_low_rssi = MpRegU16(g, kG4AntDivLowRssi);
    c->ant_div_fast_bias = u8(g, kG4AntDivFastBias);
    c->stbc_enable = u8(g, kG4Stbc);
    c->ldpc_enable = u8(g, kG4Ldpc);
    c->paprd_enable = u8(g, kG4Paprd);
    c->btcoex_enable = u8(g, kG4BtCoex);
    kel_bt_coex_config& bt = c->btcoex;
    bt.low_ack_pwr = MpRegU16(g, kG4BtLowAckPwr);
    bt.module = u8(g, kG4BtModule);
    bt.active_gpio = u8(g, kG4BtModule + 2);
    bt.wlan_active_gpio = u8(g, kG4BtModule + 4);
    bt.priority_gpio = u8(g, kG4BtModule + 6);
    bt.active_polarity = u8(g, kG4BtModule + 8);
    bt.scheme = u8(g, kG4BtScheme);
    bt.period = u8(g, kG4BtScheme + 2);
    bt.duty_cycle = u8(g, kG4BtScheme + 4);
    bt.single_ant = MpRegU16(g, kG4BtSingleAnt);
    bt.agent = MpRegU16(g, kG4BtAgent);
    bt.stomp_type = u8(g, kG4BtAgent + 2);
    bt.aggr_limit = u8(g, kG4BtAgent + 4);
    bt.weight = MpRegU16(g, kG4BtAgent + 6);
    bt.ant_div = MpRegU16(g, kG4BtAntDiv);
    bt.disable_pta = MpRegU16(g, kG4BtAntDiv + 2);
    bt.isolation = u8(g, kG4BtAntDiv + 4);
    bt.rssi_profile = MpRegU16(g, kG4BtAntDiv + 6);
    bt.enhance_a2dp = MpRegU16(g, kG4BtEnhanceA2dp);
    bt.stomp_a2dp = MpRegU16(g, kG4BtEnhanceA2dp + 2);
    bt.stomp_sco = MpRegU16(g, kG4BtEnhanceA2dp + 4);
    bt.misc = MpRegU16(g, kG4BtEnhanceA2dp + 6);
    bt.peakdet = MpRegU16(g, kG4BtPeakDet);
    bt.concur_tx = MpRegU16(g, kG4BtPeakDet + 2);
    c->mci_int_defer = u8(g, kG4MciIntDefer);
    c->bt_ant_share = u8(g, kG4BtSingleAnt);
    c->lna_div_enable = u8(g, kG4LnaDivBtAnt);
    c->c3_war_value = u8(g, kG4C3WarPeriod);
    c->c3_war_enable = u8(g, kG4C3WarEnable);
    c->c3_war_fallback = u8(g, kG4C3WarTimer2);
    c->smartant_enable = u8(g, kG4SmartAntenna);
    c->data_tries = g[kG411nTxRetry];
    c->tx_total_tries = u8(g, kG4HwTxRetries);
    c->eapol_tries = u8(g, kG4EapolRetry);
    c->mgmt_tries = u8(g, kG4MgmtRetry);
    c->txq_min_depth = u8(g, kG4TxqMinDepth);
    c->gen_timer_poll_limit = MpRegU16(g, kG4GenTimerCheck);
    c->wow_switch[0] = u8(g, kG4WowEnable);
    c->wow_switch[1] = u8(g, kG4NoWakeOnApLost);
    c->wow_switch[2] = u8(g, kG4NoStopSoftApWow);
    c->wow_switch[3] = u8(g, kG4ForceMagicOffload);
    c->wow_pme = u8(g, MP_G4_KEEP_LINK_PME);   // "WowEnablePME": the armed chip may signal PME
}

void MpRegistryHalConfig(const UCHAR* group5, kel_hal_config_block* c)
{
    UCHAR scratch[MP_REG_GROUP_SIZE[5]];
    const UCHAR* g = group_or_defaults(group5, 5, scratch);
    NdisZeroMemory(c, sizeof *c);

    c->kc_ht_enable = MpRegU16(g, kG5HtEnable);
    c->kc_antenna_switch = MpRegU16(g, kG5AntennaSwitch);
    c->kc_mci_config = MpRegU16(g, kG5MciConfig);
    c->kc_pcie_powersave = MpRegU16(g, kG5PciePowerSave);
    c->kc_pcie_clock_req = MpRegU16(g, kG5PcieClockReq);
    c->kc_pll_pwrsave = (uint8_t)MpRegU16(g, kG5PllPowerSave);
    c->kc_serialize_reg_mode = MpRegU16(g, kG5SerializeRegMode);
    c->kc_nlo = MpRegU16(g, kG5Nlo);

    kel_hal_config_common& k = c->kc_common;
    k.kc_cal_reuse = MpRegU16(g, kG5CalReuse);
    k.kc_rtt = MpRegU16(g, kG5RttCtrl);
    k.kc_pilot_deweight = MpRegU16(g, kG5PilotDeweight);
    k.kc_ani_enable = (uint8_t)MpRegU16(g, kG5AniEnable);
    k.kc_fast_clock = (uint8_t)MpRegU16(g, kG5FastClock);
    k.kc_msi = (uint8_t)MpRegU16(g, kG5Msi);
    k.kc_hw_mfp = MpRegU16(g, kG5HwMfp);
    k.kh_defaultShortRetry = MpRegU16(g, kG5ShortRetry);
    k.kc_long_retry = MpRegU16(g, kG5LongRetry);
    k.kc_default_antenna = (uint8_t)MpRegU16(g, kG5DefaultAntCfg);
    k.kc_pcie_serdes = (uint8_t)MpRegU16(g, kG5PcieSerdesWrite);
    k.kc_wow_feature = MpRegU16(g, kG5WowOffload);
    k.kc_synth_div_force = (uint8_t)MpRegU16(g, kG5ForceBias);
    k.kc_synth_div_auto = (uint8_t)MpRegU16(g, kG5ForceBiasAuto);
}

BOOLEAN MpRegTxStatusReporting(MP_ADAPTER* adapter)
{
    const UCHAR* g3 = MpGetRegistryGroup(adapter, 3);
    return g3 && g3[kG3TxStatusReporting] ? TRUE : FALSE;
}
