// CCX radio measurements: the companion's request (OID 0xFFF00004) becomes a
// scan of one channel under the requestor "CCX"; while the scanner dwells
// there the station measures channel load, a noise histogram, beacons and
// foreign data frames, and reports them as one record of type 4 when the
// scan completes. Refusals and failures are short records of the same type.
#include "ndis/extsta/sta_ccx_rm.h"

#include <cstring>

#include "hal/kel_hal_txtime.h"
#include "include/kel_ccx.h"
#include "ndis/extsta/sta_ccx_internal.h"
#include "ndis/extsta/sta_record.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_scan.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

// Runs one measurement at a time through a work item, a guard timer and three scan events.
// StaCcxRadioMeasurementRequest copies the request and queues StaCcxMeasurementWorker, which
// checks it, stores it in STA_CCX_RM, arms the time-out and asks for the scan. The scan's start
// event starts the captures, its end event builds the report and its completion sends it, while
// the receive path fills the captures in between. Lock guards the stored request; Busy is raised
// when the worker accepts a request and drops when its report is built or a refusal ends it.
constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr const char* kSource = "..\\Sta_ccxRM.c";
constexpr char kRequestorName[] = "CCX";

constexpr ULONG kShortEntry = 12;         // types 1 and 2
constexpr ULONG kLongEntry = 20;          // types 3 and 4
constexpr ULONG kRequestHead = 2;         // 16-bit entry count
constexpr ULONG kRefusalSize = 15;
constexpr ULONG kFrameTableRoom = STA_CCX_RM_FRAME_ENTRIES + 1;
constexpr ULONG kScanRequestSize = 96;
// Bins are halved above this value. Eight bins at the limit add up to 0xFFFFFFF8, which still fits
// the 32-bit sum in StaCcxComputeNoiseHistogram.
constexpr ULONG kHistogramLimit = 0x1FFFFFFF;
// Up to this total, busy * 256 stays within 32 bits for a busy count no larger than the total:
// 0x800000 * 256 is 0x80000000.
constexpr ULONG kLargeTotal = 0x800000;
// This is 255 * 255 - 1. Above it sum / 255 is at least 255, so no share can exceed one byte; up
// to it the bins can be multiplied by 255 first, the largest product being 16581120.
constexpr ULONG kSmallSum = 0xFE00;
// Stands in wherever NoiseFloor is still 0, which means that no floor is known.
constexpr LONG kNoNoiseFloor = -96;
constexpr ULONG kBusyWaitUs = 100;

// The probe request of an active beacon measurement carries this element.
constexpr UCHAR kProbeElement[8] = {0xDD, 0x06, 0x00, 0x40, 0x96, 0x01, 0x01, 0x00};
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Indices into Captured.
constexpr ULONG kBeacons = 0, kProbeResponses = 1, kForeignFrames = 2;

using sta_ccx::radio;
using sta_record::put16;
using sta_record::put32;

// Handed from the request to the worker. The worker frees the context; the copy moves to
// rm->Request when the measurement is accepted and is freed by the worker otherwise.
struct WorkContext {
    MP_PORT* port;
    ULONG length;
    PUCHAR copy;
};

void lock(STA_CCX_RM* rm) { kdl_os_spin_lock(&rm->Lock); }
void unlock(STA_CCX_RM* rm) { os_spin_unlock(&rm->Lock); }

PVOID alloc(MP_PORT* port, ULONG size, int line)
{
    return kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagRtlS, NormalPoolPriority, kSource, line, 0);
}

// Needs Lock. Entries point into the Request buffer, so both must go together. Busy, Report and
// FrameTable are left alone: Busy is the caller's to drop, and the other two outlive the request.
void free_request(STA_CCX_RM* rm)
{
    if (rm->Request)
        kdl_os_mem_free_tracked(rm->Request);
    rm->Request = nullptr;
    rm->Measuring = 0;
    rm->RequestLength = 0;
    rm->Count = 0;
    rm->Duration = 0;
    std::memset(rm->Entries, 0, sizeof rm->Entries);
}

// The type is the second 32-bit word of an entry, so at least 8 bytes of it must be readable.
ULONG entry_type(const UCHAR* entry) { return kdl_le32(entry + 4); }

// Returns 0 for an unknown type, which walk_request takes as a refusal.
ULONG entry_size(ULONG type)
{
    switch (type) {
    case STA_CCX_RM_CHANNEL_LOAD:
    case STA_CCX_RM_NOISE_HISTOGRAM:
        return kShortEntry;
    case STA_CCX_RM_BEACON:
    case STA_CCX_RM_FRAME:
        return kLongEntry;
    default:
        return 0;
    }
}

// Beacon entries keep their 16-bit duration at offset 16, behind the mode word at 12; the other
// types keep it at 10. The caller must have checked the whole entry size first.
USHORT entry_duration(const UCHAR* entry)
{
    return kdl_le16(entry + (entry_type(entry) == STA_CCX_RM_BEACON ? 16 : 10));
}

// A refusal (status 2) or failure (status 1) of the entry; an entry the
// request could not hold is refused with zero words.
void send_refusal(MP_PORT* port, ULONG status, const UCHAR* entry)
{
    UCHAR r[kRefusalSize];
    std::memset(r, 0, sizeof r);
    // Same layout as a report with one entry: count at 0, status at 2, the entry's leading bytes
    // at 6 and its type at 10.
    put16(r, 0, 1);
    put32(r, 2, status);
    if (entry) {
        std::memcpy(r + 6, entry, 4);
        put32(r, 10, entry_type(entry));
    }
    const STA_CCX_REPORT_RECORD rec = {KEL_CCX_RECORD_MEASUREMENT, sizeof r, r};
    StaCcxIndicateReport(port, KEL_CCX_CLASS_STATUS, 1, &rec);
}

