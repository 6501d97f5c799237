// The MAC access list. The list and its buckets change and are searched
// only under acl_lock; the policy is read without it.
#include "umac/vap/ieee80211_acl.h"

#include <cstring>

#include "umac/vap/ieee80211_vap.h"

namespace {

// The cast turns the status into a negative int, so the negation gives a positive number:
// 0xC000009A becomes 0x3FFFFF66. Test these results for nonzero, not for below zero.
constexpr int kNoResources = -(int)0xC000009A;
constexpr int kNotFound = -(int)0xC001001D;
constexpr int kInvalid = -(int)0xC000000D;
constexpr uint32_t kBuckets = 32;

// Each entry sits on two lists at once. The prev fields hold the address of the pointer that leads
// to the entry, so a head entry is unlinked like one in the middle.
struct acl_entry {
    acl_entry* ae_next;         // insertion order
    acl_entry** ae_prev;
    acl_entry* ae_hnext;        // bucket, front insertion
    acl_entry** ae_hprev;
    uint8_t ae_macaddr[6];
};
// Four 8-byte pointers and 6 address bytes make 38, padded to 40, so the check holds only with
// 64-bit pointers.
static_assert(sizeof(acl_entry) == 40, "an entry is 40 bytes");

// Takes the low five bits of the last octet: 0x47 & 0x1F gives bucket 7.
uint32_t bucket_of(const uint8_t* mac) { return mac[5] & (kBuckets - 1); }

}  // namespace

struct ieee80211_acl {
    kdl_mem_handle* acl_mem;
    kdl_os_spinlock acl_lock;
    uint32_t acl_policy;
    acl_entry* acl_list;
    // Address of the last entry's ae_next, or of acl_list while the list is empty.
    acl_entry** acl_list_tail;
    acl_entry* acl_hash[kBuckets];
};

namespace {

/* The caller holds acl_lock. */
acl_entry* find_locked(ieee80211_acl* acl, const uint8_t* mac)
{
    for (acl_entry* e = acl->acl_hash[bucket_of(mac)]; e; e = e->ae_hnext)
        if (std::memcmp(e->ae_macaddr, mac, 6) == 0)
            return e;
    return nullptr;
}

// Takes the entry off both lists but does not free it. The caller holds acl_lock.
void unlink_locked(ieee80211_acl* acl, acl_entry* e)
{
    *e->ae_prev = e->ae_next;
    // When the last entry goes, the tail must move back to the pointer before it, or the next add
    // would write into the removed entry.
    if (e->ae_next)
        e->ae_next->ae_prev = e->ae_prev;
    else
        acl->acl_list_tail = e->ae_prev;
    *e->ae_hprev = e->ae_hnext;
    if (e->ae_hnext)
        e->ae_hnext->ae_hprev = e->ae_hprev;
}

}  // namespace

int ieee80211_mac_acl_attach(wlan_if_t vap)
{
    if (vap->iv_acl)
        return 0;
    kdl_mem_handle* mem = ieee80211_ic_mem(vap->iv_ic);
    // acl_list and the buckets are not set below, so they must arrive zeroed from this allocation.
    auto* acl = (ieee80211_acl*)OS_MALLOC(mem, sizeof(ieee80211_acl), kdl_os_mem_zero_cb);
    if (!acl)
        return kNoResources;
    acl->acl_mem = mem;
    kdl_os_spin_lock_init(&acl->acl_lock);
    acl->acl_policy = IEEE80211_MACCMD_POLICY_OPEN;
    acl->acl_list_tail = &acl->acl_list;
    vap->iv_acl = acl;
    return 0;
}

// Empties the list but keeps the policy, so under the allow policy a flushed list refuses
// stations.
int ieee80211_mac_acl_flush(wlan_if_t vap)
{
    ieee80211_acl* acl = vap->iv_acl;
    if (!acl)
        return kInvalid;
    kdl_os_spin_lock(&acl->acl_lock);
    while (acl_entry* e = acl->acl_list) {
        unlink_locked(acl, e);
        OS_FREE(acl->acl_mem, e);
    }
    os_spin_unlock(&acl->acl_lock);
    return 0;
}

