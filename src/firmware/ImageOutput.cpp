/*
 * Wraps a stream so that every write of an image is checked and the first error sticks. begin
 * sizes and rewinds the stream. zeros, padTo and copyFrom all go through write, which does nothing
 * once m_error is set. report passes the running position and the size given to begin to the sink.
 */
#include "firmware/ImageOutput.h"

#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <algorithm>
#include <cstring>

namespace Disk {

namespace {
// Large enough that copying is bound by the disk, not by calls.
constexpr u32 kWriteChunk = 1024 * 1024;
}  // namespace

ImageOutput::ImageOutput(Utils::RandomAccessStream& output, Threads::ProgressSink* progress)
    : m_output(output), m_progress(progress)
{
}

Result ImageOutput::begin(u64 size)
{
    m_total = size;
    if (!m_output.setSize(size)) {
        const u32 code = m_output.lastError();
        LOG_ERROR << "Could not set the image size to " << size << ": " << Utils::osErrorDescription(code);
        // A stream that reports no OS error code still fails, as resIOError.
        m_error = code ? Utils::mapOSError(code) : resIOError;
        return m_error;
    }
    if (m_output.seek(0, Utils::RandomAccessStream::seekBegin) != 0) {
        LOG_ERROR << "Could not rewind the image: " << Utils::osErrorDescription(m_output.lastError());
        m_error = resSeekError;
        return m_error;
    }
    m_position = 0;
    return resOK;
}

bool ImageOutput::fail(const char* what)
{
    LOG_ERROR << what << " at offset " << m_position << ": " << Utils::osErrorDescription(m_output.lastError());
    m_error = resIOError;
    return false;
}

bool ImageOutput::write(const void* data, u32 length)
{
    if (m_error != resOK)
        return false;
    const u32 written = m_output.write(data, length);
    // The position counts only the bytes that did land, so the offset that fail logs is where the
    // file really ends.
    m_position += written;
    if (written != length)
        return fail("Short write to the image");
    return true;
}

bool ImageOutput::zeros(u64 count)
{
    // With nothing to write, the answer only tells whether an earlier error is kept.
    if (count == 0)
        return m_error == resOK;
    // The buffer holds at most 1 MiB; larger counts are written in chunks of that size.
    m_buffer.assign(static_cast<size_t>(std::min<u64>(count, kWriteChunk)), 0);
    while (count > 0) {
        const u32 n = static_cast<u32>(std::min<u64>(count, m_buffer.size()));
        if (!write(m_buffer.data(), n))
            return false;
        count -= n;
    }
    return true;
}

bool ImageOutput::padTo(u32 unit)
{
    // For example, at position 1000 with a unit of 2048, 1048 zeros are written; at position 4096,
    // none are.
    const u64 within = m_position % unit;
    return zeros(within ? unit - within : 0);
}

bool ImageOutput::copyFrom(Utils::RandomAccessStream& source, u64 size, const std::string& name)
{
    if (m_error != resOK)
        return false;
    // An empty source is neither rewound nor read.
    if (size == 0)
        return true;
    if (source.seek(0, Utils::RandomAccessStream::seekBegin) != 0) {
        LOG_ERROR << "Could not rewind " << name;
        m_error = resIOError;
        return false;
    }
    m_buffer.resize(static_cast<size_t>(std::min<u64>(size, kWriteChunk)));
    while (size > 0) {
        const u32 n = static_cast<u32>(std::min<u64>(size, m_buffer.size()));
        const u32 got = source.read(m_buffer.data(), n);
        if (got != n) {
            LOG_ERROR << "Short read of " << name << ": " << Utils::osErrorDescription(source.lastError());
            m_error = resIOError;
            return false;
        }
        if (!write(m_buffer.data(), n))
            return false;
        size -= n;
    }
    return true;
}

bool ImageOutput::report() { return !m_progress || m_progress->reportProgress(m_position, m_total); }

}  // namespace Disk
