// The update-medium builder: the ISO form read back by isoinfo, xorriso and cpio and booted
// under QEMU, its progress, and what a cancel or a failure leaves behind.
#include "firmware/ImageBuilder.h"

#include "firmware/FakeStick.h"
#include "firmware/MediumResources.h"
#include "framework/OEMGroup.h"
#include "platform/Paths.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ImageBuilderTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::memoryStream;
using TestSupport::readWholeFile;
using TestSupport::runTool;
using TrovikApp::ImageBuilder;
using TrovikApp::ImageBuilderFile;

namespace {

// Goes into the resources SetUp makes and is the text the boot tests wait for on the emulator's
// console.
const std::string kMarker = "VELDRIN-UPDATE-MEDIUM-MARKER";

// Each call makes new streams; firmware.bin holds 3000 bytes of pattern text that the ISO test
// extracts and compares.
std::vector<ImageBuilderFile> updateFiles()
{
    return {{"firmware.bin", memoryStream(TestSupport::patternText(3000, 5))},
            {"fwspec.xml", memoryStream("<Firmware Version=\"2\"/>\n")}};
}

// Stops the builder once its progress reaches a value, from inside the step that reports it.
class StoppingBuilder : public ImageBuilder {
public:
    // Both progress hooks request a stop once the value reaches stopAt: ramdisk progress gives the
    // stops at 1, 2 and 3, reportProgress those at 80 and 81 while the image is written.
    StoppingBuilder(const std::string& res, const std::string& iso, u32 stopAt)
        : ImageBuilder(res, iso, updateFiles()), m_stopAt(stopAt)
    {
    }
    // Stops and joins before the base part goes away, so the builder's thread never outlives the
    // object whose overrides it calls.
    ~StoppingBuilder() override
    {
        requestStop();
        join();
    }
    void setRamdiskProgress(u32 value) override
    {
        ImageBuilder::setRamdiskProgress(value);
        if (value >= m_stopAt)
            requestStop();
    }
    bool reportProgress(u64 done, u64 total) override
    {
        // The base's answer is returned unchanged; the cancel reaches the builder only through
        // requestStop.
        const bool go = ImageBuilder::reportProgress(done, total);
        if (progress().value >= m_stopAt)
            requestStop();
        return go;
    }

private:
    u32 m_stopAt;
};

class ImageBuilderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Makes the boot resources under the test folder, with their files in its res subfolder;
        // an error text stops the test.
        const std::string error = TestSupport::makeMediumResources(m_folder.path(), kMarker);
        ASSERT_EQ(error, "");
        m_res = m_folder / "res";
        // The Settings values below are read back from the ISO's volume descriptor.
        OEM::Group* settings = m_oem.addGroup("Settings");
        settings->addValue("CDROMVolumeID", OEM::Variant("FW_UPDATE_VOLUME"));
        settings->addValue("CDROMPublisher", OEM::Variant("Veldrin Firmware Publisher"));
    }

    // Runs the builder to its end, sampling its progress meanwhile.
    std::vector<ImageBuilder::Progress> runToEnd(ImageBuilder& builder)
    {
        // The first sample is taken before start and the last after join, so the samples hold the
        // starting state and the final one; between them the builder is polled every 200
        // microseconds.
        std::vector<ImageBuilder::Progress> samples{builder.progress()};
        EXPECT_TRUE(builder.start());
        while (builder.isRunning()) {
            samples.push_back(builder.progress());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        builder.join();
        samples.push_back(builder.progress());
        return samples;
    }

    // Names in the folder other than the ones the test made.
    std::vector<std::string> leftovers()
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.path())) {
            const std::string name = entry.path().filename().string();
            // res, tree and existing.iso are names the tests set up themselves; anything else was
            // left by the builder or a test step.
            if (name != "res" && name != "tree" && name != "existing.iso")
                names.push_back(name);
        }
        return names;
    }

    // A root of the test's own: the builder's temporary images land in its temporary folder,
    // which the other test processes running beside this one do not share.
    TestSupport::TempRoot m_root{"image-builder"};
    TestSupport::TempFolder m_folder;
    std::string m_res;
    OEM::Group m_oem;
};

