// The hardware object's statistics and identity for the companions' private
// queries: the device's per-mode counters added into the link statistics
// record, its PHY and MAC MIB counters, the hardware information record, the
// radio-switch word and the clearing of the vap's entry list.
#include <cstring>

#include "hal/kel_hal_records.h"
#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/kel_hw_internal.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

// Per-mode counter -> 64-bit field of the link statistics record.
struct ModeCounterField {
    uint32_t counter;
    ULONG offset;
};
constexpr ModeCounterField kModeCounterFields[] = {
    {5, 96}, {6, 32}, {7, 24}, {9, 0}, {10, 168}, {11, 160},
};
constexpr ULONG kEntryClearBytes = 32;

void add64(UCHAR* p, uint64_t v)
{
    uint64_t cur;
    std::memcpy(&cur, p, 8);
    cur += v;
    std::memcpy(p, &cur, 8);
}

uint32_t device_info(KEL_HW* hw, uint32_t kind)
{
    return (HwOps(hw) && HwOps(hw)->get_device_info) ? HwOps(hw)->get_device_info(HwDev(hw), kind) : 0;
}

}  // namespace

void* HwGetPhyStats(KEL_HW* hw)
{
    return (HwOps(hw) && HwOps(hw)->get_phy_stats) ? HwOps(hw)->get_phy_stats(HwDev(hw)) : nullptr;
}

void HwGetStatsRecord(KEL_HW* hw, UCHAR record[HW_LINK_STATS_RECORD_SIZE])
{
    if (!HwOps(hw) || !HwOps(hw)->get_stats_record)
        return;
    for (uint32_t mode = 0; mode < KEL_NUM_MODE_STATS; mode++) {
        const kel_dev_mode_stats* m = HwOps(hw)->get_stats_record(HwDev(hw), mode);
        if (!m)
            continue;
        for (const ModeCounterField& f : kModeCounterFields)
            add64(record + f.offset, m->counters[f.counter]);
    }
}

NDIS_STATUS HwGetMibMacstats(KEL_HW* hw, ULONG* words, ULONG capacity, PULONG count)
{
    *count = 0;
    if (!HwOps(hw) || !HwOps(hw)->get_mib_macstats)
        return NDIS_STATUS_FAILURE;
    kel_hal_mib_stats mib;
    std::memset(&mib, 0, sizeof mib);
    const NTSTATUS s = HwOps(hw)->get_mib_macstats(HwDev(hw), &mib);
    if (s != STATUS_SUCCESS)
        return (NDIS_STATUS)s;
    const ULONG n = capacity < KH_MIB_MAC_COUNTERS ? capacity : KH_MIB_MAC_COUNTERS;
    for (ULONG i = 0; i < n; i++)
        words[i] = mib.counter[i];
    *count = n;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwGetHardwareInfo(KEL_HW* hw, PVOID record, ULONG length, PULONG written)
{
    *written = 0;
    // The query checks the length too; the record is never written past a
    // shorter buffer whoever calls.
    if (length < HW_HARDWARE_INFO_SIZE)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    auto* r = (UCHAR*)record;
    std::memset(r, 0, HW_HARDWARE_INFO_SIZE);
    const HW_BUS_INFO* bus = hw->BusInfo;
    if (bus) {
        kdl_put_le16(r + 0, bus->VendorId);
        kdl_put_le16(r + 2, bus->DeviceId);
        kdl_put_le16(r + 4, bus->SubsystemVendorId);
        kdl_put_le16(r + 6, bus->SubsystemId);
    }
    kdl_put_le16(r + 8, (USHORT)((device_info(hw, 0) << 4) | device_info(hw, 1)));
    kdl_put_le16(r + 10, (USHORT)device_info(hw, 2));
    kdl_put_le16(r + 12, (USHORT)device_info(hw, 3));
    kdl_put_le16(r + 14, (USHORT)device_info(hw, 4));
    const ULONG mode = device_info(hw, 5);
    kdl_put_le32(r + 16, mode);
    kdl_put_le32(r + 20, mode);
    // The radio's country code closes the record.
    kdl_put_le32(r + 28, hw->Radio.radio.ic_country.cc_code);
    *written = HW_HARDWARE_INFO_SIZE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwGetRadioSwitchState(KEL_HW* hw, PULONG word)
{
    // The radio's capability method asks the device for its radio-switch
    // capability (27): present, changed since the last query, off.
    ieee80211_radio* ic = &hw->Radio.radio;
    *word = ic->ic_get_caps ? ic->ic_get_caps(ic) : 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HwClearVapList(ieee80211_vap* vap)
{
    for (auto& entry : vap->iv_entry_list)
        std::memset(entry, 0, kEntryClearBytes);
    vap->iv_entry_count = 0;
    return NDIS_STATUS_SUCCESS;
}
