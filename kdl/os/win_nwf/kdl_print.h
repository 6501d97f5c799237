// Debug print framework: print modules with a 64-bit category mask, linked in
// a registry; messages of enabled categories go to the module's callback or
// to the default print routine, which hands them to the kernel debug print.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

constexpr uint32_t KDL_PRINT_REGISTRY_TAG = 0xC001BABE;
constexpr uint32_t KDL_PRINT_COMPONENT_IHVNETWORK = 80;
constexpr uint32_t KDL_PRINT_BUFFER_SIZE = 512;  // output is cut at 511 characters

typedef void (*kdl_print_output_fn)(void* context, const char* format, va_list args);
typedef void (*kdl_print_vfn)(const char* format, va_list args);
struct kdl_print_module;
typedef void (*kdl_print_lock_fn)(void* lock_data, kdl_print_module* module);

// A print module, embedded in its owner.
struct kdl_print_module {
    uint8_t mask[8];                   // bit n: bit n % 8 of byte n / 8; set = category n enabled
    uintptr_t reserved;
    const char* name;                  // e.g. "HAL"
    int32_t level;                     // for the owner and its callback; not tested here
    const char* const* category_names; // indexed by category number
    kdl_print_module* next;            // registry list; registry lock
    kdl_print_output_fn output;        // optional: receives the module's messages
    void* output_ctx;
};
static_assert(offsetof(kdl_print_module, reserved) == 8);
static_assert(offsetof(kdl_print_module, name) == 8 + sizeof(void*));

// Registry list; operations on a list whose tag is not KDL_PRINT_REGISTRY_TAG
// do nothing.
struct kdl_print_registry {
    int32_t count;
    kdl_print_module* first;
    uint32_t tag;
};

// The default registry (used when a call passes no list) and the default
// module (used when a print passes no module; no category enabled at load).
extern kdl_print_registry kdl_print_default_registry;
extern kdl_print_module kdl_print_default_module;

// Kernel-print gate of kdl_os_print_gate: a text passes when its level is not
// above the maximum level and bit 0 of the enable word is set.
extern uint32_t kdl_print_gate_max_level;
extern uint32_t kdl_print_gate_enable;

// Installs the default print routine and the registry lock callbacks once; a
// later call that supplies a routine changes nothing; a call with no routine
// clears the framework. Lock callbacks are kept only when all three are given.
void kdl_print_framework_init(kdl_print_vfn default_routine, kdl_print_lock_fn lock, kdl_print_lock_fn unlock,
                              void* lock_data);
// Pushes the module at the front of the list (the default list when null).
void kdl_print_module_register(kdl_print_registry* list, kdl_print_module* module);
// 0 removed; 1 not found, bad tag or null module.
int kdl_print_module_unregister(kdl_print_registry* list, kdl_print_module* module);
// Sets or clears category bit n (0..63); larger n changes nothing.
void kdl_print_mask_set_bit(uint8_t* mask, uint32_t category, bool on);

// Prints one message of a category through the module (the default module
// when null) when the category is enabled. Any level; takes no lock.
void kdl_print_category(kdl_print_module* module, uint32_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void kdl_print_category_v(kdl_print_module* module, uint32_t category, const char* format, va_list args);

// The default print routine: formats into a 512-byte buffer of the call's own
// and passes the text through the kernel-print gate with component 80.
void kdl_os_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void kdl_os_vprint(const char* format, va_list args);
// Passes text to the kernel debug print (as "%s") under the gate.
void kdl_os_print_gate(uint32_t component, uint32_t level, const char* text);

// "xx:xx:xx:xx:xx:xx" text of a MAC address, in storage of the call's own, so
// concurrent callers never share a buffer: os_mac_to_text(a).text lives until
// the end of the full expression that made it.
struct os_mac_text {
    char text[18];
};
os_mac_text os_mac_to_text(const uint8_t* address);
