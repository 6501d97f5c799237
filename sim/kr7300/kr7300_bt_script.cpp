/*
 * Lets a test script the Bluetooth side by time and then inspect what the driver sent. The sending
 * calls build a 16-byte GPM and pass it to at(), which queues its delivery at an offset from the
 * current time; the line calls queue GPIO level changes in the same way. The query calls filter
 * the messages recorded by the MCI model and keep no copy between calls.
 */
#include "sim/kr7300/kr7300_bt_script.h"

#include <cstring>

#include "platform/sim_control.h"

namespace sim {

namespace {
constexpr uint8_t kGpmHeader = 0x80;
constexpr uint8_t kCoex = 0x0C;
constexpr uint8_t kVersionQuery = 0, kVersionResponse = 1, kWlanChannels = 4, kProfileInfo = 5, kStatusUpdate = 6;
constexpr uint8_t kBtCalReq = 0, kBtDebug = 0xFF;

std::vector<uint8_t> message(uint8_t type, uint8_t opcode, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> m(16, 0);
    m[4] = type;
    m[5] = opcode;
    for (size_t i = 0; i < body.size() && 6 + i < m.size(); i++)
        m[6 + i] = body[i];
    return m;
}
}  // namespace

void BtScript::at(int64_t at_us, std::vector<uint8_t> gpm)
{
    // The callback holds the MCI pointer and its own copy of the message, not this object, so the
    // script may be destroyed before delivery but the MCI may not.
    Kr7300Mci* mci = &mci_;
    plat::schedule_device_event((plat::now_us() + at_us) * 10, [mci, gpm] {
        mci->advance();
        mci->deliver_gpm(gpm.data());
    });
}

void BtScript::line_pulses(uint32_t pin, int64_t at_us, uint32_t width_us, uint32_t period_us, uint32_t count)
{
    Kr7300Chip* chip = &mci_.chip();
    // The base time is taken once, so all pulses keep their spacing. Every edge is queued up
    // front, two events per pulse; width_us must be below period_us for the pulses to stay
    // separate.
    const int64_t base = plat::now_us() + at_us;
    for (uint32_t i = 0; i < count; i++) {
        const int64_t rise = base + (int64_t)i * period_us;
        plat::schedule_device_event(rise * 10, [chip, pin] { chip->set_gpio_input(pin, true); });
        plat::schedule_device_event((rise + width_us) * 10, [chip, pin] { chip->set_gpio_input(pin, false); });
    }
}

void BtScript::line_edges(uint32_t pin, int64_t at_us, uint32_t per_second, uint32_t seconds)
{
    if (!per_second)
        return;
    // The rate counts rising edges, and the division rounds down: 3 per second for 2 seconds gives
    // 6 pulses, 333333 µs apart and 166666 µs wide.
    const uint32_t period = 1000000 / per_second;
    line_pulses(pin, at_us, period / 2, period, per_second * seconds);
}

void BtScript::gpm(int64_t at_us, uint8_t type, uint8_t opcode, const std::vector<uint8_t>& body)
{
    at(at_us, message(type, opcode, body));
}

void BtScript::profile_info(int64_t at_us, const BtProfile& p)
{
    // These ten bytes fill the message exactly, from byte 6 to 15; T goes low byte first into
    // bytes 12 and 13.
    gpm(at_us, kCoex, kProfileInfo,
        {p.type, p.link, (uint8_t)(p.up ? 1 : 0), (uint8_t)(p.role_master ? 1 : 0), p.edr, p.voice_type,
         (uint8_t)p.T, (uint8_t)(p.T >> 8), p.W, p.A});
}

void BtScript::status_update(int64_t at_us, uint8_t type, uint8_t link, uint8_t state, uint32_t seq)
{
    // Three zero bytes push the sequence number to bytes 12-15, low byte first.
    gpm(at_us, kCoex, kStatusUpdate,
        {type, link, state, 0, 0, 0, (uint8_t)seq, (uint8_t)(seq >> 8), (uint8_t)(seq >> 16), (uint8_t)(seq >> 24)});
}

void BtScript::version_query(int64_t at_us) { gpm(at_us, kCoex, kVersionQuery, {}); }

void BtScript::version_response(int64_t at_us, uint8_t major, uint8_t minor)
{
    gpm(at_us, kCoex, kVersionResponse, {major, minor});
}

void BtScript::debug_report(int64_t at_us, const std::string& tag, uint32_t value)
{
    // Built by hand because the tag starts at byte 5, where other messages have their opcode. It
    // takes up to 7 characters; a longer tag is cut and a shorter one is padded with zeros.
    std::vector<uint8_t> m(16, 0);
    m[4] = kBtDebug;
    for (size_t i = 0; i < 7 && i < tag.size(); i++)
        m[5 + i] = (uint8_t)tag[i];
    for (int i = 0; i < 4; i++)
        m[12 + i] = (uint8_t)(value >> (8 * i));
    at(at_us, m);
}

void BtScript::cal_request(int64_t at_us) { gpm(at_us, kBtCalReq, 0, {}); }

std::vector<SentGpm> BtScript::sent_gpms() const
{
    std::vector<SentGpm> out;
    for (const MciMessage& m : mci_.sent_with_header(kGpmHeader)) {
        SentGpm g{};
        std::memcpy(g.bytes, m.payload, sizeof g.bytes);
        g.time_us = m.time_us;
        out.push_back(g);
    }
    return out;
}

std::vector<SentGpm> BtScript::sent(uint8_t type, int opcode) const
{
    std::vector<SentGpm> out;
    // The opcode is compared only for coexistence messages; for other types it is ignored, and a
    // negative opcode matches all of them.
    for (const SentGpm& g : sent_gpms())
        if (g.type() == type && (opcode < 0 || type != kCoex || g.opcode() == opcode))
            out.push_back(g);
    return out;
}

bool BtScript::version_response_sent(uint8_t* major, uint8_t* minor) const
{
    // The latest response counts. If there is none, the outputs are left untouched.
    const std::vector<SentGpm> r = sent(kCoex, kVersionResponse);
    if (r.empty())
        return false;
    *major = r.back().bytes[6];
    *minor = r.back().bytes[7];
    return true;
}

std::vector<int> BtScript::free_channels() const
{
    const std::vector<SentGpm> maps = sent(kCoex, kWlanChannels);
    std::vector<int> out;
    if (maps.empty())
        return out;
    const uint8_t* b = maps.back().bytes;
    // One bit per Bluetooth channel from byte 6 on, set when the channel is free: channel 13 is
    // bit 5 of byte 7. The 79 channels need ten bytes, with the last bit unused.
    for (int k = 0; k < 79; k++)
        if ((b[6 + k / 8] >> (k % 8)) & 1)
            out.push_back(k);
    return out;
}

}  // namespace sim
