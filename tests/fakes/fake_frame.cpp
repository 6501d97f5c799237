/*
 * Gives the cipher tests packet buffers over storage the test owns. TestFrame points a wbuf into
 * its vector and installs four operations that move only the data pointer and the length, never
 * the bytes. Front operations return the new data pointer or null, tail operations return 0 or 1,
 * and a refused call changes nothing.
 */
#include "tests/fakes/fake_frame.h"

#include <cstring>

namespace kel_fake {

namespace {

// Headroom is derived from the two pointers, so push and pull need no separate counter.
uint16_t head(const wbuf* b) { return (uint16_t)(b->data - b->buf_start); }

uint8_t* push(wbuf* b, uint16_t n)
{
    if (n > head(b))
        return nullptr;
    b->data -= n;
    b->pktlen = (uint16_t)(b->pktlen + n);
    return b->data;
}

uint8_t* pull(wbuf* b, uint16_t n)
{
    if (n > b->pktlen)
        return nullptr;
    b->data += n;
    b->pktlen = (uint16_t)(b->pktlen - n);
    return b->data;
}

int extend_tail(wbuf* b, uint16_t n)
{
    // The sum is taken in 32 bits so it cannot wrap. With 64 + 100 + 64 bytes of storage,
    // extending by 64 reaches 228 and fits, while 65 is refused.
    if ((uint32_t)head(b) + b->pktlen + n > b->buf_size)
        return 1;
    b->pktlen = (uint16_t)(b->pktlen + n);
    return 0;
}

int trim_tail(wbuf* b, uint16_t n)
{
    if (n > b->pktlen)
        return 1;
    b->pktlen = (uint16_t)(b->pktlen - n);
    return 0;
}

const wbuf_methods kFrameMethods = {
    .set_pktlen = nullptr,
    .free = nullptr,
    .release = nullptr,
    .map_tx = nullptr,
    .unmap_tx = nullptr,
    .map_single = nullptr,
    .unmap_single = nullptr,
    .push = push,
    .pull = pull,
    .extend_tail = extend_tail,
    .trim_tail = trim_tail,
    .append = nullptr,
    .copy_out = nullptr,
    .reserved13 = nullptr,
    .post_tx = nullptr,
};

}  // namespace

TestFrame::TestFrame(const std::vector<uint8_t>& bytes, uint16_t headroom, uint16_t tailroom)
    : storage((size_t)headroom + bytes.size() + tailroom)
{
    buf.methods = &kFrameMethods;
    buf.buf_start = storage.data();
    buf.buf_size = (uint16_t)storage.size();
    buf.kind = WBUF_RX_COPY;
    assign(bytes, headroom);
}

// Storage keeps the size the constructor gave it, so headroom plus the new bytes must fit in it.
void TestFrame::assign(const std::vector<uint8_t>& bytes, uint16_t headroom)
{
    buf.data = storage.data() + headroom;
    buf.pktlen = (uint16_t)bytes.size();
    if (!bytes.empty())
        std::memcpy(buf.data, bytes.data(), bytes.size());
}

}  // namespace kel_fake
