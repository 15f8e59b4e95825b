/*
 * Unit tests of three WinDev implementations, each driven alone: SMART requests sent over IOCTLs,
 * the storage descriptor, cache and failure-prediction requests, and the removal policy kept in
 * the registry. A RecordingDevice stands in for the platform device: it records each request's
 * code, input bytes, output size and the output buffer as it was before the call, then answers
 * through a replaceable script. FixedProvider hands that device to the implementation under test.
 * Each test then checks the request the implementation built and how it turns the scripted reply
 * or error into a Result and into the caller's buffers.
 */
#include "devices/WinDevRegistry.h"
#include "devices/WinDevSMARTIOCTL.h"
#include "devices/WinDevStorageIOCTL.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "support/CaptureLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace WinDevImplementationTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// A device that records the requests it gets and answers each through a script.
class RecordingDevice : public Platform::Device {
public:
    // One recorded call; outBefore lets a test see what the implementation preset in the output
    // buffer before the answer ran, such as the size field checked in the log read test.
    struct Request {
        u32 code;
        std::vector<u8> in;
        u32 outSize;
        std::vector<u8> outBefore;
    };
    // Fills the reply; returns 0 for success or the Windows error to fail with.
    std::function<i32(u32 code, u8* out, u32 outSize)> answer = [](u32, u8*, u32) { return 0; };
    // Kept in call order, so tests can check which requests were sent and that a rejected call
    // sent none.
    std::vector<Request> requests;

    // Records the call before answering; on a nonzero error it returns that error without setting
    // *returned, and on success reports the whole outSize as returned.
    i32 request(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned,
                Platform::DirectData) override
    {
        const u8* bytes = static_cast<const u8*>(in);
        u8* reply = static_cast<u8*>(out);
        // A null input or output pointer is recorded as an empty vector rather than read.
        requests.push_back({code, std::vector<u8>(bytes, bytes + (in ? inSize : 0)), outSize,
                            std::vector<u8>(reply, reply + (out ? outSize : 0))});
        // The script writes into the implementation's own output buffer, so the implementation
        // parses exactly what the script wrote.
        i32 error = answer(code, reply, outSize);
        if (error)
            return error;
        *returned = outSize;
        return 0;
    }
    const std::string& path() const override { return m_path; }

private:
    std::string m_path = "fake";
};

// Returns the same handle on every call and does not own it; each test's device is a local that
// outlives both provider and implementation.
class FixedProvider : public WinDev::WinDevHandleProvider {
public:
    explicit FixedProvider(Platform::DeviceHandle handle) : m_handle(handle) {}
    Platform::DeviceHandle getHandle() override { return m_handle; }

private:
    Platform::DeviceHandle m_handle;
};

// Copies the leading bytes of the recorded input into the parameter struct; callers check the
// input size first so the copy stays inside the vector.
Platform::SendCmdInParams paramsOf(const RecordingDevice::Request& r)
{
    Platform::SendCmdInParams p;
    std::memcpy(&p, r.in.data(), sizeof(p));
    return p;
}

}  // namespace

