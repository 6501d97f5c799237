// Fixture of the OID path's, the port manager's and the station port's
// tests: an adapter brought up under the host, its default station port,
// and small builders of requests, internal records and packet buffers.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_oid_tables.h"
#include "ndis/mp_oids.h"
#include "ndis/port_main.h"
#include "tests/ndis/ndis_fixture.h"

namespace ndis_test {

constexpr ULONG kKelM = 0x4D6C654B;

inline NDIS_OID_REQUEST query(ULONG oid, PVOID buffer, ULONG length, ULONG port_number = 0)
{
    NDIS_OID_REQUEST r{};
    r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    r.Header.Revision = 1;
    r.Header.Size = sizeof r;
    r.RequestType = NdisRequestQueryInformation;
    r.PortNumber = port_number;
    r.DATA.QUERY_INFORMATION.Oid = oid;
    r.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    r.DATA.QUERY_INFORMATION.InformationBufferLength = length;
    return r;
}

inline NDIS_OID_REQUEST set(ULONG oid, PVOID buffer, ULONG length, ULONG port_number = 0)
{
    NDIS_OID_REQUEST r = query(oid, buffer, length, port_number);
    r.RequestType = NdisRequestSetInformation;
    return r;
}

inline NDIS_OID_REQUEST method(ULONG oid, PVOID buffer, ULONG input, ULONG output, ULONG port_number = 0)
{
    NDIS_OID_REQUEST r = query(oid, buffer, 0, port_number);
    r.RequestType = NdisRequestMethod;
    r.DATA.METHOD_INFORMATION.InputBufferLength = input;
    r.DATA.METHOD_INFORMATION.OutputBufferLength = output;
    return r;
}

// A NIC-specific extension command in the long form: direction, code and
// 16 bytes of counters, the payload, then room for an answer up to room
// bytes; *input is the length sent.
inline std::vector<UCHAR> NicLongForm(ULONG direction, ULONG code, const std::vector<UCHAR>& payload, ULONG room,
                                      ULONG* input)
{
    constexpr size_t kHeader = 24;
    std::vector<UCHAR> b(kHeader, 0);
    std::memcpy(b.data(), &direction, 4);
    std::memcpy(b.data() + 4, &code, 4);
    b.insert(b.end(), payload.begin(), payload.end());
    *input = (ULONG)b.size();
    b.resize(kHeader + std::max<size_t>(payload.size(), room), 0);
    return b;
}

// A packet buffer whose free and release are counted.
struct CountedFrame {
    wbuf buf{};
    wbuf_methods methods{};
    static inline int frees = 0;
    static inline int releases = 0;
    CountedFrame()
    {
        methods.free = [](wbuf*) { frees++; };
        methods.release = [](wbuf*) {
            releases++;
            return 0;
        };
        buf.methods = &methods;
    }
};

// A packet buffer over caller bytes (a frame handed up by the protocol layer).
struct FrameOver {
    CountedFrame counted;
    std::vector<uint8_t> bytes;
    explicit FrameOver(std::vector<uint8_t> b) : bytes(std::move(b))
    {
        counted.buf.data = bytes.data();
        counted.buf.pktlen = (uint16_t)bytes.size();
    }
    wbuf* get() { return &counted.buf; }
};

// A management frame of the subtype byte: a 24-byte header and body bytes of the fill.
inline std::vector<uint8_t> MgmtFrame(uint8_t subtype, size_t body, uint8_t fill)
{
    std::vector<uint8_t> f(24 + body, fill);
    f[0] = subtype;
    f[1] = 0;
    return f;
}

class OidTest : public MiniportTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        CountedFrame::frees = CountedFrame::releases = 0;
        shape_chip();
        a_ = bring_up();
        port_ = a_->PortList[0];
        mp().calls.clear();
    }
    // The chip's answers the radio learns at attach (the fixture's table as it is by default).
    virtual void shape_chip() {}
    // An internal record on the port's queue (tail), with a set request.
    MP_INTERNAL_OID_REQUEST* queue_record(MP_PORT* port, ULONG oid, PVOID buffer, ULONG length,
                                          PNDIS_OID_REQUEST served = nullptr)
    {
        auto* r = (MP_INTERNAL_OID_REQUEST*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle,
                                                                     sizeof(MP_INTERNAL_OID_REQUEST), kKelM,
                                                                     NormalPoolPriority, __FILE__, __LINE__, 0);
        std::memset(r, 0, sizeof *r);
        r->Request = set(oid, buffer, length, port->PortNumber);
        r->Tag[0] = r->Tag[1] = kKelM;
        r->Served = served;
        r->Port = port;
        MP_INTERNAL_OID_REQUEST** link = &port->QueuedRequests;
        while (*link)
            link = &(*link)->Next;
        *link = r;
        return r;
    }
    // A second station port on an address of the adapter's pool (a vap
    // takes only those); drop_port returns the address.
    NDIS_STATUS new_port(MP_PORT_TYPE type, MP_PORT** port)
    {
        if (HwAllocMacAddress(a_->Hw, address_) != NDIS_STATUS_SUCCESS)
            return NDIS_STATUS_RESOURCES;
        NDIS_STATUS s = PortAllocate(a_, type, address_, port);
        if (s != NDIS_STATUS_SUCCESS)
            HwFreeMacAddress(a_->Hw, address_);
        return s;
    }
    void drop_port(MP_PORT* port)
    {
        PortTerminate(port);
        HwFreeMacAddress(a_->Hw, address_);
    }
    UCHAR address_[6] = {};
    // Such a port started and released under the port number; with an owner,
    // its BSS node names the owner as after a join. Null when it cannot be made.
    MP_PORT* started_port(MP_PORT_TYPE type, const uint8_t* owner = nullptr, ULONG number = 2)
    {
        MP_PORT* p = nullptr;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, new_port(type, &p));
        if (!p)
            return nullptr;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, PortStart(p));
        PortRelease(p);
        p->PortNumber = number;
        if (owner && p->Vap->iv_bss)
            std::memcpy(p->Vap->iv_bss->ni_bssid, owner, 6);
        return p;
    }

    size_t queued(MP_PORT* port)
    {
        size_t n = 0;
        for (auto* r = port->QueuedRequests; r; r = r->Next)
            n++;
        return n;
    }
    std::vector<std::string> calls_named(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const auto& c : mp().calls)
            if (c.rfind(prefix, 0) == 0)
                out.push_back(c);
        return out;
    }

    MP_ADAPTER* a_ = nullptr;
    MP_PORT* port_ = nullptr;
};

// With further ports in the adapter's next slots, as the create-MAC request
// lists them, gone again at the end.
class ExtraPortsTest : public OidTest {
protected:
    void TearDown() override
    {
        for (size_t i = 0; i < extra_.size(); i++)
            a_->PortList[1 + i] = nullptr;
        a_->NumberOfPorts = 1;
        for (size_t i = 0; i < extra_.size(); i++) {
            PortTerminate(extra_[i]);
            HwFreeMacAddress(a_->Hw, addresses_[i].data());
        }
        OidTest::TearDown();
    }
    MP_PORT* add_port(MP_PORT_TYPE type)
    {
        MP_PORT* p = nullptr;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, new_port(type, &p));
        addresses_.push_back(std::vector<UCHAR>(address_, address_ + 6));
        extra_.push_back(p);
        a_->PortList[extra_.size()] = p;
        a_->NumberOfPorts = (ULONG)extra_.size() + 1;
        p->PortNumber = (ULONG)extra_.size();
        return p;
    }

    std::vector<MP_PORT*> extra_;
    std::vector<std::vector<UCHAR>> addresses_;
};

}  // namespace ndis_test
