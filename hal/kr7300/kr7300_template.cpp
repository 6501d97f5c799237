// The kr7300 method template: the operation in each kel_hal slot for every
// chip of the family. A slot whose operation is not part of this build is
// left empty; the device layer tests family-shared slots before calling.
#include "hal/ieee80211_return_zero.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7300/kr7300_capability.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_state.h"

/* A slot not named below is empty on purpose. */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

const kel_hal kr7300_hal_template = {
    /* Transmit queues and descriptors */
    .kh_start_tx_dma = kel_stub_one_b,

    /* Noise immunity, capabilities, diagnostics */
    .kh_get_capability = kr7300_get_capability,
    .kh_set_capability = kr7300_set_capability,

    /* Addresses, regulatory */
    .kh_set_regulatory_domain = kr7200SetRegulatoryDomain,

    /* TSF and MAC miscellany */
    .kh_get_rf_gain = kel_stub_zero_a,
    .kh_set_def_antenna = kr7200SetDefAntenna,
    .kh_set_coverage_class = kel_stub_void_cw,

    /* Key cache */
    .kh_get_key_cache_size = kr7100GetKeyCacheSize,

    /* Noise floor, beacons, interrupts */
    .kh_get_chan_noise = kel_hal_get_chan_noise,
    .kh_set_extra_param = kel_stub_void_c,

    /* Hang detection and 802.11n MAC */
    .kh_get_capability_mask = kr7300_get_capability_mask,

    /* Dumps, PPM, spur, chains */
    .kh_set_single_rx_chain = kr7200SetSingleRxChain,
    .kh_is_multi_stream = kel_stub_one_a,

    /* Bluetooth coexistence */
    .kh_get_bt_active_gpio = kel_stub_zero_b,
    .kh_get_wlan_active_gpio = kr7300_get_wlan_active_gpio,

    /* Generic timers and miscellany */
    .kh_set_aux_word = kr7300_set_aux_word,
    .kh_get_aux_word = kr7300_get_aux_word,

    /* Beacon processing in hardware and the rest */
    .kh_check_channel = kr7200CheckChannel,
    .kh_get_channel_edges = kr7200GetChannelEdges,
    .kh_get_wireless_modes = kr7300_get_wireless_modes,
    .kh_eeprom_read = kr7300_eeprom_read_word,
    .kh_eeprom_write = kr7300_eeprom_write,
    .kh_get_eeprom_image = kr7300_get_eeprom_image,
    .kh_reserved_253 = ieee80211_return_zero,
};