// Ends a stored measurement that will report nothing more. Lock held.
void end_with_refusal(MP_PORT* port, STA_CCX_RM* rm, ULONG status)
{
    // Must come before free_request, since Entries[0] points into the buffer that is freed there.
    send_refusal(port, status, rm->Count ? rm->Entries[0] : nullptr);
    free_request(rm);
    InterlockedDecrement(&rm->Busy);
}

/* ---- the noise histogram ------------------------------------------------------------------------------ */

void StaCcxTakeNoiseSample(STA_CCX_RM* rm, ieee80211_radio* ic)
{
    kel_hal_cycle_counts c;
    std::memset(&c, 0, sizeof c);
    if (ic && ic->ic_get_mib_cycle_counts)
        ic->ic_get_mib_cycle_counts(ic, &c);
    rm->Snapshot = c;
    rm->LastRssi = ic && ic->ic_get_cur_rssi ? ic->ic_get_cur_rssi(ic) : 0;
    // A sample taken with rx_frame_moving set is marked invalid, and its RSSI is then left out of
    // the binning.
    rm->SampleValid = c.rx_frame_moving == 0;
}

// Called once per measurement, before any entry starts. Threshold and NoiseFloor stay 0 when the
// radio has no real current channel or cannot give its timing.
void StaCcxResetNoiseState(STA_CCX_RM* rm, ieee80211_radio* ic)
{
    rm->Threshold = 0;
    InterlockedExchange(&rm->NoiseFloor, 0);
    rm->SampleValid = 0;
    rm->LastRssi = 0;
    std::memset(&rm->Snapshot, 0, sizeof rm->Snapshot);
    std::memset(rm->Histogram, 0, sizeof rm->Histogram);
    if (!ic)
        return;
    // This also sets the starting point for channel_load, which later reads the counters as totals
    // since this clear.
    if (ic->ic_clear_mib_counters)
        ic->ic_clear_mib_counters(ic);
    kel_hal_mode_timing t;
    std::memset(&t, 0, sizeof t);
    if (ic->ic_get_mode_timing && ic->ic_curchan && ic->ic_curchan != IEEE80211_CHAN_ANYC &&
        ic->ic_get_mode_timing(ic, ic->ic_curchan, &t) == 0) {
        rm->Threshold = (UCHAR)t.cca_threshold;
        // Written with an interlocked call because StaCcxMeasuredNoiseFloor reads it without Lock.
        InterlockedExchange(&rm->NoiseFloor, t.nominal_nf);
    }
}

// Adds n cycles to the bin of level x, where x is relative to the noise floor. Bin 0 takes
// absolute levels up to -88, each further bin spans 5 units, and bin 7 starts at -57. With a floor
// of -96, x = 20 gives (20 - 96 + 92) / 5 = 3.
void StaCcxAddToHistogram(STA_CCX_RM* rm, LONG x, ULONG n)
{
    LONG b = (x + InterlockedCompareExchange(&rm->NoiseFloor, 0, 0) + 92) / 5;
    if (b < 0)
        b = 0;
    if (b > 7)
        b = 7;
    rm->Histogram[b] += n;
    if (rm->Histogram[b] > kHistogramLimit)
        for (ULONG& bin : rm->Histogram)
            bin /= 2;
}

// Subtraction that stops at 0, because the cycle counters need not agree exactly and an unsigned
// underflow would flood a bin.
ULONG positive(ULONG a, ULONG b) { return a > b ? a - b : 0; }

// Splits the cycles since the last sample into idle and other-busy time and
// bins them by the RSSI around them.
}  // namespace

void StaCcxAccumulateNoise(MP_PORT* port, BOOLEAN final)
{
    STA_CCX_RM* rm = StaCcxRmOf(port);
    ieee80211_radio* ic = radio(port);
    // The old sample must be saved before StaCcxTakeNoiseSample overwrites it; the new one then
    // becomes the base of the next call.
    const LONG ro = rm->LastRssi;
    const bool vo = rm->SampleValid != 0;
    const kel_hal_cycle_counts before = rm->Snapshot;
    StaCcxTakeNoiseSample(rm, ic);
    const LONG rn = rm->LastRssi;
    const bool vn = rm->SampleValid != 0;
    const ULONG dT = rm->Snapshot.tx_frame_count - before.tx_frame_count;
    const ULONG dR = rm->Snapshot.rx_frame_count - before.rx_frame_count;
    const ULONG dB = rm->Snapshot.rx_clear_count - before.rx_clear_count;
    const ULONG dC = rm->Snapshot.cycle_count - before.cycle_count;
    const ULONG idle = positive(dC, dB);
    // Busy time less the station's own sending and, except in the final call, less receiving. With
    // dC = 1000, dB = 400, dT = 100 and dR = 200, idle is 600 and other is 100, or 300 when final.
    const ULONG other = positive(dB, dT + (final ? 0 : dR));
    const LONG T = rm->Threshold;
    if (vo && vn) {
        // Both readings are quiet, so their mean describes the idle time and the threshold itself
        // stands for the busy time. With T = 20, ro = 10 and rn = 14, idle goes in at 12 and other
        // at 20.
        if (rn <= T && ro <= T) {
            StaCcxAddToHistogram(rm, (ro + rn) / 2, idle);
            // The busy time had to exceed the threshold to be sensed, though neither reading shows
            // it, so the threshold is its lowest plausible level.
            StaCcxAddToHistogram(rm, T, other);
        } else if (rn <= T) {
            // One reading is quiet and the other loud, so each describes its own share: the quiet
            // one the idle time, the loud one the busy time.
            StaCcxAddToHistogram(rm, rn, idle);
            StaCcxAddToHistogram(rm, ro, other);
        } else if (ro <= T) {
            StaCcxAddToHistogram(rm, ro, idle);
            StaCcxAddToHistogram(rm, rn, other);
        } else {
            // No quiet reading exists to place the idle time, so it goes straight to the lowest
            // bin.
            rm->Histogram[0] += idle;
            StaCcxAddToHistogram(rm, (ro + rn) / 2, other);
        }
        return;
    }
    // At most one sample is valid here, so the sum is simply that reading, or 0 when neither is
    // valid.
    const LONG s = (vn ? rn : 0) + (vo ? ro : 0);
    if (s <= T) {
        StaCcxAddToHistogram(rm, s, idle);
        StaCcxAddToHistogram(rm, T, other);
    } else {
        rm->Histogram[0] += idle;
        StaCcxAddToHistogram(rm, s, other);
    }
}

