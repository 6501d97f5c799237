// Spectral reports: the cheap filter of the receive path, the repair of the
// chip's known length faults, the analysis of one FFT packet and the sample
// messages sent up in batches.
#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "lmac/kel_buf.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_spectral.h"
#include "platform/kernel_api.h"
#include "platform/shared_field.h"

namespace {

// Turns FFT reports that arrive as PHY errors into channel-loading figures and sample messages.
// kel_spectral_phyerr_filter is the quick test; kel_process_spectraldata checks the report again,
// has build_packet bring it to its fixed size, smooths the DC bin, corrects the RSSI by the noise
// floors, updates the loading and runs the analysis for the channel width. It depends on the
// lengths, DC index and half roles set by spectral_scan_enable. Finished samples go through
// send_sample into g_batch, which all devices share under its own lock.
constexpr uint8_t kPhyErrFft[3] = {5, 24, 38};
constexpr uint32_t kMinReport = 10;
constexpr uint32_t kScratch = 256;
constexpr int8_t kMinRssi = 5;
constexpr int kNfOffset = 110;
constexpr int kNoNoiseFloor = -110;
constexpr uint32_t kHt20MagOffset = 56;
constexpr uint32_t kHt40LowerMagOffset = 128;
constexpr uint32_t kHt40UpperMagOffset = 131;
constexpr uint32_t kHt20IndexBias = 29;
constexpr int8_t kLoserRssi = 4;

/* The module-wide batch: a 16-bit count, then the slots. Its own lock keeps
   two adapters' samples out of one slot. */
struct sample_batch {
    kdl_os_spinlock lock;
    // Zero at load, so the very first sample exceeds the flush interval and goes up at once.
    uint64_t last_flush;          // system time, 100 ns
    uint8_t bytes[KEL_SPECTRAL_BATCH_BYTES];
} g_batch;

bool fft_error(uint8_t code)
{
    for (uint8_t c : kPhyErrFft)
        if (code == c)
            return true;
    return false;
}

// The bytes of the receive buffer the report may occupy.
uint32_t report_room(const kel_dev* sc)
{
    // The lengths are unsigned, so a status longer than the buffer would wrap to a huge room; 0
    // makes the callers refuse the report instead.
    return sc->sc_rxbufsize > sc->sc_rxstatuslen ? sc->sc_rxbufsize - sc->sc_rxstatuslen : 0;
}

struct magnitude {
    uint32_t weight;
    uint32_t max_mag;
    uint32_t max_index;
};

// Unpacks 24 bits: 6 of weight, 12 of magnitude, 6 of index. Bytes 0x85, 0x10, 0x0D give weight 5,
// magnitude 2 + 64 + 1024 = 1090 and index 3.
magnitude decode_mag(const uint8_t* b)
{
    magnitude m;
    m.weight = b[0] & 0x3F;
    m.max_mag = (uint32_t)(b[0] >> 6) | (uint32_t)b[1] << 2 | (uint32_t)(b[2] & 3) << 10;
    m.max_index = b[2] >> 2;
    return m;
}

// The packet of P bytes from a report of L bytes (expected E = P + 3); the
// report sits in a zeroed scratch buffer of kScratch bytes.
void build_packet(const uint8_t* report, uint32_t l, uint32_t e, uint8_t* packet)
{
    // The caller must keep l between e - 1 and e + 2; any other length leaves the packet all zero.
    const uint32_t p = e - 3;
    std::memset(packet, 0, p);
    if (l == e) {
        std::memcpy(packet, report, p);
        return;
    }
    uint32_t m = 0;
    if (l == e - 1 || l == e + 1) {
        // One byte missing: the first byte comes twice.
        packet[0] = report[0];
        std::memcpy(packet + 1, report, p - 1);
        // For a report one byte too long both repairs apply: the loop below goes on from position
        // 1, after the doubled byte, and overwrites what was just copied.
        m = 1;
    }
    if (l == e + 1 || l == e + 2) {
        // Extra bytes: report bytes 30 and 32 are not data.
        for (uint32_t src = 0; m < p && src < kScratch; src++) {
            // With e = 63 and l = 65, report bytes 0-29 stay in place, byte 31 lands at 30, byte
            // 33 at 31, and byte 61 fills the last position, 59.
            if (src == 30 || src == 32)
                continue;
            packet[m++] = report[src];
        }
    }
}

// Raw 20 with a noise floor of -105 gives 25. A floor of -110 cancels the offset and leaves the
// raw value. The sum is cut to 8 bits, so 130 would come out as -126.
int8_t corrected(int raw, int nf) { return (int8_t)(uint8_t)(raw + nf + kNfOffset); }

// Appends one record of SPECTRAL_SAMP_MSG::BYTES bytes and sends the batch when it is full or the
// interval has passed. There is no timer here: a partly filled batch waits for the next sample.
void send_sample(kel_dev* sc, const uint8_t* msg)
{
    kdl_os_spin_lock(&g_batch.lock);
    uint8_t* b = g_batch.bytes;
    uint16_t count = (uint16_t)(b[0] | b[1] << 8);
    KEL_SHARED_ACCESS(b[0]);
    if (count >= KEL_SPECTRAL_BATCH_SLOTS)
        count = 0;   // never past the last slot
    std::memcpy(b + 2 + count * SPECTRAL_SAMP_MSG::BYTES, msg, SPECTRAL_SAMP_MSG::BYTES);
    count++;
    kdl_put_le16(b, count);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    const uint64_t t = (uint64_t)now.QuadPart;
    if (count >= KEL_SPECTRAL_BATCH_SLOTS || t - g_batch.last_flush > KEL_SPECTRAL_FLUSH_100NS) {
        g_batch.last_flush = t;
        // The full 23602 bytes go up even when few slots are used; the leading count tells how
        // many are. The buffer is cleared straight afterwards under the same lock, so the receiver
        // must be done with it when the call returns.
        kel_notify_upper(sc, b, KEL_SPECTRAL_BATCH_BYTES);
        std::memset(b, 0, KEL_SPECTRAL_BATCH_BYTES);
    }
    os_spin_unlock(&g_batch.lock);
}

}  // namespace

