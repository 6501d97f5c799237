/*
 * Replaces three miniport entries at link time and logs what the PAL's operations pass to them.
 * OID requests are copied and then answered by the test's script or by a default, while sent and
 * returned frame lists are just noted by pointer. A pended request stays listed so that the test
 * can complete it later.
 */
#include "tests/fakes/fake_pal_oid_path.h"

namespace kel_fake {

PalOidPath& pal_oid_path()
{
    static PalOidPath path;
    return path;
}

void reset_pal_oid_path() { pal_oid_path() = PalOidPath{}; }

}  // namespace kel_fake

using kel_fake::pal_oid_path;

extern "C" NDIS_STATUS __wrap__Z25MpIssueInternalOidRequestP11_MP_ADAPTERP17_NDIS_OID_REQUEST(void*,
                                                                                              PNDIS_OID_REQUEST r)
{
    kel_fake::PalOidRecord rec{};
    rec.type = r->RequestType;
    // The Oid and buffer members lead each arm of the NDIS union, so the query arm serves for the
    // other request types too.
    rec.oid = r->DATA.QUERY_INFORMATION.Oid;
    rec.port = r->PortNumber;
    rec.request = r;
    if (r->RequestType == 12) {
        rec.length = r->DATA.METHOD_INFORMATION.InputBufferLength;
        rec.output = r->DATA.METHOD_INFORMATION.OutputBufferLength;
    } else {
        rec.length = r->DATA.QUERY_INFORMATION.InformationBufferLength;
    }
    const auto* b = (const uint8_t*)r->DATA.QUERY_INFORMATION.InformationBuffer;
    // A method's buffer serves both input and output, so the larger length is copied: input 8 and
    // output 376 record 376 bytes. For other types output stays 0 and length wins.
    const ULONG held = rec.length > rec.output ? rec.length : rec.output;
    if (b)
        rec.bytes.assign(b, b + held);
    pal_oid_path().requests.push_back(rec);
    NDIS_STATUS s;
    if (pal_oid_path().answer)
        s = pal_oid_path().answer(r);
    else
        s = (rec.oid == 0xFF800001 || rec.oid == 0xFF800002) ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS;
    if (s == NDIS_STATUS_PENDING)
        pal_oid_path().pending.push_back(r);
    return s;
}

extern "C" void __wrap__Z20MPSendNetBufferListsPvP16_NET_BUFFER_LISTjj(void*, PNET_BUFFER_LIST nbls, ULONG port,
                                                                      ULONG flags)
{
    pal_oid_path().sent.push_back(
        {nbls, port, flags, (uintptr_t)NET_BUFFER_LIST_INFO(nbls, Ieee8021QNetBufferListInfo)});
}

extern "C" void __wrap__Z22MPReturnNetBufferListsPvP16_NET_BUFFER_LISTj(void*, PNET_BUFFER_LIST nbls, ULONG flags)
{
    pal_oid_path().returned.emplace_back(nbls, flags);
}
