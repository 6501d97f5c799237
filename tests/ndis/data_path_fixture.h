// The miniport's data path under the host: an initialised and restarted
// adapter whose vap transmit entry, scanner gate and device transmit start
// are scripted (fake_vap_send.h), with the host sending and taking
// completions and indications.
#pragma once

#include <cstring>
#include <vector>

#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_engines.h"
#include "ndis/port_main.h"
#include "platform/host/host_data_path.h"
#include "platform/sg_dma_control.h"
#include "tests/fakes/fake_vap_send.h"
#include "tests/ndis/ndis_fixture.h"

namespace ndis_test {

// An 802.11 data frame: header (24 bytes, or 30 with both DS bits), LLC/SNAP
// with the ether type, then the payload.
inline std::vector<uint8_t> data_frame(uint8_t fc1, uint16_t ether_type, std::vector<uint8_t> payload = {})
{
    std::vector<uint8_t> f((fc1 & 3) == 3 ? 30 : 24, 0);
    f[0] = 0x08;
    f[1] = fc1;
    for (int i = 0; i < 6; i++) {
        f[4 + i] = (uint8_t)(0xA0 + i);
        f[10 + i] = (uint8_t)(0xB0 + i);
        f[16 + i] = (uint8_t)(0xC0 + i);
    }
    const uint8_t llc[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, (uint8_t)(ether_type >> 8), (uint8_t)ether_type};
    f.insert(f.end(), llc, llc + 8);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline host::SendFrame frame_of(std::vector<uint8_t> bytes)
{
    host::SendFrame f;
    f.mdls.push_back(std::move(bytes));
    return f;
}

// The frame behind offset bytes of 0xEE in one MDL, the data starting there.
inline host::SendFrame frame_at_offset(const std::vector<uint8_t>& frame, ULONG offset)
{
    std::vector<uint8_t> bytes(offset, 0xEE);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    host::SendFrame f = frame_of(std::move(bytes));
    f.data_offset = offset;
    return f;
}

class DataPathTest : public MiniportTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        kel_fake::reset_vap_send();
        vs().traffic_allowed = [](ieee80211_vap*) { return 1; };
        kel_fake::vap_send_take_into(&held_, &busy_);
    }
    void TearDown() override
    {
        if (a_) {
            complete_held(0);
            path().return_indications();
            if (a_->State == MP_ADAPTER_STATE_RUNNING && path().running())
                path().pause();
        }
        plat::sg_deliver_all();
        kel_fake::reset_vap_send();
        MiniportTest::TearDown();
    }
    // Brings the adapter up and restarts it (running).
    MP_ADAPTER* up()
    {
        a_ = bring_up();
        EXPECT_EQ(NDIS_STATUS_SUCCESS, path().restart());
        return a_;
    }
    kel_fake::VapSend& vs() { return kel_fake::vap_send(); }
    // A ring buffer of the device filled with the bytes.
    wbuf* rx_frame(const std::vector<uint8_t>& bytes)
    {
        EXPECT_FALSE(dev().rx_free.empty());
        wbuf* b = dev().rx_free.back();
        dev().rx_free.pop_back();
        b->methods->set_pktlen(b, (uint16_t)bytes.size());
        std::memcpy(b->data, bytes.data(), bytes.size());
        return b;
    }
    host::DataPath& path() { return host::DataPath::of(adapter_); }
    MP_PORT* port0() { return a_->PortList[0]; }
    // Completes the frames the vap took with the status word, then runs the
    // transmit-completion pass at DISPATCH.
    void complete_held(uint32_t status)
    {
        std::vector<wbuf*> frames;
        frames.swap(held_);
        for (wbuf* b : frames) {
            b->status = status;
            MpWbufRelease(b);
        }
        tx_pass();
    }
    void tx_pass()
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        MpHandleTxComplete(a_);
        KeLowerIrql(old);
    }
    std::vector<uint32_t> completed_ids() const
    {
        std::vector<uint32_t> ids;
        for (const auto& c : host::DataPath::of(adapter_).completions())
            ids.push_back(c.id);
        return ids;
    }
    NDIS_STATUS status_of(uint32_t id) const
    {
        for (const auto& c : host::DataPath::of(adapter_).completions())
            if (c.id == id)
                return c.status;
        return 0x7FFFFFFF;
    }

    MP_ADAPTER* a_ = nullptr;
    std::vector<wbuf*> held_;
    bool busy_ = false;
};

}  // namespace ndis_test