// Gives 1 for a report worth processing. Either activity flag is enough, and no lock is taken, so
// the flags are read with acquire semantics.
uint32_t kel_spectral_phyerr_filter(kel_dev* sc, kel_buf* bf, const kel_rx_status* rs)
{
    if (!fft_error(rs->rs_phyer) || rs->rs_datalen == 0 || !sc->sc_spectral)
        return 0;
    if (!ReadAcquire((volatile LONG*)&sc->sc_spectral_scan) && !ReadAcquire((volatile LONG*)&sc->sc_spectral_chansel))
        return 0;
    const uint32_t len = rs->rs_datalen;
    // The last byte is read only inside the buffer.
    if (len < kMinReport || len > report_room(sc) || !bf || !bf->bf_vdata)
        return 0;
    return (static_cast<const uint8_t*>(bf->bf_vdata)[len - 1] & KEL_SPECTRAL_BWINFO_FFT) ? 1 : 0;
}

void process_fft_ht20_packet(const uint8_t* packet, int8_t rssi_lower, kel_fft_result* out)
{
    std::memset(out, 0, sizeof *out);
    const magnitude m = decode_mag(packet + kHt20MagOffset);
    // The 6-bit index is signed around the centre: raw 63 means -1 and becomes 28, the DC bin,
    // while raw 5 becomes 34.
    const int32_t index = (m.max_index & 0x20) ? (int32_t)m.max_index - 64 : (int32_t)m.max_index;
    out->max_mag = m.max_mag;
    out->lower_max_mag = m.max_mag;
    out->lower_max_index = (uint32_t)(index + (int32_t)kHt20IndexBias);
    // Weight 7 gives 49 and sets the flag; weight 8 gives 56 and does not.
    out->nb_lower = m.weight * 7 < 55 ? 1 : 0;
    out->lower_bitmap_weight = m.weight;
    out->rssi_lower = rssi_lower;
}

