// kr7300 wake-on-wireless offload records: what the host writes into MAC
// memory for the offload engine before the handshake, what it reads back
// after wake-up, and the registers saved around the offload period.
#include <cstring>

#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_wow.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

using namespace kr7300_reg;
using namespace kr7300_wow_regs;

namespace {

constexpr uint32_t KR_MCAST_FILTER0 = 0x8040;
constexpr uint32_t KR_MCAST_FILTER1 = 0x8044;
constexpr uint32_t KR_STA_ID1 = 0x800C;              // bits 16-26: association id
constexpr uint32_t KR_ASSOCID_BITS = 0x07FF0000;
constexpr uint32_t KR_OFFLOAD_PCU_REG = 0x8344;      // bit 5 cleared over the offload period
constexpr uint32_t KR_OFFLOAD_PCU_BIT = 1u << 5;
constexpr uint32_t KR_SW_WOW_BT_PATCHED = 1u << 30;
constexpr uint32_t KR_PCIE_CFG040_CLEAR = 1u << 27;

// With this bit clear in the configuration, kr7300_wowoffload_bt_patched answers 2 without reading
// the chip.
constexpr uint32_t WOW_FEATURE_BT_PATCH_FROM_CHIP = 1u << 11;

/* Writes a 16-byte address as four words from reg on. */
void write_words(kel_hal* kh, uint32_t reg, const uint8_t* bytes, uint32_t words)
{
    // The source must have 4 * words readable bytes: the IPv6 addresses pass 4, the NS record's
    // MAC passes 2 and so consumes eight bytes.
    for (uint32_t i = 0; i < words; i++)
        wr(kh, reg + 4 * i, kdl_le32(bytes + 4 * i));
}

/* A 6-byte value as two words (bytes 0-3, then bytes 4-5 in bits 0-15);
   zeros when disabled. */
void write_byte_pair(kel_hal* kh, uint32_t reg, uint32_t enable, const uint8_t* v)
{
    // For 00 11 22 33 44 55 the words are 0x33221100 and 0x00005544. v is not read here when
    // disabled, but both callers log its six bytes either way, so they need a valid pointer even
    // to disarm.
    wr(kh, reg, enable ? kdl_le32(v) : 0);
    wr(kh, reg + 4, enable ? (uint32_t)v[4] | (uint32_t)v[5] << 8 : 0);
}

// The flag is a four-byte field tested byte by byte, so a non-zero value in any position enables
// the record, whatever the byte order.
bool enabled(const uint8_t* flag) { return (flag[0] | flag[1] | flag[2] | flag[3]) != 0; }

// Decodes the copy cached by kr7300_wowoffload_get_swwow_version, not the register, so that call
// has to come before kr7300_wowoffload_download_vexa_swka picks its layout.
uint32_t swwow_version(const kel_hal* kh) { return (kr7300_from_hal(kh)->kh_wow.swwow_version >> 24) & 3; }

// XORs the four 6-bit groups of a 24-bit value into the low six bits. Higher bits of the result
// are leftovers, which the caller masks off with 0x3F.
uint32_t fold24(uint32_t v) { return v ^ (v >> 6) ^ (v >> 12) ^ (v >> 18); }

/* Morvath 2.0 exactly, or Tesselin before 1.1: the association id must not
   stay in 0x800C while the engine runs. */
bool saves_associd(const kel_hal* kh)
{
    return (kr7300_is_mac(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev == 2) ||
           (kr7300_is_mac(kh, KR7300_MAC_TESSELIN) && kh->kh_mac_rev <= 1);
}

}  // namespace

uint32_t kr7300_wowoffload_download_rekey_data(kel_hal* kh, const uint32_t* data, uint32_t bytes)
{
    const uint32_t hs = rd(kh, KR_SW_WOW_HANDSHAKE);
    KR7300_WOW_PRINT(kh, "(WOW) %s: %d bytes\n", __func__, (int)bytes);
    // 108 bytes are 27 words: words 0-19 fill 0xED10-0xED5C, right up to the Vexa magic at 0xED60,
    // and words 20-26 go to 0xF010-0xF028. The word count rounds down, so a trailing partial word
    // is not written.
    if (bytes > KR7300_REKEY_MAX_BYTES) {
        bytes = KR7300_REKEY_MAX_BYTES;
        KR7300_WOW_PRINT(kh, "(WOW) bytes truncated to %d\n", (int)bytes);
    }
    if (hs != 0) {
        KR7300_WOW_PRINT(kh, "%s: Mailbox register busy! Reg = 0x%x", __func__, hs);
        return 1;
    }
    // The mailbox registers are reset only after the busy check, so a handshake still in progress
    // is not disturbed.
    wr(kh, KR_SW_WOW_WAKE_STATUS, 0);
    wr(kh, KR_SW_WOW_MBOX_CLEAR, 0);
    wr(kh, KR_SW_WOW_MBOX_ALL, 0xFFFFFFFF);
    /* Words 20 on skip the Vexa and ARP/NS areas. */
    for (uint32_t i = 0; i < bytes / 4; i++)
        wr(kh, i < 20 ? KR_WOW_REKEY + 4 * i : KR_WOW_REKEY_HIGH + 4 * (i - 20), data[i]);
    return 0;
}

void kr7300_wowoffload_download_vexa_swka(kel_hal* kh, uint32_t id, bool enable, uint32_t period_ms, uint32_t size,
                                          const uint32_t* data)
{
    if (id > 1)
        return;
    uint32_t period_reg, size_reg, data_reg, max_words;
    // Version 0 keeps period, size and data together; the others move period and size to
    // 0xF038-0xF044, which leaves room for two more data words. Either way record 0's data ends at
    // 0xEDBC, just before record 1 at 0xEDC0, and record 1's ends at 0xEE14, just before the ARP
    // records at 0xEE18. A larger max_words would overwrite the neighbour.
    if (swwow_version(kh) == 0) {
        period_reg = id ? 0xEDC0 : 0xED68;
        size_reg = period_reg + 4;
        data_reg = period_reg + 8;
        max_words = 20;
    } else {
        period_reg = id ? 0xF040 : 0xF038;
        size_reg = period_reg + 4;
        data_reg = id ? 0xEDC0 : 0xED68;
        max_words = 22;
    }
    // Disabling zeroes period and size, but the copy below still runs, so data must be valid for
    // size bytes in that case too, unless size is 0.
    wr(kh, period_reg, enable ? period_ms : 0);
    wr(kh, size_reg, enable ? size : 0);
    KR7300_WOW_PRINT(kh, "%s: id=%d, period=%d ms, size=%d bytes\n", __func__, (int)id, (int)period_ms, (int)size);
    // Rounds up to whole words: 61 bytes take 16 words, so data must be readable up to the next
    // word boundary.
    uint32_t words = size / 4 + (size % 4 ? 1 : 0);
    if (words > max_words)
        words = max_words;
    for (uint32_t i = 0; i < words; i++)
        wr(kh, data_reg + 4 * i, data[i]);
}

void kr7300_wowoffload_download_arp_info(kel_hal* kh, uint32_t id, const kel_hal_wow_arp_info* info)
{
    if (id > 1)
        return;
    // A record is five words (0x14 bytes). Record 1 starts at 0xEE2C and ends where the NS records
    // begin, at 0xEE40.
    const uint32_t reg = KR_WOW_ARP + 0x14 * id;
    if (!enabled(info->enabled)) {
        // Disabling clears just the leading word; the addresses behind it keep their former
        // contents.
        wr(kh, reg, 0);
        return;
    }
    const uint8_t* r = info->remote_ip;
    const uint8_t* h = info->host_ip;
    const uint8_t* m = info->mac;
    KR7300_WOW_PRINT(kh,
                     "%s: id: %d, RemoteIP: %d.%d.%d.%d, HostIP: %d.%d.%d.%d, MacAddr: "
                     "%02x:%02x:%02x:%02x:%02x:%02x\n",
                     __func__, (int)id, r[0], r[1], r[2], r[3], h[0], h[1], h[2], h[3], m[0], m[1], m[2], m[3], m[4],
                     m[5]);
    wr(kh, reg, 1);
    wr(kh, reg + 4, kdl_le32(r));
    wr(kh, reg + 8, kdl_le32(h));
    wr(kh, reg + 12, kdl_le32(m));
    // Takes bytes 4-7 of the MAC field, so the field needs eight readable bytes; bytes 6 and 7
    // land in the upper half of the word.
    wr(kh, reg + 16, kdl_le32(m + 4));
}

void kr7300_wowoffload_download_ns_info(kel_hal* kh, uint32_t id, const kel_hal_wow_ns_info* info)
{
    if (id > 1)
        return;
    // A record is 19 words (0x4C bytes): the enable word, two addresses, two MAC words and two
    // target addresses. Record 1 starts at 0xEE8C and ends at 0xEED8, where the device-id table
    // begins.
    const uint32_t reg = KR_WOW_NS + 0x4C * id;
    if (!enabled(info->enabled)) {
        wr(kh, reg, 0);
        return;
    }
    wr(kh, reg, 1);
    write_words(kh, reg + 4, info->remote_ip6, 4);
    write_words(kh, reg + 20, info->solicited_ip6, 4);
    write_words(kh, reg + 36, info->mac, 2);
    write_words(kh, reg + 44, info->target_ip6[0], 4);
    write_words(kh, reg + 60, info->target_ip6[1], 4);

    /* The solicited-node multicast MAC: 33:33:FF and the address's last three bytes. */
    const uint8_t mcast[6] = {0x33, 0x33, 0xFF, info->solicited_ip6[13], info->solicited_ip6[14],
                              info->solicited_ip6[15]};
    // Neighbour solicitations are sent to this multicast address, so its hash bit must be open in
    // the receive filter. Disabling a record returns earlier and takes no bit out;
    // kr7300_wowoffload_post does that.
    kr7300_wowoffload_add_mcast_filter(kh, mcast);
}

void kr7300_wowoffload_add_mcast_filter(kel_hal* kh, const uint8_t* addr)
{
    kr7300_wow_block* wow = &kr7300_from_hal(kh)->kh_wow;
    const uint32_t v0 = addr[0] | (uint32_t)addr[1] << 8 | (uint32_t)addr[2] << 16;
    const uint32_t v1 = addr[3] | (uint32_t)addr[4] << 8 | (uint32_t)addr[5] << 16;
    // The 6-bit hash picks one of 64 filter bits: bit 5 selects the register, bits 0-4 the
    // position. For 33:33:FF:00:00:01, v0 is 0xFF3333 and folds to 0x33, v1 is 0x010000 and folds
    // to 0x10; the hash is 0x23, which is bit 3 of 0x8044.
    const uint32_t hash = (fold24(v0) ^ fold24(v1)) & 0x3F;
    const uint32_t which = (hash >> 5) & 1;
    const uint32_t reg = which ? KR_MCAST_FILTER1 : KR_MCAST_FILTER0;
    const uint32_t bit = 1u << (hash & 0x1F);
    const uint32_t v = rd(kh, reg);
    // A bit that is already set is left out of the shadow. It may have been open before the
    // offload period, and post must not close it then. A second address with the same hash also
    // ends here.
    if (v & bit)
        return;
    wr(kh, reg, v | bit);
    wow->mcast_shadow[which] |= bit;
}

void kr7300_wowoffload_download_vexa_magic(kel_hal* kh, uint32_t enable, const uint8_t* value)
{
    // Any non-zero enable arms this value, unlike the fixed pattern, which looks at bit 0 alone.
    write_byte_pair(kh, KR_WOW_VEXA_MAGIC, enable, value);
    KR7300_WOW_PRINT(kh, "%s: Vexa Magic: %02x-%02x-%02x-%02x-%02x-%02x\n", __func__, value[0], value[1], value[2],
                     value[3], value[4], value[5]);
}

void kr7300_wowoffload_download_fixed_pattern(kel_hal* kh, uint32_t enable, const uint8_t* value)
{
    kr7300_wow_block* wow = &kr7300_from_hal(kh)->kh_wow;
    /* Bit 0 alone arms it, so the flag and the engine's copy agree. */
    wow->flags = (wow->flags & ~KR7300_WOW_FLAG_FIXED_PATTERN) | (enable & 1);
    // The flag is bit 0 of flags, so enable & 1 can be ORed in directly while the software-pattern
    // flag survives. An enable of 2 therefore disarms and writes zeros.
    write_byte_pair(kh, KR_WOW_FIXED_PATTERN, enable & 1, value);
    KR7300_WOW_PRINT(kh, "%s: Fixed pattern: %02x-%02x-%02x-%02x-%02x-%02x\n", __func__, value[0], value[1],
                     value[2], value[3], value[4], value[5]);
}

void kr7300_wowoffload_download_timer_wakeup_interval(kel_hal* kh, uint32_t interval_ms)
{
    // No register is written here; the interval is just kept in the state block.
    kr7300_from_hal(kh)->kh_wow.timer_wakeup_ms = interval_ms;
    KR7300_WOW_PRINT(kh, "%s: Timer wake up interval: %d msec\n", __func__, (int)interval_ms);
}

uint32_t kr7300_wow_offload_download_params(kel_hal* kh)
{
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const kel_hal_config& c = kh->kh_config;
    // Without a current channel the non-CCK value is used.
    const bool cck = kh->kh_curchan && (kh->kh_curchan->channel_flags & CHANNEL_CCK);
    wr(kh, KR_WOW_FRAME_PARAMS, cck ? 0x1B : 0x0B);
    wr(kh, KR_WOW_FRAME_PARAMS + 4, 0xF);
    wr(kh, KR_WOW_FRAME_PARAMS + 8, kr->kh_tx_chainmask);
    wr(kh, KR_WOW_FRAME_PARAMS + 12, 0x3F);
    wr(kh, 0xEFDC, c.kc_common.kc_wow_engine_param0);
    wr(kh, 0xEFE0, c.kc_common.kc_wow_engine_param1);
    if (kr7300_is_tesselin11(kh))
        wr(kh, 0xF054, c.kc_common.kc_wow_engine_param2);
    wr(kh, 0xEFE4, c.kc_common.kc_wow_engine_param3);
    wr(kh, 0xEFE8, c.kc_common.kc_wow_engine_param4);
    return 0;
}

void kr7300_wowoffload_download_devid_swar(kel_hal* kh)
{
    kel_hal_config& c = kh->kh_config;
    // Clears the bit in the shared configuration, not in a local copy, so later readers of this
    // field see it cleared too. It must precede the table, which copies the value.
    c.kc_common.kc_pcie_cfg_040 &= ~KR_PCIE_CFG040_CLEAR;
    const uint32_t pairs[8][2] = {
        {0x5000, c.kc_common.kc_pcie_cfg_000}, {0x5008, c.kc_common.kc_pcie_cfg_008},
        {0x502C, c.kc_common.kc_pcie_cfg_02c}, {0x18C00, 0x18212EDE},
        {0x18C04, 0x000801D8},                 {0x18C08, 0x0003780C},
        {0x570C, c.kc_common.kc_pcie_cfg_70c}, {0x5040, c.kc_common.kc_pcie_cfg_040},
    };
    uint32_t reg = KR_WOW_DEVID_SWAR;
    // The leading word is the number of address/value pairs and must match the array. With 8 pairs
    // the table takes 17 words, 0xEED8-0xEF18.
    wr(kh, reg, 8);
    for (const auto& p : pairs) {
        wr(kh, reg += 4, p[0]);
        wr(kh, reg += 4, p[1]);
    }
}

void kr7300_wowoffload_retrieve_data(kel_hal* kh, void* buf, uint32_t kind)
{
    uint8_t* out = static_cast<uint8_t*>(buf);
    // The kind fixes how much buf must hold: 8 bytes for 0 and 1, 4 for 2, up to 192 words for 3,
    // 6 bytes for 4, 16 for 5 and 2 for 6. Kind 3 stores through a word pointer, so its buffer
    // must be word-aligned. Other kinds leave buf untouched.
    switch (kind) {
    case 0:
    case 1: {
        const uint32_t base = 0xE000 + 8 * kind;
        const uint32_t lo = rd(kh, base);
        const uint32_t hi = rd(kh, base + 4);
        const uint64_t v = (uint64_t)hi << 32 | lo;
        std::memcpy(out, &v, sizeof(v));
        return;
    }
    case 2:
        kdl_put_le32(out, rd(kh, 0xE010));
        return;
    case 3: {
        uint32_t* w = static_cast<uint32_t*>(buf);
        w[0] = rd(kh, KR_WOW_RESULT_MARKER);
        KR7300_WOW_PRINT(kh, "(WOW-indicate) %s: Magic pattern = 0x%x\n", __func__, w[0]);
        // Without the marker just w[0] has been written, so the caller must compare it before
        // using the rest.
        if (w[0] != KR_WOW_RESULT_MAGIC)
            return;
        uint32_t info = rd(kh, KR_WOW_RESULT_MARKER + 4);
        // Indexes 0-15 are hardware patterns and stay; 0x90-0x95 become 16-21, the software
        // patterns; anything else becomes 0xFF. An info word of 0x00620092 turns into 0x00620012:
        // pattern 18, length 98, hence 25 words of context.
        uint32_t idx = info & 0xFF;
        if (idx >= 0x90 && idx <= 0x95)
            idx -= 0x80;
        else if (idx > 15)
            idx = 0xFF;
        info = (info & ~0xFFu) | idx;
        w[1] = info;
        const uint32_t len = info >> 16;
        KR7300_WOW_PRINT(kh, "(WOW-indicate) %s: pattern index = %d, pattern length = %d\n", __func__, (int)idx,
                         (int)len);
        // A length that is not a whole number of words still ends in the
        // last word: its bytes belong to the frame.
        uint32_t words = (len + 3) / 4;
        // The cap keeps the reads below the pattern masks at 0xEC00 and the output within 192
        // words, the two header words included.
        if (words > KR_WOW_RESULT_CTX_WORDS)
            words = KR_WOW_RESULT_CTX_WORDS;
        for (uint32_t i = 0; i < words; i++) {
            w[2 + i] = rd(kh, KR_WOW_RESULT_MARKER + 8 + 4 * i);
            KR7300_WOW_PRINT(kh, "(WOW-indicate) %s: pattern_ctx[%d] = %x\n", __func__, (int)i, w[2 + i]);
        }
        return;
    }
    case 4:
        kdl_put_le32(out, rd(kh, 0xE028));
        kdl_put_le16(out + 4, rd(kh, 0xE02C) & 0xFFFF);
        return;
    case 5:
        for (uint32_t i = 0; i < 4; i++)
            kdl_put_le32(out + 4 * i, rd(kh, 0xE014 + 4 * i));
        return;
    case 6: {
        const uint32_t key_idx = rd(kh, 0xE024) & 0xFFFF;
        kdl_put_le16(out, key_idx);
        KR7300_WOW_PRINT(kh, "(WOW) %s, key_idx=%d\n", __func__, (int)key_idx);
        return;
    }
    default:
        return;
    }
}

void kr7300_wowoffload_get_refreshed_gtk_info(kel_hal* kh, uint32_t* key_ix, uint8_t* key)
{
    kr7300_wow_block* wow = &kr7300_from_hal(kh)->kh_wow;
    *key_ix = (uint32_t)wow->gtk_key_index;
    std::memcpy(key, wow->gtk_key, KR7300_GTK_BYTES);
    KR7300_WOW_PRINT(kh, "(WOW) %s, key_idx=%d\n", __func__, (int)wow->gtk_key_index);
    // Reading consumes the key: a second call yields index 0xFFFFFFFF and 32 zero bytes until a
    // new key is stored. Only the index is logged, not the key.
    wow->gtk_key_index = -1;
    std::memset(wow->gtk_key, 0, KR7300_GTK_BYTES);
}

void kr7300_wowoffload_bt_patched(kel_hal* kh, int32_t* state)
{
    // The answer is -1 on other chips, 2 when the configuration decides, and otherwise 1 or 0 from
    // bit 30 of the control register.
    if (!(kr7300_is_morvath20(kh) || kr7300_is_tesselin11(kh))) {
        KR7300_WOW_PRINT(kh, "(WOW) %s: Not Morvath 2.0/2.1 or Tesselin 1.1!\n", __func__);
        *state = -1;
        return;
    }
    if (!(kh->kh_config.kc_common.kc_wow_feature & WOW_FEATURE_BT_PATCH_FROM_CHIP)) {
        KR7300_WOW_PRINT(kh, "(WOW) %s: Force decide patch loaded by registry!\n", __func__);
        *state = 2;
        return;
    }
    const uint32_t ctl = rd(kh, KR_SW_WOW_CONTROL);
    KR7300_WOW_PRINT(kh, "(WOW) %s: KR_SW_WOW_CONTROL = 0x%08x\n", __func__, ctl);
    if (ctl & KR_SW_WOW_BT_PATCHED) {
        KR7300_WOW_PRINT(kh, "(WOW) %s: BT patch is loaded!\n", __func__);
        *state = 1;
    } else {
        KR7300_WOW_PRINT(kh, "(WOW) %s: BT patch is NOT loaded!\n", __func__);
        *state = 0;
    }
}

void kr7300_wowoffload_get_swwow_version(kel_hal* kh, uint32_t* version)
{
    uint32_t v = 0;
    if (kr7300_wow_offload_capable(kh))
        v = (rd(kh, KR_SW_WOW_CONTROL) >> 24) & 3;
    // Stored at the register's own bit position, so swwow_version() can apply the same shift.
    // Chips without the engine cache 0, which selects the version 0 keep-alive layout.
    kr7300_from_hal(kh)->kh_wow.swwow_version = v << 24;
    *version = v;
    KR7300_WOW_PRINT(kh, "(WOW) %s: verson is %d!\n", __func__, (int)v);
}

void kr7300_wowoffload_prep(kel_hal* kh)
{
    kr7300_wow_block* wow = &kr7300_from_hal(kh)->kh_wow;
    // Run once per offload period: a second prep before post would read the fields already cleared
    // and save zeros over the real values.
    if (saves_associd(kh)) {
        const uint32_t v = rd(kh, KR_STA_ID1);
        wow->saved_associd = (v & KR_ASSOCID_BITS) >> 16;
        wr(kh, KR_STA_ID1, v & ~KR_ASSOCID_BITS);
    }
    if (kr7300_wow_offload_capable(kh)) {
        const uint32_t v = rd(kh, KR_OFFLOAD_PCU_REG);
        wow->saved_8344_bit5 = (v & KR_OFFLOAD_PCU_BIT) ? 1 : 0;
        wr(kh, KR_OFFLOAD_PCU_REG, v & ~KR_OFFLOAD_PCU_BIT);
    }
    // Starts the record of added filter bits afresh, so prep has to come before the NS records;
    // run after them, it would make post leave their bits set.
    wow->mcast_shadow[0] = 0;
    wow->mcast_shadow[1] = 0;
}

void kr7300_wowoffload_post(kel_hal* kh)
{
    kr7300_wow_block* wow = &kr7300_from_hal(kh)->kh_wow;
    if (saves_associd(kh))
        rmw(kh, KR_STA_ID1, KR_ASSOCID_BITS, (wow->saved_associd << 16) & KR_ASSOCID_BITS);
    // prep left the bit clear, so it needs writing back only if it was set before.
    if (kr7300_wow_offload_capable(kh) && wow->saved_8344_bit5)
        rmw(kh, KR_OFFLOAD_PCU_REG, 0, KR_OFFLOAD_PCU_BIT);
    const uint32_t regs[2] = {KR_MCAST_FILTER0, KR_MCAST_FILTER1};
    for (uint32_t i = 0; i < 2; i++) {
        // Removes just the bits added during the offload period; zeroing the shadow afterwards
        // keeps a repeated post from clearing bits set since.
        if (wow->mcast_shadow[i])
            rmw(kh, regs[i], wow->mcast_shadow[i], 0);
        wow->mcast_shadow[i] = 0;
    }
}