// Turns the cycle counts into byte shares of 255. NoiseActive makes it run once per measurement,
// so a second noise entry in the same request reports the same finished histogram. Expects Lock
// held, as StaCcxBuildReport does.
void StaCcxComputeNoiseHistogram(MP_PORT* port)
{
    STA_CCX_RM* rm = StaCcxRmOf(port);
    if (!rm->NoiseActive)
        return;
    rm->NoiseActive = 0;
    StaCcxClearFilterFlag(port);
    // Closes the last interval before scaling; cycles since the previous sample would otherwise be
    // missing from the shares.
    StaCcxAccumulateNoise(port, TRUE);
    ULONG sum = 0;
    for (ULONG bin : rm->Histogram)
        sum += bin;
    // Also keeps the divisor d from being 0.
    if (!sum)
        return;
    ULONG d;
    if (sum > kSmallSum) {
        d = sum / 255;
    } else {
        for (ULONG& bin : rm->Histogram)
            bin *= 255;
        d = sum;
    }
    ULONG rem[STA_CCX_RM_HISTOGRAM_BINS];
    bool eligible[STA_CCX_RM_HISTOGRAM_BINS];
    ULONG r = 0;
    for (ULONG i = 0; i < STA_CCX_RM_HISTOGRAM_BINS; i++) {
        rem[i] = rm->Histogram[i] % d;
        rm->Histogram[i] /= d;
        r += rem[i];
        eligible[i] = true;
    }
    // The units lost to rounding down: the quotients and r / d together make 255.
    ULONG units = r / d;
    ULONG left = STA_CCX_RM_HISTOGRAM_BINS;
    // Each pass gives one unit to the bins whose remainder is above the average of those still
    // waiting. Counts 3 and 1 become 765 and 255, d is 4, the shares are 191 and 63 with
    // remainders 1 and 3. One unit is left and the average is 4 / 8 = 0, so the first bin takes it
    // and the result is 192 and 63.
    while (units && r && left) {
        const ULONG average = r / left;
        bool gave = false;
        for (ULONG i = 0; i < STA_CCX_RM_HISTOGRAM_BINS && units && r && left; i++) {
            if (!eligible[i] || rem[i] <= average)
                continue;
            rm->Histogram[i]++;
            r -= rem[i];
            eligible[i] = false;
            left--;
            units--;
            gave = true;
        }
        // When all waiting remainders equal the average, none is above it and the loop would spin
        // forever. The shares then add up to less than 255.
        if (!gave)
            break;
    }
}

