// The coexistence record: attach with the wiring's set-up, detach, the
// information query, the scheme operation, the reset hooks and the per-vap
// and per-node bookkeeping the schemes read.
#include <cstring>
#include <initializer_list>

#include "hal/kel_hal_capability.h"
#include "lmac/kel_dev.h"
#include "lmac/kel_dev_core.h"

namespace {

// Both periods are in milliseconds. The 2-wire detector and the watchdog each use their own timer,
// and attach starts one or the other, never both.
constexpr uint32_t kDetectPeriodMs = 1000;
constexpr uint32_t kWatchdogPeriodMs = 1000;
constexpr uint32_t kMorvath = 0x280, kTesselin = 0x2C0;
constexpr uint8_t kOpmodeBtAmp = 9;

// The 32-byte mode record per Bluetooth module; its values are the
// hardware layer's business: placeholders of that shape.
const kel_hal_bt_coex_config kModuleConfig[] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0},
};
static_assert(sizeof(kel_hal_bt_coex_config) == 32, "one 32-byte record per module");

// Unpacks one packed registry word. A zero low byte means the word is not configured and leaves
// cfg as it was, which after attach's memset is all zero. For example 0x02843201 gives enable 1,
// stompAudioIntrvl 2, stompAudioNoneIntrvl 3, stompAudioPeriodicalIntrvl 4 and rssiThreshold 0x28
// = 40; the cast drops bits 28-31.
void take_stomp_cfg(kel_bt_coex_stomp_cfg* cfg, uint32_t word)
{
    if (!(word & 0xFF))
        return;
    cfg->enable = word & 1;
    cfg->stompAudioIntrvl = (word >> 8) & 0xF;
    cfg->stompAudioNoneIntrvl = (word >> 12) & 0xF;
    cfg->stompAudioPeriodicalIntrvl = (word >> 16) & 0xF;
    cfg->rssiThreshold = (uint8_t)(word >> 20);
}

// Unpacks the low-ACK-power word, again ignoring it when the low byte is zero. The limit is read
// as a signed byte, so 0x00D86401 sets lowACKPower, a receive threshold of 100 and an rssiTxLimit
// of -40. A low byte that is non-zero but even still takes both numbers without setting the flag.
void take_low_ack(kel_bt_coex_info* bt, uint32_t word)
{
    if (!(word & 0xFF))
        return;
    if (word & 1)
        kel_bt_set(&bt->flags, lowACKPower);
    bt->btRcvThreshold = (uint16_t)((word >> 8) & 0xFF);
    bt->rssiTxLimit = (int8_t)(word >> 16);
}

// Unlike the two helpers above, a zero word is acted on here: it turns both configuration bits
// off. The running state KEL_BTF_ANTDIV_ON is dropped in each case, so diversity starts out
// inactive.
void take_ant_div(kel_bt_coex_info* bt, uint32_t word)
{
    kel_bt_clear(&bt->flags, KEL_BTF_ANTDIV_CFG1 | KEL_BTF_ANTDIV_CFG2 | KEL_BTF_ANTDIV_ON);
    if (word & 1)
        kel_bt_set(&bt->flags, KEL_BTF_ANTDIV_CFG1);
    if (word & 2)
        kel_bt_set(&bt->flags, KEL_BTF_ANTDIV_CFG2);
}

// A hardware layer without the kh_mci_state hook answers 0 to each query, so attach leaves the
// matching capability flags clear.
uint32_t mci_query(kel_hal* kh, uint32_t op)
{
    return kh->kh_mci_state ? kh->kh_mci_state(kh, op, nullptr) : 0;
}

// A module number past the end of the table falls back to row 0: with three rows, modules 0 to 2
// select their own and module 3 selects row 0. The result is never null.
const kel_hal_bt_coex_config* module_config(uint32_t module)
{
    const uint32_t n = sizeof kModuleConfig / sizeof kModuleConfig[0];
    return &kModuleConfig[module < n ? module : 0];
}

