/*
 * Wraps libbz2 for the queued compressor and decompressor. Each step points the library stream at
 * the caller's buffers, makes one library call, and reports the bytes taken and produced along
 * with an outcome of more, done or failed, mapped from the return code for the mode. A failed init
 * is logged and leaves m_stream null, which hasStream() reports. The decompressor restarts its
 * stream whenever another bzip2 header follows the one just ended.
 */
#include "runtime/BZip2Compression.h"

#include "runtime/Log.h"

#include <bzlib.h>
#include <cstring>

namespace Compress {

struct BZip2Stream : bz_stream {};

namespace {

std::unique_ptr<BZip2Stream> zeroedBzStream()
{
    auto s = std::make_unique<BZip2Stream>();
    // Null bzalloc, bzfree and opaque fields make the library use its default allocator.
    std::memset(static_cast<bz_stream*>(s.get()), 0, sizeof(bz_stream));
    return s;
}

void pointBz(bz_stream& z, const u8* in, u32 inLength, u8* out, u32 outLength)
{
    z.next_in = reinterpret_cast<char*>(const_cast<u8*>(in));
    z.avail_in = inLength;
    z.next_out = reinterpret_cast<char*>(out);
    z.avail_out = outLength;
}

}  // namespace

BZip2Compressor::BZip2Compressor() : m_stream(zeroedBzStream())
{
    // Arguments: block size 9 (900 kB), verbosity 0, and workFactor 30, the library's default.
    const int rc = BZ2_bzCompressInit(m_stream.get(), 9, 0, 30);
    if (rc != BZ_OK) {
        LOG_ERROR << "bzCompressInit: " << rc;
        m_stream.reset();
    }
}

BZip2Compressor::~BZip2Compressor() { endStream(); }

void BZip2Compressor::endStream()
{
    if (m_stream) {
        BZ2_bzCompressEnd(m_stream.get());
        m_stream.reset();
    }
}

Step BZip2Compressor::step(Mode mode, const u8* in, u32 inLength, u8* out, u32 outLength)
{
    // Indexed by mode in the order run, flush, finish.
    static const int kAction[] = {BZ_RUN, BZ_FLUSH, BZ_FINISH};
    pointBz(*m_stream, in, inLength, out, outLength);
    const int rc = BZ2_bzCompress(m_stream.get(), kAction[mode]);
    Step s;
    s.code = rc;
    // Progress is read back from how much of each buffer the library left unused.
    s.taken = inLength - m_stream->avail_in;
    s.produced = outLength - m_stream->avail_out;
    switch (mode) {
    case modeRun:
        s.outcome = rc == BZ_RUN_OK ? Step::more : Step::failed;
        break;
    case modeFlush:
        // During a flush the library answers BZ_FLUSH_OK until the flush completes, then
        // BZ_RUN_OK.
        s.outcome = rc == BZ_RUN_OK ? Step::done : rc == BZ_FLUSH_OK ? Step::more : Step::failed;
        break;
    case modeFinish:
        s.outcome = rc == BZ_STREAM_END ? Step::done : rc == BZ_FINISH_OK ? Step::more : Step::failed;
        break;
    }
    return s;
}

BZip2Decompressor::BZip2Decompressor() : m_stream(zeroedBzStream())
{
    // Verbosity 0; small 0 selects the faster decoder, which uses more memory.
    const int rc = BZ2_bzDecompressInit(m_stream.get(), 0, 0);
    if (rc != BZ_OK) {
        LOG_ERROR << "bzDecompressInit: " << rc;
        m_stream.reset();
    }
}

BZip2Decompressor::~BZip2Decompressor() { endStream(); }

void BZip2Decompressor::endStream()
{
    if (m_stream) {
        BZ2_bzDecompressEnd(m_stream.get());
        m_stream.reset();
    }
}

Step BZip2Decompressor::step(const u8* in, u32 inLength, u8* out, u32 outLength)
{
    pointBz(*m_stream, in, inLength, out, outLength);
    const int rc = BZ2_bzDecompress(m_stream.get());
    Step s;
    s.code = rc;
    s.taken = inLength - m_stream->avail_in;
    s.produced = outLength - m_stream->avail_out;
    // Any code other than BZ_OK or BZ_STREAM_END, such as a data error, is a failure.
    s.outcome = rc == BZ_STREAM_END ? Step::done : rc == BZ_OK ? Step::more : Step::failed;
    return s;
}

QueuedDecompressor::NextStream BZip2Decompressor::nextStream(const u8* in, u32 inLength)
{
    // A stream begins with "BZh" and the block size digit 1 to 9.
    static const char kMagic[] = "BZh";
    // Example: "BZh9" starts a stream, "BZ" with no more input waits, and "BZx" is no stream.
    for (u32 i = 0; i < 4; ++i) {
        if (i == inLength)
            return NextStream::wait;
        const bool fits = i < 3 ? in[i] == static_cast<u8>(kMagic[i]) : (in[i] >= '1' && in[i] <= '9');
        if (!fits)
            return NextStream::none;
    }
    if (!m_stream)
        return NextStream::none;
    // The library has no reset: end the finished stream and start a fresh one.
    BZ2_bzDecompressEnd(m_stream.get());
    // The record is zeroed again so the default-allocator fields are null for the new init.
    std::memset(static_cast<bz_stream*>(m_stream.get()), 0, sizeof(bz_stream));
    const int rc = BZ2_bzDecompressInit(m_stream.get(), 0, 0);
    if (rc != BZ_OK) {
        LOG_ERROR << "bzDecompressInit: " << rc;
        // A failed init leaves no stream, so hasStream() turns false.
        m_stream.reset();
        return NextStream::none;
    }
    return NextStream::starts;
}

}  // namespace Compress