namespace {

/* ---- captures --------------------------------------------------------------------------------------------- */

void start_beacon_capture(STA_CCX_RM* rm, ieee80211_radio* ic)
{
    InterlockedExchange(&rm->Captured[kBeacons], 0);
    InterlockedExchange(&rm->Captured[kProbeResponses], 0);
    InterlockedExchange(&rm->ProbeCapture, 1);
    // A second beacon entry shares the one capture its stop ends.
    if (!InterlockedExchange(&rm->BeaconCapture, 1) && ic && ic->ic_scan_start)
        ic->ic_scan_start(ic);
}

// Does nothing when no capture runs, so ic_scan_end is not called for a capture that never
// started, and calling this again for a second beacon entry is harmless.
void stop_beacon_capture(STA_CCX_RM* rm, ieee80211_radio* ic)
{
    const LONG beacons = InterlockedExchange(&rm->BeaconCapture, 0);
    const LONG probes = InterlockedExchange(&rm->ProbeCapture, 0);
    if (!beacons && !probes)
        return;
    InterlockedExchange(&rm->Captured[kBeacons], 0);
    InterlockedExchange(&rm->Captured[kProbeResponses], 0);
    if (ic && ic->ic_scan_end)
        ic->ic_scan_end(ic);
}

NDIS_STATUS start_frame_capture(MP_PORT* port, STA_CCX_RM* rm)
{
    // The table is kept for later measurements and freed in StaCcxMeasurementRelease.
    if (!rm->FrameTable) {
        rm->FrameTable = (PUCHAR)alloc(port, kFrameTableRoom * STA_CCX_RM_FRAME_ENTRY_SIZE, __LINE__);
        if (!rm->FrameTable)
            return NDIS_STATUS_FAILURE;
    }
    std::memset(rm->FrameTable, 0, kFrameTableRoom * STA_CCX_RM_FRAME_ENTRY_SIZE);
    rm->FrameEntries = 0;
    // The exchange lets a second frame entry reuse the running capture without a second filter
    // reference, since stop_frame_capture gives back just one.
    if (!InterlockedExchange(&rm->FrameCapture, 1))
        StaCcxSetFilterFlag(port);
    return NDIS_STATUS_SUCCESS;
}

void stop_frame_capture(MP_PORT* port, STA_CCX_RM* rm)
{
    if (InterlockedExchange(&rm->FrameCapture, 0))
        StaCcxClearFilterFlag(port);
}

// Stops whatever the stored request started. Lock held.
void stop_captures(MP_PORT* port, STA_CCX_RM* rm)
{
    if (rm->NoiseActive) {
        rm->NoiseActive = 0;
        StaCcxClearFilterFlag(port);
    }
    stop_beacon_capture(rm, radio(port));
    stop_frame_capture(port, rm);
}

void send_active_probe(MP_PORT* port)
{
    ieee80211_vap* vap = port->Vap;
    if (!vap || !vap->iv_bss)
        return;
    static const UCHAR kNoSsid[1] = {0};
    ieee80211_send_probe_request(vap->iv_bss, vap->iv_myaddr, kBroadcast, kBroadcast, kNoSsid, 0, kProbeElement,
                                 sizeof kProbeElement);
}

/* ---- the measurement's steps ------------------------------------------------------------------------------ */

// Starts every entry of the stored request. Lock held.
NDIS_STATUS start_entries(MP_PORT* port, STA_CCX_RM* rm)
{
    if (!rm->Request || !rm->Count)
        return NDIS_STATUS_FAILURE;
    ieee80211_radio* ic = radio(port);
    // Comes before the loop, because it clears the counters and the histogram that all entries of
    // the request share.
    StaCcxResetNoiseState(rm, ic);
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    for (ULONG i = 0; i < rm->Count; i++) {
        const UCHAR* e = rm->Entries[i];
        switch (entry_type(e)) {
        case STA_CCX_RM_CHANNEL_LOAD:   // the cleared MIB counters measure it
            result = NDIS_STATUS_SUCCESS;
            break;
        case STA_CCX_RM_NOISE_HISTOGRAM:
            // The starting sample from which StaCcxAccumulateNoise measures its first interval.
            StaCcxTakeNoiseSample(rm, ic);
            // One reference covers all noise entries, matching the single clear when the
            // measurement ends.
            if (!rm->NoiseActive)
                StaCcxSetFilterFlag(port);
            rm->NoiseActive = 1;
            result = NDIS_STATUS_SUCCESS;
            break;
        case STA_CCX_RM_BEACON: {
            const ULONG mode = kdl_le32(e + 12);
            if (mode > 1)
                return NDIS_STATUS_FAILURE;
            if (mode == 1)
                send_active_probe(port);
            start_beacon_capture(rm, ic);
            result = NDIS_STATUS_SUCCESS;
            break;
        }
        case STA_CCX_RM_FRAME:
            result = start_frame_capture(port, rm);
            break;
        default:
            return NDIS_STATUS_FAILURE;
        }
    }
    return result;
}

void StaCcxMeasurementStart(MP_PORT* port, STA_CCX_RM* rm, bool failed)
{
    lock(rm);
    // From here on the scan's own events end the measurement, not the timer.
    MpTimerCancel(&rm->TimeoutTimer);
    // The time-out already refused it.
    if (!rm->Request) {
        unlock(rm);
        return;
    }
    if (failed) {
        end_with_refusal(port, rm, STA_CCX_RM_REFUSED);
        unlock(rm);
        return;
    }
    if (start_entries(port, rm) != NDIS_STATUS_SUCCESS) {
        stop_captures(port, rm);
        end_with_refusal(port, rm, STA_CCX_RM_REFUSED);
        MpTimerSet(&rm->SpareTimer, 0);
    } else {
        // Tells scan_ended_early that the time-out no longer guards this request.
        rm->Measuring = 1;
    }
    unlock(rm);
}

// Must agree with the offsets StaCcxBuildReport writes. The frame record depends on FrameEntries,
// so size and copy have to be done under one hold of Lock, which keeps StaCcxRecordForeignFrame
// from adding entries in between.
ULONG record_size(STA_CCX_RM* rm, const UCHAR* e)
{
    switch (entry_type(e)) {
    case STA_CCX_RM_NOISE_HISTOGRAM:
        return 24;
    case STA_CCX_RM_FRAME:
        return 20 + STA_CCX_RM_FRAME_ENTRY_SIZE * rm->FrameEntries;
    default:
        return 16;
    }
}

UCHAR channel_load(ieee80211_radio* ic)
{
    kel_hal_cycle_counts c;
    std::memset(&c, 0, sizeof c);
    if (ic && ic->ic_get_mib_cycle_counts)
        ic->ic_get_mib_cycle_counts(ic, &c);
    const ULONG busy = c.rx_clear_count;
    const ULONG total = c.cycle_count;
    if (!total)
        return 0;
    // A large total is divided first to avoid the 32-bit overflow of busy * 256. With busy
    // 0x200000 and total 0x400000 the second form gives 0x20000000 / 0x400000 = 128, half load.
    const ULONG load = total > kLargeTotal ? busy / (total / 256) : busy * 256 / total;
    return (UCHAR)load;
}

void StaCcxBuildReport(MP_PORT* port, STA_CCX_RM* rm)
{
    lock(rm);
    if (!rm->Request) {   // refused on the way
        unlock(rm);
        return;
    }
    ieee80211_radio* ic = radio(port);
    // The count and one spare byte, followed by the records. A channel load and a noise entry need
    // 3 + 16 + 24 = 43 bytes.
    ULONG size = kRequestHead + 1;
    for (ULONG i = 0; i < rm->Count; i++)
        size += record_size(rm, rm->Entries[i]);
    auto* b = (PUCHAR)alloc(port, size, __LINE__);
    if (!b) {
        stop_captures(port, rm);
        send_refusal(port, STA_CCX_RM_FAILED, rm->Entries[0]);
    } else {
        std::memset(b, 0, size);
        put16(b, 0, rm->Count);
        ULONG at = kRequestHead;
        for (ULONG i = 0; i < rm->Count; i++) {
            const UCHAR* e = rm->Entries[i];
            const ULONG n = record_size(rm, e);
            const ULONG type = entry_type(e);
            // The word at the record's start stays 0 from the memset; refusals carry their status
            // there.
            std::memcpy(b + at + 4, e, 2);
            put32(b, at + 8, type);
            put16(b, at + 12, entry_duration(e));
            switch (type) {
            case STA_CCX_RM_CHANNEL_LOAD:
                b[at + 14] = channel_load(ic);
                break;
            case STA_CCX_RM_NOISE_HISTOGRAM:
                StaCcxComputeNoiseHistogram(port);
                for (ULONG k = 0; k < STA_CCX_RM_HISTOGRAM_BINS; k++)
                    b[at + 14 + k] = (UCHAR)rm->Histogram[k];
                break;
            case STA_CCX_RM_BEACON:
                stop_beacon_capture(rm, ic);
                break;
            case STA_CCX_RM_FRAME:
                // The capture ends before the table is copied. FrameEntries survives the stop, so
                // a second frame entry reports the same table.
                stop_frame_capture(port, rm);
                put32(b, at + 16, rm->FrameEntries);
                if (rm->FrameEntries)
                    std::memcpy(b + at + 20, rm->FrameTable, STA_CCX_RM_FRAME_ENTRY_SIZE * rm->FrameEntries);
                InterlockedExchange(&rm->Captured[kForeignFrames], 0);
                break;
            }
            rm->Entries[i] = nullptr;
            at += n;
        }
        // A finished report that was not sent yet is replaced by the newer one.
        if (rm->Report)
            kdl_os_mem_free_tracked(rm->Report);
        rm->Report = b;
        rm->ReportLength = size;
    }
    // The report no longer refers to the request, so the next measurement may be accepted before
    // this report is sent.
    free_request(rm);
    InterlockedDecrement(&rm->Busy);
    unlock(rm);
}

void StaCcxSendMeasurementReport(MP_PORT* port, STA_CCX_RM* rm)
{
    lock(rm);
    // The buffer is detached under Lock and then belongs to this call alone, so it can be
    // indicated and freed without holding Lock.
    PUCHAR b = rm->Report;
    const ULONG n = rm->ReportLength;
    rm->Report = nullptr;
    rm->ReportLength = 0;
    unlock(rm);
    if (!b)
        return;
    const STA_CCX_REPORT_RECORD rec = {KEL_CCX_RECORD_MEASUREMENT, n, b};
    StaCcxIndicateReport(port, KEL_CCX_CLASS_STATUS, 1, &rec);
    kdl_os_mem_free_tracked(b);
}

// A measurement scan that ended without its end event (cancelled, pre-empted)
// after the start had disarmed the time-out would hold busy for good; before
// the start the time-out answers. Lock taken here.
void scan_ended_early(MP_PORT* port, STA_CCX_RM* rm)
{
    lock(rm);
    if (rm->Request && rm->Measuring) {
        stop_captures(port, rm);
        end_with_refusal(port, rm, STA_CCX_RM_REFUSED);
    }
    unlock(rm);
}

void StaCcxMeasurementTimeout(PVOID, PVOID context, PVOID, PVOID)
{
    auto* port = (MP_PORT*)context;
    STA_CCX_RM* rm = StaCcxRmOf(port);
    if (!rm)
        return;
    lock(rm);
    // Busy changes only under Lock, and a rejected second request raises and drops it within one
    // hold, so a running measurement reads 1 here. With 0 the measurement has already ended and
    // nothing is sent.
    if (InterlockedCompareExchange(&rm->Busy, 0, 1) == 1) {
        send_refusal(port, STA_CCX_RM_REFUSED, rm->Count ? rm->Entries[0] : nullptr);
        free_request(rm);
    }
    unlock(rm);
}

void spare_timer(PVOID, PVOID context, PVOID, PVOID)
{
    if (STA_CCX_RM* rm = StaCcxRmOf((MP_PORT*)context)) {
        lock(rm);
        unlock(rm);
    }
}

// Walks the request: the entry table, the largest duration and the last
// entry's channel. Returns the duration, 0 when an entry is refused (*stop:
// that entry, or null when it lies outside the request).
USHORT walk_request(STA_CCX_RM* rm, const UCHAR* request, ULONG length, UCHAR* channel, const UCHAR** stop)
{
    *stop = length >= kRequestHead + 8 ? request + kRequestHead : nullptr;
    if (length < kRequestHead)
        return 0;
    const ULONG count = kdl_le16(request);
    if (!count || count > STA_CCX_RM_MAX_ENTRIES)
        return 0;
    USHORT duration = 0;
    ULONG at = kRequestHead;
    for (ULONG i = 0; i < count; i++) {
        const UCHAR* e = request + at;
        // The type must be readable before the entry's size is known. The subtraction cannot wrap,
        // as at advances only by sizes that were checked. A 14-byte request that claims two
        // entries ends here on the second, with 0 bytes left.
        if (length - at < 8) {
            *stop = nullptr;
            return 0;
        }
        *stop = e;
        const ULONG size = entry_size(entry_type(e));
        if (!size || length - at < size)
            return 0;
        // Entries are stored while walking, so after a refusal some may already point into the
        // buffer; the worker clears them.
        rm->Entries[i] = e;
        const USHORT d = entry_duration(e);
        // One scan serves all entries, so its dwell must cover the longest: durations of 50 and
        // 100 give 100.
        if (d > duration)
            duration = d;
        *channel = e[8];
        at += size;
    }
    // Also 0 when all entries ask for a duration of 0; the worker then refuses the request and
    // names the last entry.
    return duration;
}

// A scan of one channel for the duration, any BSS, with the wildcard SSID.
void build_scan_request(UCHAR* b, USHORT duration, UCHAR channel)
{
    std::memset(b, 0, kScanRequestSize);
    put32(b, DOT11_SCAN_BSS_TYPE, 3);
    std::memset(b + DOT11_SCAN_BSSID, 0xFF, 6);
    put32(b, DOT11_SCAN_TYPE, DOT11_SCAN_TYPE_AUTO);
    // SSID and PHY lists both start at offset 0 of the shared buffer.
    put32(b, DOT11_SCAN_SSIDS_OFFSET, 0);
    put32(b, DOT11_SCAN_SSID_COUNT, 1);
    put32(b, DOT11_SCAN_PHY_INFOS_OFFSET, 0);
    put32(b, DOT11_SCAN_PHY_INFO_COUNT, 1);
    UCHAR* info = b + DOT11_SCAN_BUFFER;   // its first word is also the empty SSID's length
    info[DOT11_PHY_INFO_USE_PARAMETERS] = 1;
    // Equal minimum and maximum times fix the dwell to the requested duration.
    put32(info, DOT11_PHY_INFO_MIN_CHANNEL_TIME, duration);
    put32(info, DOT11_PHY_INFO_MAX_CHANNEL_TIME, duration);
    put32(info, DOT11_PHY_INFO_CHANNEL_TYPE, 1);
    // The list is one 32-bit channel number, written by the next line.
    put32(info, DOT11_PHY_INFO_LIST_SIZE, 4);
    put32(info, DOT11_PHY_INFO_SIZE, channel);
}

}  // namespace

