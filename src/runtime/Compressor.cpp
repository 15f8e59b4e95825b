#include "runtime/Compressor.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace Compress {

void queueCopy(Utils::ByteQueue& queue, const void* data, u32 length)
{
    auto chunk = std::make_unique<Utils::ByteBuffer>(length);
    std::memcpy(chunk->appendSpace(length), data, length);
    queue.append(std::move(chunk));
}

Result readQueued(Utils::ByteQueue& queue, void* buffer, u32 length, u32* got)
{
    const u32 n = std::min(queue.size(), length);
    if (n > 0) {
        std::memcpy(buffer, queue.peek(0, n), n);
        queue.consume(n);
    }
    if (got)
        *got = n;
    return resOK;
}

}  // namespace Compress
