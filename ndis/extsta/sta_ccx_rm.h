// The CCX companion's radio measurements (OID 0xFFF00004): channel load,
// noise histogram, beacon and frame measurements taken while a scan of the
// station's own requestor "CCX" dwells on one channel, reported to the
// companion as one record of type 4.
#pragma once

#include "hal/kel_hal_records.h"
#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "ndis/extsta/sta_ccx.h"

constexpr ULONG STA_CCX_RM_MAX_ENTRIES = 16;         // entries of one request
constexpr ULONG STA_CCX_RM_FRAME_ENTRIES = 104;      // transmitters a frame measurement keeps
constexpr ULONG STA_CCX_RM_FRAME_ENTRY_SIZE = 14;    // {transmitter, BSSID, RSSI dBm, frames}
constexpr ULONG STA_CCX_RM_HISTOGRAM_BINS = 8;
constexpr ULONG STA_CCX_RM_TIMEOUT_MS = 5000;        // the scan must start measuring within this
constexpr ULONG STA_CCX_RM_MIN_DURATION = 50;        // TU

// Report statuses of a refusal record.
constexpr ULONG STA_CCX_RM_FAILED = 1;
constexpr ULONG STA_CCX_RM_REFUSED = 2;

// Measurement types of a request entry.
constexpr ULONG STA_CCX_RM_CHANNEL_LOAD = 1;
constexpr ULONG STA_CCX_RM_NOISE_HISTOGRAM = 2;
constexpr ULONG STA_CCX_RM_BEACON = 3;
constexpr ULONG STA_CCX_RM_FRAME = 4;

typedef struct _STA_CCX_RM {
    NDIS_HANDLE WorkItem;               // runs StaCcxMeasurementWorker
    UCHAR NoiseActive;                  // a noise histogram runs; Lock
    LONG FilterRefs;                    // users of the port's receive-filter flag 0x20; Lock
    UCHAR Threshold;                    // RSSI threshold of the current channel; Lock
    volatile LONG NoiseFloor;           // dBm, 0 when none measured; interlocked (read by other units)
    UCHAR SampleValid;                  // the last RSSI sample is valid; Lock
    LONG LastRssi;                      // Lock
    kel_hal_cycle_counts Snapshot;      // last cycle counts; Lock
    ULONG Histogram[STA_CCX_RM_HISTOGRAM_BINS];   // Lock
    ULONG FrameEntries;                 // Lock
    PUCHAR FrameTable;                  // room for 105 entries; Lock
    MP_TIMER* TimeoutTimer;
    MP_TIMER* SpareTimer;
    volatile LONG Busy;                 // 1 while a measurement runs; interlocked
    ULONG RequestLength;                // Lock
    PUCHAR Request;                     // the stored request copy; Lock
    // Which received frames the receive path takes, read without the lock.
    volatile LONG BeaconCapture;
    volatile LONG ProbeCapture;
    volatile LONG FrameCapture;
    volatile LONG Captured[3];          // beacons, probe responses, foreign data frames; interlocked
    USHORT Count;                       // entries of the stored request; Lock
    USHORT Duration;                    // TU the scan dwells; Lock
    UCHAR Channel;                      // the channel it dwells on; Lock
    UCHAR Measuring;                    // the scanner started the measurement; Lock
    const UCHAR* Entries[STA_CCX_RM_MAX_ENTRIES];   // into Request; Lock
    PUCHAR Report;                      // built at the measurement's end, sent at the scan's; Lock
    ULONG ReportLength;
    kdl_os_spinlock Lock;
    volatile LONG WorkQueued;           // interlocked
    volatile LONG WorkActive;           // workers queued or running; interlocked
    USHORT Requestor;                   // the scanner's id of "CCX", taken at the first measurement
    uint32_t ScanId;                    // the running measurement scan; written by the scanner's start
} STA_CCX_RM;

inline STA_CCX_RM* StaCcxRmOf(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    return ccx ? (STA_CCX_RM*)ccx->Measurement : nullptr;
}

NDIS_STATUS StaCcxMeasurementSetup(MP_PORT* port);
void StaCcxMeasurementRelease(MP_PORT* port);
// StaCcxRadioMeasurementRequest: sta_ccx.h. StaCcxScanEvent: sta_services.h.
// StaCcxStartScan, StaCcxGetScanRequestor: sta_scan.h.

// The noise histogram (Lock held): the cycles since the last sample binned
// by the RSSI around them, and the bins turned into eight densities summing
// to 255 (less when the remainders leave no bin ahead of the others).
void StaCcxAccumulateNoise(MP_PORT* port, BOOLEAN final);
void StaCcxComputeNoiseHistogram(MP_PORT* port);

// Reference-counted use of the port's receive-filter flag 0x20. Lock held.
void StaCcxSetFilterFlag(MP_PORT* port);
void StaCcxClearFilterFlag(MP_PORT* port);

// The noise floor the last measurement read (dBm); FALSE when none was.
BOOLEAN StaCcxMeasuredNoiseFloor(MP_PORT* port, LONG* noise_floor);

// The receive path's share of a measurement (DISPATCH): beacons and probe
// responses go to the companion while a beacon measurement runs, data frames
// of other BSSs enter the frame table while a frame measurement runs.
// rx_status: the protocol layer's ieee80211_rx_status.
void StaCcxMeasurementReceive(MP_PORT* port, const UCHAR* frame, ULONG length, PVOID rx_status);
// A data frame of another BSS into the frame table (at most 104 transmitters).
void StaCcxRecordForeignFrame(MP_PORT* port, const UCHAR* frame, ULONG length, LONG rssi);
