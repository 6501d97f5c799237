// The device layer on the real kr7300 hardware layer, attached to a simulated
// chip whose board offers PA pre-distortion: the chip's trainer measures the
// training frames the device layer sends.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_paprd.h"
#include "lmac/kel_dev.h"
#include "lmac/kel_dev_core.h"
#include "platform/dma_map.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_dma.h"
#include "sim/kr7300/kr7300_paprd_model.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/fakes/fake_mp_wbuf_pool.h"
#include "tests/lmac/kr7300/kr7300_attach_fixture.h"

namespace kel_test {

constexpr uint8_t kPaprdFeature = 0x20;   // feature flags bit 5
constexpr uint32_t kChan2412 = 2412;

// SetUp builds the chain a test relies on: board image, mapped buffers, attached device, trainer
// model, frame sink, then the open. A test arms model_ with a curve, calls calibrate() to send a
// training frame and service() to handle its completion, and reads the result back from model_. A
// fatal assertion in SetUp skips the test body but not TearDown, hence the null checks there.
class PaprdKr7300 : public kel_test::Kr7300AttachTest {
protected:
    void shape_image(sim::Kr7300Image& image) override
    {
        image.u8(kr7300_image_layout::feature_flags, kPaprdFeature);
    }
    void SetUp() override
    {
        Kr7300AttachTest::SetUp();
        start_services();
        // The training frame's buffer, where the chip's DMA can read it.
        kel_fake::wbuf_pool_setup(&adapter_, 4);
        // TearDown unmaps by this same address, so the entries must keep it until then.
        for (MP_TX_BUFFER* e : kel_fake::wbuf_pool().entries)
            e->DmaAreaPhysical = plat::dma_map(e->DmaArea, e->DmaAreaLength, "paprd test pool");
        config_.paprd_enable = 1;
        ASSERT_EQ(STATUS_SUCCESS, attach());
        ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.tx_init(sc_, 16));
        ASSERT_EQ(1, sc_->sc_paprd_enabled) << "the board offers pre-distortion and the configuration allows it";
        ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.rx_init(sc_, 64));
        kel_fake::services().set.os_runs_tasklets = true;
        model_ = std::make_unique<sim::Kr7300PaprdModel>(*chip_, kr7300_paprd_trainer_base(sc_->sc_hal));
        // The sink calls through model_, so the model is created first, and TearDown clears the
        // sink before it resets the model.
        chip_->dma().set_tx_sink([this](const sim::Kr7300TxFrame& f) { model_->on_frame(f); });
        open(kChan2412);
        // Bits 0 and 1 stand for chains 0 and 1, so a mask of 3 means both; a training frame for
        // chain 0 is recorded as 1 and one for chain 1 as 2.
        mask_ = sc_->sc_cur_txchainmask;
        ASSERT_EQ(3u, mask_) << "the typical board transmits on two chains";
    }
    void TearDown() override
    {
        if (sc_) {
            sc_->sc_ops.stop(sc_);
            sc_->sc_ops.rx_cleanup(sc_);
            sc_->sc_ops.tx_cleanup(sc_);
        }
        if (chip_)
            chip_->dma().set_tx_sink(nullptr);
        model_.reset();
        kel_fake::services().set.os_runs_tasklets = false;
        free_device();
        for (MP_TX_BUFFER* e : kel_fake::wbuf_pool().entries)
            plat::dma_unmap((uint32_t)e->DmaAreaPhysical);
        kel_fake::wbuf_pool_teardown();
        DevAttachTest::TearDown();
    }
    void open(uint16_t freq)
    {
        kel_channel chan{};
        chan.channel = freq;
        chan.channel_flags = CHANNEL_2GHZ | CHANNEL_HT20;
        ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.open(sc_, &chan, 0));
    }
    void change_channel(uint16_t freq)
    {
        kel_channel chan{};
        chan.channel = freq;
        chan.channel_flags = CHANNEL_2GHZ | CHANNEL_HT20;
        ASSERT_EQ(STATUS_SUCCESS, sc_->sc_ops.set_channel(sc_, &chan, 0, 0));
        ASSERT_EQ(freq, sc_->sc_curchan.channel);
    }
    // The interrupt serviced as the miniport would, without time passing.
    void service()
    {
        // Servicing one frame's completion can send the next, so a single pass is not enough: a
        // retry on chain 0 followed by chain 1 takes several. The limit of 8 ends the loop even if
        // the interrupt stays asserted.
        for (int i = 0; i < 8; i++) {
            plat::quiesce();
            if (sc_->sc_ops.intr(sc_) != 1)
                break;
            sc_->sc_ops.handle_intr(sc_);
        }
        plat::quiesce();
    }
    // The next short calibration: 2 s on, as its timer would run it.
    void calibrate()
    {
        plat::run_for_ms(2000);
        kel_calibrate(sc_);
    }
    // Copies the chain masks recorded from index from onwards, so a test can ignore earlier runs.
    // from must not exceed the number recorded; when equal, the result is empty.
    std::vector<uint32_t> chains_of_frames(size_t from) const
    {
        const auto& all = model_->frame_chains();
        return std::vector<uint32_t>(all.begin() + (long)from, all.end());
    }
    bool any_enabled() const { return model_->enabled(0) || model_->enabled(1); }

    std::unique_ptr<sim::Kr7300PaprdModel> model_;
    uint32_t mask_ = 0;
};

}  // namespace kel_test
