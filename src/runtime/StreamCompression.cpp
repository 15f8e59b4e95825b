/*
 * Forwards writes to the owned engine and serves reads from a byte queue that pull() fills with
 * whatever the engine has ready. The first failing engine result is kept in m_error and turns
 * every later write, read, skip, flush and finish into a call that does nothing and answers 0,
 * false or that error. The decompressor pulls once more after finishing, so output made by ending
 * the input becomes readable.
 */
#include "runtime/StreamCompression.h"

#include <algorithm>
#include <cstring>

namespace Compress {

template <typename Engine>
u32 StreamAdapter<Engine>::write(const void* buffer, u32 length)
{
    if (m_error != resOK)
        return 0;
    // The engine's result alone decides whether the full length or 0 is reported.
    m_error = m_engine->write(buffer, length);
    return m_error == resOK ? length : 0;
}

template <typename Engine>
bool StreamAdapter<Engine>::dataAvailable()
{
    if (m_error != resOK)
        return false;
    if (m_output.size() > 0)
        return true;
    // Checks the queue first, then the engine, without moving any bytes.
    return m_engine->available() != 0;
}

template <typename Engine>
void StreamAdapter<Engine>::pull()
{
    const u32 n = m_engine->available();
    if (n == 0)
        return;
    u8* space = m_output.appendSpace(n);
    u32 got = 0;
    m_engine->read(space, n, &got);
    // The queue grew by n before the read; shrinking it by n - got drops the unused tail, so n 100
    // and got 60 remove 40 bytes.
    m_output.truncate(m_output.size() - (n - got));
}

template <typename Engine>
u32 StreamAdapter<Engine>::read(void* buffer, u32 length)
{
    if (m_error != resOK)
        return 0;
    pull();
    const u32 n = std::min(length, m_output.size());
    if (n > 0) {
        std::memcpy(buffer, m_output.peek(0, n), n);
        m_output.consume(n);
    }
    return n;
}

template <typename Engine>
u32 StreamAdapter<Engine>::skip(u32 length)
{
    if (m_error != resOK)
        return 0;
    pull();
    const u32 n = std::min(length, m_output.size());
    m_output.consume(n);
    return n;
}

template <typename Engine>
Result StreamAdapter<Engine>::flush()
{
    if (m_error == resOK)
        m_error = m_engine->flush();
    return m_error;
}

template <typename Engine>
Result StreamAdapter<Engine>::finish()
{
    if (m_error == resOK && !m_finished) {
        m_error = m_engine->finish();
        // m_finished is set even when the engine fails, so the engine's finish is never called
        // twice.
        m_finished = true;
    }
    return m_error;
}

Result StreamDecompressor::finish()
{
    // Taken before the base call sets m_finished, so the extra pull happens only on the first
    // successful finish.
    const bool wasFinished = m_finished;
    const Result r = StreamAdapter::finish();
    if (r == resOK && !wasFinished)
        pull();
    return r;
}

// These match the extern declarations in the header, so other units link to these members instead
// of instantiating them.
template class StreamAdapter<Compressor>;
template class StreamAdapter<Decompressor>;

}  // namespace Compress
