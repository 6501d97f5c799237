/*
 * Plays the trainer by keeping one encoded curve and serving it through read hooks on the 48
 * result registers, with the bank looked up at each read. train() loads a curve and reports it
 * done at once, whereas arm() and arm_all() store one that on_frame() trains on when a marked
 * frame arrives. The remaining methods read back or preset plain registers.
 */
#include "sim/kr7300/kr7300_paprd_model.h"

#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_dma.h"

namespace sim {

Kr7300PaprdModel::Kr7300PaprdModel(Kr7300Chip& chip, uint32_t trainer_base) : chip_(chip), base_(trainer_base)
{
    for (uint32_t i = 0; i < 48; i++) {
        chip_.bus().on_read(kResults + 4 * i, [this, i](uint32_t, uint32_t) {
            return (chip_.bus().peek(kBankSelect) & 8) ? words_.upper[i] : words_.lower[i];
        });
    }
}

void Kr7300PaprdModel::train(const std::vector<PaprdBin>& bins, uint32_t agc2_pwr)
{
    words_ = paprd_encode(bins);
    trainings_++;
    const uint32_t status1 = base_ + 16;
    // Replaces bits 0-3 and 9-16 and keeps the rest: power 0xF0 sets 0x1E001, which includes the
    // done bit.
    chip_.bus().poke(status1, (chip_.bus().peek(status1) & ~0x1FE0Fu) | ((agc2_pwr & 0xFF) << 9) | 1u);
}

void Kr7300PaprdModel::arm(const std::vector<PaprdBin>& bins, uint32_t agc2_pwr)
{
    armed_ = bins;
    armed_agc2_pwr_ = agc2_pwr;
}

void Kr7300PaprdModel::arm_all(const std::vector<PaprdBin>& bins, uint32_t agc2_pwr)
{
    arm(bins, agc2_pwr);
    armed_all_ = true;
}

void Kr7300PaprdModel::disarm()
{
    armed_.clear();
    armed_all_ = false;
}

void Kr7300PaprdModel::on_frame(const Kr7300TxFrame& frame)
{
    if (!frame.paprd_chains)
        return;
    // Chain bits are recorded even when the model is not armed; an empty curve counts as not
    // armed.
    frame_chains_.push_back(frame.paprd_chains);
    if (armed_.empty())
        return;
    train(armed_, armed_agc2_pwr_);
    // A single arm() is used up by this frame, while arm_all() keeps the curve for the next.
    if (!armed_all_)
        armed_.clear();
}

std::array<uint32_t, 24> Kr7300PaprdModel::table(uint32_t chain) const
{
    std::array<uint32_t, 24> words{};
    // Chain 1's table, for example, starts at 0xA920.
    for (uint32_t i = 0; i < words.size(); i++)
        words[i] = chip_.bus().peek(kTable + kChainStride * chain + 4 * i);
    return words;
}

bool Kr7300PaprdModel::enabled(uint32_t chain) const
{
    return (chip_.bus().peek(kControl0 + kChainStride * chain) & 1) != 0;
}

void Kr7300PaprdModel::set_gain_table(const std::array<uint32_t, 32>& words)
{
    for (uint32_t i = 0; i < 32; i++)
        chip_.bus().poke(kGainTable + 4 * i, words[i]);
}

void Kr7300PaprdModel::set_thermal(uint32_t therm, uint32_t therm_cal, uint32_t volt, uint32_t volt_cal,
                                   uint32_t therm_slope, uint32_t volt_slope)
{
    chip_.bus().poke(0xA454, (therm & 0xFF) | ((volt & 0xFF) << 8));
    chip_.bus().poke(0xA43C, (therm_cal & 0xFF) | ((volt_cal & 0xFF) << 8));
    chip_.bus().poke(0xA440, (therm_slope & 0xFF) | ((volt_slope & 0x7F) << 16));
}

}  // namespace sim