// The log read asks for every page up to the one wanted and delivers the last one.
TEST(WinDevSMARTIOCTL, SmartReadLogLayout)
{
    RecordingDevice device;
    device.answer = [](u32, u8* out, u32 outSize) {
        // Bytes from offset 16 on are numbered by 512-byte sector, starting at 1: offsets 16..527
        // hold 1, 528..1039 hold 2, 1040..1551 hold 3.
        for (u32 i = 16; i < outSize; ++i)
            out[i] = static_cast<u8>((i - 16) / 512 + 1);
        return 0;
    };
    FixedProvider provider(&device);
    WinDev::WinDevSMARTIOCTL smart("/dev/x", &provider);
    u8 data[512] = {};
    ASSERT_EQ(smart.smartReadLog(0x06, 2, data), resOK);
    ASSERT_EQ(device.requests.size(), 1u);
    const auto& r = device.requests[0];
    EXPECT_EQ(r.code, Platform::SMART_RCV_DRIVE_DATA);
    EXPECT_EQ(r.in.size(), 544u);
    // Page 2 needs 3 sectors: 16 + 3 * 512 = 1568 output bytes, and the preset size field below is
    // 3 * 512 = 1536.
    EXPECT_EQ(r.outSize, 1568u);
    u32 preset;
    std::memcpy(&preset, r.outBefore.data(), 4);
    EXPECT_EQ(preset, 1536u);
    Platform::SendCmdInParams p = paramsOf(r);
    EXPECT_EQ(p.bufferSize, 512u);
    EXPECT_EQ(p.driveRegs.featuresReg, 0xD5);
    EXPECT_EQ(p.driveRegs.sectorCountReg, 3);
    EXPECT_EQ(p.driveRegs.sectorNumberReg, 0x06);
    EXPECT_EQ(p.driveRegs.cylLowReg, 0x4F);
    EXPECT_EQ(p.driveRegs.cylHighReg, 0xC2);
    EXPECT_EQ(p.driveRegs.commandReg, 0xB0);
    // Both ends of the delivered page hold 3, so the caller gets the last sector, not the first.
    EXPECT_EQ(data[0], 3);
    EXPECT_EQ(data[511], 3);

    // Page 255 would need 256 sectors, which the sector count register cannot hold; the call is
    // refused before any request, so the count stays at 1.
    EXPECT_EQ(smart.smartReadLog(0x06, 255, data), resInvalidParameter);
    EXPECT_EQ(device.requests.size(), 1u);
}

TEST(WinDevSMARTIOCTL, ReturnStatusLayoutAndVerdict)
{
    for (bool exceeded : {false, true}) {
        RecordingDevice device;
        device.answer = [exceeded](u32, u8* out, u32) {
            // Offsets 3 and 4 past the 16-byte header are the cylinder low and high registers;
            // 0x4F/0xC2 is the healthy answer and 0xF4/0x2C the exceeded one.
            out[16 + 3] = exceeded ? 0xF4 : 0x4F;
            out[16 + 4] = exceeded ? 0x2C : 0xC2;
            return 0;
        };
        FixedProvider provider(&device);
        WinDev::WinDevSMARTIOCTL smart("/dev/x", &provider);
        // The verdict starts as the opposite of the expected answer, so the test sees it
        // overwritten.
        bool verdict = !exceeded;
        ASSERT_EQ(smart.smartReturnStatus(verdict), resOK);
        EXPECT_EQ(verdict, exceeded);
        const auto& r = device.requests[0];
        EXPECT_EQ(r.code, Platform::SMART_SEND_DRIVE_COMMAND);
        EXPECT_EQ(r.in.size(), 32u);
        EXPECT_EQ(r.outSize, 24u);
        // The status request carries no data sector.
        EXPECT_EQ(paramsOf(r).bufferSize, 0u);
        EXPECT_EQ(paramsOf(r).driveRegs.featuresReg, 0xDA);
    }
}

struct SmartErrorCase {
    const char* name;
    i32 error;
    Result status;
    Result data;
};

