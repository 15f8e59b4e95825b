// The emulated NTFS volume model through the device seam: the <ntfs-model> element and its
// refusals, the request blocks (short buffers, partial run lists and bitmaps, resident files),
// opens and listings below its root, and the cluster moves it refuses.
#include "platform/DeviceIo.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/emulated/MachineFile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace EmulatedNtfsModelTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;
using TestSupport::TempFolder;

namespace {

std::string machineText(const std::string& model)
{
    return "<machine name=\"m\">\n"
           "  <drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"8M\" table=\"gpt\">\n"
           "    <partition size=\"2M\"/>\n  </drive>\n" +
           model + "</machine>\n";
}

// 32,769 sparse runs of 2^48 - 1 clusters: more than 2^63 virtual clusters in one file.
std::string hugeSparseRuns()
{
    std::string runs;
    for (int i = 0; i < 32769; ++i)
        runs += std::string(i ? "," : "") + "*+281474976710655";
    return runs;
}

TEST(EmulatedNtfsModel, MachineFileRefusesBrokenModels)
{
    struct Case {
        std::string model;
        std::string reason;
    };
    const std::string open = R"(<ntfs-model path="/m" root="/r/" drive="/dev/veldrin/sda" partition="1">)";
    const Case cases[] = {
        {R"(<ntfs-model root="/r/" drive="/dev/veldrin/sda" partition="1"/>)", "needs a path and an absolute root"},
        {R"(<ntfs-model path="/m" root="r/" drive="/dev/veldrin/sda" partition="1"/>)", "absolute root"},
        {R"(<ntfs-model path="/m" root="/r/" drive="/dev/veldrin/sdx" partition="1"/>)", "names no partition"},
        {R"(<ntfs-model path="/m" root="/r/" drive="/dev/veldrin/sda" partition="1" cluster-size="3000"/>)",
         "power of two"},
        {R"(<ntfs-model path="/m" root="/r/" drive="/dev/veldrin/sda" partition="1"><file path="a" runs="5"/></ntfs-model>)",
         "bad value '5' of runs"},
        {R"(<ntfs-model path="/m" root="/r/" drive="/dev/veldrin/sda" partition="1"><file path="../x"/></ntfs-model>)",
         "needs a path below the root"},
        {R"(<ntfs-model path="/m" root="/r/" drive="/dev/veldrin/sda" partition="1"><file path="a"/><folder path="a"/></ntfs-model>)",
         "given twice"},
        {R"(<ntfs-model path="/m" root="/r/" drive="/dev/veldrin/sda" partition="1"><fault request="format" error="5"/></ntfs-model>)",
         "known request"},
        // Clusters held twice (the model's element lines are 6 and 7): a move of one holder
        // would free clusters the other still holds.
        {open + "\n<file path=\"a\" runs=\"10+5\"/>\n<file path=\"b\" runs=\"14+1\"/></ntfs-model>",
         "m.xml:7: clusters 14 to 14 of b are already those of a (line 6)"},
        {open + "\n<used lcn=\"0\" count=\"8\"/>\n<file path=\"a\" runs=\"7+2\"/></ntfs-model>",
         "m.xml:7: clusters 7 to 7 of a are already those of a <used> range (line 6)"},
        {open + "\n<file path=\"a\" runs=\"20+4\"/>\n<used lcn=\"18\" count=\"4\"/></ntfs-model>",
         "m.xml:7: clusters 20 to 21 of a <used> range are already those of a (line 6)"},
        {open + "\n<file path=\"a\" runs=\"10+5,12+1\"/></ntfs-model>", "m.xml:6: clusters 12 to 12 of a"},
        {open + "\n<file path=\"a\" runs=\"" + hugeSparseRuns() + "\"/></ntfs-model>",
         "m.xml:6: the runs of a give a file larger than 2^63 bytes"},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        MachineFile m;
        std::string error;
        EXPECT_FALSE(loadMachineFile(folder.write("m.xml", machineText(c.model)), m, error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error.substr(0, 300);
    }
    // What stays allowed: <used> ranges over each other, runs that only touch.
    TempFolder folder;
    MachineFile m;
    std::string error;
    EXPECT_TRUE(loadMachineFile(folder.write("m.xml", machineText(open + "<used lcn=\"0\" count=\"8\"/>"
                                                                         "<used lcn=\"4\" count=\"8\"/>"
                                                                         "<file path=\"a\" runs=\"12+2,14+1\"/>"
                                                                         "<file path=\"b\" runs=\"15+1\"/></ntfs-model>")),
                                m, error))
        << error;
}

// The model keeps the same rules for a record that did not come through the machine file's
// reader.
TEST(EmulatedNtfsModel, ModelRefusesSharedClustersAndOversizedFiles)
{
    TempFolder folder;
    const std::string file = folder.write("m.xml", machineText(R"(<ntfs-model path="/m" root="/r/"
        drive="/dev/veldrin/sda" partition="1"/>)"));
    EmulatedMachine machine(file);  // writes the image's partition table
    MachineFile parsed;
    std::string error;
    ASSERT_TRUE(loadMachineFile(file, parsed, error)) << error;
    const MachineDrive& drive = machine.drive("/dev/veldrin/sda")->record();

    std::vector<MachineNtfsRun> huge(32769, MachineNtfsRun{-1, (1ull << 48) - 1});
    struct Case {
        const char* what;
        std::vector<MachineNtfsRun> used;
        std::vector<std::vector<MachineNtfsRun>> files;
        const char* reason;
    };
    const Case cases[] = {
        {"two files on one cluster", {}, {{{10, 5}}, {{14, 1}}}, "already in use from 14"},
        {"a file on a <used> range", {{0, 8}}, {{{7, 2}}}, "already in use from 7"},
        {"a file over itself", {}, {{{10, 5}, {12, 1}}}, "already in use from 12"},
        {"a file of 2^63 clusters", {}, {huge}, "larger than a file may be"},
    };
    for (const Case& c : cases) {
        MachineNtfsModel record = parsed.ntfsModels.at(0);
        record.used = c.used;
        for (size_t i = 0; i < c.files.size(); ++i)
            record.files.push_back({"f" + std::to_string(i), false, c.files[i], false, false});
        error.clear();
        EXPECT_EQ(EmulatedNtfsModel::create(record, drive, error), nullptr) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
}

// A model whose files do not fit its partition is left out, with the reason in the log.
TEST(EmulatedNtfsModel, FilesBeyondTheVolumeLeaveTheModelOut)
{
    TempFolder folder;
    EmulatedMachine machine(folder.write(
        "m.xml", machineText(R"(<ntfs-model path="/m" root="/r/" drive="/dev/veldrin/sda" partition="1">
        <file path="a" runs="500+20"/></ntfs-model>)")));
    EXPECT_EQ(machine.ntfsModel("/m"), nullptr);
}

class ModelRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = m_folder.path() + "/r/";
        m_machine = std::make_shared<EmulatedMachine>(m_folder.write(
            "m.xml", machineText("<ntfs-model path=\"/m\" root=\"" + m_root +
                                 "\" drive=\"/dev/veldrin/sda\" partition=\"1\">\n"
                                 "  <used lcn=\"0\" count=\"8\"/>\n"
                                 "  <file path=\"many.bin\" runs=\"10+1,20+1,*+3,30+1\"/>\n"
                                 "  <file path=\"small.txt\"/>\n"
                                 "  <file path=\"$MFT::$DATA\" runs=\"8+2\"/>\n"
                                 "  <file path=\"dir/held.bin\" runs=\"40+1\" open=\"exclusive\"/>\n"
                                 "</ntfs-model>\n")));
        m_backend = std::make_unique<ScopedStorageBackend>(m_machine);
        m_volume = openDevice("/m", GENERIC_READ_WRITE_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(m_volume);
    }

    TempFolder m_folder;
    std::string m_root;
    std::shared_ptr<EmulatedMachine> m_machine;
    std::unique_ptr<ScopedStorageBackend> m_backend;
    std::unique_ptr<Device> m_volume;
};

TEST_F(ModelRequests, RunListsComeInPartsAndResidentFilesHaveNone)
{
    std::unique_ptr<Device> file = openDevice(m_root + "many.bin", 0, FILE_SHARE_READ);
    ASSERT_TRUE(file);
    i64 start = 0;
    std::vector<u8> out(16 + 2 * 16);
    u32 returned = 0;
    // Room for two of four runs: the two, and ERROR_MORE_DATA.
    EXPECT_FALSE(deviceIoControl(file.get(), FSCTL_GET_RETRIEVAL_POINTERS, &start, 8, out.data(), 48, &returned));
    EXPECT_EQ(lastError(), ERROR_MORE_DATA);
    EXPECT_EQ(returned, 48u);
    RetrievalPointersHeader header;
    RetrievalPointerExtent second;
    std::memcpy(&header, out.data(), sizeof(header));
    std::memcpy(&second, out.data() + 32, sizeof(second));
    EXPECT_EQ(header.extentCount, 2u);
    EXPECT_EQ(second.nextVcn, 2);
    EXPECT_EQ(second.lcn, 20);
    // From virtual cluster 3, inside the sparse run: the list starts at that run.
    start = 3;
    out.assign(16 + 4 * 16, 0);
    ASSERT_TRUE(deviceIoControl(file.get(), FSCTL_GET_RETRIEVAL_POINTERS, &start, 8, out.data(), 80, &returned));
    std::memcpy(&header, out.data(), sizeof(header));
    std::memcpy(&second, out.data() + 16, sizeof(second));
    EXPECT_EQ(header.startingVcn, 2);
    EXPECT_EQ(header.extentCount, 2u);
    EXPECT_EQ(second.lcn, -1);
    // No room for the header; no input.
    EXPECT_FALSE(deviceIoControl(file.get(), FSCTL_GET_RETRIEVAL_POINTERS, &start, 8, out.data(), 8, &returned));
    EXPECT_EQ(lastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(deviceIoControl(file.get(), FSCTL_GET_RETRIEVAL_POINTERS, nullptr, 0, out.data(), 80, &returned));
    EXPECT_EQ(lastError(), ERROR_INVALID_PARAMETER);

    std::unique_ptr<Device> resident = openDevice(m_root + "small.txt", 0, FILE_SHARE_READ);
    ASSERT_TRUE(resident);
    start = 0;
    EXPECT_FALSE(deviceIoControl(resident.get(), FSCTL_GET_RETRIEVAL_POINTERS, &start, 8, out.data(), 80, &returned));
    EXPECT_EQ(lastError(), ERROR_HANDLE_EOF);
    // A volume answers no run list, a file no volume request.
    EXPECT_FALSE(deviceIoControl(m_volume.get(), FSCTL_GET_RETRIEVAL_POINTERS, &start, 8, out.data(), 80, &returned));
    EXPECT_EQ(lastError(), ERROR_INVALID_FUNCTION);
    NtfsVolumeDataBuffer data;
    EXPECT_FALSE(deviceIoControl(file.get(), FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof(data), &returned));
    EXPECT_EQ(lastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(ModelRequests, BitmapWindowsStartOnAByteAndTellTheirSize)
{
    i64 start = 13;
    std::vector<u8> out(16 + 4);
    u32 returned = 0;
    EXPECT_FALSE(deviceIoControl(m_volume.get(), FSCTL_GET_VOLUME_BITMAP, &start, 8, out.data(), 20, &returned));
    EXPECT_EQ(lastError(), ERROR_MORE_DATA);
    EXPECT_EQ(returned, 20u);
    VolumeBitmapHeader header;
    std::memcpy(&header, out.data(), sizeof(header));
    EXPECT_EQ(header.startingLcn, 8);
    EXPECT_EQ(header.bitmapSize, 511 - 8);
    EXPECT_EQ(out[16], 0x07);  // clusters 8 and 9 ($MFT) and 10
    EXPECT_EQ(out[17], 0x10);  // cluster 20
    start = 511;
    EXPECT_FALSE(deviceIoControl(m_volume.get(), FSCTL_GET_VOLUME_BITMAP, &start, 8, out.data(), 20, &returned));
    EXPECT_EQ(lastError(), ERROR_INVALID_PARAMETER);
}

// Moves refused: onto clusters in use, past the end, a sparse range, a handle that is not open.
TEST_F(ModelRequests, MovesAreRefusedWhereWindowsRefusesThem)
{
    std::unique_ptr<Device> file = openDevice(m_root + "many.bin", 0x80, 0);
    ASSERT_TRUE(file);
    struct Case {
        i64 vcn;
        i64 lcn;
        u32 count;
        i32 error;
    };
    const Case cases[] = {
        {0, 8, 1, ERROR_ACCESS_DENIED},       // $MFT's cluster
        {0, 510, 2, ERROR_ACCESS_DENIED},     // past the volume's end
        {2, 100, 1, ERROR_INVALID_PARAMETER}, // a sparse run
        {0, 100, 0, ERROR_INVALID_PARAMETER},
        {5, 100, 2, ERROR_INVALID_PARAMETER}, // past the file's clusters
    };
    for (const Case& c : cases) {
        MoveFileData move = {reinterpret_cast<u64>(file.get()), c.vcn, c.lcn, c.count, 0};
        u32 returned = 0;
        EXPECT_FALSE(deviceIoControl(m_volume.get(), FSCTL_MOVE_FILE, &move, sizeof(move), nullptr, 0, &returned))
            << c.vcn << " " << c.lcn;
        EXPECT_EQ(lastError(), c.error) << c.vcn << " " << c.lcn;
    }
    MoveFileData stale = {0x1234, 0, 100, 1, 0};
    u32 returned = 0;
    EXPECT_FALSE(deviceIoControl(m_volume.get(), FSCTL_MOVE_FILE, &stale, sizeof(stale), nullptr, 0, &returned));
    EXPECT_EQ(lastError(), ERROR_INVALID_HANDLE);
    // One that is allowed: the two runs of one cluster each become one run at 100.
    MoveFileData both = {reinterpret_cast<u64>(file.get()), 0, 100, 2, 0};
    ASSERT_TRUE(deviceIoControl(m_volume.get(), FSCTL_MOVE_FILE, &both, sizeof(both), nullptr, 0, &returned));
    auto runs = m_machine->ntfsModel("/m")->runs("many.bin");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].lcn, 100);
    EXPECT_EQ(runs[0].count, 2u);
    EXPECT_FALSE(m_machine->ntfsModel("/m")->clusterInUse(10));
    EXPECT_TRUE(m_machine->ntfsModel("/m")->clusterInUse(101));
}

// Growth amounts out of any partition's range are refused and leave the entry as it was;
// INT64_MIN has no signed opposite.
TEST_F(ModelRequests, GrowthsOutOfRangeAreRefused)
{
    const u64 length = m_machine->ntfsModel("/m")->partitionLength();
    const std::pair<i64, i32> cases[] = {
        {std::numeric_limits<i64>::min(), ERROR_INVALID_PARAMETER},
        {std::numeric_limits<i64>::min() + 512, ERROR_INVALID_PARAMETER},
        {std::numeric_limits<i64>::max() / 512 * 512, ERROR_DISK_FULL},
        {-static_cast<i64>(length), ERROR_INVALID_PARAMETER},
    };
    for (const auto& [bytes, expected] : cases) {
        DiskGrowPartition grow = {1, 0, bytes};
        u32 returned = 0;
        EXPECT_FALSE(deviceIoControl(m_volume.get(), IOCTL_DISK_GROW_PARTITION, &grow, sizeof(grow), nullptr, 0,
                                     &returned))
            << bytes;
        EXPECT_EQ(lastError(), expected) << bytes;
    }
    EXPECT_EQ(m_machine->ntfsModel("/m")->partitionLength(), length);
}

TEST_F(ModelRequests, OpensAndListingsBelowTheRoot)
{
    // Held open elsewhere: only an open that asks for no access gets it; a file without
    // sharing keeps others out until it is closed.
    EXPECT_TRUE(openDevice(m_root + "dir/held.bin", 0, FILE_SHARE_READ));
    EXPECT_FALSE(openDevice(m_root + "dir\\held.bin", 0x80, FILE_SHARE_READ));
    EXPECT_EQ(lastError(), ERROR_SHARING_VIOLATION);
    {
        std::unique_ptr<Device> alone = openDevice(m_root + "small.txt", 0x80, 0);
        ASSERT_TRUE(alone);
        EXPECT_FALSE(openDevice(m_root + "small.txt", 0x80, FILE_SHARE_READ));
    }
    EXPECT_TRUE(openDevice(m_root + "small.txt", 0x80, FILE_SHARE_READ));
    EXPECT_FALSE(openDevice(m_root + "none.txt", 0, FILE_SHARE_READ));
    EXPECT_EQ(lastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(openDevice(m_root + "nodir/none.txt", 0, FILE_SHARE_READ));
    EXPECT_EQ(lastError(), ERROR_PATH_NOT_FOUND);

    // The root lists its files and folders, not the streams nor the '$' files.
    std::vector<std::string> names;
    FindFile find;
    FindData data;
    for (bool more = find.findFirst(m_root, data); more; more = find.findNext(data))
        names.push_back(data.name + (data.attributes.isDirectory ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"./", "../", "dir/", "many.bin", "small.txt"}));
    EXPECT_FALSE(find.findFirst(m_root + "many.bin", data));
    EXPECT_EQ(lastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace

}  // namespace EmulatedNtfsModelTestUnit
