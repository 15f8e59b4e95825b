/*
 * Holds device pages in a hash map keyed by page number, each with a dirty flag, and counts the
 * dirty ones in m_dirtyPages so that flush and dirty() need no scan. read and write go through
 * page(), which loads a missing page from the device, and both end in trim(), which flushes and
 * empties the whole map once it holds more than m_mostPages. flush sorts the dirty page numbers
 * and sends runs of consecutive pages as single device writes. readPast and wrotePast patch
 * transfers that went around the cache against the held pages, so that either path sees the newest
 * bytes.
 */
#include "platform/linux/WriteBackCache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace Platform {

namespace {

// Consecutive pages are written out in pieces of at most this.
constexpr u64 kFlushPieceBytes = 1u << 20;

// Each held page that [offset, offset + length) touches, with the part touched, [from, to); visit
// may let the page go.
template <typename Pages, typename Visit>
void forEachHeldPage(Pages& pages, u64 offset, u64 length, Visit visit)
{
    // Example: offset 5000, length 6000 gives end 11000, so pages 1 and 2 are visited with parts
    // [5000, 8192) and [8192, 11000).
    constexpr u64 page = WriteBackCache::kPageBytes;
    if (pages.empty() || length == 0)
        return;
    const u64 end = offset + length;
    for (u64 number = offset / page; number * page < end; ++number) {
        // Each page is looked up afresh, so a visit that erases the page it was given leaves the
        // loop valid.
        const auto found = pages.find(number);
        if (found != pages.end())
            visit(found, std::max(offset, number * page), std::min(end, (number + 1) * page));
    }
}

}  // namespace

// m_devicePages rounds down, so a partial last page is never cached. At least two pages are kept
// because one taken transfer can span two: 4096 bytes at offset 2048 touch pages 0 and 1.
WriteBackCache::WriteBackCache(DeviceRead read, DeviceWrite write, u64 deviceBytes, u64 mostBytes)
    : m_read(std::move(read)), m_write(std::move(write)), m_devicePages(deviceBytes / kPageBytes),
      m_mostPages(std::max<u64>(mostBytes / kPageBytes, 2))
{
}

bool WriteBackCache::takes(u64 length, u64 offset) const
{
    // The check uses the last byte's page. Example: deviceBytes 10000 gives 2 whole pages, so 1
    // byte at 8192 lands on page 2 and is refused.
    return length > 0 && length <= kPageBytes && (offset + length - 1) / kPageBytes < m_devicePages;
}

WriteBackCache::Page* WriteBackCache::page(u64 number)
{
    auto found = m_pages.find(number);
    if (found != m_pages.end())
        return &found->second;
    Page fresh;
    fresh.bytes = std::make_unique<u8[]>(kPageBytes);
    // On a failed read nothing is inserted, so the map never holds a page whose bytes were not
    // loaded.
    if (!m_read(fresh.bytes.get(), kPageBytes, number * kPageBytes))
        return nullptr;
    return &m_pages.emplace(number, std::move(fresh)).first->second;
}

bool WriteBackCache::read(u8* buffer, u64 length, u64 offset)
{
    for (u64 at = offset, end = offset + length; at < end;) {
        // into is the offset within the page, and n is what remains of this page or of the
        // transfer, whichever is smaller.
        const u64 into = at % kPageBytes, n = std::min(end - at, kPageBytes - into);
        const Page* p = page(at / kPageBytes);
        if (!p)
            return false;
        std::memcpy(buffer + (at - offset), p->bytes.get() + into, n);
        at += n;
    }
    return trim();
}

bool WriteBackCache::write(const u8* buffer, u64 length, u64 offset)
{
    for (u64 at = offset, end = offset + length; at < end;) {
        const u64 number = at / kPageBytes, into = at % kPageBytes, n = std::min(end - at, kPageBytes - into);
        Page* p = nullptr;
        // A whole-page write to an unheld page skips the device read. The fresh page is marked
        // dirty below like any other.
        if (n == kPageBytes && !m_pages.count(number)) {
            // Written whole: nothing of the device's is needed.
            Page fresh;
            fresh.bytes = std::make_unique<u8[]>(kPageBytes);
            p = &m_pages.emplace(number, std::move(fresh)).first->second;
        } else {
            p = page(number);
            if (!p)
                return false;
        }
        std::memcpy(p->bytes.get() + into, buffer + (at - offset), n);
        if (!p->dirty) {
            p->dirty = true;
            ++m_dirtyPages;
        }
        at += n;
    }
    return trim();
}

void WriteBackCache::readPast(u8* buffer, u64 length, u64 offset) const
{
    forEachHeldPage(m_pages, offset, length, [&](auto found, u64 from, u64 to) {
        // Held pages may be newer than the device, so their bytes replace what the device
        // returned.
        std::memcpy(buffer + (from - offset), found->second.bytes.get() + from % kPageBytes, to - from);
    });
}

void WriteBackCache::wrotePast(const u8* buffer, u64 length, u64 offset)
{
    forEachHeldPage(m_pages, offset, length, [&](auto found, u64 from, u64 to) {
        // A partly covered page keeps its dirty flag, because its other bytes may still need
        // writing.
        if (to - from == kPageBytes) {
            // The device has all of it now.
            if (found->second.dirty)
                --m_dirtyPages;
            m_pages.erase(found);
            return;
        }
        // The rest of the page may be newer here than on the device: the page takes the bytes.
        std::memcpy(found->second.bytes.get() + from % kPageBytes, buffer + (from - offset), to - from);
    });
}

bool WriteBackCache::flush()
{
    if (m_dirtyPages == 0)
        return true;
    // Sorting gives offset order, so runs of adjacent pages can be found. Example: dirty pages 3,
    // 4, 5 and 9 make one 12288-byte write at 12288, then one page at 36864.
    std::vector<u64> numbers;
    numbers.reserve(m_dirtyPages);
    for (const auto& [number, p] : m_pages)
        if (p.dirty)
            numbers.push_back(number);
    std::sort(numbers.begin(), numbers.end());
    std::vector<u8> piece;
    piece.reserve(kFlushPieceBytes);
    for (size_t i = 0; i < numbers.size();) {
        // A piece of consecutive pages.
        size_t j = i;
        piece.clear();
        // The size check runs before each insert, so a piece stops at 256 pages (1 MiB).
        while (j < numbers.size() && (j == i || numbers[j] == numbers[j - 1] + 1) && piece.size() < kFlushPieceBytes) {
            const u8* bytes = m_pages[numbers[j]].bytes.get();
            piece.insert(piece.end(), bytes, bytes + kPageBytes);
            ++j;
        }
        // On failure this piece and the later ones stay dirty, while pieces already written are
        // marked clean.
        if (!m_write(piece.data(), piece.size(), numbers[i] * kPageBytes))
            return false;
        for (; i < j; ++i)
            m_pages[numbers[i]].dirty = false;
        m_dirtyPages -= piece.size() / kPageBytes;
    }
    return true;
}

bool WriteBackCache::trim()
{
    if (m_pages.size() <= m_mostPages)
        return true;
    if (!flush())
        return false;
    // Everything is dropped, clean pages included. The flush first ensures no written byte is
    // lost; if it fails, nothing is dropped.
    m_pages.clear();
    return true;
}

}  // namespace Platform
