#include "runtime/GZipCompression.h"

#include "runtime/Log.h"
#include "runtime/Compressor.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace Compress {

namespace {

constexpr u32 kWorkSize = 4096;
// windowBits 15 + 16: a gzip header and trailer around the deflate data.
constexpr int kGZipWindowBits = 31;

}  // namespace

// ---- compressor ----

GZipCompressor::GZipCompressor() : m_stream(std::make_unique<z_stream_s>())
{
    std::memset(m_stream.get(), 0, sizeof(z_stream_s));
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

Result GZipCompressor::libraryError(int code, const char* call)
{
    LOG_ERROR << call << " failed: " << code;
    endStream();
    return resInternalError;
}

Result GZipCompressor::process()
{
    u8 work[kWorkSize];
    while (m_input.size() > 0) {
        const u32 queued = m_input.size();
        m_stream->next_in = m_input.peek(0, queued);
        m_stream->avail_in = queued;
        m_stream->next_out = work;
        m_stream->avail_out = kWorkSize;
        const int rc = deflate(m_stream.get(), Z_NO_FLUSH);
        if (rc != Z_OK)
            return libraryError(rc, "deflate");
        const u32 produced = kWorkSize - m_stream->avail_out;
        if (produced > 0)
            queueCopy(m_output, work, produced);
        m_input.consume(queued - m_stream->avail_in);
    }
    return resOK;
}

Result GZipCompressor::drain(int mode)
{
    u8 work[kWorkSize];
    for (;;) {
        m_stream->next_in = nullptr;
        m_stream->avail_in = 0;
        m_stream->next_out = work;
        m_stream->avail_out = kWorkSize;
        const int rc = deflate(m_stream.get(), mode);
        const u32 produced = kWorkSize - m_stream->avail_out;
        if (produced > 0)
            queueCopy(m_output, work, produced);
        if (mode == Z_FINISH && rc == Z_STREAM_END)
            return resOK;
        // Z_BUF_ERROR here only says that there was nothing left to do: a flush right after
        // another flush is harmless.
        if (rc == Z_BUF_ERROR && produced == 0 && mode != Z_FINISH)
            return resOK;
        if (rc != Z_OK)
            return libraryError(rc, "deflate");
        // Deflate holds back compressed data of its own; a full buffer means there may be more.
        if (mode != Z_FINISH && m_stream->avail_out != 0)
            return resOK;
    }
}

Result GZipCompressor::write(const void* data, u32 length)
{
    if (length == 0)
        return resOK;
    if (!m_stream || m_finished)
        return resInternalError;
    queueCopy(m_input, data, length);
    return process();
}

Result GZipCompressor::flush()
{
    if (!m_stream)
        return resInternalError;
    if (m_finished)
        return resOK;
    Result r = process();
    if (r != resOK)
        return r;
    r = drain(Z_SYNC_FLUSH);
    m_input.clear();
    return r;
}

Result GZipCompressor::finish()
{
    if (!m_stream)
        return resInternalError;
    if (m_finished)
        return resOK;
    Result r = process();
    if (r != resOK)
        return r;
    m_input.clear();
    // The whole rest of the member may be far larger than one work buffer: finish until
    // deflate reports the end of the stream.
    r = drain(Z_FINISH);
    if (r == resOK)
        m_finished = true;
    return r;
}

u32 GZipCompressor::available() { return m_stream ? m_output.size() : 0; }

Result GZipCompressor::read(void* buffer, u32 length, u32* got)
{
    if (!m_stream) {
        if (got)
            *got = 0;
        return resInternalError;
    }
    return readQueued(m_output, buffer, length, got);
}

// ---- decompressor ----

GZipDecompressor::GZipDecompressor() : m_stream(std::make_unique<z_stream_s>())
{
    std::memset(m_stream.get(), 0, sizeof(z_stream_s));
    const int rc = inflateInit2(m_stream.get(), kGZipWindowBits);
    if (rc != Z_OK) {
        LOG_ERROR << "inflateInit: " << rc;
        m_stream.reset();
    }
}

GZipDecompressor::~GZipDecompressor()
{
    if (m_stream)
        inflateEnd(m_stream.get());
}

Result GZipDecompressor::dataError(int code)
{
    LOG_ERROR << "inflate failed: " << code;
    inflateEnd(m_stream.get());
    m_stream.reset();
    return resInvalidParameter;
}

Result GZipDecompressor::process()
{
    u8 work[kWorkSize];
    // After the end of the member nothing more is decoded; trailing bytes stay queued.
    while (!m_ended && m_input.size() > 0) {
        const u32 queued = m_input.size();
        m_stream->next_in = m_input.peek(0, queued);
        m_stream->avail_in = queued;
        m_stream->next_out = work;
        m_stream->avail_out = kWorkSize;
        const int rc = inflate(m_stream.get(), Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            return dataError(rc);
        const u32 taken = queued - m_stream->avail_in;
        const u32 produced = kWorkSize - m_stream->avail_out;
        m_input.consume(taken);
        if (produced > 0)
            queueCopy(m_output, work, produced);
        if (rc == Z_STREAM_END)
            m_ended = true;
        if (taken == 0 && produced == 0)
            break;
    }
    return resOK;
}

Result GZipDecompressor::write(const void* data, u32 length)
{
    if (length == 0)
        return resOK;
    if (!m_stream)
        return resInternalError;
    queueCopy(m_input, data, length);
    return process();
}

Result GZipDecompressor::flush() { return m_stream ? process() : resInternalError; }

Result GZipDecompressor::finish()
{
    if (!m_stream)
        return resInternalError;
    const Result r = process();
    if (r != resOK)
        return r;
    if (!m_ended) {
        // The input stopped before the member's end: the output is incomplete.
        LOG_ERROR << "gzip data ended before the end of the stream";
        return dataError(Z_BUF_ERROR);
    }
    return resOK;
}

u32 GZipDecompressor::available() { return m_output.size(); }

Result GZipDecompressor::read(void* buffer, u32 length, u32* got)
{
    if (!m_stream) {
        if (got)
            *got = 0;
        return resInternalError;
    }
    return readQueued(m_output, buffer, length, got);
}

Result GZipDecompressor::discard(u32 length)
{
    m_output.consume(length);
    return resOK;
}

}  // namespace Compress