// The wired 3-wire and MCI tail: the watchdog and the hardware out of
// coexistence until a scheme starts.
void common_tail(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    // The work item is set up before the timer starts, because the timer handler schedules it and
    // the first tick must find it ready.
    kel_workitem_init(sc->sc_osdev, &bt->watchdog_work, kel_bt_watchdog_defer, sc);
    // A timer that fails to initialise is simply not started; attach carries on and still returns
    // 0, and detach skips the timer.
    if (kel_internal_timer_init(sc->sc_osdev, &bt->watchdog_timer, kWatchdogPeriodMs, kel_bt_watchdog_timer, sc))
        kel_internal_timer_start(&bt->watchdog_timer);
    std::memset(&bt->cur_scheme, 0, sizeof bt->cur_scheme);
    sc->sc_hal->kh_bt_coex_disable(sc->sc_hal);
}

// Guards each index into the eight-entry vap array: ids 0 to 7 pass, anything larger is logged and
// the caller drops the event.
bool valid_if_id(kel_dev* sc, uint32_t if_id)
{
    if (if_id < KEL_BT_COEX_MAX_VAPS)
        return true;
    kel_debug_print(sc, KEL_DBG_STATE, "%s: invalid if_id = %d\n", __func__, (int)if_id);
    return false;
}

bool chip_has_peakdet(kel_dev* sc)
{
    const uint32_t v = kel_hal_get_device_info(sc->sc_hal, 1);
    return v == kMorvath || v == kTesselin;
}

// Counts from the vap states themselves, not from vap_up_count, so vap_down gets a figure that
// already reflects the state it has just written.
uint32_t vaps_up(const kel_bt_coex_info* bt)
{
    uint32_t n = 0;
    for (const kel_bt_coex_vap& v : bt->vap)
        n += v.state == KEL_VAP_UP;
    return n;
}

// Vap join with bt_lock held.
void vap_join_locked(kel_dev* sc, uint32_t if_id)
{
    kel_bt_coex_vap* v = &sc->sc_btinfo.vap[if_id];
    // A join is accepted from DOWN or CREATE. A BT-AMP vap may also join while UP, since
    // kel_bt_coex_assoc sends it back to JOIN from there. From DELETED, JOIN or any other UP vap
    // the request is logged and the state stays.
    const bool ok = v->state == KEL_VAP_DOWN || v->state == KEL_VAP_CREATE ||
                    (v->state == KEL_VAP_UP && v->opmode == kOpmodeBtAmp);
    if (!ok) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: Incorrect vap state %s\n", __func__,
                        kel_bt_coex_vap_state_name(v->state));
        return;
    }
    v->state = KEL_VAP_JOIN;
    // The WLAN state is derived from the vap states, so it is refreshed after the change and while
    // bt_lock is still held, as that function requires.
    kel_bt_coex_wlan_state_update(sc, 0);
}

}  // namespace

const char* kel_bt_coex_opmode_name(uint32_t opmode)
{
    switch (opmode) {
    case 0: return "IBSS";
    case 1: return "STA";
    case 6: return "HOSTAP";
    case 8: return "MONITOR";
    case 9: return "BTAMP";
    default: return "UNKNOWN";
    }
}

const char* kel_bt_coex_vap_state_name(uint32_t state)
{
    // The table is indexed by the KEL_VAP_* values, so its order must follow them; a new state
    // needs a new name here and a larger bound below.
    static const char* const names[] = {"VAP_DELETED", "VAP_CREATE", "VAP_JOIN", "VAP_UP", "VAP_DOWN"};
    return state < 5 ? names[state] : "UNKNOWN";
}