void PrintTo(const SmartErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class SmartRequestErrors : public ::testing::TestWithParam<SmartErrorCase> {};

// Unknown requests move the facade on; other errors are answers; a failed data request leaves
// the caller's buffer as it was.
TEST_P(SmartRequestErrors, ErrorsAreMapped)
{
    const SmartErrorCase& c = GetParam();
    RecordingDevice device;
    device.answer = [&c](u32, u8*, u32) { return c.error; };
    FixedProvider provider(&device);
    WinDev::WinDevSMARTIOCTL smart("/dev/x", &provider);
    // Starting true and staying true shows that a failed status request leaves the verdict
    // untouched.
    bool verdict = true;
    EXPECT_EQ(smart.smartReturnStatus(verdict), c.status);
    EXPECT_TRUE(verdict);
    u8 data[512];
    std::memset(data, 0xAB, sizeof(data));
    EXPECT_EQ(smart.readSMARTData(data), c.data);
    // A failed data request must not touch the caller's buffer.
    EXPECT_EQ(data[0], 0xAB);
}

// The io_device case shows the two requests map the same error differently: the status request
// treats it as not supported, the data request as an I/O error.
INSTANTIATE_TEST_SUITE_P(
    WinDev, SmartRequestErrors,
    ::testing::Values(SmartErrorCase{"invalid_function", 1, resNotSupported, resNotSupported},
                      SmartErrorCase{"not_supported", 50, resNotSupported, resNotSupported},
                      SmartErrorCase{"io_device", 1117, resNotSupported, resIOError},
                      SmartErrorCase{"access_denied", 5, resAccessDenied, resAccessDenied}),
    [](const ::testing::TestParamInfo<SmartErrorCase>& info) { return std::string(info.param.name); });

struct SerialCase {
    const char* name;
    std::string text;
    std::string serial;
};

void PrintTo(const SerialCase& c, std::ostream* os)
{
    *os << c.name;
}

class DescriptorSerial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(DescriptorSerial, DecodesOnlyWhatIsPlausible)
{
    EXPECT_EQ(WinDev::WinDevStorageIOCTL::descriptorSerial(GetParam().text), GetParam().serial);
}

// Hex text is decoded by byte pairs with each pair swapped, then leading blanks trimmed:
// "2020303132334142" gives bytes 20 20 30 31 32 33 41 42, swapped 20 20 31 30 33 32 42 41, that is
// "  1032BA", trimmed to "1032BA".
INSTANTIATE_TEST_SUITE_P(
    WinDev, DescriptorSerial,
    ::testing::Values(SerialCase{"swapped_pairs_leading_blanks", "2020303132334142", "1032BA"},
                      SerialCase{"inner_blank_kept", "3041203142433020", "A01 CB 0"},
                      SerialCase{"plain_text_kept", "S3Z9NB0K123456X", "S3Z9NB0K123456X"},
                      SerialCase{"plain_text_leading_blanks", "  WD-WX11", "WD-WX11"},
                      SerialCase{"hex_decoding_to_control_characters", "01020304", ""},
                      SerialCase{"control_characters_in_text", "AB\x01\x02zz", ""},
                      SerialCase{"empty", "", ""}),
    [](const ::testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.name); });

namespace {

// A storage descriptor reply with the given texts (empty: absent) at their offsets.
i32 descriptorReply(u8* out, u32 outSize, const std::string& vendor, const std::string& product,
                    const std::string& revision, const std::string& serial, u32 productOffset = 0)
{
    // The reply is zeroed first so absent texts keep offset 0 and placed texts end in a NUL.
    std::memset(out, 0, outSize);
    Platform::StorageDeviceDescriptor d = {};
    u32 at = sizeof(d);
    auto place = [&](const std::string& text, u32& offset) {
        if (text.empty())
            return;
        offset = at;
        std::memcpy(out + at, text.c_str(), text.size() + 1);
        at += static_cast<u32>(text.size()) + 1;
    };
    place(vendor, d.vendorIdOffset);
    place(product, d.productIdOffset);
    place(revision, d.productRevisionOffset);
    place(serial, d.serialNumberOffset);
    // An explicit product offset replaces the one place() set, to point the product outside the
    // reply.
    if (productOffset)
        d.productIdOffset = productOffset;
    // The header is copied last because place() fills its offsets as the texts go in.
    std::memcpy(out, &d, sizeof(d));
    return 0;
}

}  // namespace

