// Configuration values addressed by numeric id: the device's configuration
// copy, derived fields and flag bits, and a few hardware-layer values. The
// caller serialises changes; no lock is taken.
#include "lmac/kel_dev_core.h"
#include "lmac/kel_settings.h"
#include "lmac/kel_tx.h"

namespace {

// Reads and writes device settings by number through two switches, one to get and one to set. A
// read copies a device field, tests or unpacks a flag bit, or asks the hardware layer. A write
// narrows the value to its field and, for some ids, also runs an update or tells the protocol
// layer. Several ids can be read but have no case of their own in the setter. Both functions
// answer 0 or kRefused.
constexpr int32_t kRefused = -1;

/* Chain masks: the value limited to the chip's chains, 0 meaning all of them. */
uint8_t limit_chainmask(kel_dev* sc, uint32_t cap, uint32_t value)
{
    // With a chip mask of 3, a value of 7 is stored as 3, 1 stays 1, and 0 becomes 3.
    uint32_t chip = kel_dev_hal_cap_value(sc->sc_hal, cap);
    return (uint8_t)(value ? (value & chip) : chip);
}

/* Power limits are half-dB values 0..63; negatives would wrap to 0xFFFF. */
bool txpow_limit_ok(uint32_t value)
{
    // Seen as signed, 0xFFFFFFFF is -1 and is refused; 63 is the largest value that passes.
    int32_t v = (int32_t)value;
    return v >= 0 && v < 64;
}

/* The rb detector's two modes exclude each other; the same mode number twice is refused. */
int32_t set_rb_mode(kel_dev* sc, uint32_t id, uint32_t value)
{
    uint32_t other = id == KEL_CFG_RB_MANUAL ? KEL_RB_MODE_AUTO : KEL_RB_MODE_MANUAL;
    // All refusals come before the first change, so a refused call leaves both the mode and the
    // hardware layer as they were. One mode has to be switched off before the other can be
    // switched on.
    if (!sc->rb_enabled || sc->rb_mode == other || value == sc->rb_mode)
        return kRefused;
    if (id == KEL_CFG_RB_MANUAL) {
        // Any non-zero value selects manual mode, and the hardware layer is then given exactly 1
        // or 0.
        sc->rb_mode = value ? KEL_RB_MODE_MANUAL : KEL_RB_MODE_OFF;
        kel_rb_hal_rx(sc, value ? 1 : 0);
    } else if (value) {
        // The mode first: the restart is posted only to an automatic detector.
        sc->rb_mode = KEL_RB_MODE_AUTO;
        kel_rb_rx_event(sc);
    } else {
        sc->rb_mode = KEL_RB_MODE_OFF;
    }
    return 0;
}

}  // namespace

