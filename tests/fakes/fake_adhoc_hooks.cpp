// The station's ad hoc steps that the miniport core's tests take as marks:
// by link-time wrapping, each call is noted in the miniport fake (its
// settings may refuse the initialise) before the real one runs, and the
// peers' departures keep their reasons.
#include "tests/fakes/fake_miniport.h"

#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_services.h"

#define KEL_CAT(a, b) a##b
#define KEL_NAME(prefix, sym) KEL_CAT(prefix, sym)
#define KEL_INIT _Z18StaAdhocInitializeP8_MP_PORT
#define KEL_FREE _Z20StaAdhocFreeWorkItemP8_MP_PORT
#define KEL_JOINED _Z18StaAdhocPeerJoinedP8_MP_PORTPKhPvt
#define KEL_LEFT _Z16StaAdhocPeerLeftP8_MP_PORTPKhj
#define KEL_DEAUTH _Z27StaAdhocPeerDeauthenticatedP8_MP_PORTPKht

extern "C" {
NDIS_STATUS KEL_NAME(__real_, KEL_INIT)(MP_PORT* port);
void KEL_NAME(__real_, KEL_FREE)(MP_PORT* port);
void KEL_NAME(__real_, KEL_JOINED)(MP_PORT* port, const UCHAR* peer, PVOID frame, USHORT status);
void KEL_NAME(__real_, KEL_LEFT)(MP_PORT* port, const UCHAR* peer, ULONG reason);
void KEL_NAME(__real_, KEL_DEAUTH)(MP_PORT* port, const UCHAR* peer, USHORT reason);

NDIS_STATUS KEL_NAME(__wrap_, KEL_INIT)(MP_PORT* port)
{
    kel_fake::miniport().note("StaAdhocInitialize");
    const NDIS_STATUS s = kel_fake::miniport().status_of("StaAdhocInitialize");
    return s != NDIS_STATUS_SUCCESS ? s : KEL_NAME(__real_, KEL_INIT)(port);
}

void KEL_NAME(__wrap_, KEL_FREE)(MP_PORT* port)
{
    kel_fake::miniport().note("StaAdhocFreeWorkItem");
    KEL_NAME(__real_, KEL_FREE)(port);
}

void KEL_NAME(__wrap_, KEL_JOINED)(MP_PORT* port, const UCHAR* peer, PVOID frame, USHORT status)
{
    kel_fake::miniport().note("StaAdhocPeerJoined");
    KEL_NAME(__real_, KEL_JOINED)(port, peer, frame, status);
}

void KEL_NAME(__wrap_, KEL_LEFT)(MP_PORT* port, const UCHAR* peer, ULONG reason)
{
    kel_fake::miniport().note("StaAdhocPeerLeft");
    kel_fake::station_scan_world().adhoc_left_reasons.push_back(reason);
    KEL_NAME(__real_, KEL_LEFT)(port, peer, reason);
}

void KEL_NAME(__wrap_, KEL_DEAUTH)(MP_PORT* port, const UCHAR* peer, USHORT reason)
{
    kel_fake::miniport().note("StaAdhocPeerDeauthenticated");
    KEL_NAME(__real_, KEL_DEAUTH)(port, peer, reason);
}
}
