/*
 * Keeps the shared miniport log and scripted statuses, and answers searches over them by function
 * name. It also plants integer registry values in the running host, using the driver's own
 * registry tables to turn a structure offset into a parameter name.
 */
#include "tests/fakes/fake_miniport.h"

#include <cstdio>
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extap/ap_attributes.h"
#include "ndis/extsta/sta_attributes.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_glue.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oids.h"
#include "platform/host/host.h"
#include "platform/sim_control.h"
#include "umac/vap/ieee80211_vap.h"

namespace kel_fake {

Miniport& miniport()
{
    static Miniport m;
    return m;
}

void reset_miniport()
{
    miniport() = Miniport();
    station_scan_world() = StationScanWorld();
}

size_t Miniport::count(const std::string& name) const
{
    size_t n = 0;
    for (const auto& c : calls)
        n += c == name;
    return n;
}

long Miniport::index_of(const std::string& name, size_t from) const
{
    for (size_t i = from; i < calls.size(); i++)
        if (calls[i] == name)
            return (long)i;
    return -1;
}

NDIS_STATUS Miniport::status_of(const std::string& name) const
{
    auto it = status.find(name);
    // A name without a scripted status succeeds, so tests list only the failures they want.
    return it == status.end() ? NDIS_STATUS_SUCCESS : it->second;
}

void Miniport::set_u32(uint32_t group, uint32_t offset, uint32_t value)
{
    host::Host* h = host::Host::current();
    if (!h) {
        plat::verifier_report("fake miniport: registry value set without a running host");
        return;
    }
    const MP_REG_GROUP& g = MpRegGroups[group];
    for (ULONG i = 0; i < g.Count; i++) {
        const MP_REG_ENTRY& e = g.Table[i];
        // Only a sized decimal or hex record at exactly this offset matches, and the first match
        // wins.
        if (e.Destination != offset || !e.Size || (e.Kind != MP_REG_DECIMAL && e.Kind != MP_REG_HEX))
            continue;
        // The counted name's length is in bytes, hence the division.
        std::u16string name(e.Name.Buffer, e.Name.Length / sizeof(WCHAR));
        // Hex records are stored as text: 26 becomes the string "1A".
        if (e.Kind == MP_REG_HEX) {
            char text[16];
            std::snprintf(text, sizeof text, "%X", value);
            h->set_parameter(name, std::u16string(text, text + std::strlen(text)));
        } else {
            h->set_parameter(name, value);
        }
        return;
    }
    plat::verifier_report("fake miniport: no integer registry record in group %u at offset %u", group, offset);
}

}  // namespace kel_fake
