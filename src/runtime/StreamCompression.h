// A compressor or decompressor seen as a byte stream: plain (or compressed) bytes are written
// in on the out side and the transformed bytes read back on the in side.
#pragma once

#include "runtime/ByteQueue.h"
#include "runtime/Compressor.h"
#include "runtime/Stream.h"

#include <memory>

namespace Compress {

// Shared behaviour of the two adapters; Engine is Compressor or Decompressor.
template <typename Engine>
class StreamAdapter : public Utils::SequentialDuplexStream {
public:
    explicit StreamAdapter(std::unique_ptr<Engine> engine) : m_engine(std::move(engine)) {}

    // Out side: the bytes taken (all or nothing); 0 once an error is kept.
    u32 write(const void* buffer, u32 length) override;
    bool isWritable() override { return m_error == resOK && !m_finished; }

    // In side.
    bool dataAvailable() override;
    u32 read(void* buffer, u32 length) override;
    u32 skip(u32 length) override;

    Result flush();
    // Ends the input once; the first failure is kept.
    virtual Result finish();

    // The first failure, resOK until then.
    Result error() const { return m_error; }
    Engine& engine() { return *m_engine; }

protected:
    // Moves everything the engine has ready into this adapter's queue.
    void pull();

    bool m_finished = false;
    Result m_error = resOK;
    Utils::ByteQueue m_output;
    std::unique_ptr<Engine> m_engine;
};

class StreamCompressor : public StreamAdapter<Compressor> {
public:
    explicit StreamCompressor(std::unique_ptr<Compressor> compressor) : StreamAdapter(std::move(compressor)) {}
};

class StreamDecompressor : public StreamAdapter<Decompressor> {
public:
    explicit StreamDecompressor(std::unique_ptr<Decompressor> decompressor)
        : StreamAdapter(std::move(decompressor))
    {
    }
    // Also pulls the last output into the stream once the input has ended.
    Result finish() override;
};

extern template class StreamAdapter<Compressor>;
extern template class StreamAdapter<Decompressor>;

}  // namespace Compress
