// Test helper: sets or clears the dirty flag ("marked for a check") of an NTFS volume in a file
// or block device, as Windows leaves it after an unclean shutdown. The $Volume record is found
// from the boot sector (the first MFT records lie at the MFT's start), its update sequence is
// undone in memory to find the volume information, and only the two flag bytes are written
// back (to the record and to its copy in $MFTMirr), so the record's fix-ups stay valid.
#pragma once

#include "base/Types.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace TestSupport {

inline bool setNtfsDirtyFlag(const std::string& path, u64 volumeOffset, bool dirty)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!f)
        return false;
    auto le = [](const u8* p, int n) {
        u64 v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | p[i];
        return v;
    };
    u8 boot[512];
    f.seekg(static_cast<std::streamoff>(volumeOffset));
    if (!f.read(reinterpret_cast<char*>(boot), sizeof(boot)) || std::memcmp(boot + 3, "NTFS    ", 8) != 0)
        return false;
    const u64 cluster = le(boot + 11, 2) * boot[13];
    const i8 perRecord = static_cast<i8>(boot[64]);
    const u64 recordSize = perRecord > 0 ? perRecord * cluster : 1ull << -perRecord;
    const u64 recordAt = volumeOffset + le(boot + 48, 8) * cluster + 3 * recordSize;
    std::vector<u8> record(recordSize);
    f.seekg(static_cast<std::streamoff>(recordAt));
    if (!f.read(reinterpret_cast<char*>(record.data()), static_cast<std::streamsize>(recordSize)) ||
        std::memcmp(record.data(), "FILE", 4) != 0)
        return false;
    const u64 usa = le(record.data() + 4, 2), count = le(record.data() + 6, 2);
    for (u64 i = 1; i < count; ++i)
        std::memcpy(record.data() + i * 512 - 2, record.data() + usa + 2 * i, 2);
    for (u64 at = le(record.data() + 0x14, 2); at + 16 <= recordSize;) {
        const u64 type = le(record.data() + at, 4), length = le(record.data() + at + 4, 4);
        if (type == 0xFFFFFFFF || length < 16)
            return false;
        if (type == 0x70) {
            const u64 flags = at + le(record.data() + at + 0x14, 2) + 10;
            // A flag field under a fix-up position would need the sequence rewritten.
            if (flags % 512 >= 510 || (flags + 1) % 512 >= 510)
                return false;
            u64 value = le(record.data() + flags, 2);
            value = dirty ? (value | 1) : (value & ~1ull);
            const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
            // $MFTMirr holds the same record: both change, or the volume reads as inconsistent.
            const u64 mirrorAt = volumeOffset + le(boot + 56, 8) * cluster + 3 * recordSize;
            for (const u64 at : {recordAt, mirrorAt}) {
                f.seekp(static_cast<std::streamoff>(at + flags));
                if (!f.write(bytes, 2))
                    return false;
            }
            return static_cast<bool>(f.flush());
        }
        at += length;
    }
    return false;
}

}  // namespace TestSupport
