#include "disk/model/NTFSTemplateImage.h"

#include "runtime/BZip2Compression.h"
#include "runtime/Log.h"
#include "runtime/Mutex.h"

#include <algorithm>
#include <memory>

namespace Clone {

// The compressed volume, generated at build time from tools/ntfs-template.
extern const u8 kNTFSTemplateStream[];
extern const std::size_t kNTFSTemplateStreamSize;

namespace {

// Compressed bytes handed to the library at a time. Output is taken after each piece, so a
// stream that expands to more than the volume is given up within a few megabytes of it.
constexpr u32 kPiece = 4096;

// Decompressed bytes taken at a time: the decompressor queues its output in pieces of this size,
// and a larger read would first join the queued pieces into one buffer.
constexpr u32 kOutputPiece = 4096;

// Moves everything decompressed so far onto image; false once image would pass the volume size.
bool drain(Compress::BZip2Decompressor& bz, std::vector<u8>& image)
{
    const u32 ready = bz.available();
    const size_t have = image.size();
    if (have + ready > kNTFSTemplateSize) {
        LOG_WARNING << "NTFS template expands to more than " << kNTFSTemplateSize << " bytes";
        return false;
    }
    image.resize(have + ready);
    for (u32 done = 0; done < ready;) {
        u32 got = 0;
        if (bz.read(image.data() + have + done, std::min(ready - done, kOutputPiece), &got) != resOK || got == 0)
            return false;
        done += got;
    }
    return true;
}

}  // namespace

bool expandNTFSTemplate(const u8* stream, size_t length, std::vector<u8>& image)
{
    image.clear();
    Compress::BZip2Decompressor bz;
    if (!bz.hasStream()) {
        LOG_WARNING << "NTFS template: the bzip2 library stream could not be set up";
        return false;
    }
    image.reserve(kNTFSTemplateSize);
    bool ok = true;
    for (size_t at = 0; ok && at < length; at += kPiece) {
        const u32 piece = static_cast<u32>(std::min<size_t>(kPiece, length - at));
        ok = bz.write(stream + at, piece) == resOK && drain(bz, image);
    }
    ok = ok && bz.finish() == resOK && drain(bz, image);
    if (ok && image.size() != kNTFSTemplateSize) {
        LOG_WARNING << "NTFS template expands to " << image.size() << " bytes instead of " << kNTFSTemplateSize;
        ok = false;
    }
    if (!ok) {
        image.clear();
        image.shrink_to_fit();
    }
    return ok;
}

namespace {

// The expanded volume, filled once per process under its lock and shared from then on.
struct TemplateCache {
    Threads::Mutex mutex;
    std::shared_ptr<const std::vector<u8>> image;
};

TemplateCache& templateCache()
{
    static TemplateCache cache;
    return cache;
}

// Expands the stream unless the cache holds the volume already; called under the cache's lock.
void fillTemplateCache(TemplateCache& cache)
{
    if (cache.image)
        return;
    auto image = std::make_shared<std::vector<u8>>();
    if (expandNTFSTemplate(kNTFSTemplateStream, kNTFSTemplateStreamSize, *image))
        cache.image = std::move(image);
}

}  // namespace

void prepareNTFSTemplate()
{
    TemplateCache& cache = templateCache();
    Threads::MutexLocker lock(cache.mutex);
    fillTemplateCache(cache);
}

std::shared_ptr<const std::vector<u8>> sharedNTFSTemplateImage()
{
    TemplateCache& cache = templateCache();
    Threads::MutexLocker lock(cache.mutex);
    fillTemplateCache(cache);
    return cache.image ? cache.image : std::make_shared<const std::vector<u8>>();
}

void ntfsTemplateImage(std::vector<u8>& image)
{
    image = *sharedNTFSTemplateImage();
}

}  // namespace Clone
