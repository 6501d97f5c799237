// Release of a packet buffer together with the buffer it was cloned from.
#include "kdl/os/win_nwf/wbuf_release_chain.h"

int MpWbufReleaseChain(wbuf* buf)
{
    int result = 0;
    if (wbuf* parent = buf->parent) {
        parent->status = buf->status;
        if (parent->methods && parent->methods->release)
            result = parent->methods->release(parent);
    }
    if (buf->methods && buf->methods->release)
        result = buf->methods->release(buf);
    return result;
}
