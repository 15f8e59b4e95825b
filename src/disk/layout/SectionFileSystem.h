// The base of the FAT and NTFS file-system sections: where the file system's data area starts
// and how long it is. A file-system section sits at offset 0 of its parent and has no children.
#pragma once

#include "disk/layout/Section.h"

#include <array>

namespace Disk {

class SectionFileSystem : public Section {
public:
    SectionFileSystem(Section* parent, SectionType type, u64 length) : Section(parent, type, 0, length) {}
    bool isContainer() const override { return false; }
    // Adds "DataStartOffset" and "DataLength", then the base properties.
    void describe(Utils::TextVariables& variables) const override;

    virtual u64 dataStartOffset() const = 0;
    virtual u64 dataLength() const = 0;

protected:
    // A copy of the first 512 bytes of the section; zeros when they cannot be read.
    std::array<u8, 512> readBootSector();
};

}  // namespace Disk
