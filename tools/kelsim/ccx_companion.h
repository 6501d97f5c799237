// The CCX companion service as the operating system runs it beside the
// driver: it reads the station's CCX reports from the media-specific status
// indications, answers each association with its elements and transmit
// power (a CCX set of OID 0xFFF00003, from a thread of its own as soon as
// the mirrored association start arrives), and sends CCX-framed requests in
// the NIC-specific extension (tunnelled OIDs, CCX sets, IAPP frames) and
// the private OIDs. It never looks inside the driver.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/host_worker.h"
#include "tools/kelsim/scenario.h"

namespace kelsim {

// One record of a CCX report, with its report's class.
struct CcxReport {
    uint32_t report_class = 0;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// One record of a request.
struct CcxRecord {
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// A framed request: records 8 + length apart.
std::vector<uint8_t> ccx_request(uint32_t command, const std::vector<CcxRecord>& records);
// The records of every CCX report among the indications from the index on,
// read 11 + length apart as the station frames them.
std::vector<CcxReport> ccx_reports(const std::vector<host::StatusRecord>& indications, size_t from = 0);

// One answer to an association: when the mirrored start came (ms), the
// CCX sets sent until the station took the elements (bytes read non-zero),
// the last one's status and bytes read.
struct AssociationAnswer {
    int64_t start_ms = 0;
    int64_t answered_ms = -1;
    unsigned tries = 0;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    uint32_t read = 0;
};

class CcxCompanion {
public:
    // Watches adapter s's indications from now on (the adapter's indication
    // hook is its own while it lives).
    explicit CcxCompanion(Scenario& scenario, size_t s = 0);
    ~CcxCompanion();
    CcxCompanion(const CcxCompanion&) = delete;
    CcxCompanion& operator=(const CcxCompanion&) = delete;

    // From now on each association start is answered with these elements
    // (whole elements) and transmit power, retried each millisecond for up
    // to 200 ms until the station takes them.
    void answer_associations(std::vector<uint8_t> elements, uint32_t tx_power);
    const std::vector<AssociationAnswer>& association_answers() const { return answers_; }

    // The indications so far, and the CCX reports among them from a mark on.
    size_t mark() const;
    std::vector<CcxReport> reports(size_t from = 0) const;

    // A framed request through OID_DOT11_NIC_SPECIFIC_EXTENSION (a method);
    // the buffer as the driver left it goes to *after.
    NicCommandResult request(uint32_t command, const std::vector<CcxRecord>& records,
                             std::vector<uint8_t>* after = nullptr);
    // Command 6: one IAPP frame (a whole 802.11 data frame) with its identifier.
    NicCommandResult send_iapp(uint64_t id, const std::vector<uint8_t>& frame);
    // Command 5: a CCX set OID; the payload's bytes read and needed.
    NicCommandResult ccx_set(uint32_t oid, const std::vector<uint8_t>& value);
    // Command 4: a tunnelled query into value (its size the buffer).
    NicCommandResult tunnel_query(uint32_t oid, std::vector<uint8_t>& value);
    // The private OIDs straight.
    NDIS_STATUS set_private(uint32_t oid, const std::vector<uint8_t>& value);
    NDIS_STATUS query_private(uint32_t oid, std::vector<uint8_t>& value, ULONG* written = nullptr);

private:
    void work();
    int64_t sleep_us();

    Scenario& scenario_;
    size_t s_;
    host::Adapter* adapter_;
    size_t seen_ = 0;
    std::vector<uint8_t> elements_;
    uint32_t tx_power_ = 0;
    bool answering_ = false;
    bool pending_ = false;
    std::vector<AssociationAnswer> answers_;
    std::unique_ptr<host::Worker> worker_;
};

}  // namespace kelsim
