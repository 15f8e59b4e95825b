#include "runtime/BZip2Compression.h"

#include "runtime/Log.h"
#include "runtime/Compressor.h"

#include <algorithm>
#include <bzlib.h>
#include <cstring>

namespace Compress {

struct BZip2Stream : bz_stream {};

namespace {

constexpr u32 kWorkSize = 4096;

}  // namespace

// ---- compressor ----

BZip2Compressor::BZip2Compressor() : m_stream(std::make_unique<BZip2Stream>())
{
    std::memset(m_stream.get(), 0, sizeof(BZip2Stream));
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

Result BZip2Compressor::libraryError(int code)
{
    LOG_ERROR << "bzCompress failed: " << code;
    endStream();
    return resInternalError;
}

Result BZip2Compressor::process()
{
    char work[kWorkSize];
    // Keep going while the library makes progress: a call may only hand out compressed output
    // of a full block without taking input, and the input it has not taken must not be left
    // behind (flush and finish drop what is still queued).
    while (m_input.size() > 0) {
        const u32 queued = m_input.size();
        m_stream->next_in = reinterpret_cast<char*>(m_input.peek(0, queued));
        m_stream->avail_in = queued;
        m_stream->next_out = work;
        m_stream->avail_out = kWorkSize;
        const int rc = BZ2_bzCompress(m_stream.get(), BZ_RUN);
        if (rc != BZ_RUN_OK)
            return libraryError(rc);
        const u32 taken = queued - m_stream->avail_in;
        const u32 produced = kWorkSize - m_stream->avail_out;
        if (taken == 0 && produced == 0)
            return libraryError(rc);
        m_input.consume(taken);
        if (produced > 0)
            queueCopy(m_output, work, produced);
    }
    return resOK;
}

Result BZip2Compressor::write(const void* data, u32 length)
{
    if (length == 0)
        return resOK;
    if (!m_stream || m_finished)
        return resInternalError;
    queueCopy(m_input, data, length);
    return process();
}

Result BZip2Compressor::flush()
{
    if (!m_stream)
        return resInternalError;
    if (m_finished)
        return resOK;
    Result r = process();
    if (r != resOK)
        return r;
    char work[kWorkSize];
    for (;;) {
        m_stream->next_in = nullptr;
        m_stream->avail_in = 0;
        m_stream->next_out = work;
        m_stream->avail_out = kWorkSize;
        const int rc = BZ2_bzCompress(m_stream.get(), BZ_FLUSH);
        const u32 produced = kWorkSize - m_stream->avail_out;
        if (produced > 0)
            queueCopy(m_output, work, produced);
        if (rc == BZ_RUN_OK)
            break;
        if (rc != BZ_FLUSH_OK)
            return libraryError(rc);
    }
    m_input.clear();
    return resOK;
}

Result BZip2Compressor::finish()
{
    if (!m_stream)
        return resInternalError;
    if (m_finished)
        return resOK;
    Result r = process();
    if (r != resOK)
        return r;
    m_input.clear();
    char work[kWorkSize];
    // The last block is compressed only now and may give far more than one work buffer.
    for (;;) {
        m_stream->next_in = nullptr;
        m_stream->avail_in = 0;
        m_stream->next_out = work;
        m_stream->avail_out = kWorkSize;
        const int rc = BZ2_bzCompress(m_stream.get(), BZ_FINISH);
        const u32 produced = kWorkSize - m_stream->avail_out;
        if (produced > 0)
            queueCopy(m_output, work, produced);
        if (rc == BZ_STREAM_END)
            break;
        if (rc != BZ_FINISH_OK)
            return libraryError(rc);
    }
    m_finished = true;
    return resOK;
}

u32 BZip2Compressor::available() { return m_stream ? m_output.size() : 0; }

Result BZip2Compressor::read(void* buffer, u32 length, u32* got)
{
    if (!m_stream) {
        if (got)
            *got = 0;
        return resInternalError;
    }
    return readQueued(m_output, buffer, length, got);
}

// ---- decompressor ----

BZip2Decompressor::BZip2Decompressor() : m_stream(std::make_unique<BZip2Stream>())
{
    std::memset(m_stream.get(), 0, sizeof(BZip2Stream));
    const int rc = BZ2_bzDecompressInit(m_stream.get(), 0, 0);
    if (rc != BZ_OK) {
        LOG_ERROR << "bzDecompressInit: " << rc;
        m_stream.reset();
    }
}

BZip2Decompressor::~BZip2Decompressor()
{
    if (m_stream)
        BZ2_bzDecompressEnd(m_stream.get());
}

Result BZip2Decompressor::dataError(int code)
{
    LOG_ERROR << "bzDecompress failed: " << code;
    BZ2_bzDecompressEnd(m_stream.get());
    m_stream.reset();
    return resInvalidParameter;
}

Result BZip2Decompressor::process()
{
    if (!m_stream)
        return resInternalError;
    char work[kWorkSize];
    // Once the stream has ended the library is not called again: it would take the bytes
    // behind the end as a sequence error.
    while (!m_ended && m_input.size() > 0) {
        const u32 queued = m_input.size();
        m_stream->next_in = reinterpret_cast<char*>(m_input.peek(0, queued));
        m_stream->avail_in = queued;
        m_stream->next_out = work;
        m_stream->avail_out = kWorkSize;
        const int rc = BZ2_bzDecompress(m_stream.get());
        if (rc != BZ_OK && rc != BZ_STREAM_END)
            return dataError(rc);
        const u32 taken = queued - m_stream->avail_in;
        const u32 produced = kWorkSize - m_stream->avail_out;
        m_input.consume(taken);
        if (produced > 0)
            queueCopy(m_output, work, produced);
        if (rc == BZ_STREAM_END)
            m_ended = true;
        if (taken == 0 && produced == 0)
            break;
    }
    return resOK;
}

Result BZip2Decompressor::write(const void* data, u32 length)
{
    if (length == 0)
        return resOK;
    if (!m_stream)
        return resInternalError;
    queueCopy(m_input, data, length);
    return process();
}

Result BZip2Decompressor::flush() { return process(); }

Result BZip2Decompressor::finish()
{
    const Result r = process();
    if (r != resOK)
        return r;
    if (!m_ended) {
        // The input stopped before the stream's end: the output is incomplete.
        LOG_ERROR << "bzip2 data ended before the end of the stream";
        return dataError(BZ_UNEXPECTED_EOF);
    }
    return resOK;
}

u32 BZip2Decompressor::available() { return m_output.size(); }

Result BZip2Decompressor::read(void* buffer, u32 length, u32* got)
{
    if (!m_stream) {
        if (got)
            *got = 0;
        return resInternalError;
    }
    return readQueued(m_output, buffer, length, got);
}

}  // namespace Compress
