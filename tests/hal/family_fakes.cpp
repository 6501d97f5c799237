// Link-time replacements of the three family attaches: the dispatch reaches
// the stub family instead, which records each call.
#include "hal/kr7100/kr7100.h"
#include "hal/kr7200/kr7200.h"
#include "hal/kr7300/kr7300.h"
#include "tests/fakes/hal_stub_family.h"

// Passes the arguments on unchanged, with the family name put in front. That name is how a test
// tells which family the dispatch picked. The id arrives as the dispatch left it, so 0x001A shows
// up here as 0x0013.
kel_hal* kr7100Attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                      uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                      uint32_t* status)
{
    return kel_fake::stub_family_attach("kr7100", devid, osdev, sc, bus_tag, reg_base, bus_type, os_context, config,
                                        status);
}

// The parameter list has to match the declaration in the family header, or the dispatch would not
// link to this replacement.
kel_hal* kr7200Attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                      uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                      uint32_t* status)
{
    return kel_fake::stub_family_attach("kr7200", devid, osdev, sc, bus_tag, reg_base, bus_type, os_context, config,
                                        status);
}

// Same forwarding for the third family. The underscore spelling must stay as it is, because the
// linker resolves the dispatch's call by this name.
kel_hal* kr7300_attach(uint16_t devid, void* osdev, kel_dev* sc, void* bus_tag, volatile uint32_t* reg_base,
                       uint32_t bus_type, kdl_mem_handle* os_context, const kel_hal_config_block* config,
                       uint32_t* status)
{
    return kel_fake::stub_family_attach("kr7300", devid, osdev, sc, bus_tag, reg_base, bus_type, os_context, config,
                                        status);
}