void process_fft_ht40_packet(const uint8_t* packet, int8_t rssi_lower, int8_t rssi_upper, kel_fft_result* out)
{
    std::memset(out, 0, sizeof *out);
    const magnitude lo = decode_mag(packet + kHt40LowerMagOffset);
    const magnitude up = decode_mag(packet + kHt40UpperMagOffset);
    // Tested before the weaker half's RSSI is replaced, so the stronger half is judged by the
    // value passed in and needs at least 6.
    bool lower_ok = rssi_lower > kMinRssi;
    bool upper_ok = rssi_upper > kMinRssi;
    // The weaker half loses its RSSI; on a tie the upper half does.
    if (lo.max_mag >= up.max_mag) {
        rssi_upper = kLoserRssi;
        upper_ok = false;
    } else {
        rssi_lower = kLoserRssi;
        lower_ok = false;
    }
    out->lower_max_mag = lo.max_mag;
    out->upper_max_mag = up.max_mag;
    out->lower_max_index = lo.max_index;
    out->upper_max_index = up.max_index;
    // Here the limit lies between weight 8 (56, flag set) and weight 9 (63, flag clear), and the
    // half must also have passed the RSSI test.
    out->nb_lower = lower_ok && lo.weight * 7 < 63 ? 1 : 0;
    out->nb_upper = upper_ok && up.weight * 7 < 63 ? 1 : 0;
    out->lower_bitmap_weight = lo.weight;
    out->upper_bitmap_weight = up.weight;
    out->max_mag = lo.max_mag > up.max_mag ? lo.max_mag : up.max_mag;
    // An index from the upper half moves up by 64 to count across all 128 bins: raw 10 becomes 74.
    out->max_index = lo.max_mag > up.max_mag ? lo.max_index : up.max_index + 64;
    out->rssi_lower = rssi_lower;
    out->rssi_upper = rssi_upper;
}

