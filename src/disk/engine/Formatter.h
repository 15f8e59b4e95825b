// A formatter lays a new, empty file system into a partition of a clone target, through a block
// writer limited to that partition. One formatter per file-system kind; the clone performer
// makes one per file-system step.
#pragma once

#include "base/Types.h"
#include "runtime/BlockWriter.h"
#include "runtime/ErrorInfo.h"
#include "runtime/Result.h"

#include <string>

namespace Clone {

class Formatter {
public:
    explicit Formatter(std::string name);
    virtual ~Formatter();
    Formatter(const Formatter&) = delete;
    Formatter& operator=(const Formatter&) = delete;

    // Writes a file system of size bytes at block 0 of writer. firstLBA is the partition's first
    // block on its disk, which the file system records but which does not move the writes.
    virtual Result format(Utils::BlockWriter& writer, u64 firstLBA, u64 size) = 0;
    // The file system's name ("NTFS").
    virtual const std::string& name() const;
    // Why the last format failed where a write of the writer failed: its OS error and which
    // write; a record without failure otherwise.
    const Utils::ErrorInfo& cause() const { return m_cause; }

protected:
    Utils::ErrorInfo m_cause;

private:
    std::string m_name;
};

}  // namespace Clone
