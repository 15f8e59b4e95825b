// Formats NTFS without an operating-system formatter: the built-in 16 MiB volume is stretched
// onto the partition by patching its boot sector and its $Bitmap metadata file (record, data and
// the clusters the larger bitmap needs), then written; the clusters beyond the built-in volume are
// left unwritten and count as free.
#pragma once

#include "disk/engine/Formatter.h"

#include <memory>
#include <vector>

namespace Clone {

class FormatterNTFS : public Formatter {
public:
    // Works from the built-in volume.
    FormatterNTFS();
    // Works from the given volume image instead, which must have the built-in volume's layout.
    explicit FormatterNTFS(std::vector<u8> image);
    ~FormatterNTFS() override;

    // Needs a writer of 512-byte blocks that holds size bytes, size at least the built-in
    // volume's, a first LBA below 2^32 and a volume of at most 2^32 - 1 clusters; anything else is
    // refused (logged) before anything is written, as is a volume image that lacks the layout the
    // formatter relies on. The volume takes size / 512 - 1 sectors, the last sector holding the
    // backup boot sector. Every volume gets a serial number of its own.
    Result format(Utils::BlockWriter& writer, u64 firstLBA, u64 size) override;

private:
    std::shared_ptr<const std::vector<u8>> m_image;
};

}  // namespace Clone