// Does not take sp->lock itself; kel_spectral_lock hands it to a caller. A refused report returns
// before any counter or time stamp changes.
void kel_process_spectraldata(kel_dev* sc, kel_buf* bf, const kel_rx_status* rs, uint64_t)
{
    kel_spectral* sp = static_cast<kel_spectral*>(sc->sc_spectral);
    if (!sp || !fft_error(rs->rs_phyer) || !bf || !bf->bf_vdata)
        return;
    const int8_t ctl_rssi = rs->rs_rssi_ctl[0];
    const int8_t ext_rssi = rs->rs_rssi_ext[0];
    if (ctl_rssi < kMinRssi)
        return;
    const uint32_t l = rs->rs_datalen;
    const uint32_t e = sp->expected_len;
    // The lengths are checked before the trailer is read.
    if (e < 4 || l == 0 || l + 1 < e || l > e + 2 || l > report_room(sc))
        return;
    const uint8_t* report = static_cast<const uint8_t*>(bf->bf_vdata);
    const uint8_t bwinfo = report[l - 1] & 0x17;
    if (!(bwinfo & KEL_SPECTRAL_BWINFO_FFT))
        return;

    kdl_mem_handle* mem = sc->sc_osdev ? sc->sc_osdev->MemoryHandle : nullptr;
    uint8_t* scratch = (uint8_t*)OS_MALLOC(mem, kScratch, kdl_os_mem_zero_cb);
    if (!scratch)
        return;
    std::memcpy(scratch, report, l);
    uint8_t packet[KEL_HT40_FFT_PACKET];
    const uint32_t p = e - 3;
    build_packet(scratch, l, e, packet);
    OS_FREE(mem, scratch);

    const uint8_t max_exp = packet[p - 1] & 7;
    const uint32_t dc = sp->dc_index;
    // The DC bin becomes the mean of its neighbours, so 10 and 13 give 11; a mask of 2 then clears
    // two low bits and leaves 8.
    packet[dc] = (uint8_t)((packet[dc - 1] + packet[dc + 1]) / 2);
    if (sc->sc_spectral_dcbin_mask)
        packet[dc] &= (uint8_t)~((1u << sc->sc_spectral_dcbin_mask) - 1);
    // This is 2 to the power of max_exp: 0 gives 1, 3 gives 8, 7 gives 128. Zero is handled apart
    // because the shift would be by -1.
    const uint8_t max_scale = max_exp == 0 ? 1 : (uint8_t)(2u << (max_exp - 1));

    kel_hal* kh = sc->sc_hal;
    const int ctl_nf = kh->kh_get_ctl_chan_nf(kh);
    const int ext_nf = kh->kh_get_ext_chan_nf(kh);
    const bool ht40 = (sp->mode_flags & KEL_SPECTRAL_MODE_HT40) != 0;
    const int lower_raw = sp->lower_is_ctl ? ctl_rssi : sp->lower_is_ext ? ext_rssi : 0;
    const int upper_raw = sp->upper_is_ctl ? ctl_rssi : sp->upper_is_ext ? ext_rssi : 0;
    // A half without a role gets raw 0 and a floor of -110, which correct to 0.
    const int lower_nf = sp->lower_is_ctl ? ctl_nf : sp->lower_is_ext ? ext_nf : kNoNoiseFloor;
    const int upper_nf = sp->upper_is_ctl ? ctl_nf : sp->upper_is_ext ? ext_nf : kNoNoiseFloor;

    const int8_t ctl_corr = corrected(ctl_rssi, ctl_nf);
    const int32_t reports = sp->this_scan_spectral_data;
    KEL_SHARED_ACCESS(sp->this_scan_spectral_data);
    // Counted before the loading update, which divides by it; the first report of a scan thus
    // divides by 1.
    sp->this_scan_spectral_data = reports + 1;
    const int8_t lower_corr = corrected(lower_raw, lower_nf);
    int8_t upper_corr = 0;
    int8_t ext_corr = 0;
    if (ht40) {
        upper_corr = corrected(upper_raw, upper_nf);
        ext_corr = corrected(ext_rssi, ext_nf);
    }
    spectral_update_chan_loading(sc, ctl_corr, ext_corr);

    kel_fft_result r;
    if (ht40)
        process_fft_ht40_packet(packet, lower_corr, upper_corr, &r);
    else
        process_fft_ht20_packet(packet, lower_corr, &r);

    // Only the sample depends on this setting; the channel loading and the time stamp are kept up
    // either way.
    if (sc->sc_config.spectral_enable) {
        uint8_t msg[SPECTRAL_SAMP_MSG::BYTES];
        std::memset(msg, 0, sizeof msg);
        const int32_t duty = sp->ctl_duty_cycle > sp->ext_duty_cycle ? sp->ctl_duty_cycle : sp->ext_duty_cycle;
        kdl_put_le16(msg + SPECTRAL_SAMP_MSG::freq, sc->sc_curchan.channel);
        kdl_put_le16(msg + SPECTRAL_SAMP_MSG::duty_cycle, (uint16_t)duty);
        kdl_put_le16(msg + SPECTRAL_SAMP_MSG::datalen, (uint16_t)l);
        kdl_put_le16(msg + SPECTRAL_SAMP_MSG::rssi, (uint16_t)(int16_t)ctl_rssi);
        msg[SPECTRAL_SAMP_MSG::rssi_byte] = (uint8_t)ctl_rssi;
        msg[SPECTRAL_SAMP_MSG::rssi_upper] = ht40 ? (uint8_t)r.rssi_upper : 0;
        msg[SPECTRAL_SAMP_MSG::rssi_lower] = (uint8_t)r.rssi_lower;
        msg[SPECTRAL_SAMP_MSG::max_scale] = max_scale;
        kdl_put_le16(msg + SPECTRAL_SAMP_MSG::bwinfo, bwinfo);
        kdl_put_le32(msg + SPECTRAL_SAMP_MSG::tstamp, rs->rs_timestamp);
        if (ht40) {
            kdl_put_le16(msg + SPECTRAL_SAMP_MSG::max_index, (uint16_t)r.max_index);
            kdl_put_le16(msg + SPECTRAL_SAMP_MSG::max_mag, (uint16_t)r.max_mag);
            kdl_put_le16(msg + SPECTRAL_SAMP_MSG::max_index_upper, (uint16_t)r.upper_max_index);
        }
        kdl_put_le32(msg + SPECTRAL_SAMP_MSG::last_tstamp, sp->last_tstamp);
        kdl_put_le16(msg + SPECTRAL_SAMP_MSG::max_index_lower, (uint16_t)r.lower_max_index);
        msg[SPECTRAL_SAMP_MSG::nb_upper] = (uint8_t)r.nb_upper;
        msg[SPECTRAL_SAMP_MSG::nb_lower] = (uint8_t)r.nb_lower;
        for (uint32_t i = 0; i < 5; i++)
            kdl_put_le32(msg + SPECTRAL_SAMP_MSG::classifier_params + 4 * i, sp->classifier[i]);
        kdl_put_le16(msg + SPECTRAL_SAMP_MSG::pwr_count, (uint16_t)sp->num_bins);
        // The bins lead both packet forms. At 20 MHz 56 are copied and the rest of the 128-byte
        // field stays zero.
        std::memcpy(msg + SPECTRAL_SAMP_MSG::bin_pwr_data, packet, sp->num_bins);
        send_sample(sc, msg);
    }
    // Stored after the message is built, so a sample carries the previous report's time stamp.
    sp->last_tstamp = rs->rs_timestamp;
}
