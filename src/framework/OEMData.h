// The OEM configuration as one binary block: "KXOEMB0", the root group record, "KXOEME0", every
// integer big-endian. OEMData holds a loaded configuration; the group and value records are read
// and written by OEM::Group and OEM::Value. Reads and writes go through byte streams, and each
// must move exactly the bytes asked for.
#pragma once

#include "framework/OEMGroup.h"
#include "runtime/Stream.h"
#include "runtime/Types.h"

#include <memory>

namespace OEM {

// Holder of a loaded configuration; always holds a root group.
class OEMData {
public:
    OEMData();
    OEMData(const OEMData&) = delete;
    OEMData& operator=(const OEMData&) = delete;

    Group& root() { return *m_root; }
    const Group& root() const { return *m_root; }

    // Reads a whole block. On failure the root is an empty group.
    bool read(Utils::SequentialInStream& in);
    bool write(Utils::SequentialOutStream& out) const;

private:
    std::unique_ptr<Group> m_root;
};

}  // namespace OEM