// On refusal *value is left unwritten, so callers must check the result before using it.
int32_t kel_get_config_param(kel_dev* sc, uint32_t id, uint32_t* value, void*)
{
    kel_hal* kh = sc->sc_hal;
    switch (id) {
    case KEL_CFG_TXCHAINMASK: *value = sc->sc_tx_chainmask; break;
    case KEL_CFG_RXCHAINMASK: *value = sc->sc_rx_chainmask; break;
    case KEL_CFG_TX_CHAINMASK_LEGACY: *value = sc->sc_tx_chainmask_legacy; break;
    case KEL_CFG_RX_CHAINMASK_LEGACY: *value = sc->sc_rx_chainmask_legacy; break;
    case KEL_CFG_CHAINMASK_SEL: *value = sc->sc_chainmask_sel; break;
    case KEL_CFG_TX_AMPDU: *value = (kel_dev_flags(sc) & KEL_F_TX_AGGR) ? 1 : 0; break;
    case KEL_CFG_AMPDU_LIMIT: *value = sc->sc_max_aggr_len; break;
    case KEL_CFG_AMPDU_SUBFRAMES: *value = sc->sc_max_aggr_subframes; break;
    case KEL_CFG_BURST_ENABLE: *value = sc->sc_burst_enable; break;
    case KEL_CFG_BURST_DURATION: *value = sc->sc_burst_duration; break;
    case KEL_CFG_BURST_LENGTH_LIMIT: *value = sc->sc_burst_length_limit; break;
    case KEL_CFG_TXPOWER_LIMIT_2G: *value = sc->sc_txpow_limit_2g; break;
    case KEL_CFG_TXPOWER_LIMIT_5G: *value = sc->sc_txpow_limit_5g; break;
    case KEL_CFG_TXPOWER_LIMIT_OVERRIDE: *value = sc->sc_txpow_config; break;
    case KEL_CFG_PCIE_POWERSAVE: *value = sc->sc_aspm_mode; break;
    case KEL_CFG_PCIE_ASPM: *value = sc->sc_aspm_bits; break;
    case KEL_CFG_NO_STUCK_BEACON: *value = sc->sc_bstuck_noreset; break;
    case KEL_CFG_CABQ_READYTIME: *value = sc->sc_cabq_readytime; break;
    case KEL_CFG_DEBUG_MASK: {
        // Builds the word from four mask bytes, lowest categories first: 0x80 in byte 1 reads back
        // as 0x8000, category 15. Each byte is widened to unsigned before its shift, so byte 3 can
        // fill bit 31.
        uint32_t low = 0;
        for (uint32_t i = 0; i < 4; i++)
            low |= (uint32_t)sc->sc_print.mask[i] << (8 * i);
        *value = low;
        break;
    }
    case KEL_CFG_TXPOWER_SCALE: *value = sc->sc_txpow_setting; break;
    case KEL_CFG_ACK_TIMEOUT: *value = kh->kh_get_ack_timeout(kh); break;
    // Both ids are views of the one rb_mode field, so at most one of them reads 1, and both read 0
    // when the detector is off.
    case KEL_CFG_RB_MANUAL: *value = sc->rb_mode == KEL_RB_MODE_MANUAL ? 1 : 0; break;
    case KEL_CFG_RB_AUTO: *value = sc->rb_mode == KEL_RB_MODE_AUTO ? 1 : 0; break;
    case KEL_CFG_RB_TIMEOUT: *value = sc->rb_timeout; break;
    case KEL_CFG_RB_THRESHOLD: *value = sc->rb_threshold; break;
    case KEL_CFG_AMSDU_IN_AMPDU: *value = (kel_dev_flags2(sc) & KEL_F2_AMSDU_IN_AMPDU) ? 1 : 0; break;
    // The setting is a two-bit number in bits 6 and 7, not a switch: a flag word with only bit 7
    // set gives 2.
    case KEL_CFG_RX_STBC: *value = (kel_dev_flags2(sc) & KEL_F2_RX_STBC_MASK) >> KEL_F2_RX_STBC_SHIFT; break;
    case KEL_CFG_TX_STBC: *value = (kel_dev_flags2(sc) & KEL_F2_TX_STBC) ? 1 : 0; break;
    case KEL_CFG_LDPC: *value = (kel_dev_flags3(sc) & KEL_F3_LDPC) ? 1 : 0; break;
    case KEL_CFG_PARAM_33: *value = sc->sc_param_33; break;
    case KEL_CFG_BMISS_IMMUNITY: *value = sc->sc_bmiss_immunity; break;
    // The query's status is not looked at: the word holds what it wrote.
    case KEL_CFG_CAP_65: kh->kh_get_capability(kh, 65, 0, value); break;
    case KEL_CFG_CAP_66: kh->kh_get_capability(kh, 66, 0, value); break;
    case KEL_CFG_CAP_109: kh->kh_get_capability(kh, 109, 0, value); break;
    case KEL_CFG_LED_CONFIG_A: *value = sc->sc_config.led.steady_on; break;
    case KEL_CFG_LED_CONFIG_B: *value = sc->sc_config.led.default_on; break;
    default:
        // The hardware layer gets an index counted from the first extra id, so these ids must stay
        // consecutive and in order.
        if (id >= KEL_CFG_EXTRA_PARAM_0 && id <= KEL_CFG_EXTRA_PARAM_3) {
            *value = kh->kh_get_extra_param(kh, id - KEL_CFG_EXTRA_PARAM_0);
            break;
        }
        return kRefused;
    }
    return 0;
}

