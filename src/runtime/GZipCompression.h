// gzip compression and decompression over zlib.
#pragma once

#include "runtime/Compressor.h"

#include <memory>

struct z_stream_s;

namespace Compress {

// Compresses into one gzip member (level 9).
class GZipCompressor : public QueuedCompressor {
public:
    GZipCompressor();
    ~GZipCompressor() override;

    bool hasStream() const override { return m_stream != nullptr; }

protected:
    Step step(Mode mode, const u8* in, u32 inLength, u8* out, u32 outLength) override;
    void endStream() override;
    const char* libraryName() const override { return "gzip"; }

private:
    std::unique_ptr<z_stream_s> m_stream;
};

// Expands every member of a gzip file, one after the other, as gzip -d does.
class GZipDecompressor : public QueuedDecompressor {
public:
    GZipDecompressor();
    ~GZipDecompressor() override;

    bool hasStream() const override { return m_stream != nullptr; }

protected:
    Step step(const u8* in, u32 inLength, u8* out, u32 outLength) override;
    NextStream nextStream(const u8* in, u32 inLength) override;
    void endStream() override;
    const char* libraryName() const override { return "gzip"; }

private:
    std::unique_ptr<z_stream_s> m_stream;
};

}  // namespace Compress