// Rebuilds the record from the configuration, then arms the hardware according to bt_coex_config:
// 1 to 3 are 2-wire, 4 is 3-wire and 5 is MCI. It returns 0 on each path, so a caller cannot tell
// from the result whether coexistence was enabled; KEL_F3_BTCOEX tells that.
int kel_bt_coex_attach(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kel_hal* kh = sc->sc_hal;
    const kel_bt_coex_config& cfg = sc->sc_config.btcoex;
    const uint8_t keep_lcr = bt->pcie_lcr_bits;
    // The clear stops at pcie_lcr_bits, so that field and the ones after it, which belong to the
    // device core, survive an attach. Everything before it is wiped, including the timers, the
    // lock and the scheme pointer, so no timer or scheme may be live at this point.
    std::memset(bt, 0, offsetof(kel_bt_coex_info, pcie_lcr_bits));
    bt->pcie_lcr_bits = keep_lcr;

    kel_hal_bt_coex_info* hi = &bt->hal_info;
    hi->bt_module = cfg.module;
    hi->bt_coex_config = sc->sc_config.btcoex_enable;
    hi->bt_active_gpio = cfg.active_gpio;
    hi->bt_priority_gpio = cfg.priority_gpio;
    hi->wlan_active_gpio = cfg.wlan_active_gpio;
    hi->bt_active_polarity = cfg.active_polarity;
    hi->bt_single_ant = cfg.single_ant;
    hi->cfg_duty_cycle = cfg.duty_cycle;
    hi->isolation = cfg.isolation;
    hi->cfg_period = cfg.period;
    if (cfg.misc) {
        if (cfg.misc & 1)
            kel_bt_set(&bt->flags2, assocUtilimateStomp);
        if (cfg.misc & 2)
            kel_bt_set(&bt->flags2, trafficShapingEn);
        if (cfg.misc & 4)
            kel_bt_set(&bt->flags2, trafficShapingPFSDetEn);
    }

    bt->ps_poll = 1;
    // The order is that of the sco_timing slots, in microseconds: TM_LOW 1010, TM_HIGH 1220,
    // TM_INTRVL 3750, TM_IDLE 2580, no eSCO delay, and 900 for the last poll.
    static const uint16_t timing[6] = {1010, 1220, 3750, 2580, 0, 900};
    std::memcpy(bt->sco_timing, timing, sizeof timing);

    // Free slots are marked by -1. The zeros left by the memset would not do, as 0 would read as a
    // link id in use.
    for (kel_bt_coex_mci_profile& p : bt->mci_profile) {
        p.handle = -1;
        p.type = -1;
    }
    for (int32_t& link : bt->mci_status)
        link = -1;
    for (kel_bt_coex_acl_profile& p : bt->acl_profile)
        p.type = p.handle = p.role = -1;
    bt->activeProfile = 0;
    kel_bt_clear(&bt->flags, KEL_BTF_SLAVE_PAN);
    kel_bt_clear(&bt->flags2, KEL_BTF2_PEAKDET_READ);

    // With coexistence disabled the record keeps its defaults, but the lock is not initialised and
    // KEL_F3_BTCOEX is not set by attach. Detach, the scheme operation and information type 1 test
    // that flag and return early.
    if (hi->bt_coex_config == 0)
        return 0;

    kel_dev_word_set(&sc->sc_flags3, KEL_F3_BTCOEX, true);
    bt->coex_active = 0;
    bt->bt_state = KEL_BT_IDLE;
    bt->bmiss_thresh = 20;
    kdl_os_spin_lock_init(&bt->bt_lock);
    // The wiring record is handed to the hardware layer before the switch, so that the enable and
    // configure calls below come after it.
    kh->kh_set_bt_coex_info(kh, hi);

    switch (hi->bt_coex_config) {
    case 1:
    case 2:
    case 3:
        // Maps configurations 1, 2 and 3 to chain masks 3, 2 and 1. The mask is only stored here;
        // it applies once Bluetooth has been detected.
        bt->bt_chainmask = (uint8_t)(4 - hi->bt_coex_config);
        kel_debug_print(sc, KEL_DBG_STATE, "%s: 2-wire configuration.\n", __func__);
        kh->kh_bt_coex_enable(kh);
        // Tells detach that there is a GPIO interrupt to take back; the other configurations leave
        // it 0.
        bt->hw_gpio_armed = 1;
        // Armed for the active level, the line is taken to rest at the other
        // one: the first interrupt is then an edge, not a level met again
        // that would stay asserted.
        bt->gpio_level = hi->bt_active_polarity ? 0 : 1;
        kh->kh_gpio_set_intr(kh, hi->bt_active_gpio, hi->bt_active_polarity);
        if (kel_internal_timer_init(sc->sc_osdev, &bt->active_check_timer, kDetectPeriodMs, kel_bt_coex_active_check,
                                    sc))
            kel_internal_timer_start(&bt->active_check_timer);
        break;
    case 4:
        if (cfg.agent & 1)
            kel_bt_set(&bt->flags, btCoexAgent);
        // Module 2 ignores the configured PTA word and uses fixed values. For the others bit 0 is
        // the switch and bits 16-23 the RSSI threshold, so 0x00320001 gives disablePTA 1 and a
        // threshold of 50.
        if (hi->bt_module == 2) {
            bt->disablePTA = 1;
            bt->pta_rssi_threshold = 40;
        } else {
            bt->disablePTA = cfg.disable_pta & 1;
            bt->pta_rssi_threshold = (uint8_t)(cfg.disable_pta >> 16);
        }
        // The "not configured" value goes in first, because take_low_ack returns without touching
        // the threshold when its word is unset. Placed after that call it would overwrite a
        // configured threshold.
        bt->btRcvThreshold = 0xFFFF;
        take_ant_div(bt, cfg.ant_div);
        take_low_ack(bt, cfg.low_ack_pwr);
        kh->kh_bt_coex_config(kh, module_config(hi->bt_module));
        common_tail(sc);
        break;
    case 5:
        if (cfg.agent & 1)
            kel_bt_set(&bt->flags, btCoexAgent);
        take_low_ack(bt, cfg.low_ack_pwr);
        // Each non-zero answer turns on one feature bit. The flags were cleared by the memset, so
        // a zero answer needs no action. KEL_BTF_TESSELIN_1 later decides how kel_bt_coex_bt_off
        // judges Bluetooth to be off.
        if (mci_query(kh, 23))
            kel_bt_set(&bt->flags, KEL_BTF_MCI_TUNING);
        if (mci_query(kh, 25))
            kel_bt_set(&bt->flags, KEL_BTF_CONCUR_ALLOWED);
        if (mci_query(kh, 30))
            kel_bt_set(&bt->flags, KEL_BTF_MORVATH);
        if (mci_query(kh, 31))
            kel_bt_set(&bt->flags, KEL_BTF_TESSELIN_1);
        if (mci_query(kh, 32))
            kel_bt_set(&bt->flags, KEL_BTF_TESSELIN_2);
        kel_bt_clear(&bt->flags2, KEL_BTF2_TS_ON | KEL_BTF2_PFS_DET_RUNNING);
        kel_bt_clear(&bt->audio_stomp, wlanStompAudio);
        take_stomp_cfg(&bt->stompA2DPCfg, cfg.stomp_a2dp);
        take_stomp_cfg(&bt->stompSCOCfg, cfg.stomp_sco);
        take_ant_div(bt, cfg.ant_div);
        kel_debug_print(sc, KEL_DBG_STATE, "(MCI) %s: MCI coex is enabled. Tuning = %d\n", __func__,
                        (kel_bt_get(&bt->flags) & KEL_BTF_MCI_TUNING) ? 1 : 0);
        // Configure first, then common_tail: the tail ends by disabling coexistence in the
        // hardware, which has to be the last word until a scheme starts.
        kh->kh_bt_coex_config(kh, module_config(hi->bt_module));
        common_tail(sc);
        break;
    // An unknown value is only logged. KEL_F3_BTCOEX stays set and the lock is usable, but no
    // timer, work item or GPIO interrupt is set up.
    default:
        kel_debug_print(sc, KEL_DBG_STATE, "%s: Unknown configuration %d.\n", __func__, hi->bt_coex_config);
        break;
    }
    return 0;
}