// *value is read before the id is looked at, so the pointer must be valid even for an id that will
// be refused.
int32_t kel_set_config_param(kel_dev* sc, uint32_t id, const uint32_t* value, void*)
{
    kel_hal* kh = sc->sc_hal;
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    uint32_t v = *value;
    switch (id) {
    case KEL_CFG_TXCHAINMASK: sc->sc_tx_chainmask = limit_chainmask(sc, 33, v); break;
    case KEL_CFG_RXCHAINMASK: sc->sc_rx_chainmask = limit_chainmask(sc, 34, v); break;
    // Unlike the two HT masks above, the legacy masks keep the low eight bits as given; 0 is
    // stored as 0 and does not stand for all chains.
    case KEL_CFG_TX_CHAINMASK_LEGACY: sc->sc_tx_chainmask_legacy = (uint8_t)v; break;
    case KEL_CFG_RX_CHAINMASK_LEGACY: sc->sc_rx_chainmask_legacy = (uint8_t)v; break;
    case KEL_CFG_CHAINMASK_SEL: sc->sc_chainmask_sel = (uint8_t)v; break;
    // Only bit 0 counts for the on/off settings kept in flag words: 1 and 3 switch aggregation on,
    // 0 and 2 switch it off.
    case KEL_CFG_TX_AMPDU: kel_dev_word_set(&sc->sc_flags, KEL_F_TX_AGGR, (v & 1) != 0); break;
    case KEL_CFG_AMPDU_LIMIT: sc->sc_max_aggr_len = v; break;
    case KEL_CFG_AMPDU_SUBFRAMES: sc->sc_max_aggr_subframes = v; break;
    case KEL_CFG_BURST_ENABLE: sc->sc_burst_enable = v; break;
    case KEL_CFG_BURST_DURATION: sc->sc_burst_duration = v; break;
    case KEL_CFG_BURST_LENGTH_LIMIT: sc->sc_burst_length_limit = v; break;
    case KEL_CFG_TXPOWER_LIMIT_2G:
        if (!txpow_limit_ok(v))
            return kRefused;
        // The range check has already passed, so the narrowing loses nothing; a refused value
        // leaves the previous limit in place.
        sc->sc_txpow_limit_2g = (uint16_t)v;
        break;
    case KEL_CFG_TXPOWER_LIMIT_5G:
        if (!txpow_limit_ok(v))
            return kRefused;
        sc->sc_txpow_limit_5g = (uint16_t)v;
        break;
    case KEL_CFG_TXPOWER_LIMIT_OVERRIDE: sc->sc_txpow_config = (uint16_t)v; break;
    case KEL_CFG_PCIE_POWERSAVE: sc->sc_aspm_mode = (uint8_t)v; break;
    case KEL_CFG_PCIE_ASPM: sc->sc_aspm_bits = (uint8_t)v; break;
    case KEL_CFG_NO_STUCK_BEACON: sc->sc_bstuck_noreset = (uint8_t)v; break;
    case KEL_CFG_CABQ_READYTIME:
        // The update is handed only the device, so the new percentage must be in its field first.
        sc->sc_cabq_readytime = (uint8_t)v;
        kel_cabq_update(sc);
        break;
    case KEL_CFG_DEBUG_MASK:
        // Rewrites all 32 low categories, clearing as well as setting: 0x21 turns on 0 and 5 and
        // turns the other thirty off. Category 32 is out of reach of this id.
        for (uint32_t i = 0; i < 32; i++)
            kdl_print_mask_set_bit(sc->sc_print.mask, i, (v >> i) & 1);
        break;
    case KEL_CFG_TXPOWER_SCALE:
        // Programs a changed scale, keeps what the hardware layer took, and
        // asks for a reset in any case.
        sc->sc_txpow_setting = (uint16_t)v;
        kel_update_txpow_setting(sc);
        break;
    // No copy is kept in the device object; a later read asks the hardware layer again.
    case KEL_CFG_ACK_TIMEOUT: kh->kh_set_ack_timeout(kh, v); break;
    case KEL_CFG_RB_MANUAL:
    case KEL_CFG_RB_AUTO: return set_rb_mode(sc, id, v);
    case KEL_CFG_RB_TIMEOUT: sc->rb_timeout = (uint16_t)v; break;
    case KEL_CFG_RB_THRESHOLD: sc->rb_threshold = (uint8_t)v; break;
    case KEL_CFG_AMSDU_IN_AMPDU: kel_dev_word_set(&sc->sc_flags2, KEL_F2_AMSDU_IN_AMPDU, (v & 1) != 0); break;
    case KEL_CFG_RX_STBC:
        // The value is cut to two bits before the shift, so it cannot spill into neighbouring
        // flags: 2 becomes 0x80, and 5 becomes 1, stored as 0x40.
        kel_dev_word_change(&sc->sc_flags2, KEL_F2_RX_STBC_MASK, (v & 3) << KEL_F2_RX_STBC_SHIFT);
        // Both the callback table and its entry may be absent. The flag is changed beforehand, so
        // a callback that reads it back sees the new state. The last argument is 0 for receive and
        // 1 for transmit.
        if (cb && cb->stbc_change)
            cb->stbc_change(sc->sc_ieee, v & 3, 0);
        break;
    case KEL_CFG_TX_STBC:
        kel_dev_word_set(&sc->sc_flags2, KEL_F2_TX_STBC, (v & 1) != 0);
        if (cb && cb->stbc_change)
            cb->stbc_change(sc->sc_ieee, v & 1, 1);
        break;
    case KEL_CFG_LDPC:
        kel_dev_word_set(&sc->sc_flags3, KEL_F3_LDPC, (v & 1) != 0);
        if (cb && cb->ldpc_change)
            cb->ldpc_change(sc->sc_ieee, v & 1);
        break;
    case KEL_CFG_PARAM_33: sc->sc_param_33 = (uint8_t)v; break;
    case KEL_CFG_BMISS_IMMUNITY: sc->sc_bmiss_immunity = v; break;
    case KEL_CFG_LED_CONFIG_A:
        // The value goes into the device's own configuration copy, which is also where a read
        // finds it.
        sc->sc_config.led.steady_on = (uint8_t)v;
        kel_led_reconfig(sc);
        break;
    case KEL_CFG_LED_CONFIG_B:
        sc->sc_config.led.default_on = (uint8_t)v;
        kel_led_reconfig(sc);
        break;
    default:
        if (id >= KEL_CFG_EXTRA_PARAM_0 && id <= KEL_CFG_EXTRA_PARAM_3) {
            kh->kh_set_extra_param(kh, id - KEL_CFG_EXTRA_PARAM_0, v);
            break;
        }
        return kRefused;
    }
    return 0;
}
