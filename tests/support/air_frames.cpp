/*
 * Reduces a capture to what one station sent, matched by the transmitter in address 2. The goodbye
 * and last-data scans walk records that are already parsed, in capture order, and pass over frames
 * shorter than a 24-byte 802.11 header. The protected-data count works from the capture file
 * instead and leaves parsing and decryption to tshark.
 */
#include "tests/support/air_frames.h"

#include <cstdio>

#include "tests/support/tshark.h"

namespace kel_test {

namespace {

constexpr uint8_t kDisassoc = 0xA0;
constexpr uint8_t kDeauth = 0xC0;

bool from(const PcapRecord& r, const std::vector<uint8_t>& sta) { return addr_of(r.frame, 2) == sta; }

std::string mac_text(const std::vector<uint8_t>& mac)
{
    char text[18] = {};
    if (mac.size() == 6)
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                      mac[5]);
    return text;
}

}  // namespace

std::vector<Goodbye> goodbyes_of(const std::vector<PcapRecord>& air, const std::vector<uint8_t>& sta)
{
    std::vector<Goodbye> out;
    for (const PcapRecord& r : air) {
        if (r.frame.size() < 24 || !from(r, sta) || (r.frame[0] != kDisassoc && r.frame[0] != kDeauth))
            continue;
        const bool retry = (r.frame[1] & 0x08) != 0;
        // A retry is dropped when the last goodbye kept has the same first byte: A0, A0 retry, C0
        // gives two entries. A retry without such a predecessor is kept, with its own time.
        if (retry && !out.empty() && out.back().subtype == r.frame[0])
            continue;
        out.push_back(Goodbye{r.frame[0], r.time_us});
    }
    return out;
}

uint64_t last_data_of(const std::vector<PcapRecord>& air, const std::vector<uint8_t>& sta)
{
    uint64_t last = 0;
    // The mask keeps the type bits, so QoS data (0x88) counts as well as plain data (0x08).
    for (const PcapRecord& r : air)
        if (r.frame.size() >= 24 && (r.frame[0] & 0x0C) == 0x08 && from(r, sta))
            last = r.time_us;
    return last;
}

ProtectedData protected_data_of(const std::string& pcap, const std::vector<uint8_t>& sta,
                                const std::string& passphrase, const std::string& ssid)
{
    ProtectedData out;
    if (!have_tshark())
        return out;
    const std::string keys = " -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" + passphrase + ":" +
                             ssid + "\"'";
    const std::string mine = "wlan.fc.type == 2 && wlan.fc.protected == 1 && wlan.ta == " + mac_text(sta);
    // The second filter narrows the first: a body that opened shows an LLC header.
    const std::vector<unsigned long> counts = tshark_frame_counts(pcap, {mine, mine + " && !llc"}, keys);
    if (counts.size() != 2)
        return out;
    out.read = true;
    out.frames = counts[0];
    out.unopened = counts[1];
    return out;
}

}  // namespace kel_test
