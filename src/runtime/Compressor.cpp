/*
 * Drives a compression library that works in steps, using two byte queues. write copies the
 * caller's bytes into an input queue. process gives that queue to step() and puts each step's
 * output on an output queue as a chunk of its own, and read hands that output back. The
 * compressor's flush and finish then call drain, which calls step with no input until the library
 * reports done; after finish, later writes are refused. The decompressor can decode several
 * streams in a row by asking nextStream whether the bytes left after one stream's end begin
 * another, and any library failure ends the library stream through endStream.
 */
#include "runtime/Compressor.h"

#include "runtime/Log.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace Compress {

namespace {

// The size of the stack buffer each step writes into; one step never produces more than this, so
// larger output takes several steps.
constexpr u32 kWorkSize = 4096;

// Appends a copy of the bytes to the queue as one chunk of exactly that size.
void queueCopy(Utils::ByteQueue& queue, const void* data, u32 length)
{
    auto chunk = std::make_unique<Utils::ByteBuffer>(length);
    std::memcpy(chunk->appendSpace(length), data, length);
    queue.append(std::move(chunk));
}

// Copies up to length bytes from the front of the queue and removes them. Example: with 10 bytes
// queued and length 4, 4 are copied and 6 stay. An empty queue copies nothing, sets *got to 0 and
// still returns resOK.
Result readQueued(Utils::ByteQueue& queue, void* buffer, u32 length, u32* got)
{
    const u32 n = std::min(queue.size(), length);
    if (n > 0) {
        std::memcpy(buffer, queue.peek(0, n), n);
        queue.consume(n);
    }
    if (got)
        *got = n;
    return resOK;
}

}  // namespace

// ---- compressor ----

Result QueuedCompressor::libraryError(const Step& s)
{
    // Every failure on the compressing side ends here: the step's code is logged and the library
    // stream is ended before the error is returned.
    LOG_ERROR << libraryName() << " compression failed: " << s.code;
    endStream();
    return resInternalError;
}

Result QueuedCompressor::process()
{
    u8 work[kWorkSize];
    // Keep going while the library makes progress: a call may hand out the output of a full
    // block without taking input, and input left queued would be lost by flush and finish.
    while (m_input.size() > 0) {
        const u32 queued = m_input.size();
        // Each round offers the whole queue; the library takes what it can, and whatever it leaves
        // stays queued for the next round.
        const Step s = step(modeRun, m_input.peek(0, queued), queued, work, kWorkSize);
        // A step that neither takes nor produces would repeat forever, so it is treated like an
        // explicit failure.
        if (s.outcome == Step::failed || (s.taken == 0 && s.produced == 0))
            return libraryError(s);
        m_input.consume(s.taken);
        if (s.produced > 0)
            queueCopy(m_output, work, s.produced);
    }
    return resOK;
}

Result QueuedCompressor::drain(Mode mode)
{
    u8 work[kWorkSize];
    for (;;) {
        // Each call's output is queued before its outcome is checked, so the bytes of a final or
        // failing call are kept.
        const Step s = step(mode, nullptr, 0, work, kWorkSize);
        if (s.produced > 0)
            queueCopy(m_output, work, s.produced);
        if (s.outcome == Step::failed)
            return libraryError(s);
        if (s.outcome == Step::done)
            return resOK;
    }
}

Result QueuedCompressor::write(const void* data, u32 length)
{
    // An empty write succeeds even with no stream or after finish.
    if (length == 0)
        return resOK;
    if (!hasStream() || m_finished)
        return resInternalError;
    // The bytes are copied into the queue, so the caller's buffer is free again on return.
    queueCopy(m_input, data, length);
    return process();
}

Result QueuedCompressor::flush()
{
    if (!hasStream())
        return resInternalError;
    // After finish, flush is a no-op success rather than an error.
    if (m_finished)
        return resOK;
    Result r = process();
    if (r != resOK)
        return r;
    r = drain(modeFlush);
    m_input.clear();
    return r;
}