/* ---- life ------------------------------------------------------------------------------------------------- */

NDIS_STATUS StaCcxMeasurementSetup(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return NDIS_STATUS_FAILURE;
    auto* rm = (STA_CCX_RM*)alloc(port, sizeof(STA_CCX_RM), __LINE__);
    if (!rm)
        return NDIS_STATUS_RESOURCES;
    std::memset(rm, 0, sizeof *rm);
    kdl_os_spin_lock_init(&rm->Lock);
    // Stored before the work item and timers exist, so that StaCcxMeasurementRelease finds the
    // block when a later step fails.
    ccx->Measurement = rm;
    rm->WorkItem = NdisAllocateIoWorkItem(port->MiniportAdapterHandle);
    if (!rm->WorkItem)
        return NDIS_STATUS_RESOURCES;
    NDIS_STATUS s = MpTimerCreate(port->MiniportAdapterHandle, &rm->TimeoutTimer, StaCcxMeasurementTimeout, port);
    if (s == NDIS_STATUS_SUCCESS)
        s = MpTimerCreate(port->MiniportAdapterHandle, &rm->SpareTimer, spare_timer, port);
    return s;
}

// The order matters: the worker must be gone before its work item is freed, and the timers before
// the state their callbacks lock. NdisMSleep requires PASSIVE_LEVEL.
void StaCcxMeasurementRelease(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    auto* rm = ccx ? (STA_CCX_RM*)ccx->Measurement : nullptr;
    if (!rm)
        return;
    if (port->Vap && rm->Requestor)
        wlan_scan_clear_requestor_id(port->Vap, rm->Requestor);
    // A queued or running worker holds the port.
    while (InterlockedCompareExchange(&rm->WorkActive, 0, 0))
        NdisMSleep(kBusyWaitUs);
    if (rm->WorkItem)
        NdisFreeIoWorkItem(rm->WorkItem);
    MpTimerFree(&rm->TimeoutTimer);
    MpTimerFree(&rm->SpareTimer);
    lock(rm);
    stop_captures(port, rm);
    free_request(rm);
    if (rm->FrameTable)
        kdl_os_mem_free_tracked(rm->FrameTable);
    if (rm->Report)
        kdl_os_mem_free_tracked(rm->Report);
    unlock(rm);
    // Comes after stop_captures, because StaCcxClearFilterFlag looks the state up through the
    // port.
    ccx->Measurement = nullptr;
    kdl_os_mem_free_tracked(rm);
}

