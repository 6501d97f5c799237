/*
 * Puts group-owner settings straight into the driver of a running scenario, from the adapter's
 * context down to its ports. Three of the setters first look up the group-owner port, so that port
 * must exist before they are called. The off-channel switch goes through port 0 to the radio
 * instead and needs no group owner. Each setter returns an int status, 0 for success.
 */
#include "tests/ndis_kr7300/go_port.h"

#include <cstring>

#include "ndis/extap/ap_main.h"
#include "ndis/kel_hw_object.h"
#include "ndis/mp_adapter.h"
#include "platform/host/host.h"
#include "tools/kelsim/scenario.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_prot_go.h"
#include "umac/vap/ieee80211_vap.h"

namespace kelsim {

namespace {

// Negative as an int, so it can't be taken for the 0 of success.
constexpr int kNoGroupOwner = (int)0xC0000001;

// The adapter's group-owner port: port 0 or a created one.
MP_PORT* group_owner_port(Scenario& scenario, size_t s)
{
    host::Adapter* adapter = scenario.adapter(s);
    auto* mp = adapter ? (MP_ADAPTER*)adapter->context() : nullptr;
    // Bounded by the port count and the table's size; empty slots are skipped and the first match
    // wins.
    for (ULONG i = 0; mp && i < mp->NumberOfPorts && i < MP_MAX_PORTS; i++) {
        MP_PORT* port = mp->PortList[i];
        if (port && port->PortType == MP_PORT_TYPE_WFD_GO)
            return port;
    }
    return nullptr;
}

}  // namespace

int go_set_attributes(Scenario& scenario, const GoAttributes& a, size_t s)
{
    MP_PORT* port = group_owner_port(scenario, s);
    if (!port || !ApOf(port)->GroupOwner)
        return kNoGroupOwner;
    ieee80211_p2p_go* go = ApOf(port)->GroupOwner;
    uint8_t address[6];
    static const uint8_t kZero[6] = {};
    // memcmp gives nonzero as soon as one byte is set, so only an all-zero address falls back to
    // the vap's own.
    std::memcpy(address, std::memcmp(a.device_address, kZero, 6) ? a.device_address : go->vap->iv_myaddr, 6);
    // Byte copy of the name without a terminating NUL; its length goes along separately.
    std::vector<uint8_t> name(a.name.begin(), a.name.end());
    // The first nonzero status skips the remaining sets; those already made are not taken back
    // here.
    int rc = wlan_p2p_prot_go_set_param(go, WLAN_P2P_GO_DEVICE_CAPABILITY, a.device_capability);
    if (rc == 0)
        rc = wlan_p2p_prot_go_set_param(go, WLAN_P2P_GO_GROUP_CAPABILITY, a.group_capability);
    if (rc == 0)
        rc = wlan_p2p_prot_go_set_param(go, WLAN_P2P_GO_WPS_CONFIG_METHODS, 0x0188);
    if (rc == 0)
        rc = wlan_p2p_prot_go_set_param_array(go, WLAN_P2P_GO_DEVICE_ADDRESS, address, 6);
    if (rc == 0)
        rc = wlan_p2p_prot_go_set_param_array(go, WLAN_P2P_GO_DEVICE_NAME, name.data(), (uint32_t)name.size());
    return rc;
}

int go_set_noa_schedule(Scenario& scenario, const std::vector<ieee80211_p2p_go_os_noa_entry>& entries, size_t s)
{
    MP_PORT* port = group_owner_port(scenario, s);
    // An empty list goes down as count 0, with a pointer that may be null.
    return port ? ApGoSetNoaSchedule(port, (ULONG)entries.size(), entries.data()) : kNoGroupOwner;
}

int go_set_offchannel_noa(Scenario& scenario, bool on, size_t s)
{
    host::Adapter* adapter = scenario.adapter(s);
    auto* mp = adapter ? (MP_ADAPTER*)adapter->context() : nullptr;
    // Port 0 whatever its type, as it only serves to reach the radio's state.
    MP_PORT* port = mp ? mp->PortList[0] : nullptr;
    if (!port || !port->Hw)
        return kNoGroupOwner;
    port->Hw->Radio.radio.ic_p2p_offchan_noa = on ? 1 : 0;
    return 0;
}

int go_set_param(Scenario& scenario, uint32_t id, uint32_t value, size_t s)
{
    MP_PORT* port = group_owner_port(scenario, s);
    return port ? ApGoSetParam(port, id, value) : kNoGroupOwner;
}

}  // namespace kelsim
