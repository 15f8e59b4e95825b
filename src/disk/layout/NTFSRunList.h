// The mapping pairs (data runs) of a non-resident NTFS attribute: the byte list that maps the
// attribute's clusters onto logical cluster numbers (LCNs) of the volume, read into a list of
// extents and written back from one. Only allocated runs are handled; sparse runs are refused.
//
// Encoded form: per run a header byte whose low nibble is the byte count of the length field and
// whose high nibble is that of the offset field, then both fields, little-endian and signed. The
// offset is relative to the previous run's start LCN (to 0 for the first run); a header byte 0
// ends the list.
#pragma once

#include "base/Types.h"
#include "runtime/Result.h"

#include <vector>

namespace Clone {

class NTFSRunList {
public:
    // Clusters start .. end - 1 of the volume.
    struct Extent {
        u64 start = 0;
        u64 end = 0;

        Extent() = default;
        Extent(u64 first, u64 count) : start(first), end(first + count) {}
        u64 length() const { return end - start; }
        bool operator==(const Extent&) const = default;
    };

    const std::vector<Extent>& extents() const { return m_extents; }
    void append(const Extent& extent) { m_extents.push_back(extent); }
    void clear() { m_extents.clear(); }
    // Clusters of all extents together.
    u64 clusterCount() const;

    // Decodes the runs in [first, end) and appends one extent per run. stopped receives where
    // decoding ended: at the terminating 0 byte, or at end when the runs fill the bytes. A run
    // whose fields reach past end, whose length field is empty or longer than 8 bytes, whose
    // offset field is longer than 8 bytes, whose length is not positive or whose LCN falls below
    // 0 (or past what 63 bits hold) is resCorruptedFileSystem; a sparse run (no offset field) is
    // resInternalError. Extents decoded before an error stay in the list.
    Result decode(const u8* first, const u8* end, const u8** stopped);

    // Appends the runs of every extent (none may be empty), the terminating 0 byte, and 0 bytes up
    // to the next multiple of 8 of out's total size.
    void encode(std::vector<u8>& out) const;

    // The little-endian value of count bytes, sign-extended from the top bit of the last one; 0
    // for count 0. Fields are at most 8 bytes: of a longer count only the first 8 are read.
    static i64 readSigned(const u8* bytes, u32 count);
    // Appends value in as few bytes as hold it as a signed number, lowest first; answers how many.
    static u32 writeSigned(i64 value, std::vector<u8>& out);

private:
    std::vector<Extent> m_extents;
};

}  // namespace Clone
