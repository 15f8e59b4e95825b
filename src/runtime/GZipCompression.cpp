/*
 * Wraps zlib's deflate and inflate, both set for gzip framing, as the step functions of the queued
 * compressor and decompressor. Each class holds one zlib stream made in its constructor and
 * dropped when initialisation fails, so hasStream tells whether it is usable; endStream releases
 * zlib's state and runs from the destructor. Each step points the stream at the caller's input and
 * output buffers, makes one zlib call and reports the bytes taken, the bytes produced and whether
 * the call finished, needs another call or failed. The decompressor's nextStream looks for the
 * next member's magic bytes and resets inflate, so members expand one after another.
 */
#include "runtime/GZipCompression.h"

#include "runtime/Log.h"

#include <cstring>
#include <zlib.h>

namespace Compress {

namespace {

// windowBits 15 + 16: a gzip header and trailer around the deflate data.
constexpr int kGZipWindowBits = 31;

// zlib reads zalloc, zfree and opaque during init; zeroed, they select its default allocator.
std::unique_ptr<z_stream_s> zeroedStream()
{
    auto s = std::make_unique<z_stream_s>();
    std::memset(s.get(), 0, sizeof(z_stream_s));
    return s;
}

void point(z_stream_s& z, const u8* in, u32 inLength, u8* out, u32 outLength)
{
    // zlib declares next_in non-const but only reads through it.
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = inLength;
    z.next_out = out;
    z.avail_out = outLength;
}

}  // namespace

GZipCompressor::GZipCompressor() : m_stream(zeroedStream())
{
    // Level 9, memory level 8 and the default strategy; on failure the stream is dropped so
    // hasStream answers false.
    const int rc = deflateInit2(m_stream.get(), 9, Z_DEFLATED, kGZipWindowBits, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        LOG_ERROR << "deflateInit: " << rc;
        m_stream.reset();
    }
}

GZipCompressor::~GZipCompressor() { endStream(); }

void GZipCompressor::endStream()
{
    if (m_stream) {
        deflateEnd(m_stream.get());
        m_stream.reset();
    }
}

Step GZipCompressor::step(Mode mode, const u8* in, u32 inLength, u8* out, u32 outLength)
{
    // Indexed by mode, so the Mode values must keep the order no flush, flush, finish.
    static const int kFlush[] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FINISH};
    point(*m_stream, in, inLength, out, outLength);
    const int rc = deflate(m_stream.get(), kFlush[mode]);
    Step s;
    s.code = rc;
    // zlib lowers avail_in and avail_out as it reads and writes, so the differences are the
    // counts: 100 bytes offered with 30 left gives taken 70.
    s.taken = inLength - m_stream->avail_in;
    s.produced = outLength - m_stream->avail_out;
    if (mode == modeFinish)
        s.outcome = rc == Z_STREAM_END ? Step::done : rc == Z_OK ? Step::more : Step::failed;
    else if (mode == modeFlush && rc == Z_BUF_ERROR && s.produced == 0)
        // Nothing was left to flush: a flush right after another one is harmless.
        s.outcome = Step::done;
    else if (rc != Z_OK)
        s.outcome = Step::failed;
    else
        // Deflate may hold back more output: a full buffer means call again.
        s.outcome = (mode == modeFlush && m_stream->avail_out != 0) ? Step::done : Step::more;
    return s;
}

GZipDecompressor::GZipDecompressor() : m_stream(zeroedStream())
{
    const int rc = inflateInit2(m_stream.get(), kGZipWindowBits);
    if (rc != Z_OK) {
        LOG_ERROR << "inflateInit: " << rc;
        m_stream.reset();
    }
}

GZipDecompressor::~GZipDecompressor() { endStream(); }

void GZipDecompressor::endStream()
{
    if (m_stream) {
        inflateEnd(m_stream.get());
        m_stream.reset();
    }
}

Step GZipDecompressor::step(const u8* in, u32 inLength, u8* out, u32 outLength)
{
    point(*m_stream, in, inLength, out, outLength);
    const int rc = inflate(m_stream.get(), Z_NO_FLUSH);
    Step s;
    s.code = rc;
    s.taken = inLength - m_stream->avail_in;
    s.produced = outLength - m_stream->avail_out;
    s.outcome = rc == Z_STREAM_END ? Step::done : rc == Z_OK ? Step::more : Step::failed;
    return s;
}

QueuedDecompressor::NextStream GZipDecompressor::nextStream(const u8* in, u32 inLength)
{
    // A member begins with the bytes 0x1F 0x8B.
    if (in[0] != 0x1F)
        return NextStream::none;
    // A lone 0x1F may still begin a member, so the caller is asked for the second byte.
    if (inLength < 2)
        return NextStream::wait;
    if (in[1] != 0x8B)
        return NextStream::none;
    // inflateReset keeps the gzip window setting and clears the state for the next member; without
    // a stream, or when the reset fails, no further member is read.
    if (!m_stream || inflateReset(m_stream.get()) != Z_OK)
        return NextStream::none;
    return NextStream::starts;
}

}  // namespace Compress
