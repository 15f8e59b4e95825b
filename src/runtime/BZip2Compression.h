// bzip2 compression and decompression over libbz2.
#pragma once

#include "runtime/ByteQueue.h"
#include "runtime/Compressor.h"

#include <memory>

namespace Compress {

// The library's stream record (an unnamed struct in its header, so it cannot be declared here).
struct BZip2Stream;

// Compresses with 900 kB blocks.
class BZip2Compressor : public Compressor {
public:
    BZip2Compressor();
    ~BZip2Compressor() override;

    Result write(const void* data, u32 length) override;
    Result flush() override;
    Result finish() override;
    u32 available() override;
    Result read(void* buffer, u32 length, u32* got) override;

    bool hasStream() const { return m_stream != nullptr; }

private:
    Result process();
    Result libraryError(int code);
    void endStream();

    std::unique_ptr<BZip2Stream> m_stream;
    Utils::ByteQueue m_input;
    Utils::ByteQueue m_output;
    bool m_finished = false;
};

// Expands one bzip2 stream; bytes after its end are kept but never handed to the library.
class BZip2Decompressor : public Decompressor {
public:
    BZip2Decompressor();
    ~BZip2Decompressor() override;

    Result write(const void* data, u32 length) override;
    Result flush() override;
    Result finish() override;
    u32 available() override;
    Result read(void* buffer, u32 length, u32* got) override;

    // Decompresses everything queued.
    Result process();

    bool hasStream() const { return m_stream != nullptr; }
    bool streamEnded() const { return m_ended; }

private:
    Result dataError(int code);

    std::unique_ptr<BZip2Stream> m_stream;
    Utils::ByteQueue m_input;
    Utils::ByteQueue m_output;
    bool m_ended = false;
};

}  // namespace Compress