void kel_bt_coex_detach(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    if (!(kel_dev_flags3(sc) & KEL_F3_BTCOEX))
        return;
    // The scheme is stopped before the shared timers go. KEL_BTF_DETACHING is held just for the
    // length of the stop call, so code run from it can tell a detach from an ordinary scheme
    // change.
    if (bt->scheme) {
        kel_bt_set(&bt->flags, KEL_BTF_DETACHING);
        kel_bt_coex_stop_scheme(sc);
        kel_bt_clear(&bt->flags, KEL_BTF_DETACHING);
    }
    // The watchdog timer schedules the work item: the timer goes first.
    for (kel_internal_timer* t : {&bt->active_check_timer, &bt->watchdog_timer}) {
        // Attach sets up at most one of these timers, and its initialisation can fail, so each is
        // checked before it is cancelled and freed.
        if (kel_internal_timer_is_initialized(t)) {
            kel_internal_timer_cancel(t);
            kel_internal_timer_free(t);
        }
    }
    // The magic value shows that common_tail initialised the work item; in the 2-wire
    // configurations it was never set up.
    if (bt->watchdog_work.magic == KEL_WORKITEM_MAGIC)
        kel_workitem_free(&bt->watchdog_work);
    if (bt->hw_gpio_armed) {
        sc->sc_hal->kh_gpio_set_intr(sc->sc_hal, bt->hal_info.bt_active_gpio, 2);
        bt->hw_gpio_armed = 0;
    }
}