TEST_F(ImageBuilderTest, IsoCarriesItsIdentifiersTreeBootImageAndUpdateFiles)
{
    const std::string iso = m_folder / "update.iso";
    ImageBuilder builder(m_res, iso, updateFiles());
    builder.setOEM(&m_oem);
    const auto samples = runToEnd(builder);
    ASSERT_EQ(builder.result(), resOK);
    EXPECT_EQ(builder.progress().stage, TrovikApp::Done);
    EXPECT_EQ(builder.progress().value, 100u);

    // Progress never goes down: 0, 1, 2 ... 60, 70, 80 ... 100.
    for (size_t i = 1; i < samples.size(); ++i) {
        EXPECT_GE(samples[i].stage, samples[i - 1].stage);
        EXPECT_GE(samples[i].value, samples[i - 1].value) << "sample " << i;
        EXPECT_EQ(samples[i].maximum, 100u);
    }

    const auto info = runTool("isoinfo -d -i '" + iso + "'");
    ASSERT_EQ(info.exitCode, 0) << info.output;
    // The volume identifier also serves as the volume set identifier, and the publisher as the
    // data preparer.
    for (const char* line : {"Volume id: FW_UPDATE_VOLUME", "Volume set id: FW_UPDATE_VOLUME",
                             "Publisher id: Veldrin Firmware Publisher", "Data preparer id: Veldrin Firmware Publisher",
                             "Application id: Harnwick Inc Trovik"})
        EXPECT_NE(info.output.find(line), std::string::npos) << line << "\n" << info.output;

    // Sorted, so the check ignores directory order; names carry the ISO 9660 ;1 version suffix.
    const auto tree = runTool("isoinfo -f -i '" + iso + "' | sort");
    EXPECT_EQ(tree.output, "/BOOT\n/BOOT/ISOLINUX\n/BOOT/ISOLINUX/ISOLINUX.BIN;1\n/BOOT/ISOLINUX/ISOLINUX.CFG;1\n"
                           "/BOOT/ISOLINUX/LDLINUX.C32;1\n/BZIMAGE;1\n/RAMDISK.GZ;1\n");
    const auto listing = runTool("isoinfo -l -i '" + iso + "'");
    EXPECT_NE(listing.output.find("Directory listing of /BOOT/ISOLINUX/"), std::string::npos) << listing.output;

    // The expected text is the El Torito catalogue line xorriso prints for a BIOS boot entry.
    const auto torito = runTool("xorriso -indev '" + iso + "' -report_el_torito plain");
    EXPECT_NE(torito.output.find("El Torito boot img :   1  BIOS  y   none  0x0000  0x00      4"), std::string::npos)
        << torito.output;

    // The ramdisk is a gzip-compressed cpio archive: the resource entries come first, then the two
    // update files in the order given.
    const auto cpio = runTool("isoinfo -i '" + iso + "' -x '/RAMDISK.GZ;1' | gzip -dc | cpio -it --quiet");
    EXPECT_EQ(cpio.output, "init\netc\netc/motd\nfirmware.bin\nfwspec.xml\n");
    // Extracts only firmware.bin into the test folder to compare its bytes, then removes it so
    // leftovers sees just the image.
    const auto extract = runTool("cd '" + m_folder.path() + "' && isoinfo -i '" + iso +
                                 "' -x '/RAMDISK.GZ;1' | gzip -dc | cpio -i --quiet firmware.bin");
    EXPECT_EQ(extract.exitCode, 0) << extract.output;
    EXPECT_EQ(readWholeFile(m_folder / "firmware.bin"), TestSupport::patternText(3000, 5));
    std::filesystem::remove(m_folder / "firmware.bin");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"update.iso"});
}

