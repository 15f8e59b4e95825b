/*
 * Runs one table of device requests through deviceIoControl against two backends: an emulated
 * drive and the Linux backend opened on a plain file. The test checks that blocks the decoder
 * refuses get the same error and zero bytes from both backends, and that blocks it lets through
 * reach each backend's own primitive. The builder helpers lay a request struct into a byte vector
 * and then cut or pad it to the size a row needs. send wraps each call with guard bytes and a
 * sentinel count. A second test installs a fake StorageBackend and checks that every free entry of
 * the layer goes to it until its scope ends.
 */
#include "platform/DeviceIo.h"
#include "platform/linux/DeviceIoLinux.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/Errors.h"
#include "platform/StorageBackend.h"
#include "platform/StorageCommands.h"
#include "platform/StorageRecords.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>

namespace DeviceRequestsTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

namespace {

// One request: its blocks, and the answer the decoder must give. reachesTarget: the blocks
// are good, so the backend's own primitive answers; an emulated drive answers with `returned`
// bytes, and the Linux backend on a plain file, which has no drive behind it, says
// ERROR_INVALID_FUNCTION. Otherwise the decoder refuses the blocks with `error` before any
// backend is asked, whichever it is.
struct Request {
    const char* what;
    u32 code;
    std::vector<u8> in;
    // The output length handed to deviceIoControl; send allocates 16 guard bytes beyond it.
    u32 outSize;
    bool reachesTarget;
    i32 error;
    // Bytes the emulated drive must report when reachesTarget holds; refused rows always expect 0,
    // whatever this says.
    u32 returned;
    // The data buffer passed with the request; only the SCSI rows set it, pointing into
    // g_inquiryData.
    DirectData direct;
};

// Lays a standard query for `property` into a zero-filled block of `size` bytes. A size below the
// struct keeps only its leading bytes, as the "input too short" row does with 4.
std::vector<u8> propertyQuery(u32 property, u32 size = sizeof(StoragePropertyQuery))
{
    StoragePropertyQuery q = {property, PropertyStandardQuery, {}};
    std::vector<u8> in(size, 0);
    // The min keeps the copy inside q when the block is shorter than the struct.
    std::memcpy(in.data(), &q, std::min<size_t>(size, sizeof(q)));
    return in;
}

// Builds an IDENTIFY DEVICE request for a 512-byte buffer. The vector is first made at least the
// struct's size so the copy fits, then cut or padded to `size`. The rows treat 31 bytes as too
// short and 32 as enough.
std::vector<u8> identifyRequest(u32 size)
{
    SendCmdInParams p = {};
    p.bufferSize = 512;
    p.driveRegs.commandReg = AtaOpcode::IDENTIFY_DEVICE;
    std::vector<u8> in(std::max<u32>(size, sizeof(p)), 0);
    std::memcpy(in.data(), &p, sizeof(p));
    in.resize(size);
    return in;
}

// Data buffer for the SCSI rows: 96 bytes, more than the 36 the inquiry asks for. The "data longer
// than its buffer" row hands over only 35 bytes of it.
u8 g_inquiryData[96];

// A direct pass-through header for a six-byte INQUIRY reading 36 bytes, resized afterwards. The
// rows treat 43 bytes as short and 44 as exact, for input and output alike.
std::vector<u8> inquiryRequest(u32 size)
{
    ScsiPassThroughDirect h = {};
    h.length = sizeof(h);
    h.cdbLength = 6;
    h.dataIn = SCSI_IOCTL_DATA_IN;
    h.dataTransferLength = 36;
    h.timeOutValue = 10;
    h.cdb[0] = ScsiOpcode::INQUIRY;
    h.cdb[4] = 36;
    std::vector<u8> in(sizeof(h), 0);
    std::memcpy(in.data(), &h, sizeof(h));
    in.resize(size);
    return in;
}

// Both caches enabled; the rows take 24 bytes as the exact size, 23 as short.
std::vector<u8> cacheBlock(u32 size)
{
    DiskCacheInformation info = {};
    info.readCacheEnabled = 1;
    info.writeCacheEnabled = 1;
    std::vector<u8> in(sizeof(info), 0);
    std::memcpy(in.data(), &info, sizeof(info));
    in.resize(size);
    return in;
}

// The descriptor of the test drive: header, "Vend", "Model", "FW1", serial "SN01" encoded.
constexpr u32 kDescriptorSize = 40 + 5 + 6 + 4 + 9;

// For each request kind the rows try short, exact and long buffers. A long buffer returns only
// what the answer fills: a 4096-byte output for the property query returns kDescriptorSize, 40 + 5
// + 6 + 4 + 9 = 64 bytes. An 8-byte output returns just the sizes, and a 40-byte output just the
// header.
std::vector<Request> requests()
{
    // Built once so every SCSI row shares the same buffer.
    const DirectData inquiry = {g_inquiryData, sizeof(g_inquiryData)};
    return {
        {"query: input too short", IOCTL_STORAGE_QUERY_PROPERTY, propertyQuery(StorageDeviceProperty, 4), 512, false,
         ERROR_INVALID_PARAMETER, 0, {}},
        {"query: other property", IOCTL_STORAGE_QUERY_PROPERTY, propertyQuery(7), 512, false, ERROR_INVALID_FUNCTION,
         0, {}},
        {"query: output too short for the sizes", IOCTL_STORAGE_QUERY_PROPERTY, propertyQuery(StorageDeviceProperty),
         7, false, ERROR_INSUFFICIENT_BUFFER, 0, {}},
        {"query: output holds the sizes only", IOCTL_STORAGE_QUERY_PROPERTY, propertyQuery(StorageDeviceProperty), 8,
         true, 0, 8, {}},
        {"query: output holds the header only", IOCTL_STORAGE_QUERY_PROPERTY, propertyQuery(StorageDeviceProperty),
         40, true, 0, 40, {}},
        {"query: exact output", IOCTL_STORAGE_QUERY_PROPERTY, propertyQuery(StorageDeviceProperty), kDescriptorSize,
         true, 0, kDescriptorSize, {}},
        {"query: long output", IOCTL_STORAGE_QUERY_PROPERTY, propertyQuery(StorageDeviceProperty), 4096, true, 0,
         kDescriptorSize, {}},
        {"get cache: short output", IOCTL_DISK_GET_CACHE_INFORMATION, {}, 23, false, ERROR_INSUFFICIENT_BUFFER, 0, {}},
        {"get cache: exact output", IOCTL_DISK_GET_CACHE_INFORMATION, {}, 24, true, 0, 24, {}},
        {"get cache: long output", IOCTL_DISK_GET_CACHE_INFORMATION, {}, 64, true, 0, 24, {}},
        {"set cache: short input", IOCTL_DISK_SET_CACHE_INFORMATION, cacheBlock(23), 0, false, ERROR_INVALID_PARAMETER,
         0, {}},
        {"set cache: exact input", IOCTL_DISK_SET_CACHE_INFORMATION, cacheBlock(24), 0, true, 0, 0, {}},
        {"set cache: long input", IOCTL_DISK_SET_CACHE_INFORMATION, cacheBlock(64), 0, true, 0, 0, {}},
        {"predict: short output", IOCTL_STORAGE_PREDICT_FAILURE, {}, 515, false, ERROR_INSUFFICIENT_BUFFER, 0, {}},
        {"predict: exact output", IOCTL_STORAGE_PREDICT_FAILURE, {}, 516, true, 0, 516, {}},
        {"predict: long output", IOCTL_STORAGE_PREDICT_FAILURE, {}, 1024, true, 0, 516, {}},
        {"identify: short input", SMART_RCV_DRIVE_DATA, identifyRequest(31), 528, false, ERROR_INVALID_PARAMETER, 0,
         {}},
        {"identify: output without its header", SMART_RCV_DRIVE_DATA, identifyRequest(32), 15, false,
         ERROR_INVALID_PARAMETER, 0, {}},
        {"identify: exact output", SMART_RCV_DRIVE_DATA, identifyRequest(32), 528, true, 0, 528, {}},
        {"identify: long output", SMART_RCV_DRIVE_DATA, identifyRequest(32 + 512), 2048, true, 0, 528, {}},
        {"scsi: short input", IOCTL_SCSI_PASS_THROUGH_DIRECT, inquiryRequest(43), 44, false, ERROR_INVALID_PARAMETER, 0,
         inquiry},
        {"scsi: short output", IOCTL_SCSI_PASS_THROUGH_DIRECT, inquiryRequest(44), 43, false, ERROR_INVALID_PARAMETER,
         0, inquiry},
        {"scsi: data longer than its buffer", IOCTL_SCSI_PASS_THROUGH_DIRECT, inquiryRequest(44), 44, false,
         ERROR_INVALID_PARAMETER, 0, DirectData{g_inquiryData, 35}},
        {"scsi: exact blocks", IOCTL_SCSI_PASS_THROUGH_DIRECT, inquiryRequest(44), 44, true, 0, 44, inquiry},
        {"scsi: long blocks", IOCTL_SCSI_PASS_THROUGH_DIRECT, inquiryRequest(128), 128, true, 0, 44, inquiry},
        {"unknown request", 0x00090000, {}, 64, false, ERROR_INVALID_FUNCTION, 0, {}},
    };
}

// Outcome of one call; error is 0 when ok is true.
struct Answer {
    bool ok;
    i32 error;
    u32 returned;
};

// Fills the output and 16 bytes past it with 0xEE, then checks the tail after the call to catch
// any overrun. An empty input and a zero outSize are passed as null pointers. returned starts at
// 0xFFFF, so a failing call that leaves it untouched fails the later zero check.
Answer send(Device& device, const Request& r)
{
    std::vector<u8> out(r.outSize + 16, 0xEE);
    u32 returned = 0xFFFF;
    bool ok = deviceIoControl(&device, r.code, r.in.empty() ? nullptr : r.in.data(), static_cast<u32>(r.in.size()),
                              r.outSize ? out.data() : nullptr, r.outSize, &returned, r.direct);
    // Nothing is written past the output the caller gave.
    for (u32 i = r.outSize; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE) << r.what << " wrote past its output at " << i;
    // lastError is read only after a failed call.
    return {ok, ok ? 0 : lastError(), returned};
}

// One 1M drive whose model, serial, firmware and vendor strings are what the 64-byte descriptor
// carries.
const char* kMachine = R"(<machine name="requests">
  <drive path="/dev/veldrin/sda" size="1M" model="Model" serial="SN01" firmware="FW1" vendor="Vend"/>
</machine>)";

}  // namespace