// Answers without taking bt_lock, so the fields of a type 2 record may come from different
// moments. Type 0 gives the running scheme's type or 0, type 1 gives 1 while management work, an
// ACL link or an SCO link is present, and type 2 fills the caller's record. 0xFFFFFFFF means an
// unsupported type or a missing buffer.
uint32_t kel_bt_coex_get_info(kel_dev* sc, uint32_t type, void* out)
{
    const kel_bt_coex_info* bt = &sc->sc_btinfo;
    switch (type) {
    case 0:
        return bt->scheme ? bt->scheme->type : 0;
    case 1:
        if (!(kel_dev_flags3(sc) & KEL_F3_BTCOEX))
            return 0;
        return (bt->mgtPending || bt->mgt_holdoff || kel_bt_coex_acl_count(bt) || (kel_bt_get(&bt->flags) & KEL_BTF_SCO)) ? 1 : 0;
    case 2: {
        // The protocol layer's radio method has no record to give.
        if (!out)
            return 0xFFFFFFFF;
        kel_bt_coex_info_record* r = (kel_bt_coex_info_record*)out;
        r->bt_enable = bt->bt_enable;
        r->coex_active = bt->coex_active;
        r->bt_state = bt->bt_state;
        r->wlan_state = bt->wlan_state;
        r->wlan_scanState = bt->wlan_scanState;
        r->wlan_chan = bt->wlan_chan;
        r->wlan_rssi = (uint8_t)bt->wlan_rssi;
        // Only bits 0 and 5 are replaced and the caller's other bits are kept. With the agent bit
        // set and no SCO stomp, 0xC1 becomes 0xE0. KEL_BTF_SCO_STOMP is itself bit 0, so it needs
        // no shift.
        r->flag_byte = (uint8_t)((r->flag_byte & ~0x21) | (kel_bt_get(&bt->flags) & KEL_BTF_SCO_STOMP) |
                                 ((kel_bt_get(&bt->flags) & btCoexAgent) ? 0x20 : 0));
        // The size is that of the destination, which has five entries against the record's six, so
        // the last-poll value is left out.
        std::memcpy(r->sco_timing, bt->sco_timing, sizeof r->sco_timing);
        return 0;
    }
    default:
        kel_debug_print(sc, KEL_DBG_STATE, "%s: Unsupported info type %d.\n", __func__, (int)type);
        return 0xFFFFFFFF;
    }
}

// The type only has an effect when it suits the running scheme: 0 raises the SCO stomp, 1 and 2
// drop it, 3 is for A2DP and 4 for hardware 3-wire. Other combinations do nothing but still return
// 1, because the result says only whether a scheme was running.
uint32_t kel_bt_coex_op(kel_dev* sc, uint32_t type)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    if (!(kel_dev_flags3(sc) & KEL_F3_BTCOEX))
        return 0;
    kdl_os_spin_lock(&bt->bt_lock);
    const kel_bt_coex_scheme* scheme = bt->scheme;
    if (scheme) {
        if (scheme->type == KEL_BT_SCHEME_SCO && type <= 2)
            kel_bt_coex_sco_stomp(sc, type == 0 ? 1 : 0);
        else if (scheme->type == KEL_BT_SCHEME_A2DP && type == 3)
            kel_bt_coex_a2dp_stomp_deferred(sc);
        else if (scheme->type == KEL_BT_SCHEME_HW3WIRE && type == 4)
            kel_bt_coex_hw3wire_rssi_profile_clear(sc);
    }
    os_spin_unlock(&bt->bt_lock);
    return scheme ? 1 : 0;
}

void kel_bt_coex_reset_start(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if (bt->scheme && bt->coex_active == 1) {
        // The mark is set before pause and, in kel_bt_coex_reset_end, cleared after resume, so
        // both SCO callbacks run with KEL_BT_SCO_IN_RESET visible. Reset start and end must
        // therefore come in pairs.
        if (bt->scheme->type == KEL_BT_SCHEME_SCO)
            bt->scheme->sco_flags |= KEL_BT_SCO_IN_RESET;
        bt->scheme->pause(sc, bt);
    }
    os_spin_unlock(&bt->bt_lock);
}

void kel_bt_coex_reset_end(kel_dev* sc)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if (bt->scheme && bt->coex_active == 1) {
        bt->scheme->resume(sc, bt);
        if (bt->scheme->type == KEL_BT_SCHEME_SCO)
            bt->scheme->sco_flags &= ~KEL_BT_SCO_IN_RESET;
    }
    os_spin_unlock(&bt->bt_lock);
}

