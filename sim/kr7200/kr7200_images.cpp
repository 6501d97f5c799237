/*
 * Chooses one of three image layouts by MAC version, overwrites the station address and regulatory
 * domain of a ready-made image, and hands it to that layout's own packer, which returns the EEPROM
 * words. Versions not matched fall through to the default layout.
 */
#include "sim/kr7200/kr7200_images.h"

#include "sim/kr7200/kr7200_cal_image.h"
#include "sim/kr7200/kr7200_image_4k.h"
#include "sim/kr7200/kr7200_image_7240.h"

namespace sim {

namespace {
/* Operating-mode flags: the bands, with HT20 and HT40 on both. */
constexpr uint8_t kBand5Ghz = 0x01, kBand2Ghz = 0x02;
}  // namespace

std::vector<uint16_t> kr7200_typical_eeprom(uint32_t mac_version, const uint8_t (&mac)[6], uint32_t total_words)
{
    if (mac_version == 0xC0 || mac_version == 0x140) {
        Kr7200Image4k image = kr7200_image_4k();
        for (uint32_t i = 0; i < 6; i++)
            image.set8(Kr7200Image4k::kMacAddress + i, mac[i]);
        image.set8(Kr7200Image4k::kCapabilityFlags, kBand2Ghz);
        image.set16(Kr7200Image4k::kRegDomain, 0);
        return kr7200_eeprom_words_4k(image, false, total_words);
    }
    if (mac_version == 0x180) {
        // Open-loop piers are this builder's default argument, and its image already carries
        // capability flags 0x02, so only the address and domain are written.
        Kr7200Image7240 image = kr7200_image_7240();
        image.set_mac(mac);
        image.set16(Kr7200Image7240::kRegDomain, 0);
        return kr7200_eeprom_words_7240(image, false, total_words);
    }
    Kr7200DefaultImage image = kr7200_default_image();
    image.set_mac(mac);
    image.set8(Kr7200DefaultImage::kCapabilityFlags, kBand5Ghz | kBand2Ghz);
    image.set16(Kr7200DefaultImage::kRegDomain, 0);
    return kr7200_eeprom_words(image, false, total_words);
}

}  // namespace sim