/* ---- the request ------------------------------------------------------------------------------------------ */

void StaCcxMeasurementWorker(PVOID context, NDIS_HANDLE);

NDIS_STATUS StaCcxRadioMeasurementRequest(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    if (!buffer || length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    STA_CCX_RM* rm = StaCcxRmOf(port);
    if (!rm)
        return NDIS_STATUS_FAILURE;
    auto* w = (WorkContext*)alloc(port, sizeof(WorkContext), __LINE__);
    auto* copy = (PUCHAR)alloc(port, length, __LINE__);
    if (!w || !copy) {
        if (w)
            kdl_os_mem_free_tracked(w);
        if (copy)
            kdl_os_mem_free_tracked(copy);
        return NDIS_STATUS_FAILURE;
    }
    // The worker runs after this call has returned, when the caller's buffer may be gone.
    std::memcpy(copy, buffer, length);
    *w = {port, length, copy};
    lock(rm);
    // WorkQueued covers the time until the worker starts, WorkActive the time until it has
    // finished. A request can therefore be queued while an earlier worker still runs, but no two
    // can wait on the one work item.
    if (InterlockedCompareExchange(&rm->WorkQueued, 1, 0) != 0) {
        unlock(rm);
        kdl_os_mem_free_tracked(copy);
        kdl_os_mem_free_tracked(w);
        return NDIS_STATUS_FAILURE;
    }
    // Raised before queueing, so that StaCcxMeasurementRelease cannot miss a worker that is about
    // to run.
    InterlockedIncrement(&rm->WorkActive);
    NdisQueueIoWorkItem(rm->WorkItem, StaCcxMeasurementWorker, w);
    unlock(rm);
    *read = length;
    return NDIS_STATUS_SUCCESS;
}

void StaCcxMeasurementWorker(PVOID context, NDIS_HANDLE)
{
    auto* w = (WorkContext*)context;
    MP_PORT* port = w->port;
    STA_CCX_RM* rm = StaCcxRmOf(port);
    lock(rm);
    InterlockedExchange(&rm->WorkQueued, 0);
    // Any value above 1 means a measurement is in progress; the new request is then refused and
    // the running one is left untouched.
    const bool first = InterlockedIncrement(&rm->Busy) == 1;
    if (first) {
        free_request(rm);
        // Taken when first needed: the scanner's few requestor slots are
        // shared by every port of the radio.
        if (!rm->Requestor && port->Vap)
            wlan_scan_get_requestor_id(port->Vap, kRequestorName, &rm->Requestor);
    }
    UCHAR channel = 0;
    // The entry a busy refusal names: the first one, if its 8 leading bytes are present.
    // walk_request replaces it when it runs.
    const UCHAR* stop = w->length >= kRequestHead + 8 ? w->copy + kRequestHead : nullptr;
    const USHORT walked = first ? walk_request(rm, w->copy, w->length, &channel, &stop) : 0;
    if (!walked) {
        send_refusal(port, STA_CCX_RM_REFUSED, stop);
        // Removes pointers into the copy that is freed below. When another measurement is running,
        // the entries are its own and must stay.
        if (first)
            std::memset(rm->Entries, 0, sizeof rm->Entries);
        InterlockedDecrement(&rm->Busy);
        unlock(rm);
        kdl_os_mem_free_tracked(w->copy);
    } else {
        const USHORT duration = walked < STA_CCX_RM_MIN_DURATION ? STA_CCX_RM_MIN_DURATION : walked;
        // Stored and guarded before the scan may start measuring.
        rm->Request = w->copy;
        rm->RequestLength = w->length;
        rm->Count = kdl_le16(w->copy);
        rm->Duration = duration;
        rm->Channel = channel;
        MpTimerSet(&rm->TimeoutTimer, STA_CCX_RM_TIMEOUT_MS);
        // Released before the scan request, as StaCcxMeasurementStart takes Lock itself.
        unlock(rm);

        UCHAR scan[kScanRequestSize];
        build_scan_request(scan, duration, channel);
        ULONG read = 0, needed = 0;
        const NDIS_STATUS s = MpOidScanRequest(port, scan, sizeof scan, &read, &needed, 1);
        lock(rm);
        // Lock was free during the scan request, so the time-out or a scan event may have ended
        // the measurement. Only a request that is still this one is refused here, which avoids a
        // second refusal and a second drop of Busy. The copy is compared by address and not read,
        // since it may already be freed.
        if (s != NDIS_STATUS_SUCCESS && rm->Request == w->copy) {
            MpTimerCancel(&rm->TimeoutTimer);
            end_with_refusal(port, rm, STA_CCX_RM_REFUSED);
        }
        unlock(rm);
    }
    kdl_os_mem_free_tracked(w);
    // The last access to the state: once this reaches 0, StaCcxMeasurementRelease may free it.
    InterlockedDecrement(&rm->WorkActive);
}

/* ---- the scan ---------------------------------------------------------------------------------------------- */

void StaCcxScanEvent(ieee80211_vap*, ieee80211_scan_event* event, void* context)
{
    auto* port = (MP_PORT*)context;
    STA_CCX_RM* rm = port && event ? StaCcxRmOf(port) : nullptr;
    // Events of other scans are dropped by comparing against the id in the slot that
    // StaCcxGetScanRequestor hands out.
    if (!rm || event->scan_id != MpScanIdRead(&rm->ScanId))
        return;
    const bool ok = event->reason == IEEE80211_REASON_NONE || event->reason == IEEE80211_REASON_COMPLETED;
    switch (event->type) {
    case IEEE80211_SCAN_RADIO_MEASUREMENT_START:
        StaCcxMeasurementStart(port, rm, !ok);
        break;
    case IEEE80211_SCAN_RADIO_MEASUREMENT_END:
        // A failed end builds nothing and leaves the request stored, to be refused by
        // scan_ended_early when the completion carries a failure reason too.
        if (ok)
            StaCcxBuildReport(port, rm);
        break;
    case IEEE80211_SCAN_COMPLETED:
        if (ok)
            StaCcxSendMeasurementReport(port, rm);
        else
            scan_ended_early(port, rm);
        break;
    default:
        break;
    }
}

// The slot points into the measurement state, so it is valid only until StaCcxMeasurementRelease.
void StaCcxGetScanRequestor(MP_PORT* port, USHORT* requestor, uint32_t** scan_id_slot)
{
    STA_CCX_RM* rm = StaCcxRmOf(port);
    *requestor = rm ? rm->Requestor : 0;
    *scan_id_slot = rm ? &rm->ScanId : nullptr;
}

NDIS_STATUS StaCcxStartScan(MP_PORT* port, ULONG, PVOID, const UCHAR* request, ULONG length)
{
    if (StaAdhocStateFlags(port) & 0x20)
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    return MpStartScan(port, request, length, 3, nullptr, 5);
}

/* ---- the receive filter and the receive path ------------------------------------------------------------------ */

void StaCcxSetFilterFlag(MP_PORT* port)
{
    STA_CCX_RM* rm = StaCcxRmOf(port);
    if (!rm || rm->FilterRefs++ != 0)
        return;
    MpSetPortFlag20(port, TRUE);
    if (ieee80211_radio* ic = radio(port); ic && ic->ic_apply_rx_filter)
        ic->ic_apply_rx_filter(ic);
}

void StaCcxClearFilterFlag(MP_PORT* port)
{
    STA_CCX_RM* rm = StaCcxRmOf(port);
    // The check for 0 keeps an unmatched clear from driving the count negative, which would make a
    // later set skip the radio.
    if (!rm || rm->FilterRefs <= 0 || --rm->FilterRefs != 0)
        return;
    MpSetPortFlag20(port, FALSE);
    if (ieee80211_radio* ic = radio(port); ic && ic->ic_apply_rx_filter)
        ic->ic_apply_rx_filter(ic);
}

// Returns FALSE with the default of -96 while no floor is known, so the output is usable either
// way.
BOOLEAN StaCcxMeasuredNoiseFloor(MP_PORT* port, LONG* noise_floor)
{
    STA_CCX_RM* rm = StaCcxRmOf(port);
    const LONG n = rm ? InterlockedCompareExchange(&rm->NoiseFloor, 0, 0) : 0;
    *noise_floor = n ? n : kNoNoiseFloor;
    return n ? TRUE : FALSE;
}

void StaCcxRecordForeignFrame(MP_PORT* port, const UCHAR* f, ULONG length, LONG rssi)
{
    STA_CCX_RM* rm = StaCcxRmOf(port);
    if (!rm || !f || length < 24)
        return;
    lock(rm);
    // Checked again under Lock, because the capture may have stopped since
    // StaCcxMeasurementReceive looked.
    if (!InterlockedCompareExchange(&rm->FrameCapture, 0, 0) || !rm->FrameTable) {
        unlock(rm);
        return;
    }
    // Address 2 of the 802.11 header, the transmitter. The table has one entry per transmitter:
    // its address at 0, the BSSID at 6, the signal at 12 and the frame count at 13.
    const UCHAR* ta = f + 10;
    UCHAR* e = nullptr;
    for (ULONG i = 0; i < rm->FrameEntries; i++) {
        UCHAR* c = rm->FrameTable + i * STA_CCX_RM_FRAME_ENTRY_SIZE;
        if (std::memcmp(c, ta, 6) == 0) {
            e = c;
            break;
        }
    }
    if (!e) {
        // When the table is full, new transmitters are ignored while known ones go on counting.
        if (rm->FrameEntries >= STA_CCX_RM_FRAME_ENTRIES) {
            unlock(rm);
            return;
        }
        e = rm->FrameTable + rm->FrameEntries++ * STA_CCX_RM_FRAME_ENTRY_SIZE;
        std::memcpy(e, ta, 6);
        const UCHAR ds = f[1] & 0x03;
        // The BSSID is address 1 for frames to the distribution system, address 2 for frames from
        // it and address 3 when neither bit is set.
        const UCHAR* bssid = ds & 0x01 ? f + 4 : ds & 0x02 ? f + 10 : f + 16;
        std::memcpy(e + 6, bssid, 6);
    } else if (e[13] == 255) {
        unlock(rm);
        return;
    }
    const LONG n = InterlockedCompareExchange(&rm->NoiseFloor, 0, 0);
    // The RSSI is relative to the noise floor, so adding the floor gives an absolute level that
    // fits a signed byte: 30 with a floor of -100 is stored as -70. The newest frame replaces the
    // earlier value.
    e[12] = (UCHAR)(CHAR)(n ? rssi + n : rssi + kNoNoiseFloor);
    e[13]++;
    unlock(rm);
}

void StaCcxMeasurementReceive(MP_PORT* port, const UCHAR* f, ULONG length, PVOID rx_status)
{
    STA_CCX_RM* rm = StaCcxRmOf(port);
    // 24 bytes is the three-address 802.11 header, which covers all the fields read here and in
    // StaCcxRecordForeignFrame.
    if (!rm || !f || length < 24)
        return;
    const UCHAR type = f[0] & 0x0C;
    const UCHAR subtype = f[0] >> 4;
    if (type == 0x00) {
        // Subtype 5 is a probe response and 8 a beacon. The flags are read without Lock, which
        // keeps the receive path cheap when nothing is measured.
        const bool probe = subtype == 5 && InterlockedCompareExchange(&rm->ProbeCapture, 0, 0);
        const bool beacon = subtype == 8 && InterlockedCompareExchange(&rm->BeaconCapture, 0, 0);
        if (probe || beacon) {
            StaCcxForwardReceivedFrame(port, f, length, rx_status);
            InterlockedIncrement(&rm->Captured[beacon ? kBeacons : kProbeResponses]);
        }
        return;
    }
    const auto* rs = (const ieee80211_rx_status*)rx_status;
    if (type != 0x08 || !InterlockedCompareExchange(&rm->FrameCapture, 0, 0) || (rs && (rs->rs_flags & 0x1)))
        return;
    const UCHAR ds = f[1] & 0x03;
    const UCHAR* bssid = ds & 0x01 ? f + 4 : ds & 0x02 ? f + 10 : f + 16;
    UCHAR own[6] = {};
    // Frames of the station's own BSS are not foreign. Without a known BSSID the frame is
    // recorded.
    if (port->Vap && wlan_vap_get_bssid(port->Vap, own) == 0 && std::memcmp(bssid, own, 6) == 0)
        return;
    StaCcxRecordForeignFrame(port, f, length, rs ? rs->rs_rssi : 0);
    InterlockedIncrement(&rm->Captured[kForeignFrames]);
}