// The same table of requests against both backends: whatever the decoder refuses, both refuse
// with the same error and no bytes; whatever it lets through reaches the backend's primitive.
TEST(DeviceRequests, BothBackendsAnswerTheSameTable)
{
    TestSupport::TempRoot root;
    TestSupport::TempFolder folder;
    EmulatedMachine machine(folder.write("machine.xml", kMachine));
    ASSERT_TRUE(machine.loaded()) << machine.loadError();
    std::string plain = folder.write("plain.img", std::string(4096, '\0'));

    for (const Request& r : requests()) {
        // Each row gets freshly opened devices, so state changed by one request, such as set
        // cache, cannot reach the next.
        std::unique_ptr<Device> emulated = machine.open("/dev/veldrin/sda", ALL_ACCESS, 7);
        std::unique_ptr<Device> host = openLinuxDevice(plain, GENERIC_READ_ACCESS, 7);
        ASSERT_TRUE(emulated && host);
        Answer e = send(*emulated, r);
        Answer l = send(*host, r);
        // A plain file has no drive behind it, so the Linux backend answers ERROR_INVALID_FUNCTION
        // even to blocks the decoder accepted.
        if (r.reachesTarget) {
            EXPECT_TRUE(e.ok) << r.what << ": " << e.error;
            EXPECT_EQ(e.returned, r.returned) << r.what;
            EXPECT_FALSE(l.ok) << r.what;
            EXPECT_EQ(l.error, ERROR_INVALID_FUNCTION) << r.what;
        } else {
            EXPECT_FALSE(e.ok) << r.what;
            EXPECT_EQ(e.error, r.error) << r.what;
            EXPECT_FALSE(l.ok) << r.what;
            EXPECT_EQ(l.error, r.error) << r.what;
        }
        // Every failure from either backend must report zero bytes, which the 0xFFFF sentinel set
        // in send would expose.
        if (!l.ok) {
            EXPECT_EQ(l.returned, 0u) << r.what;
        }
        if (!e.ok) {
            EXPECT_EQ(e.returned, 0u) << r.what;
        }
    }
}