TEST(WinDevStorageIOCTL, IdentityFromTheDescriptor)
{
    RecordingDevice device;
    FixedProvider provider(&device);
    WinDev::WinDevStorageIOCTL storage("/dev/x", &provider);
    // Every field starts as "old" so the test shows each one overwritten, absent ones with an
    // empty string.
    WinDev::DeviceIdentity identity{"old", "old", "old"};

    device.answer = [](u32, u8* out, u32 size) {
        return descriptorReply(out, size, "ATA     ", "Veldrin SSD", "FW1", "2020564542434144");
    };
    ASSERT_EQ(storage.getIdentity(identity), resOK);
    // The model joins vendor and product as they stand; the serial "2020564542434144" decodes with
    // swapped pairs to "  EVCBDA", trimmed.
    EXPECT_EQ(identity.model, "ATA     Veldrin SSD");
    EXPECT_EQ(identity.serial, "EVCBDA");
    EXPECT_EQ(identity.firmwareRevision, "FW1");
    Platform::StoragePropertyQuery query;
    std::memcpy(&query, device.requests[0].in.data(), sizeof(query));
    EXPECT_EQ(device.requests[0].code, Platform::IOCTL_STORAGE_QUERY_PROPERTY);
    EXPECT_EQ(device.requests[0].in.size(), 12u);
    EXPECT_EQ(device.requests[0].outSize, 4096u);

    // Offset 4096 is the end of the 4096-byte reply, so the product is dropped and the model is
    // the vendor alone.
    device.answer = [](u32, u8* out, u32 size) { return descriptorReply(out, size, "VND", "Product", "", "", 4096); };
    ASSERT_EQ(storage.getIdentity(identity), resOK);
    EXPECT_EQ(identity.model, "VND");
    EXPECT_EQ(identity.serial, "");
    EXPECT_EQ(identity.firmwareRevision, "");

    device.answer = [](u32, u8*, u32) { return 1; };
    // Error 1 gives not supported and clears the identity rather than leaving the previous answer.
    EXPECT_EQ(storage.getIdentity(identity), resNotSupported);
    EXPECT_EQ(identity.model, "");
}

TEST(WinDevStorageIOCTL, SwitchKeepsTheOtherCacheSettings)
{
    RecordingDevice device;
    device.answer = [](u32 code, u8* out, u32) {
        if (code == Platform::IOCTL_DISK_GET_CACHE_INFORMATION)
            for (u8 i = 0; i < 24; ++i)
                out[i] = static_cast<u8>(i + 1);
        return 0;
    };
    FixedProvider provider(&device);
    WinDev::WinDevStorageIOCTL storage("/dev/x", &provider);
    ASSERT_EQ(storage.setCacheInformation(false), resOK);
    // The switch first reads the settings, then sends them back: two requests.
    ASSERT_EQ(device.requests.size(), 2u);
    const auto& set = device.requests[1];
    EXPECT_EQ(set.code, Platform::IOCTL_DISK_SET_CACHE_INFORMATION);
    ASSERT_EQ(set.in.size(), 24u);
    for (u8 i = 0; i < 24; ++i)
        EXPECT_EQ(set.in[i], i == 2 ? 0 : i + 1) << int(i);
}

TEST(WinDevStorageIOCTL, FailurePrediction)
{
    RecordingDevice device;
    FixedProvider provider(&device);
    WinDev::WinDevStorageIOCTL storage("/dev/x", &provider);
    u8 data[512];

    // Vendor bytes that fail the checksum: resOK and zeros.
    device.answer = [](u32, u8* out, u32) {
        // Byte 0 is the prediction flag; the 512 data bytes start at offset 4. Here 0x10 + (-0x0F)
        // leaves a byte sum of 1, not 0.
        out[0] = 1;
        out[4] = 0x10;
        out[4 + 511] = static_cast<u8>(-0x0F);
        return 0;
    };
    std::memset(data, 0xAB, sizeof(data));
    EXPECT_EQ(storage.readSMARTData(data), resOK);
    EXPECT_EQ(data[0], 0);
    bool exceeded = false;
    EXPECT_EQ(storage.smartReturnStatus(exceeded), resOK);
    EXPECT_TRUE(exceeded);

    device.answer = [](u32, u8* out, u32) {
        out[4] = 0x10;
        // 0x10 + (-0x10) sums to 0, so the data is delivered; byte 0 is left unset and the verdict
        // is healthy.
        out[4 + 511] = static_cast<u8>(-0x10);
        return 0;
    };
    EXPECT_EQ(storage.readSMARTData(data), resOK);
    EXPECT_EQ(data[0], 0x10);
    EXPECT_EQ(storage.smartReturnStatus(exceeded), resOK);
    EXPECT_FALSE(exceeded);

    // Unknown to the driver: the data request keeps that as its answer, the status moves on.
    device.answer = [](u32, u8*, u32) { return 1; };
    std::memset(data, 0xAB, sizeof(data));
    // Unlike the SMART requests, this failure zeroes the caller's buffer.
    EXPECT_EQ(storage.readSMARTData(data), resInvalidRequestType);
    EXPECT_EQ(data[0], 0);
    exceeded = true;
    EXPECT_EQ(storage.smartReturnStatus(exceeded), resNotSupported);
    // The status request resets the verdict to false when it fails as not supported.
    EXPECT_FALSE(exceeded);
}

