// Fuzz target: the layout analyser over arbitrary device bytes. The first byte chooses the
// block size and whether the bytes are read through the read-ahead cache or through a memory
// view that answers each request with an exact-size heap copy (so that reading past what was
// asked for is caught by AddressSanitizer). Every section of the tree is then described, the
// free or unknown space the analyser made up must lie on the device, and every NTFS volume's
// figures are read from its metadata (bounded by the part of its section on the device).

#include "disk/layout/BlockReaderCache.h"
#include "disk/layout/BlockReaderCacheView.h"
#include "disk/layout/LayoutAnalyser.h"
#include "disk/layout/NTFSSection.h"
#include "disk/MemoryDataView.h"
#include "runtime/PointerRandomAccessStream.h"
#include "runtime/RandomAccessStreamBlockReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void walk(Disk::Section& section, u64 deviceSize)
{
    Utils::TextVariables variables;
    section.describe(variables);
    (void)section.identityText();
    const Disk::SectionType type = section.sectionType();
    if ((type == Disk::SectionType::Unallocated || type == Disk::SectionType::Unknown) &&
        section.size() > deviceSize - std::min(deviceSize, section.offsetInDevice()))
        std::abort();
    if (type == Disk::SectionType::NTFSFileSystem) {
        Disk::VolumeBytesReader read = [&section](u64 at, u32 length, u8* out) {
            const u8* bytes = section.data(at, length);
            if (bytes)
                std::memcpy(out, bytes, length);
            return bytes != nullptr;
        };
        Disk::NTFSVolumeState state;
        Disk::readNTFSVolumeState(read, section.sizeOnDevice(), state);
    }
    for (const auto& child : section.children())
        walk(*child, deviceSize);
}

void analyse(Utils::DataView& view)
{
    std::unique_ptr<Disk::Section> root;
    Disk::analyseDevice(view, root);
    walk(*root, root->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const u32 kBlockSizes[] = {512, 1024, 2048, 4096};
    const u32 blockSize = kBlockSizes[data[0] & 3];
    const bool throughCache = (data[0] & 0x80) != 0;
    ++data;
    --size;
    if (throughCache) {
        Utils::PointerRandomAccessStream stream(data, size);
        Utils::RandomAccessStreamBlockReader reader(&stream, blockSize, 0, 0, 0);
        DeviceUtils::BlockReaderCache cache(&reader);
        DeviceUtils::BlockReaderCacheView view(cache);
        analyse(view);
    } else {
        TestSupport::MemoryDataView view(std::vector<u8>(data, data + size), blockSize);
        analyse(view);
    }
    return 0;
}