namespace {

// A backend with one drive that answers only its identity, for the seam itself.
class FakeTarget : public StorageTarget {
public:
    explicit FakeTarget(const std::string& path) : m_path(path) {}
    const std::string& path() const override { return m_path; }
    // Admits every access request.
    i32 admit(u32) override { return 0; }
    i32 ataCommand(const AtaTaskFile&, bool, u8*, u32, AtaTaskFile&) override { return ERROR_ACCESS_DENIED; }
    i32 scsiCommand(const u8*, u32, ScsiDirection, u8*, u32, u32, ScsiReply&) override { return ERROR_ACCESS_DENIED; }
    // The only primitive that succeeds. All the others return ERROR_ACCESS_DENIED, so the test can
    // see a failure cause pass through the layer unchanged.
    i32 identity(StorageIdentity& out) override
    {
        out = StorageIdentity();
        out.model = "Fake Drive";
        out.serial = "F1";
        out.busType = BusTypeNvme;
        return 0;
    }
    i32 getCache(DiskCacheInformation&) override { return ERROR_ACCESS_DENIED; }
    i32 setCache(const DiskCacheInformation&) override { return ERROR_ACCESS_DENIED; }
    i32 predictFailure(StoragePredictFailure&) override { return ERROR_ACCESS_DENIED; }

private:
    std::string m_path;
};

class FakeBackend : public StorageBackend {
public:
    std::string machineFile() const override { return "fake"; }
    // Only /dev/fake0 opens; any other path reports ERROR_FILE_NOT_FOUND, which openDevice must
    // surface through lastError.
    std::unique_ptr<StorageTarget> openTarget(const std::string& path, u32, u32, i32& error) override
    {
        if (path != "/dev/fake0") {
            error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        return std::make_unique<FakeTarget>(path);
    }
    std::vector<StorageRecord> storageRecords() override
    {
        StorageRecord disk;
        disk.instanceId = "FAKE\\DISK\\0";
        disk.interfacePath = "/dev/fake0";
        return {disk};
    }
    // Always fails with ERROR_NOT_READY, the cause getVolumeName must pass on.
    bool volumeName(const std::string&, std::string&, i32& error) override
    {
        error = ERROR_NOT_READY;
        return false;
    }
    std::vector<std::string> mountFolders() override { return {"/fake/"}; }
};

}  // namespace

// A test puts its own backend in without the environment; every entry of the layer then goes
// to it, the causes of its failures included, and the one before comes back afterwards.
TEST(DeviceRequests, AFakeBackendReplacesTheChosenOne)
{
    // Remembers the backend in force so the check after the scope can show it came back.
    std::string before = machineFilePath();
    {
        // The fake backend is in force only inside these braces.
        ScopedStorageBackend scope(std::make_shared<FakeBackend>());
        EXPECT_EQ(machineFilePath(), "fake");
        std::vector<StorageRecord> records = listStorageRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].interfacePath, "/dev/fake0");
        EXPECT_EQ(listMountFolders(), std::vector<std::string>{"/fake/"});
        std::string name;
        EXPECT_FALSE(getVolumeName("/fake/", name));
        EXPECT_EQ(lastError(), ERROR_NOT_READY);