struct PathCase {
    const char* name;
    std::string path;
    bool ok;
    std::string key;
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

class InstanceKey : public ::testing::TestWithParam<PathCase> {};

TEST_P(InstanceKey, FromTheDeviceInterfacePath)
{
    std::string key;
    EXPECT_EQ(WinDev::WinDevRegistry::instanceKeyOf(GetParam().path, key), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(key, GetParam().key);
    }
}

// After the prefix the path splits on '#'; the first three pieces become the key under Enum and a
// fourth piece is dropped, so fewer than three pieces fail.
INSTANTIATE_TEST_SUITE_P(
    WinDev, InstanceKey,
    ::testing::Values(PathCase{"interface_path",
                               "\\\\?\\scsi#disk&ven_x&prod_y#4&1a2b&0&000100#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", true,
                               "SYSTEM\\CurrentControlSet\\Enum\\scsi\\disk&ven_x&prod_y\\4&1a2b&0&000100"},
                      PathCase{"three_pieces", "\\\\?\\ide#diskx#5&1", true,
                               "SYSTEM\\CurrentControlSet\\Enum\\ide\\diskx\\5&1"},
                      PathCase{"two_pieces", "\\\\?\\scsi#disk&ven_x", false, ""},
                      PathCase{"linux_node", "/dev/sda", false, ""},
                      PathCase{"too_short", "\\\\?\\", false, ""}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(WinDevRegistry, StoredValuesAndMissingKeys)
{
    TestSupport::TempRoot root;
    const std::string path = "\\\\?\\ide#diskveldrin#5&1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    const std::string instance = "SYSTEM\\CurrentControlSet\\Enum\\ide\\diskveldrin\\5&1&0";
    // Built with no handle provider; the removal policy calls here succeed without one.
    WinDev::WinDevRegistry registry(path, nullptr);
    bool orderly = false;
    // Without the instance key both reading and writing the policy report not found.
    EXPECT_EQ(registry.getRemovalPolicy(orderly), resNotFound);
    EXPECT_EQ(registry.setRemovalPolicy(true), resNotFound);

    Platform::HKEY key = nullptr;
    ASSERT_EQ(Platform::regCreateKeyEx(Platform::HKEY_LOCAL_MACHINE, instance + "\\Device Parameters\\Classpnp", 0,
                                       Platform::KEY_ALL_ACCESS, &key, nullptr),
              0);
    // A key without the value reads as orderly removal.
    EXPECT_EQ(registry.getRemovalPolicy(orderly), resOK);
    EXPECT_TRUE(orderly);
    for (u32 value : {3u, 1u}) {
        ASSERT_EQ(Platform::regSetValueEx(key, "UserRemovalPolicy", Platform::REG_DWORD,
                                          reinterpret_cast<const u8*>(&value), 4),
                  0);
        TestSupport::CaptureLog log;
        orderly = true;
        Result r = registry.getRemovalPolicy(orderly);
        // Value 3 reads as not orderly; any other value, such as 1, is refused with a warning and
        // the caller's flag left as it was.
        if (value == 3) {
            EXPECT_EQ(r, resOK);
            EXPECT_FALSE(orderly);
        } else {
            EXPECT_EQ(r, resNotImplemented);
            EXPECT_TRUE(orderly);
            EXPECT_TRUE(log.contains(Log::llWarning, " Unexpected removal policy 1"));
        }
    }
    Platform::regCloseKey(key);
}

}  // namespace WinDevImplementationTestUnit
