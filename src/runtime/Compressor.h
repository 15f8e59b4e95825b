// Push-style compression: input goes in with write(), output comes out with read().
//
// Compressor and Decompressor are the two abstract sides. QueuedCompressor and
// QueuedDecompressor hold the input and output queues and drive a compression library one
// 4096-byte step at a time; GZipCompression and BZip2Compression supply the library steps, and
// StreamCompression wraps either side as a byte stream.
#pragma once

#include "runtime/ByteQueue.h"
#include "runtime/Result.h"
#include "runtime/Types.h"

namespace Compress {

class Compressor {
public:
    Compressor() = default;
    virtual ~Compressor() = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Queues the bytes and compresses what it can.
    virtual Result write(const void* data, u32 length) = 0;
    // Makes everything written so far readable; may be repeated.
    virtual Result flush() = 0;
    // Ends the compressed stream; later calls of finish change nothing.
    virtual Result finish() = 0;
    // Output bytes ready to be read.
    virtual u32 available() = 0;
    // Takes up to length output bytes.
    virtual Result read(void* buffer, u32 length, u32* got) = 0;
};

class Decompressor {
public:
    Decompressor() = default;
    virtual ~Decompressor() = default;
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    virtual Result write(const void* data, u32 length) = 0;
    virtual Result flush() = 0;
    // The end of the compressed input: an error when the stream has not reached its end.
    virtual Result finish() = 0;
    virtual u32 available() = 0;
    virtual Result read(void* buffer, u32 length, u32* got) = 0;
};

// One call of a compression library over a slice of input and a work buffer.
struct Step {
    enum Outcome { more, done, failed };
    Outcome outcome = failed;
    u32 taken = 0;     // input bytes the library took
    u32 produced = 0;  // output bytes it wrote
    int code = 0;      // the library's answer, for the log
};

// A compressor over a library that is fed in steps.
class QueuedCompressor : public Compressor {
public:
    enum Mode { modeRun, modeFlush, modeFinish };

    Result write(const void* data, u32 length) override;
    Result flush() override;
    Result finish() override;
    u32 available() override;
    Result read(void* buffer, u32 length, u32* got) override;

    virtual bool hasStream() const = 0;

protected:
    // One library call. modeRun: compress input (more = keep going). modeFlush / modeFinish:
    // no input; more = call again, done = everything is out.
    virtual Step step(Mode mode, const u8* in, u32 inLength, u8* out, u32 outLength) = 0;
    // Ends and frees the library stream.
    virtual void endStream() = 0;
    virtual const char* libraryName() const = 0;

private:
    Result process();
    Result drain(Mode mode);
    Result libraryError(const Step& s);

    Utils::ByteQueue m_input;
    Utils::ByteQueue m_output;
    bool m_finished = false;
};

// A decompressor over a library that is fed in steps. Formats that allow it (gzip members,
// bzip2 streams) may follow one stream by the next, as their command-line tools accept: when a
// stream has ended and the queued bytes begin another, the library starts over on it. Bytes
// behind the last stream that begin none are ignored with a warning.
class QueuedDecompressor : public Decompressor {
public:
    Result write(const void* data, u32 length) override;
    Result flush() override;
    Result finish() override;
    u32 available() override;
    Result read(void* buffer, u32 length, u32* got) override;

    // Decompresses everything queued.
    Result process();
    // Drops up to length output bytes.
    Result discard(u32 length);

    virtual bool hasStream() const = 0;
    // True once the end of the compressed stream has been decoded.
    bool streamEnded() const { return m_ended; }

protected:
    // One library call: more = the stream goes on, done = its end was decoded.
    virtual Step step(const u8* in, u32 inLength, u8* out, u32 outLength) = 0;
    // Asked after the end of a stream with the bytes queued behind it: wait = too few bytes to
    // tell, starts = they begin another stream and the library is ready for it, none = they
    // are not compressed data. The default ends the data at the first stream.
    enum class NextStream { wait, starts, none };
    virtual NextStream nextStream(const u8* in, u32 inLength);
    virtual void endStream() = 0;
    virtual const char* libraryName() const = 0;

private:
    Result dataError(const char* what, int code);

    Utils::ByteQueue m_input;
    Utils::ByteQueue m_output;
    bool m_ended = false;
    // Bytes behind the last stream were found not to begin another one.
    bool m_trailing = false;
};

}  // namespace Compress
