// The output side of the medium builders: every write is checked, so a short or failed write
// (a full disk, a removed stick) ends the build with an error instead of leaving a truncated
// image that looks complete. Keeps its own position and reports progress against the size the
// image was given.
#pragma once

#include "runtime/ProgressSink.h"
#include "runtime/Result.h"
#include "runtime/Stream.h"
#include "runtime/Types.h"

#include <string>
#include <vector>

namespace Disk {

class ImageOutput {
public:
    // The sink is borrowed and may be null (no reports, no stop).
    ImageOutput(Utils::RandomAccessStream& output, Threads::ProgressSink* progress);

    // Gives the output its size and rewinds it; the mapped OS error when either fails.
    Result begin(u64 size);

    // Each answers false after logging and keeping the error (resIOError); later calls then
    // write nothing.
    bool write(const void* data, u32 length);
    bool zeros(u64 count);
    // Zero bytes up to the next multiple of unit (none when already there).
    bool padTo(u32 unit);
    // Copies size bytes from the start of the source; a source that gives fewer is an error.
    bool copyFrom(Utils::RandomAccessStream& source, u64 size, const std::string& name);

    // Passes (position, size) to the progress sink; true when there is none.
    bool report();

    u64 position() const { return m_position; }
    u64 total() const { return m_total; }
    Result error() const { return m_error; }

private:
    bool fail(const char* what);

    Utils::RandomAccessStream& m_output;
    Threads::ProgressSink* m_progress;
    u64 m_position = 0;
    u64 m_total = 0;
    Result m_error = resOK;
    std::vector<u8> m_buffer;
};

}  // namespace Disk