void kel_bt_coex_vap_create(kel_dev* sc, const kel_bt_coex_vap_event* ev)
{
    if (!valid_if_id(sc, ev->if_id))
        return;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    kel_bt_coex_vap* v = &bt->vap[ev->if_id];
    // The entry is taken over whatever its former state. Setting node_num to 0 is enough to forget
    // old nodes, since the node functions look only at slots below that count.
    v->state = KEL_VAP_CREATE;
    v->if_id = (uint8_t)ev->if_id;
    v->opmode = (uint8_t)ev->value;
    v->node_num = 0;
    os_spin_unlock(&bt->bt_lock);
}

void kel_bt_coex_vap_delete(kel_dev* sc, const kel_bt_coex_vap_event* ev)
{
    if (!valid_if_id(sc, ev->if_id))
        return;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    kel_bt_coex_vap* v = &bt->vap[ev->if_id];
    // A wrong order of events is reported but not refused: the vap becomes DELETED either way.
    if (v->state != KEL_VAP_CREATE && v->state != KEL_VAP_DOWN)
        kel_debug_print(sc, KEL_DBG_STATE, "%s: vap[%d] = %s is deleted before down.\n", __func__, (int)ev->if_id,
                        kel_bt_coex_vap_state_name(v->state));
    v->state = KEL_VAP_DELETED;
    os_spin_unlock(&bt->bt_lock);
}

void kel_bt_coex_vap_join(kel_dev* sc, const kel_bt_coex_vap_event* ev)
{
    if (!valid_if_id(sc, ev->if_id))
        return;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    vap_join_locked(sc, ev->if_id);
    os_spin_unlock(&bt->bt_lock);
}

void kel_bt_coex_vap_down(kel_dev* sc, const kel_bt_coex_vap_event* ev)
{
    if (!valid_if_id(sc, ev->if_id))
        return;
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    kel_bt_coex_vap* v = &bt->vap[ev->if_id];
    // Remembered before the state is overwritten, because the steps further down apply only to a
    // vap that really was up.
    const bool was_up = v->state == KEL_VAP_UP;
    // A repeated down skips the clearing and the WLAN state update, yet still reaches the ASPM
    // call at the end.
    if (v->state != KEL_VAP_DOWN) {
        v->state = KEL_VAP_DOWN;
        v->chan = 0;
        v->chanflags = 0;
        v->node_num = 0;
        kel_bt_coex_wlan_state_update(sc, 0);
    }
    bool switch_peakdet = false;
    // The count is taken after this vap was marked DOWN, so 0 means it was the last one up. The
    // decision and the flag change are made under bt_lock; the switch itself waits in
    // switch_peakdet until the lock is released.
    if (was_up && vaps_up(bt) == 0 && (sc->sc_config.btcoex.peakdet & 1) && chip_has_peakdet(sc) &&
        (kel_bt_get(&bt->flags2) & KEL_BTF2_PEAKDET_ENABLED)) {
        kel_bt_set(&bt->flags2, KEL_BTF2_PEAKDET_ON);
        switch_peakdet = true;
    }
    // Sending the channel map needs bt_lock held, so this stays ahead of the unlock. It comes
    // after chan was zeroed and the WLAN state refreshed.
    if (was_up && kel_dev_hal_cap(sc->sc_hal, 118) && (kel_bt_get(&bt->flags) & btCoexAgent))
        kel_coex_mci_update_wlan_channels(sc);
    os_spin_unlock(&bt->bt_lock);
    if (switch_peakdet)
        kel_bt_coex_set_peakdet(sc, 0);
    kel_pcie_aspm_control(sc, 0);
}

void kel_bt_coex_node_attach(kel_dev* sc, const kel_bt_coex_vap_event* ev)
{
    if (!valid_if_id(sc, ev->if_id))
        return;
    kel_bt_coex_vap* v = &sc->sc_btinfo.vap[ev->if_id];
    // A vap holds at most four nodes; a fifth is logged and dropped. Duplicates are not looked
    // for, so a node attached twice takes two slots and needs two detaches.
    if (v->node_num >= KEL_BT_COEX_VAP_NODES) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: Too many node for vap %d. ignore it.\n", __func__, (int)ev->if_id);
        return;
    }
    v->node[v->node_num++] = (void*)(uintptr_t)ev->value;
}

