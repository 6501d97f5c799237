/*
 * Answers the wake-on-wireless operations of the fake device from a DevWow table inside the shared
 * fake device, and keeps there what the protocol layer programs. fill_wow_ops puts the handlers
 * into a device's operations table, and from then on calls arrive through those slots. Setters and
 * other operations that tests check by order record themselves first, then store their arguments
 * and return an answer the test chose; plain queries leave no record. The state lives in the
 * table, so a test can preset it, change it between calls or read it back. The table's refuse set
 * is not consulted here: failures come from the answer fields.
 */
#include "tests/fakes/fake_dev_wow.h"

#include <cstring>

#include "lmac/kel_dev.h"
#include "tests/fakes/fake_dev_ops.h"

namespace {

using kel_fake::fake_dev;

// Widens each argument to 64 bits and appends the call before running the test's hook, so the hook
// finds the call already last in the list. Handlers call this before they store anything, so a
// hook on wow_set_timing, for instance, still sees the previous timing words.
template <typename... A>
void rec(const char* op, A... args)
{
    fake_dev().calls.push_back({op, {(uint64_t)args...}});
    // An empty std::function throws when called, so the hook stays optional.
    if (fake_dev().on_call)
        fake_dev().on_call(op);
}

// Looked up afresh on every use, so a change a test makes to the table counts from the next
// operation.
kel_fake::DevWow& wow() { return fake_dev().table.wow; }
// Extracts one capability bit as 0 or 1: with caps 0x00300000, bits 20 and 21 answer 1 and bits 22
// to 24 answer 0.
uint32_t cap(int bit) { return (wow().caps >> bit) & 1u; }

void set_enable_word(kel_dev*, uint32_t word)
{
    rec("wow_set_enable_word", word);
    wow().enable_word = word;
}
uint32_t get_enable_word(kel_dev*) { return wow().enable_word; }
void set_timing(kel_dev*, uint32_t patterns, uint32_t offloads, uint32_t events)
{
    rec("wow_set_timing", patterns, offloads, events);
    wow().timing[0] = patterns;
    wow().timing[1] = offloads;
    wow().timing[2] = events;
}
void get_timing(kel_dev*, uint32_t* patterns, uint32_t* offloads, uint32_t* events)
{
    // Each output may be null, for a caller that wants only some of the three words.
    if (patterns)
        *patterns = wow().timing[0];
    if (offloads)
        *offloads = wow().timing[1];
    if (events)
        *events = wow().timing[2];
}
int32_t add_pattern(kel_dev*, uint32_t id, const uint8_t* pattern, const uint8_t* mask, uint32_t length)
{
    rec("wow_add_wakeup_pattern", id, length);
    // Copies a fixed 256 pattern bytes and 32 mask bytes whatever the length says, so callers must
    // pass full-size buffers. The entry is kept even when pattern_answer reports failure.
    wow().patterns.push_back({id, {pattern, pattern + 256}, {mask, mask + 32}, length});
    return wow().pattern_answer;
}
int32_t remove_pattern(kel_dev*, const uint8_t*, const uint8_t*)
{
    rec("wow_remove_wakeup_pattern");
    return wow().pattern_answer;
}
uint32_t info_field(kel_dev*) { return wow().info_field; }
uint32_t capability_query(kel_dev*) { return wow().capability55; }
// The operation slots pass only the device, so each capability bit needs a function of its own
// with the bit number built in.
uint32_t cap20(kel_dev*) { return cap(20); }
uint32_t cap21(kel_dev*) { return cap(21); }
uint32_t cap22(kel_dev*) { return cap(22); }
uint32_t cap23(kel_dev*) { return cap(23); }
uint32_t cap24(kel_dev*) { return cap(24); }
uint32_t two(kel_dev*) { return 2; }
uint32_t offload_supported(kel_dev*) { return wow().offload_supported; }
uint32_t nlo_enabled(kel_dev*) { return wow().nlo; }
uint32_t add_gtk(kel_dev*, uint32_t id, const uint8_t* kck, const uint8_t* kek, const uint64_t* replay)
{
    rec("wow_add_gtk_offload", id);
    // Both keys are read as 16 bytes and the replay counter is dereferenced, so none of the three
    // pointers may be null. The value is copied, and later changes by the caller do not show.
    wow().gtks.push_back({id, {kck, kck + 16}, {kek, kek + 16}, *replay});
    return wow().offload_answer;
}
uint32_t add_arp(kel_dev*, uint32_t id, const void* params)
{
    rec("wow_add_arp_offload", id);
    const uint8_t* p = (const uint8_t*)params;
    // The parameter block is kept as 18 raw bytes, uninterpreted, for tests to compare; the
    // neighbour solicitation variant below does the same with 74.
    wow().arp_params.emplace_back(p, p + 18);
    return wow().offload_answer;
}
uint32_t add_ns(kel_dev*, uint32_t id, const void* params)
{
    rec("wow_add_ns_offload", id);
    const uint8_t* p = (const uint8_t*)params;
    wow().ns_params.emplace_back(p, p + 74);
    return wow().offload_answer;
}
// Only records the id. The stored GTK, ARP and NS entries stay, so a test must look for a removal
// among the recorded calls.
uint32_t remove_offload(kel_dev*, uint32_t id)
{
    rec("wow_remove_offload", id);
    return wow().remove_answer;
}
uint32_t info_by_type(kel_dev*, void* out, uint32_t type)
{
    rec("wow_get_info_by_type", type);
    // Only type 0 writes to the output, 8 bytes of replay counter; other types leave it untouched
    // and still return 0.
    if (type == 0)
        std::memcpy(out, &wow().replay_counter, 8);
    return 0;
}
// Hands out a pointer into the table's own storage, not a copy, so it is good only until the test
// resizes or replaces the block. An empty block gives null, also with return value 0.
uint32_t offload_block(kel_dev*, void** out)
{
    *out = wow().offload_block.empty() ? nullptr : wow().offload_block.data();
    return 0;
}
uint32_t set_wakeup_timer(kel_dev*, uint32_t ms)
{
    rec("wow_set_wakeup_timer", ms);
    // The limit is inclusive: with timer_limit_ms at 1000, a request for 1000 answers 1 and one
    // for 1001 answers 0.
    return ms <= wow().timer_limit_ms ? 1 : 0;
}
uint32_t swwow_version(kel_dev*) { return wow().swwow_version; }
uint32_t refreshed_gtk_info(kel_dev*, uint32_t* key_ix, uint8_t* key)
{
    rec("wow_refreshed_gtk_info");
    const auto& k = wow().refreshed_key;
    // Here 1 means no key and 0 success, the reverse of the feature setters below. Without a key
    // both outputs stay untouched.
    if (k.empty())
        return 1;
    // At most 32 bytes are copied; a 16-byte key leaves the rest of the caller's buffer as it was.
    std::memcpy(key, k.data(), k.size() < 32 ? k.size() : 32);
    *key_ix = wow().refreshed_key_index;
    return 0;
}

// One shared answer for the feature operations below. When it is 0, the setters still record the
// call but store nothing.
uint32_t answer() { return wow().feature_answer; }
uint32_t magic_cap(kel_dev*) { return answer(); }
uint32_t keepalive_cap(kel_dev*, uint32_t) { return answer(); }
uint32_t set_keepalive(kel_dev*, uint32_t id, uint32_t period_ms, uint32_t size, const uint8_t* frame)
{
    rec("wow_set_keepalive", id, period_ms, size);
    if (!answer())
        return 0;
    // There is a single keepalive slot, so a second id replaces the first and get_keepalive then
    // answers 0 for the earlier one.
    wow().keepalive_id = id;
    wow().keepalive_period = period_ms;
    wow().keepalive_frame.assign(frame, frame + size);
    return 1;
}
uint32_t get_keepalive(kel_dev*, uint32_t id) { return !wow().keepalive_frame.empty() && wow().keepalive_id == id; }
uint32_t enable_magic_password(kel_dev*, const uint8_t* password)
{
    rec("wow_enable_magic_password");
    if (answer())
        wow().magic_password.assign(password, password + 6);
    return answer();
}
// Answers from the stored password rather than from feature_answer, so it tells whether an enable
// took effect.
uint32_t get_magic_password(kel_dev*) { return !wow().magic_password.empty(); }
uint32_t enable_fixed_pattern(kel_dev*, const uint8_t* pattern)
{
    rec("wow_enable_fixed_pattern");
    if (answer())
        wow().fixed_pattern.assign(pattern, pattern + 6);
    return answer();
}
uint32_t get_fixed_pattern(kel_dev*, uint8_t* pattern)
{
    std::memcpy(pattern, wow().fixed_pattern.data(), 6);
    return answer();
}
uint32_t pattern_support(kel_dev*, uint8_t* support)
{
    *support = wow().pattern_support;
    return answer();
}
uint32_t disable_magic_and_fixed(kel_dev*)
{
    rec("wow_disable_magic_and_fixed");
    wow().magic_password.clear();
    return answer();
}
// Unlike add_pattern, the mask is as long as the pattern here, 256 bytes each. The length is
// passed by pointer but only read, and does not limit the copy.
uint32_t set_swoi(kel_dev*, const uint8_t* pattern, const uint8_t* mask, uint32_t* length)
{
    rec("wow_set_swoi_pattern", *length);
    if (!answer())
        return 0;
    wow().swoi_pattern.assign(pattern, pattern + 256);
    wow().swoi_mask.assign(mask, mask + 256);
    wow().swoi_length = *length;
    return 1;
}
uint32_t disable_swoi(kel_dev*)
{
    rec("wow_disable_swoi_pattern");
    // An empty pattern is what get_swoi takes as not set, so the mask and length can stay. The
    // clearing happens even when the answer is 0.
    wow().swoi_pattern.clear();
    return answer();
}
uint32_t get_swoi(kel_dev*, uint8_t* pattern, uint8_t* mask)
{
    if (wow().swoi_pattern.empty())
        return 0;
    std::memcpy(pattern, wow().swoi_pattern.data(), 256);
    std::memcpy(mask, wow().swoi_mask.data(), 256);
    return 1;
}

}  // namespace