Result QueuedCompressor::finish()
{
    if (!hasStream())
        return resInternalError;
    if (m_finished)
        return resOK;
    // Queued input must go through in run mode first, because the finish mode takes no input.
    Result r = process();
    if (r != resOK)
        return r;
    m_input.clear();
    // The rest of the stream may be far larger than one work buffer: finish until the library
    // reports the end.
    r = drain(modeFinish);
    // Only a complete drain marks the stream finished; after a failure the flag stays false, but
    // the library stream has been ended.
    if (r == resOK)
        m_finished = true;
    return r;
}

// With no stream this reports 0, even if output is still queued.
u32 QueuedCompressor::available() { return hasStream() ? m_output.size() : 0; }

Result QueuedCompressor::read(void* buffer, u32 length, u32* got)
{
    if (!hasStream()) {
        if (got)
            *got = 0;
        return resInternalError;
    }
    return readQueued(m_output, buffer, length, got);
}

// ---- decompressor ----

Result QueuedDecompressor::dataError(const char* what, int code)
{
    LOG_ERROR << libraryName() << " " << what << ": " << code;
    endStream();
    return resInvalidParameter;
}

// By default, any bytes behind the first stream's end count as not compressed data, so only one
// stream is decoded.
QueuedDecompressor::NextStream QueuedDecompressor::nextStream(const u8*, u32) { return NextStream::none; }

Result QueuedDecompressor::process()
{
    if (!hasStream())
        return resInternalError;
    u8 work[kWorkSize];
    // Once trailing bytes are found, they stay queued and are never fed to the library again.
    while (!m_trailing && m_input.size() > 0) {
        const u32 queued = m_input.size();
        if (m_ended) {
            // After a stream's end, the bytes behind it go to nextStream first. wait leaves them
            // queued for a later write, none marks them trailing, and starts resumes decoding from
            // the same queue.
            const NextStream next = nextStream(m_input.peek(0, queued), queued);
            if (next == NextStream::wait)
                break;
            if (next == NextStream::none) {
                LOG_WARNING << libraryName() << ": " << queued
                            << " bytes after the end of the compressed data are ignored";
                m_trailing = true;
                break;
            }
            // starts is acted on only while a library stream still exists.
            if (!hasStream())
                return resInternalError;
            m_ended = false;
        }
        const Step s = step(m_input.peek(0, queued), queued, work, kWorkSize);
        if (s.outcome == Step::failed)
            return dataError("decompression failed", s.code);
        m_input.consume(s.taken);
        if (s.produced > 0)
            queueCopy(m_output, work, s.produced);
        // done only sets the flag; the loop goes on, so bytes behind the end reach nextStream in
        // the next round.
        if (s.outcome == Step::done)
            m_ended = true;
        // A step that does nothing stops the loop without an error, and the queued bytes are kept
        // for the next call.
        if (s.taken == 0 && s.produced == 0)
            break;
    }
    return resOK;
}

Result QueuedDecompressor::write(const void* data, u32 length)
{
    if (length == 0)
        return resOK;
    if (!hasStream())
        return resInternalError;
    queueCopy(m_input, data, length);
    return process();
}

Result QueuedDecompressor::flush() { return process(); }

Result QueuedDecompressor::finish()
{
    const Result r = process();
    if (r != resOK)
        return r;
    // Example: input cut off inside a stream leaves m_ended false, so finish returns
    // resInvalidParameter and ends the library stream.
    if (!m_ended) {
        // The input stopped before the stream's end: the output is incomplete.
        return dataError("data ended before the end of the stream", 0);
    }
    if (!m_trailing && m_input.size() > 0) {
        // Too few bytes behind the last stream to begin another one.
        LOG_WARNING << libraryName() << ": " << m_input.size() << " bytes after the end of the compressed data are ignored";
        m_trailing = true;
    }
    return resOK;
}

// Unlike the compressor's, this counts queued output whether or not a stream exists.
u32 QueuedDecompressor::available() { return m_output.size(); }

Result QueuedDecompressor::read(void* buffer, u32 length, u32* got)
{
    if (!hasStream()) {
        if (got)
            *got = 0;
        return resInternalError;
    }
    return readQueued(m_output, buffer, length, got);
}

Result QueuedDecompressor::discard(u32 length)
{
    m_output.consume(length);
    return resOK;
}

}  // namespace Compress