void kel_bt_coex_node_detach(kel_dev* sc, const kel_bt_coex_vap_event* ev)
{
    if (!valid_if_id(sc, ev->if_id))
        return;
    kel_bt_coex_vap* v = &sc->sc_btinfo.vap[ev->if_id];
    void* node = (void*)(uintptr_t)ev->value;
    for (uint32_t i = 0; i < v->node_num; i++) {
        if (v->node[i] != node)
            continue;
        // Closes the gap so that the used slots stay contiguous from 0. Removing A from A, B, C
        // leaves B, C and a null third slot, with node_num 2.
        for (uint32_t j = i + 1; j < v->node_num; j++)
            v->node[j - 1] = v->node[j];
        v->node[--v->node_num] = nullptr;
        return;
    }
    kel_debug_print(sc, KEL_DBG_STATE, "%s: can't find node 0x%x.\n", __func__, (unsigned)(uintptr_t)node);
}

// Turns the agent's association state into a vap event for the first BT-AMP vap: 0 joins a vap
// that is UP, 1 brings up one in JOIN, 2 takes down one that is UP. Any other pairing of request
// and state is ignored without a message.
void kel_bt_coex_assoc(kel_dev* sc, uint32_t assoc_state)
{
    kel_bt_coex_info* bt = &sc->sc_btinfo;
    kdl_os_spin_lock(&bt->bt_lock);
    if (!(kel_bt_get(&bt->flags) & btCoexAgent)) {
        os_spin_unlock(&bt->bt_lock);
        return;
    }
    uint32_t if_id = 0;
    while (if_id < KEL_BT_COEX_MAX_VAPS && bt->vap[if_id].opmode != kOpmodeBtAmp)
        if_id++;
    if (if_id == KEL_BT_COEX_MAX_VAPS) {
        kel_debug_print(sc, KEL_DBG_STATE, "%s: There is no BTAMP VAP.\n", __func__);
        os_spin_unlock(&bt->bt_lock);
        return;
    }
    // The vap is copied so that bt_lock can be released first: the join and down handlers take the
    // lock themselves, and calling them with it held would deadlock.
    const kel_bt_coex_vap v = bt->vap[if_id];
    os_spin_unlock(&bt->bt_lock);
    if (assoc_state == 0 && v.state == KEL_VAP_UP) {
        kel_bt_coex_vap_event ev = {0, if_id};
        kel_bt_coex_vap_join(sc, &ev);
    } else if (assoc_state == 1 && v.state == KEL_VAP_JOIN) {
        // A join leaves chan and chanflags alone, so a vap that went from UP to JOIN comes up
        // again on its old channel. The record lives on this stack frame and its address is valid
        // only during the vap-up call.
        kel_channel chan{};
        chan.channel = v.chan;
        chan.channel_flags = v.chanflags;
        kel_bt_coex_vap_event ev = {(uint64_t)(uintptr_t)&chan, if_id};
        kel_bt_coex_vap_up(sc, &ev);
    } else if (assoc_state == 2 && v.state == KEL_VAP_UP) {
        kel_bt_coex_vap_event ev = {0, if_id};
        kel_bt_coex_vap_down(sc, &ev);
    }
}

uint32_t kel_bt_coex_chan_in_up_vaps(kel_dev* sc)
{
    const kel_bt_coex_info* bt = &sc->sc_btinfo;
    // The bound of 4 is the size of up2g_list and holds even if up2g_count is larger. Each listed
    // id is checked again before it indexes the vap array.
    for (uint32_t i = 0; i < bt->up2g_count && i < 4; i++) {
        const uint8_t id = bt->up2g_list[i];
        if (id < KEL_BT_COEX_MAX_VAPS && bt->vap[id].chan == sc->sc_curchan.channel)
            return 1;
    }
    return 0;
}

// With KEL_BTF_TESSELIN_1 set the adapter's own enabled report decides; otherwise an idle
// Bluetooth state counts as off, even if the adapter is enabled.
uint32_t kel_bt_coex_bt_off(const kel_bt_coex_info* info)
{
    if (info->flags & KEL_BTF_TESSELIN_1)
        return info->bt_enable == 0;
    return info->bt_state == KEL_BT_IDLE;
}
