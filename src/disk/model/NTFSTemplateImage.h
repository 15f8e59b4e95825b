// The built-in NTFS volume that the NTFS formatter stretches onto a partition: a freshly
// formatted 16 MiB volume (512-byte sectors, 4096-byte clusters) linked into the program as a
// bzip2 stream and expanded once per process.
#pragma once

#include "base/Types.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace Clone {

// The size of the built-in volume, which is also the smallest volume the formatter makes.
constexpr u64 kNTFSTemplateSize = 16777216;

// Fills image with the built-in volume. The stream is expanded on the first call (later callers
// wait for it) and kept for the life of the process; image is left empty when it does not expand
// to exactly kNTFSTemplateSize bytes, and the next call tries again.
void ntfsTemplateImage(std::vector<u8>& image);
// The same bytes without a copy: the process's own expanded volume (empty where it does not
// expand).
std::shared_ptr<const std::vector<u8>> sharedNTFSTemplateImage();

// Expands the built-in volume ahead of its first use, as ntfsTemplateImage does, without handing
// it out: a clone has it done while its snapshots are taken.
void prepareNTFSTemplate();

// Expands a bzip2 stream that must hold exactly kNTFSTemplateSize bytes into image. Anything
// else (a broken or short stream, more bytes) is logged and answers false with image empty.
bool expandNTFSTemplate(const u8* stream, size_t length, std::vector<u8>& image);

}  // namespace Clone