        EXPECT_EQ(openDevice("/dev/other", ALL_ACCESS, 7), nullptr);
        EXPECT_EQ(lastError(), ERROR_FILE_NOT_FOUND);
        std::unique_ptr<Device> device = openDevice("/dev/fake0", ALL_ACCESS, 7);
        ASSERT_TRUE(device);
        StoragePropertyQuery q = {StorageDeviceProperty, PropertyStandardQuery, {}};
        std::vector<u8> out(512, 0);
        u32 returned = 0;
        ASSERT_TRUE(deviceIoControl(device.get(), IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof(q), out.data(),
                                    static_cast<u32>(out.size()), &returned));
        StorageIdentity identity;
        // The descriptor bytes are built from FakeTarget::identity, so parsing them must give back
        // its model, serial and bus type.
        ASSERT_TRUE(parseStorageDescriptor(out.data(), returned, identity));
        EXPECT_EQ(identity.model, "Fake Drive");
        EXPECT_EQ(identity.serial, "F1");
        EXPECT_EQ(identity.busType, static_cast<u32>(BusTypeNvme));

        StoragePredictFailure prediction = {};
        // Reaches FakeTarget::predictFailure, whose ERROR_ACCESS_DENIED must come back as the last
        // error.
        EXPECT_FALSE(deviceIoControl(device.get(), IOCTL_STORAGE_PREDICT_FAILURE, nullptr, 0, &prediction,
                                     sizeof(prediction), &returned));
        EXPECT_EQ(lastError(), ERROR_ACCESS_DENIED);
    }
    // Leaving the scope restored the previous backend.
    EXPECT_EQ(machineFilePath(), before);
}

}  // namespace DeviceRequestsTestUnit
