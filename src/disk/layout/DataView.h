// A byte view of a device or of a region of one. The section tree reads the disk through it,
// and each section is itself a view of its own region.
#pragma once

#include "runtime/Types.h"

namespace Utils {

class DataView {
public:
    DataView() = default;
    virtual ~DataView();
    DataView(const DataView&) = delete;
    DataView& operator=(const DataView&) = delete;

    // How much data after each requested piece the view should fetch ahead.
    virtual void setReadAhead(u64 bytes) = 0;
    // Block (sector) size in bytes.
    virtual u32 blockSize() const = 0;
    virtual u64 blockCount() const = 0;
    // Size in bytes of the view's fetch unit.
    virtual u32 segmentSize() const = 0;
    // The offset rounded down to the start of its fetch unit.
    virtual u64 segmentStart(u64 offset) const = 0;
    // The bytes at the offset, or null when the range cannot be served. The pointer stays valid
    // only until the next data call through the same view; callers copy what they keep.
    virtual const u8* data(u64 offset, u32 length) = 0;
};

}  // namespace Utils