int ieee80211_mac_acl_detach(wlan_if_t vap)
{
    ieee80211_acl* acl = vap->iv_acl;
    if (!acl)
        return kNotFound;
    // The entries go first, because freeing the list record loses the only pointers to them.
    ieee80211_mac_acl_flush(vap);
    vap->iv_acl = nullptr;
    OS_FREE(acl->acl_mem, acl);
    return 0;
}

int ieee80211_mac_acl_add(wlan_if_t vap, const uint8_t* mac)
{
    if (!vap->iv_acl) {
        int rv = ieee80211_mac_acl_attach(vap);
        if (rv)
            return rv;
    }
    ieee80211_acl* acl = vap->iv_acl;
    // Allocated before the lock is taken, so the lock covers just the search and the linking. A
    // duplicate gives the memory back.
    auto* e = (acl_entry*)OS_MALLOC(acl->acl_mem, sizeof(acl_entry), kdl_os_mem_zero_cb);
    if (!e)
        return kNoResources;
    kdl_os_spin_lock(&acl->acl_lock);
    if (find_locked(acl, mac)) {
        os_spin_unlock(&acl->acl_lock);
        OS_FREE(acl->acl_mem, e);
        return kNotFound;
    }
    std::memcpy(e->ae_macaddr, mac, 6);
    e->ae_prev = acl->acl_list_tail;
    *acl->acl_list_tail = e;
    acl->acl_list_tail = &e->ae_next;
    acl_entry** head = &acl->acl_hash[bucket_of(mac)];
    e->ae_hnext = *head;
    if (*head)
        (*head)->ae_hprev = &e->ae_hnext;
    e->ae_hprev = head;
    *head = e;
    os_spin_unlock(&acl->acl_lock);
    return 0;
}

int ieee80211_mac_acl_set_policy(wlan_if_t vap, int policy)
{
    if (policy < IEEE80211_MACCMD_POLICY_OPEN || policy > IEEE80211_MACCMD_POLICY_DENY)
        return kInvalid;
    if (!vap->iv_acl) {
        int rv = ieee80211_mac_acl_attach(vap);
        if (rv)
            return rv;
    }
    vap->iv_acl->acl_policy = (uint32_t)policy;
    return 0;
}

// The results of the called functions are dropped, so a caller that needs to know of a failure
// must call them directly.
int ieee80211_mac_acl_command(wlan_if_t vap, int command)
{
    switch (command) {
    case IEEE80211_MACCMD_POLICY_OPEN:
    case IEEE80211_MACCMD_POLICY_ALLOW:
    case IEEE80211_MACCMD_POLICY_DENY: ieee80211_mac_acl_set_policy(vap, command); break;
    case IEEE80211_MACCMD_FLUSH: ieee80211_mac_acl_flush(vap); break;
    case IEEE80211_MACCMD_DETACH: ieee80211_mac_acl_detach(vap); break;
    default: break;
    }
    return 0;
}

int ieee80211_mac_acl_check(wlan_if_t vap, const uint8_t* mac)
{
    ieee80211_acl* acl = vap->iv_acl;
    if (!acl)
        return 1;
    // Read once, so that all the tests below judge the same policy even if it changes meanwhile.
    uint32_t policy = acl->acl_policy;
    if (policy == IEEE80211_MACCMD_POLICY_OPEN)
        return 1;
    if (policy != IEEE80211_MACCMD_POLICY_ALLOW && policy != IEEE80211_MACCMD_POLICY_DENY)
        return 0;
    kdl_os_spin_lock(&acl->acl_lock);
    bool found = find_locked(acl, mac) != nullptr;
    os_spin_unlock(&acl->acl_lock);
    if (policy == IEEE80211_MACCMD_POLICY_DENY)
        return found ? 0 : 1;  // stations the OS excluded stay out, WPS or not
    if (vap->iv_rsn.rsn_forced_keymgmt) {
        // Enrollees are not on the allow list yet; WPS must reach them.
        kel_assert_noop("\n WPS Enabled : Ignoring MAC Filtering\n");
        return 1;
    }
    return found ? 1 : 0;
}
