// Built-in kr7300 calibration templates, the images a board falls back on
// when none of its stores holds one, and their lookup.
//
// The templates' contents are the chip maker's board data and are not part
// of this source tree. The table keeps its shape (ten entries, default
// identifier 2) with one placeholder entry, the generic template: a
// complete 1088-byte image with only its version (2) and identifier (2) set.
// A board restored from it has no MAC address, so attach refuses it until
// real template data replaces the placeholder.
#include "hal/kr7300/kr7300_image.h"

namespace {

constexpr kr7300_calibration_image make_placeholder(uint8_t id)
{
    kr7300_calibration_image t{};
    t.bytes[kr7300_image_layout::image_version] = 2;
    t.bytes[kr7300_image_layout::template_id] = id;
    return t;
}

constexpr kr7300_calibration_image generic_template = make_placeholder(KR7300_TEMPLATE_GENERIC);

/* Process-wide; changed only before any attach. */
const kr7300_template_table* g_templates = &kr7300_builtin_templates;

}  // namespace

const kr7300_template_table kr7300_builtin_templates = {
    KR7300_TEMPLATE_GENERIC,
    {&generic_template, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const kr7300_template_table* kr7300_template_table_install(const kr7300_template_table* table)
{
    const kr7300_template_table* previous = g_templates;
    g_templates = table ? table : &kr7300_builtin_templates;
    return previous;
}

const kr7300_template_table* kr7300_template_table_current(void) { return g_templates; }

const kr7300_calibration_image* kr7300_template_by_index(uint32_t index)
{
    return index < KR7300_TEMPLATE_COUNT ? g_templates->entries[index] : nullptr;
}

const kr7300_calibration_image* kr7300_template_by_id(uint32_t id)
{
    for (uint32_t i = 0; i < KR7300_TEMPLATE_COUNT; i++) {
        const kr7300_calibration_image* t = g_templates->entries[i];
        if (t && t->bytes[kr7300_image_layout::template_id] == id)
            return t;
    }
    return nullptr;
}

uint32_t kr7300_template_count(void) { return KR7300_TEMPLATE_COUNT; }

uint32_t kr7300_image_size(void) { return KR7300_IMAGE_SIZE; }
