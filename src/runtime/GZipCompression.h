// gzip compression and decompression over zlib.
#pragma once

#include "runtime/ByteQueue.h"
#include "runtime/Compressor.h"

#include <memory>

struct z_stream_s;

namespace Compress {

// Compresses into one gzip member (level 9).
class GZipCompressor : public Compressor {
public:
    GZipCompressor();
    ~GZipCompressor() override;

    Result write(const void* data, u32 length) override;
    Result flush() override;
    Result finish() override;
    u32 available() override;
    Result read(void* buffer, u32 length, u32* got) override;

    bool hasStream() const { return m_stream != nullptr; }

private:
    Result process();
    // deflate with the given flush mode until it has nothing more to give.
    Result drain(int mode);
    Result libraryError(int code, const char* call);
    void endStream();

    std::unique_ptr<z_stream_s> m_stream;
    Utils::ByteQueue m_input;
    Utils::ByteQueue m_output;
    bool m_finished = false;
};

// Expands one gzip member; bytes after its end are kept but never used.
class GZipDecompressor : public Decompressor {
public:
    GZipDecompressor();
    ~GZipDecompressor() override;

    Result write(const void* data, u32 length) override;
    Result flush() override;
    Result finish() override;
    u32 available() override;
    Result read(void* buffer, u32 length, u32* got) override;
    // Drops up to length output bytes.
    Result discard(u32 length);

    bool hasStream() const { return m_stream != nullptr; }
    // True once the end of the gzip member has been decoded.
    bool streamEnded() const { return m_ended; }

private:
    Result process();
    Result dataError(int code);

    std::unique_ptr<z_stream_s> m_stream;
    Utils::ByteQueue m_input;
    Utils::ByteQueue m_output;
    bool m_ended = false;
};

}  // namespace Compress
