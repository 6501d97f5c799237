// Debug print framework: modules, category masks, the default print routine
// and the kernel-print gate.
#include "kdl/os/win_nwf/kdl_print.h"

#include <cstdio>

#include "platform/kernel_api.h"

// Usable from load: the tag is already valid, and until lock callbacks are installed the registry
// functions run unlocked.
kdl_print_registry kdl_print_default_registry = {0, nullptr, KDL_PRINT_REGISTRY_TAG};
kdl_print_module kdl_print_default_module = {};
uint32_t kdl_print_gate_max_level = DPFLTR_INFO_LEVEL;
uint32_t kdl_print_gate_enable = 1;

namespace {

// Installed once by the device-layer glue's attach.
kdl_print_vfn g_default_routine;
kdl_print_lock_fn g_lock;
kdl_print_lock_fn g_unlock;
// The three lock fields are set together or are all null, so testing this one is enough before
// calling either callback.
void* g_lock_data;

void registry_lock(kdl_print_module* module)
{
    if (g_lock_data)
        g_lock(g_lock_data, module);
}

void registry_unlock(kdl_print_module* module)
{
    if (g_lock_data)
        g_unlock(g_lock_data, module);
}

// Category 10 is bit 2 of byte 1. The index is not checked here, so the caller must have rejected
// numbers above 63.
bool category_enabled(const uint8_t* mask, uint32_t n) { return (__atomic_load_n(&mask[n / 8], __ATOMIC_RELAXED) >> (n % 8)) & 1; }

}  // namespace

void kdl_print_framework_init(kdl_print_vfn default_routine, kdl_print_lock_fn lock, kdl_print_lock_fn unlock,
                              void* lock_data)
{
    // This returns before the lock fields are touched, so the registry lock cannot be swapped
    // while a holder still has to release the first one.
    if (g_default_routine && default_routine)
        return;
    g_default_routine = default_routine;
    if (lock && unlock && lock_data) {
        g_lock = lock;
        g_unlock = unlock;
        g_lock_data = lock_data;
    } else {
        // An incomplete set clears all three, so registry_lock and registry_unlock never call a
        // null function.
        g_lock = nullptr;
        g_unlock = nullptr;
        g_lock_data = nullptr;
    }
}

void kdl_print_module_register(kdl_print_registry* list, kdl_print_module* module)
{
    if (!module)
        return;
    if (!list)
        list = &kdl_print_default_registry;
    registry_lock(module);
    if (list->tag == KDL_PRINT_REGISTRY_TAG) {
        // The module must not be in a list already: pushing the first module again would make its
        // next pointer refer to itself, and a walk would not end.
        module->next = list->first;
        list->first = module;
        list->count++;
    }
    registry_unlock(module);
}

int kdl_print_module_unregister(kdl_print_registry* list, kdl_print_module* module)
{
    if (!module)
        return 1;
    if (!list)
        list = &kdl_print_default_registry;
    int result = 1;
    registry_lock(module);
    if (list->tag == KDL_PRINT_REGISTRY_TAG) {
        // The first module has no predecessor, so the list head itself is moved. For the others
        // the loop looks one ahead, because the predecessor is what has to be relinked; an empty
        // list leaves the result at 1.
        if (list->first == module) {
            list->first = module->next;
            result = 0;
        } else {
            for (kdl_print_module* m = list->first; m; m = m->next) {
                if (m->next == module) {
                    m->next = module->next;
                    result = 0;
                    break;
                }
            }
        }
        if (result == 0)
            list->count--;
    }
    registry_unlock(module);
    return result;
}

void kdl_print_mask_set_bit(uint8_t* mask, uint32_t category, bool on)
{
    if (category > 63)
        return;
    // A port's bind sets its radio's mask while other contexts print:
    // the bytes change and are read whole, interlocked.
    uint8_t bit = (uint8_t)(1u << (category % 8));
    // Category 13 gives byte 1 and bit 0x20: switching it on ORs 0x20, switching it off ANDs 0xDF,
    // and the other seven categories of the byte keep their state.
    if (on)
        __atomic_fetch_or(&mask[category / 8], bit, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&mask[category / 8], (uint8_t)~bit, __ATOMIC_RELAXED);
}

void kdl_print_category_v(kdl_print_module* module, uint32_t category, const char* format, va_list args)
{
    // Tested before the mask is read, because from 64 on the byte index would run past the 8-byte
    // mask.
    if (category > 63)
        return;
    if (!module)
        module = &kdl_print_default_module;
    if (!category_enabled(module->mask, category))
        return;
    // A module's own callback replaces the default routine, so args is consumed once only. With
    // neither present the message is dropped.
    if (module->output)
        module->output(module->output_ctx, format, args);
    else if (g_default_routine)
        g_default_routine(format, args);
}

void kdl_print_category(kdl_print_module* module, uint32_t category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kdl_print_category_v(module, category, format, args);
    va_end(args);
}

void kdl_os_vprint(const char* format, va_list args)
{
    // Storage of this call's own: concurrent printers never share a buffer.
    char text[KDL_PRINT_BUFFER_SIZE];
    std::vsnprintf(text, sizeof text, format, args);
    // Level 0 is never above the maximum, so for these messages only bit 0 of the enable word
    // decides.
    kdl_os_print_gate(KDL_PRINT_COMPONENT_IHVNETWORK, 0, text);
}

void kdl_os_print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kdl_os_vprint(format, args);
    va_end(args);
}

void kdl_os_print_gate(uint32_t component, uint32_t level, const char* text)
{
    if (level > kdl_print_gate_max_level)
        return;
    // The text is already formatted; passing it as an argument keeps a percent sign in it from
    // being read as a conversion.
    if (kdl_print_gate_enable & 1)
        DbgPrintEx(component, level, "%s", text);
}

os_mac_text os_mac_to_text(const uint8_t* address)
{
    os_mac_text out;
    if (!address) {
        std::snprintf(out.text, sizeof out.text, "(null)");
        return out;
    }
    // Six pairs of digits and five colons make 17 characters, which with the terminator exactly
    // fill the 18-byte array.
    std::snprintf(out.text, sizeof out.text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2],
                  address[3], address[4], address[5]);
    return out;
}
