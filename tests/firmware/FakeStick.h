// A USB stick held in memory, with a device manager that knows only it: the stick form of the
// image builder writes to it without root or loop devices. Block size, capacity and a failing
// block are chosen by the test.
#pragma once

#include "devices/DeviceModel.h"

#include <cstring>
#include <string>
#include <vector>

namespace TestSupport {

// Writes straight into the stick's byte vector, held by reference, so the vector must outlive the
// writer; the block size and the failing block are copied in when the writer is made.
class FakeStickWriter : public Utils::BlockWriter {
public:
    FakeStickWriter(std::vector<u8>& bytes, u32 blockSize, u64 failAt) : m_bytes(bytes), m_blockSize(blockSize), m_failAt(failAt) {}
    // Counts whole blocks only: the byte count divided by the block size, rounded down, so 8 MiB
    // in blocks of 4096 gives 2048 and a trailing partial block can never be written.
    u64 blockCount() const override { return m_bytes.size() / m_blockSize; }
    u32 blockSize() const override { return m_blockSize; }
    u32 optimalBlockCount() const override { return 0; }
    Result writeBlocks(u64 firstBlock, u32 count, const void* buffer) override
    {
        // Checked before the failing block, so a request that runs past the end reports
        // resOutOfBounds even if it also covers failAt; in both cases nothing is copied.
        if (firstBlock + count > blockCount())
            return resOutOfBounds;
        // One failing block fails the whole request: with failAt 300, a write of blocks 296 to 303
        // returns resIOError and leaves all eight as they were, while bytes from earlier calls
        // stay.
        if (firstBlock <= m_failAt && m_failAt < firstBlock + count)
            return resIOError;
        std::memcpy(m_bytes.data() + firstBlock * m_blockSize, buffer, static_cast<size_t>(count) * m_blockSize);
        // Counts successful calls, not blocks.
        ++writes;
        return resOK;
    }
    u32 writes = 0;

private:
    std::vector<u8>& m_bytes;
    u32 m_blockSize;
    u64 m_failAt;
};

class FakeStick;

// The manager that knows only the stick.
class FakeStickManager : public Devices::DeviceManager {
public:
    // Answers every lookup with the one stick it is given and reports no logical or virtual
    // devices; indexes and names are ignored.
    explicit FakeStickManager(Devices::PhysicalDevice& stick) : m_stick(stick) {}
    void setEnumerateFloppies(bool) override {}
    void setEnumerateCDROMs(bool) override {}
    Result refresh() override { return resOK; }
    u32 getPhysicalDeviceCount() override { return 1; }
    Devices::PhysicalDevice* findPhysicalDevice(const char*) override { return &m_stick; }
    Devices::PhysicalDevice* getPhysicalDevice(u32) override { return &m_stick; }
    u32 getLogicalDeviceCount() override { return 0; }
    Devices::LogicalDevice* findLogicalDevice(const char*) override { return nullptr; }
    Devices::LogicalDevice* getLogicalDevice(u32) override { return nullptr; }
    u32 getVirtualDeviceCount() override { return 0; }
    Devices::VirtualDevice* findVirtualDevice(const char*) override { return nullptr; }
    Devices::VirtualDevice* getVirtualDevice(u32) override { return nullptr; }
    Result addVirtualDevice(const char*, u64, u64, u32) override { return resNotImplemented; }
    Result removeVirtualDevice(const char*) override { return resNotImplemented; }
    void releaseBlockReader(Utils::BlockReader* reader) override { delete reader; }
    // Takes back and deletes a writer made by createBlockWriter; the counter lets a test check
    // that the builder gave its writer back exactly once.
    void releaseBlockWriter(Utils::BlockWriter* writer) override
    {
        ++writersReleased;
        delete writer;
    }
    u32 writersReleased = 0;

private:
    Devices::PhysicalDevice& m_stick;
};

class FakeStick : public Devices::PhysicalDevice {
public:
    // The bytes start as size copies of fill, so any byte a test finds different was written;
    // manager only keeps a reference to this stick.
    FakeStick(u64 size, u32 blockSize, u8 fill) : bytes(size, fill), manager(*this), m_blockSize(blockSize) {}

    std::vector<u8> bytes;
    // The default lies far past any block count these sticks reach, so no write fails unless a
    // test sets it.
    u64 failAt = ~0ull;             // block whose write fails
    // Any other value makes createBlockWriter return it without making a writer.
    Result writerResult = resOK;    // what createBlockWriter answers
    FakeStickManager manager;

    Devices::DeviceManager* getDeviceManager() override { return &manager; }
    Devices::EDeviceClass getDeviceClass() override { return Devices::dcPhysical; }
    const char* getIdentifier() override { return "PD:FAKE-STICK"; }
    const char* getUniquePath() override { return ""; }
    const char* getPropertyIdentifier() override { return ""; }
    bool hasReadAccess() override { return true; }
    bool hasWriteAccess() override { return true; }
    bool isReadOnly() override { return false; }
    bool isReady() override { return true; }
    u32 getBlockSize() override { return m_blockSize; }
    u64 getBlockCount() override { return bytes.size() / m_blockSize; }
    u32 getOptimalBlockCount() override { return 0; }
    void refresh() override {}
    Result createBlockReader(Utils::BlockReader*&) override { return resNotImplemented; }
    Result createBlockWriter(Utils::BlockWriter*& writer) override
    {
        if (writerResult != resOK)
            return writerResult;
        // The writer copies failAt when it is made, so a test must set failAt before the builder
        // asks for its writer.
        writer = new FakeStickWriter(bytes, m_blockSize, failAt);
        return resOK;
    }
    bool isHardwareDevice() override { return true; }
    bool containsPath(const char*) override { return false; }
    Devices::EPhysicalDeviceType getDeviceType() override { return Devices::pdtRemovableDisk; }
    const char* getHardwareVendor() override { return "Fake"; }
    const char* getHardwareModel() override { return "Fake Stick"; }
    const char* getHardwareSerial() override { return "FAKE0001"; }
    const char* getHardwareRevision() override { return "1.0"; }
    const char* getMediaSerial() override { return ""; }
    bool isDevicePresent() override { return true; }
    bool isMediaPresent() override { return true; }
    Devices::EBusType getBusType() override { return Devices::btUSB; }
    u32 getLogicalDeviceCount() override { return 0; }
    const char* getLogicalDeviceIdentifier(u32) override { return nullptr; }
    i32 getPortNumber() override { return 0; }

private:
    u32 m_blockSize;
};

}  // namespace TestSupport