TEST_F(ImageBuilderTest, CancelAtEachStageLeavesNoFileAndAnExistingOneUntouched)
{
    struct Case {
        const char* label;
        u32 stopAt;
    };
    // Stops 1 to 3 fall in the ramdisk stage and 80 and 81 in the image stage; each runs once with
    // no file at the target and once with an older file there.
    const Case cases[] = {
        {"after opening the ramdisk", 1},
        {"after unpacking it", 2},
        {"while copying the archive", 3},
        {"before the image is written", 80},
        {"while the image is written", 81},
    };
    const std::string old = "an ISO the user made earlier\n";
    for (bool existing : {false, true}) {
        for (const Case& c : cases) {
            const std::string iso = m_folder / "existing.iso";
            // Each case starts from a known target: absent, or holding the old text.
            std::filesystem::remove(iso);
            if (existing)
                TestSupport::writeText(iso, old);
            StoppingBuilder builder(m_res, iso, c.stopAt);
            builder.setOEM(&m_oem);
            runToEnd(builder);
            EXPECT_EQ(builder.result(), resCancelled) << c.label;
            // A cancel leaves the target as it was: absent stays absent, and an existing file
            // keeps its bytes.
            EXPECT_EQ(std::filesystem::exists(iso), existing) << c.label;
            if (existing) {
                EXPECT_EQ(readWholeFile(iso), old) << c.label;
            }
            EXPECT_TRUE(leftovers().empty()) << c.label;
        }
    }
}

TEST_F(ImageBuilderTest, MissingConfigurationOrOutputFailsBeforeAnythingIsWritten)
{
    struct Case {
        const char* label;
        std::string removeResource;
        bool withOEM;
        std::string isoPath;
        Result result;
    };
    // Missing OEM values or any of four resources is a configuration error, and a target whose
    // folder does not exist is an I/O error; in every case the existing file must keep its bytes.
    const Case cases[] = {
        {"no OEM values", "", false, m_folder / "existing.iso", resInvalidConfiguration},
        {"no ramdisk", "ramdisk.gz", true, m_folder / "existing.iso", resInvalidConfiguration},
        {"no kernel", "bzImage", true, m_folder / "existing.iso", resInvalidConfiguration},
        {"no boot image", "isolinux.bin", true, m_folder / "existing.iso", resInvalidConfiguration},
        {"no loader configuration", "isolinux.cfg", true, m_folder / "existing.iso", resInvalidConfiguration},
        {"output folder missing", "", true, m_folder / "missing/out.iso", resIOError},
    };
    const std::string old = "an ISO the user made earlier\n";
    for (const Case& c : cases) {
        TestSupport::TempFolder saved;
        // The resource is moved aside for this case and put back at the end, so the next case sees
        // the full set again.
        if (!c.removeResource.empty())
            std::filesystem::rename(m_res + "/" + c.removeResource, saved / "kept");
        TestSupport::writeText(m_folder / "existing.iso", old);
        TestSupport::CaptureLog log;
        {
            ImageBuilder builder(m_res, c.isoPath, updateFiles());
            OEM::Group empty;
            builder.setOEM(c.withOEM ? &m_oem : &empty);
            runToEnd(builder);
            EXPECT_EQ(builder.result(), c.result) << c.label;
        }
        EXPECT_EQ(readWholeFile(m_folder / "existing.iso"), old) << c.label;
        EXPECT_TRUE(leftovers().empty()) << c.label;
        if (!c.removeResource.empty())
            std::filesystem::rename(saved / "kept", m_res + "/" + c.removeResource);
    }
}

// A finished image that cannot take the target's name fails the run with the move's OS error
// as its cause, and no temporary image stays behind.
TEST_F(ImageBuilderTest, AnImageThatCannotTakeItsNameFailsWithTheMovesError)
{
    const std::string target = m_folder / "taken.iso";
    // A non-empty folder already holds the target's name, so moving the finished image onto it
    // fails.
    std::filesystem::create_directories(target + "/inside");
    TestSupport::CaptureLog log;
    {
        ImageBuilder builder(m_res, target, updateFiles());
        builder.setOEM(&m_oem);
        runToEnd(builder);
        EXPECT_EQ(builder.result(), resIOError);
        const Utils::ErrorInfo cause = builder.cause();
        EXPECT_EQ(cause.result, resIOError);
        // The cause keeps the OS error of the failed move, and the log line adds ": " and that
        // error's text to the message.
        EXPECT_NE(cause.osError, 0) << cause;
        EXPECT_EQ(cause.what, "Could not move the image to " + target);
    }
    EXPECT_TRUE(log.contains(Log::llError, "Could not move the image to " + target + ": "));
    // The folder at the target is the only name left.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"taken.iso"});
}