namespace kel_fake {

void fill_wow_ops(kel_dev* sc, kel_dev_ops* o)
{
    // Consulted only while the slots are filled, so a name added to the set later leaves an
    // already filled table unchanged.
    const std::set<std::string>& absent = fake_dev().table.absent;
    // The name must be spelled as in the test's absent set, since an unmatched name simply leaves
    // the slot filled. Assigning to the slot also makes the compiler check the handler's
    // signature.
    auto put = [&absent](const char* name, auto& slot, auto fn) { slot = absent.count(name) ? nullptr : fn; };
    put("wow_set_enable_word", o->wow_set_enable_word, set_enable_word);
    put("wow_get_enable_word", o->wow_get_enable_word, get_enable_word);
    put("wow_set_timing", o->wow_set_timing, set_timing);
    put("wow_get_timing", o->wow_get_timing, get_timing);
    put("wow_add_wakeup_pattern", o->wow_add_wakeup_pattern, add_pattern);
    put("wow_remove_wakeup_pattern", o->wow_remove_wakeup_pattern, remove_pattern);
    put("wow_get_info_field", o->wow_get_info_field, info_field);
    put("wow_capability_query", o->wow_capability_query, capability_query);
    put("wow_offload_cap", o->wow_offload_cap, cap20);
    put("wow_cap_hal120", o->wow_cap_hal120, cap21);
    put("wow_cap_hal126", o->wow_cap_hal126, cap22);
    put("wow_cap_hal127", o->wow_cap_hal127, cap23);
    put("wow_cap_hal128", o->wow_cap_hal128, cap24);
    put("wow_return_2a", o->wow_return_2a, two);
    put("wow_return_2b", o->wow_return_2b, two);
    put("wow_offload_supported", o->wow_offload_supported, offload_supported);
    put("nlo_enabled", o->nlo_enabled, nlo_enabled);
    put("wow_add_gtk_offload", o->wow_add_gtk_offload, add_gtk);
    put("wow_add_arp_offload", o->wow_add_arp_offload, add_arp);
    put("wow_add_ns_offload", o->wow_add_ns_offload, add_ns);
    put("wow_remove_offload", o->wow_remove_offload, remove_offload);
    put("wow_get_info_by_type", o->wow_get_info_by_type, info_by_type);
    put("wow_get_offload_block", o->wow_get_offload_block, offload_block);
    put("wow_set_wakeup_timer", o->wow_set_wakeup_timer, set_wakeup_timer);
    put("wowoffload_get_swwow_version", o->wowoffload_get_swwow_version, swwow_version);
    put("wow_refreshed_gtk_info", o->wow_refreshed_gtk_info, refreshed_gtk_info);
    put("wow_magic_packet_cap", o->wow_magic_packet_cap, magic_cap);
    put("wow_keepalive_cap", o->wow_keepalive_cap, keepalive_cap);
    put("wow_set_keepalive", o->wow_set_keepalive, set_keepalive);
    put("wow_get_keepalive", o->wow_get_keepalive, get_keepalive);
    put("wow_enable_magic_password", o->wow_enable_magic_password, enable_magic_password);
    put("wow_get_magic_password", o->wow_get_magic_password, get_magic_password);
    put("wow_enable_fixed_pattern", o->wow_enable_fixed_pattern, enable_fixed_pattern);
    put("wow_get_fixed_pattern", o->wow_get_fixed_pattern, get_fixed_pattern);
    put("wow_pattern_support_query", o->wow_pattern_support_query, pattern_support);
    put("wow_disable_magic_and_fixed", o->wow_disable_magic_and_fixed, disable_magic_and_fixed);
    put("wow_set_swoi_pattern", o->wow_set_swoi_pattern, set_swoi);
    put("wow_disable_swoi_pattern", o->wow_disable_swoi_pattern, disable_swoi);
    put("wow_get_swoi_pattern", o->wow_get_swoi_pattern, get_swoi);
    // The flag is only ever set here, not cleared, and is independent of the caps bits and of
    // which slots are null.
    if (wow().capable)
        sc->sc_flags2 |= KEL_F2_WOW_CFG18;
}

}  // namespace kel_fake
