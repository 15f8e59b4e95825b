// bzip2 compression and decompression over libbz2.
#pragma once

#include "runtime/Compressor.h"

#include <memory>

namespace Compress {

// The library's stream record (an unnamed struct in its header, so it cannot be declared here).
struct BZip2Stream;

// Compresses with 900 kB blocks.
class BZip2Compressor : public QueuedCompressor {
public:
    BZip2Compressor();
    ~BZip2Compressor() override;

    bool hasStream() const override { return m_stream != nullptr; }

protected:
    Step step(Mode mode, const u8* in, u32 inLength, u8* out, u32 outLength) override;
    void endStream() override;
    const char* libraryName() const override { return "bzip2"; }

private:
    std::unique_ptr<BZip2Stream> m_stream;
};

// Expands every stream of a concatenated bzip2 file, one after the other, as bzip2 -d does.
class BZip2Decompressor : public QueuedDecompressor {
public:
    BZip2Decompressor();
    ~BZip2Decompressor() override;

    bool hasStream() const override { return m_stream != nullptr; }

protected:
    Step step(const u8* in, u32 inLength, u8* out, u32 outLength) override;
    NextStream nextStream(const u8* in, u32 inLength) override;
    void endStream() override;
    const char* libraryName() const override { return "bzip2"; }

private:
    std::unique_ptr<BZip2Stream> m_stream;
};

}  // namespace Compress