TEST_F(ImageBuilderTest, IsoBootsToTheLoaderConfiguration)
{
    const std::string iso = m_folder / "boot.iso";
    ImageBuilder builder(m_res, iso, updateFiles());
    builder.setOEM(&m_oem);
    runToEnd(builder);
    ASSERT_EQ(builder.result(), resOK);
    // Boots the image from the emulated CD drive until the marker shows on the console.
    const std::string console = TestSupport::bootUntil(m_folder.path(), "-boot d -cdrom '" + iso + "'", kMarker);
    EXPECT_NE(console.find(kMarker), std::string::npos) << console;
}

// Temporary images of the stick form still in the temporary folder.
std::vector<std::string> temporaryImages()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Platform::tempFolder())) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 only finds a match at the start, so this keeps names beginning
        // with the prefix.
        if (name.rfind("HWKFWI", 0) == 0)
            names.push_back(name);
    }
    return names;
}

TEST_F(ImageBuilderTest, StickGetsTheWholeImageWithItsLastBlockPadded)
{
    // Each block size gets a fresh 8 MiB stick filled with 0xFF, so unwritten bytes can be told
    // from written ones.
    for (u32 blockSize : {512u, 4096u}) {
        TestSupport::FakeStick stick(8u << 20, blockSize, 0xFF);
        {
            ImageBuilder builder(m_res, &stick, updateFiles());
            const auto samples = runToEnd(builder);
            ASSERT_EQ(builder.result(), resOK) << blockSize;
            for (size_t i = 1; i < samples.size(); ++i)
                EXPECT_GE(samples[i].value, samples[i - 1].value) << "sample " << i;
            EXPECT_EQ(samples.back().stage, TrovikApp::Done);
            EXPECT_EQ(samples.back().value, 100u);
        }
        // The builder is gone by now: exactly one writer must have been returned and no temporary
        // image may remain.
        EXPECT_EQ(stick.manager.writersReleased, 1u);
        EXPECT_TRUE(temporaryImages().empty());

        // The volume's own size says where the image ends; the rest of its last block is zero
        // and what lies behind that block is untouched.
        const u8* boot = stick.bytes.data();
        // Reads the boot sector's 16-bit little-endian total sector count at offset 19, or the
        // 32-bit one at offset 32 when that is zero, and counts sectors of 512 bytes.
        u64 sectors = boot[19] | (boot[20] << 8);
        if (sectors == 0)
            sectors = boot[32] | (boot[33] << 8) | (boot[34] << 16) | (static_cast<u64>(boot[35]) << 24);
        const u64 imageEnd = sectors * 512;
        // Rounds up to a whole block: an image of 10001 sectors ends at 5120512, and with blocks
        // of 4096 its last block ends at 5124096, so bytes 5120512 to 5124095 must be zero and
        // byte 5124096 must still be 0xFF.
        const u64 blockEnd = (imageEnd + blockSize - 1) / blockSize * blockSize;
        // Keeps the read of byte blockEnd in range.
        ASSERT_LT(blockEnd, stick.bytes.size());
        for (u64 i = imageEnd; i < blockEnd; ++i)
            ASSERT_EQ(stick.bytes[i], 0) << "byte " << i << " with blocks of " << blockSize;
        EXPECT_EQ(stick.bytes[blockEnd], 0xFF);

        const std::string image = m_folder / "stick.img";
        // Only the written blocks go into the file the FAT tools read.
        TestSupport::writeText(image, std::string(stick.bytes.begin(), stick.bytes.begin() + blockEnd));
        // -n checks the file system without changing the image.
        const auto fsck = runTool("fsck.fat -n -v '" + image + "'");
        EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
        const auto dir = runTool("mdir -i '" + image + "' -b ::/ | sort");
        EXPECT_EQ(dir.output, "::/BOOT/\n::/BZIMAGE\n::/LDLINUX.C32\n::/LDLINUX.SYS\n::/RAMDISK.GZ\n");
        const auto kernel = runTool("mcopy -n -i '" + image + "' ::/BZIMAGE '" + (m_folder / "kernel.out") + "' && cmp '" +
                                    (m_folder / "kernel.out") + "' '" + m_res + "/bzImage'");
        EXPECT_EQ(kernel.exitCode, 0) << kernel.output;
        const auto cpio = runTool("mcopy -n -i '" + image + "' ::/RAMDISK.GZ - | gzip -dc | cpio -it --quiet");
        EXPECT_EQ(cpio.output, "init\netc\netc/motd\nfirmware.bin\nfwspec.xml\n");
        // Only the 512-byte case is booted, as a raw IDE disk.
        if (blockSize == 512) {
            const std::string console =
                TestSupport::bootUntil(m_folder.path(), "-boot c -drive file='" + image + "',format=raw,if=ide", kMarker);
            EXPECT_NE(console.find(kMarker), std::string::npos) << console;
        }
        // Clears what this iteration put in the folder before the next block size.
        std::filesystem::remove(image);
        std::filesystem::remove(m_folder / "kernel.out");
        std::filesystem::remove(m_folder / "console.log");
        std::filesystem::remove(m_folder / "boot.sh");
    }
}

