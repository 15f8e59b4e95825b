// The small transfers of a device that one process writes alone, held in that process's memory a
// page at a time. libntfs-3g reads and writes a volume's file records, index blocks and bitmaps a
// few bytes to a page at a time, each in a system call of its own: a fresh volume that takes
// 24,000 files sees about half a million of them, most on the same few thousand pages. Here they
// are copies in memory; the pages written go to the device together, consecutive ones in one
// write, when the cache is full or flushed.
//
// Transfers of more than a page, and those that reach into the device's last page where it is
// not whole, pass the cache: their owner makes them on the device and tells the cache
// (readPast, wrotePast), which lays its pages over what was read and takes what was written, so
// that the cache and the device never disagree. One thread at a time.
#pragma once

#include "base/Types.h"

#include <functional>
#include <memory>
#include <unordered_map>

namespace Platform {

class WriteBackCache {
public:
    static constexpr u64 kPageBytes = 4096;

    // Moves length bytes at offset between the device and buffer, whole; false with errno set.
    using DeviceRead = std::function<bool(u8* buffer, u64 length, u64 offset)>;
    using DeviceWrite = std::function<bool(const u8* buffer, u64 length, u64 offset)>;

    // A device of deviceBytes; at most mostBytes of pages are held (at least one transfer's).
    WriteBackCache(DeviceRead read, DeviceWrite write, u64 deviceBytes, u64 mostBytes);

    // Whether a transfer is one for the cache (at most a page's bytes, in whole pages of the
    // device); the others pass it.
    bool takes(u64 length, u64 offset) const;

    // A transfer the cache takes; pages it does not hold are read from the device first. A
    // cache that grows past its bound writes its pages out and starts empty. False with errno
    // set where the device failed: the cache still holds every byte written to it.
    bool read(u8* buffer, u64 length, u64 offset);
    bool write(const u8* buffer, u64 length, u64 offset);

    // A read the device made: the pages held here are laid over it.
    void readPast(u8* buffer, u64 length, u64 offset) const;
    // A write the device made: the pages it covers whole are let go, others take its bytes.
    void wrotePast(const u8* buffer, u64 length, u64 offset);

    // Writes every page written here and not yet to the device, in order of offset; false with
    // errno set at the first that fails (the pages not written are kept).
    bool flush();
    bool dirty() const { return m_dirtyPages != 0; }
    u64 bytesHeld() const { return m_pages.size() * kPageBytes; }

private:
    struct Page {
        std::unique_ptr<u8[]> bytes;
        bool dirty = false;
    };

    // The page of a number, read from the device where it is not held; null with errno set.
    Page* page(u64 number);
    // Past the bound: written out and emptied.
    bool trim();

    DeviceRead m_read;
    DeviceWrite m_write;
    u64 m_devicePages;  // whole pages of the device
    u64 m_mostPages;
    std::unordered_map<u64, Page> m_pages;
    u64 m_dirtyPages = 0;
};

}  // namespace Platform
