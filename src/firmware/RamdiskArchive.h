// The ramdisk of the update medium: a gzip-compressed cpio archive in the "newc" format. The
// shipped ramdisk is unpacked, its entries copied one by one into a new archive, the update
// files inserted right before the trailer entry, and the result packed again in memory.
#pragma once

#include "runtime/Log.h"
#include "runtime/MemoryRandomAccessStream.h"
#include "runtime/ProgressSink.h"
#include "runtime/Result.h"
#include "runtime/Stream.h"
#include "runtime/Types.h"

#include <memory>
#include <string>
#include <vector>

namespace TrovikApp {

// One file to add to the ramdisk: its path inside the archive and its content (not owned
// here).
struct ImageBuilderFile {
    std::string name;
    Utils::RandomAccessStream* stream = nullptr;
};

// The 110 ASCII bytes of a newc header; every numeric field is 8 hexadecimal digits.
struct CpioNewcHeader {
    static constexpr u32 kSize = 110;
    char bytes[kSize];
};

// The rebuild reports to a progress sink against this end: 1 once the archive is open, 2 once
// it is unpacked, then up to 60 as the entries are copied and the new archive is packed.
constexpr u32 kRamdiskProgressEnd = 60;

// The longest name the rebuild reads, terminator included.
constexpr u32 kMaximumCpioNameSize = 1023;

// Appends the header's raw fields: "magic 070701 ino 00000000 mode ..." through "checksum ...".
void logCpioHeader(Log::LogRecord& record, const CpioNewcHeader& header);

// Writes one regular file (mode 0755) as a newc entry with its padding. The name must be a
// relative path without "." or ".." parts (it is unpacked below the ramdisk's root) and the
// file below 4 GiB: resInvalidParameter otherwise. resInternalError when the output or the
// file's stream falls short.
Result addCpioFile(Utils::SequentialOutStream& out, const ImageBuilderFile& file);

// Rebuilds the ramdisk from the gzip-compressed archive at ramdiskPath. On resOK the packed
// archive is in `ramdisk`, rewound. resInvalidConfiguration for a missing, unreadable or
// malformed archive (a name size of 0 included) and when an entry cannot be written; the
// decompressor's or compressor's result when they fail; addCpioFile's result for an extra
// file; resCancelled when a progress report is refused. The sink may be null.
Result buildRamdisk(const std::string& ramdiskPath, const std::vector<ImageBuilderFile>& extraFiles,
                    Threads::ProgressSink* progress, std::unique_ptr<Utils::MemoryRandomAccessStream>& ramdisk);

}  // namespace TrovikApp