TEST_F(ImageBuilderTest, StickThatCannotTakeTheImageKeepsItsBytes)
{
    struct Case {
        const char* label;
        u64 size;
        Result writer;
        u64 failAt;
        std::string removeResource;
        Result result;
        bool untouched;
    };
    // A stick of 1 MiB is too small; a writer refusal is passed on as it is; a missing loader
    // resource is caught before writing; only the failing block leaves the stick changed.
    const Case cases[] = {
        {"stick smaller than the image", 1u << 20, resOK, ~0ull, "", resOutOfSpace, true},
        {"stick that cannot be opened for writing", 8u << 20, resReadOnly, ~0ull, "", resReadOnly, true},
        {"no boot sector template", 8u << 20, resOK, ~0ull, "ldlinux.bss", resInvalidConfiguration, true},
        {"no loader", 8u << 20, resOK, ~0ull, "ldlinux.sys", resInvalidConfiguration, true},
        {"no loader configuration", 8u << 20, resOK, ~0ull, "syslinux.cfg", resInvalidConfiguration, true},
        {"block write fails halfway", 8u << 20, resOK, 300, "", resIOError, false},
    };
    for (const Case& c : cases) {
        TestSupport::TempFolder saved;
        if (!c.removeResource.empty())
            std::filesystem::rename(m_res + "/" + c.removeResource, saved / "kept");
        // Filled with 0xA5 so every byte shows whether it was written.
        TestSupport::FakeStick stick(c.size, 512, 0xA5);
        stick.writerResult = c.writer;
        stick.failAt = c.failAt;
        {
            TestSupport::CaptureLog log;
            ImageBuilder builder(m_res, &stick, updateFiles());
            runToEnd(builder);
            EXPECT_EQ(builder.result(), c.result) << c.label;
        }
        const bool untouched = std::all_of(stick.bytes.begin(), stick.bytes.end(), [](u8 b) { return b == 0xA5; });
        EXPECT_EQ(untouched, c.untouched) << c.label;
        // The fake writer refuses the whole request covering block 300, so its first byte, at
        // 153600, still holds the fill.
        if (!c.untouched) {
            // What was written before the failure stays; nothing behind it is written.
            EXPECT_EQ(stick.bytes[300 * 512], 0xA5) << c.label;
        }
        // Temporary images are removed on failure too.
        EXPECT_TRUE(temporaryImages().empty()) << c.label;
        if (!c.removeResource.empty())
            std::filesystem::rename(saved / "kept", m_res + "/" + c.removeResource);
    }
}

TEST(ImageBuilderState, NamesItsStages)
{
    EXPECT_EQ(TrovikApp::imageBuilderStateName(0), "Initializing");
    EXPECT_EQ(TrovikApp::imageBuilderStateName(1), "CreatingRootFS");
    EXPECT_EQ(TrovikApp::imageBuilderStateName(2), "CreatingImage");
    EXPECT_EQ(TrovikApp::imageBuilderStateName(3), "Done");
    // A stage number without a name is given as its number in text.
    EXPECT_EQ(TrovikApp::imageBuilderStateName(7), "7");
}

}  // namespace

}  // namespace ImageBuilderTestUnit
