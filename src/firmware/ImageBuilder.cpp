/*
 * Runs the build of a boot medium as a job. run() checks the ISO identifiers, creates the output
 * file, and has the ramdisk built in memory with the extra files. It then hands the kernel, the
 * ramdisk and the loader files to the ISO or FAT builder, which writes the image. For a stick,
 * that temporary image is then copied block by block onto the stick, after its volumes are
 * dismounted and held. Both medium builders report through reportProgress, which maps their byte
 * counts onto the end of the 0-100 scale; platform failures are kept in m_cause and published with
 * the result.
 */
#include "firmware/ImageBuilder.h"

#include "devices/DeviceModel.h"
#include "framework/Controller.h"
#include "framework/OEMGroup.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/StickVolumes.h"
#include "runtime/BlockWriter.h"
#include "runtime/ErrorMap.h"
#include "runtime/FileSystem.h"
#include "runtime/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace TrovikApp {

namespace {

// Read by readIdentifiers; the ISO form stops before it creates any file when either key is
// missing.
constexpr char kVolumeIdKey[] = "Settings/CDROMVolumeID";
constexpr char kPublisherKey[] = "Settings/CDROMPublisher";
// The temporary image of the stick form, in the temporary folder.
constexpr char kTempImagePattern[] = "HWKFWI%.IMG";
// Copy unit onto the stick; a multiple of every block size a stick has.
constexpr u32 kCopyBuffer = 65536;
// How long a dismounted volume's file system daemon may take to let go of it, in milliseconds.
constexpr int kReleaseWait = 10000;

// The resource files and where they go on each medium. SYSLINUX 6 loads its core module
// ldlinux.c32 from the loader's folder; it goes on both media when the product ships it.
constexpr char kRamdisk[] = "/ramdisk.gz";
// Each name is appended to the resource directory as it stands, so each begins with a separator.
constexpr char kKernel[] = "/bzImage";
constexpr char kIsolinuxConfig[] = "/isolinux.cfg";
constexpr char kIsolinuxBoot[] = "/isolinux.bin";
constexpr char kSyslinuxConfig[] = "/syslinux.cfg";
constexpr char kLoader[] = "/ldlinux.sys";
// The template must be 512 bytes long; writeUSBStick refuses the run otherwise.
constexpr char kBootSector[] = "/ldlinux.bss";
constexpr char kLoaderModule[] = "/ldlinux.c32";

}  // namespace

std::string imageBuilderStateName(i32 state)
{
    switch (state) {
    case Initializing:
        return "Initializing";
    case CreatingRootFS:
        return "CreatingRootFS";
    case CreatingImage:
        return "CreatingImage";
    case Done:
        return "Done";
    default:
        return std::to_string(state);
    }
}

// Each extra file's stream goes into m_extraStreams, which frees it with the builder, while
// m_extraFiles keeps the same pointers for the ramdisk step.
ImageBuilder::ImageBuilder(const std::string& resourceDirectory, Devices::PhysicalDevice* stick,
                           const std::vector<ImageBuilderFile>& extraFiles)
    : m_isoForm(false), m_resourceDirectory(resourceDirectory), m_stick(stick), m_extraFiles(extraFiles)
{
    for (const ImageBuilderFile& file : extraFiles)
        m_extraStreams.emplace_back(file.stream);
}

// The ISO path stays here only until run() swaps in a temporary sibling file.
ImageBuilder::ImageBuilder(const std::string& resourceDirectory, const std::string& isoPath,
                           const std::vector<ImageBuilderFile>& extraFiles)
    : m_isoForm(true), m_resourceDirectory(resourceDirectory), m_outputPath(isoPath), m_extraFiles(extraFiles)
{
    for (const ImageBuilderFile& file : extraFiles)
        m_extraStreams.emplace_back(file.stream);
}

// Stopping and joining the thread first keeps it from touching members while they are destroyed.
ImageBuilder::~ImageBuilder() { cancelAndJoin(); }

void ImageBuilder::setProgress(ImageBuilderState stage, u32 value)
{
    Threads::Job<ImageBuilderProgress>::setProgress(Progress{stage, value, kMaximum});
}

bool ImageBuilder::reportProgress(u64 done, u64 total)
{
    if (stopRequested())
        return false;
    // The medium step fills 80-100 of the ISO form and 75-85 of the stick form, where the copy
    // onto the stick follows. For example, an ISO builder at 50 of 200 bytes gives 80 + 50 * 20 /
    // 200 = 85, and a FAT builder at all its bytes gives 75 + 10 = 85. A total of 0 counts as
    // finished, and done is clamped to total so the value never passes the span.
    const u64 base = m_isoForm ? 80 : 75;
    const u64 span = m_isoForm ? 20 : 10;
    const u64 part = total == 0 ? span : std::min<u64>(done, total) * span / total;
    setProgress(CreatingImage, static_cast<u32>(base + part));
    return true;
}

void ImageBuilder::setRamdiskProgress(u32 value) { setProgress(CreatingRootFS, value); }

std::unique_ptr<Files::File> ImageBuilder::openResource(const std::string& name)
{
    auto file = std::make_unique<Files::File>(m_resourceDirectory + name);
    // A missing or unreadable file is logged with its OS error and answered with null; the callers
    // turn that into resInvalidConfiguration.
    if (!file->open(false)) {
        LOG_ERROR << "Could not open " << file->path() << ": " << Utils::osErrorDescription(static_cast<i32>(file->lastError()));
        return nullptr;
    }
    return file;
}

bool ImageBuilder::openLoaderModule(std::unique_ptr<Files::File>& module)
{
    // An absent module is not an error: the call succeeds and leaves module untouched, which is
    // null at each caller.
    if (!Files::fileExists(m_resourceDirectory + kLoaderModule))
        return true;
    module = openResource(kLoaderModule);
    return module != nullptr;
}

Result ImageBuilder::readIdentifiers()
{
    // A tree set with setOEM wins over the application controller's; with neither, the run fails
    // as if a key were missing.
    const OEM::Group* oem = m_oem;
    if (!oem && Application::Controller::exists())
        oem = &Application::Controller::instance->oem();
    if (!oem || !oem->hasValue(kVolumeIdKey) || !oem->hasValue(kPublisherKey)) {
        LOG_ERROR << "The OEM configuration lacks " << kVolumeIdKey << " or " << kPublisherKey;
        return resInvalidConfiguration;
    }
    m_volumeId = oem->value(kVolumeIdKey).variant().getString();
    m_publisher = oem->value(kPublisherKey).variant().getString();
    return resOK;
}

int ImageBuilder::run()
{
    // Everything the medium needs from the configuration is checked before a byte is written.
    if (m_isoForm) {
        const Result r = readIdentifiers();
        if (r != resOK) {
            setResult(r);
            return static_cast<int>(r);
        }
    }

    // The ISO goes to a temporary file beside the target and replaces it only when complete;
    // the stick's image goes to a fresh temporary file.
    std::string target;
    // The real ISO target is kept in target, and m_outputPath now names the temporary file that is
    // renamed over it at the end.
    if (m_isoForm) {
        target = m_outputPath;
        m_outputPath = Files::makeSiblingTempFile(target);
    } else {
        m_outputPath = Files::makeTempFileName(kTempImagePattern);
    }
    m_output = std::make_unique<Files::File>(m_outputPath);
    // An empty name means no temporary name could be made; a nonempty one is deleted so that a
    // failed create leaves nothing behind.
    if (m_outputPath.empty() || !m_output->create(true)) {
        LOG_ERROR << "Could not create the image file " << m_outputPath;
        setResult(resIOError);
        if (!m_outputPath.empty())
            Platform::deleteFile(m_outputPath);
        return 0;
    }

    // The medium step takes the ramdisk from m_ramdisk, so the ramdisk must be built first.
    Result r = buildRamdisk();
    if (r == resOK)
        r = m_isoForm ? buildISO() : writeUSBStick();

    // The file is closed before the rename so that the target receives the finished file.
    if (r == resOK && m_isoForm) {
        m_output->close();
        if (std::rename(m_outputPath.c_str(), target.c_str()) != 0)
            r = failOS(Platform::errorFromErrno(errno), "Could not move the image to " + target, resIOError);
    }
    // The stick form's temporary image is always removed. The ISO's temporary file is removed only
    // on failure, because after a successful rename it is the target.
    if (r != resOK || !m_isoForm) {
        if (m_output->isOpen())
            m_output->close();
        m_output->remove();
    }
    // When m_cause explains exactly this result, its details are published; otherwise, such as for
    // a builder's own error code, only the result is published.
    if (r != resOK && m_cause.failed() && m_cause.result == r)
        setFailure(m_cause);
    else
        setResult(r);
    return static_cast<int>(r);
}

Result ImageBuilder::failOS(i32 error, const std::string& what, Result as)
{
    LOG_ERROR << what << ": " << Utils::osErrorDescription(error);
    m_cause = Utils::ErrorInfo::fromOSError(error, what);
    // When as is given, the result is that code and not the one mapped from the OS error; a failed
    // rename in run(), for instance, always reports resIOError.
    if (as != resOK)
        m_cause.result = as;
    return m_cause.result;
}

Result ImageBuilder::buildRamdisk()
{
    // The ramdisk's values are the builder's own progress values of that stage.
    Threads::CancellableSink sink(cancelToken(), [this](u64 done, u64) { setRamdiskProgress(static_cast<u32>(done)); });
    return TrovikApp::buildRamdisk(m_resourceDirectory + kRamdisk, m_extraFiles, &sink, m_ramdisk);
}

Result ImageBuilder::buildISO()
{
    // 70 marks the start of the medium step, after the ramdisk step's values of at most 60.
    setProgress(CreatingImage, 70);
    Disk::CDROMBuilder builder;
    builder.progressCallback = this;
    // The volume ID also names the volume set, and the publisher also serves as the data preparer.
    builder.setVolumeID(m_volumeId);
    builder.setVolumeSetID(m_volumeId);
    builder.setPublisherID(m_publisher);
    builder.setDataPreparerID(m_publisher);
    builder.setApplicationID(kApplicationId);

    std::unique_ptr<Files::File> kernel = openResource(kKernel);
    std::unique_ptr<Files::File> config = openResource(kIsolinuxConfig);
    std::unique_ptr<Files::File> boot = openResource(kIsolinuxBoot);
    // If any file is missing, the unique_ptrs free whatever was opened, and the ramdisk stays in
    // m_ramdisk for run() to drop.
    if (!kernel || !config || !boot)
        return resInvalidConfiguration;
    // Each release hands the file over to the CD builder; the locals no longer own it.
    builder.addFile("BZIMAGE", kernel.release());
    builder.addFile("ramdisk.gz", m_ramdisk.release());
    builder.addFile("BOOT/ISOLINUX/isolinux.cfg", config.release());
    std::unique_ptr<Files::File> module;
    if (!openLoaderModule(module))
        return resInvalidConfiguration;
    if (module)
        builder.addFile("BOOT/ISOLINUX/ldlinux.c32", module.release());
    builder.setBootImage("BOOT/ISOLINUX/isolinux.bin", boot.release());

    // From here on, the reports of builder.write arrive through reportProgress, starting at 80.
    setProgress(CreatingImage, 80);
    const Result r = builder.write(m_output.get());
    // Done is set whether or not the write succeeded; run() publishes the real outcome.
    setProgress(Done, 100);
    return r;
}

Result ImageBuilder::writeUSBStick()
{
    setProgress(CreatingImage, 70);
    // A null stick is detected only here, after the ramdisk has already been built.
    if (!m_stick)
        return resInvalidParameter;
    Disk::FATBuilder builder;
    builder.progressCallback = this;

    std::unique_ptr<Files::File> kernel = openResource(kKernel);
    std::unique_ptr<Files::File> config = openResource(kSyslinuxConfig);
    std::unique_ptr<Files::File> loader = openResource(kLoader);
    std::unique_ptr<Files::File> bootSector = openResource(kBootSector);
    if (!kernel || !config || !loader || !bootSector)
        return resInvalidConfiguration;
    builder.addFile("BZIMAGE", kernel.release());
    builder.addFile("RAMDISK.GZ", m_ramdisk.release());
    builder.addFile("BOOT/SYSLINUX/SYSLINUX.CFG", config.release());
    builder.setBootLoader("LDLINUX.SYS", loader.release());
    std::unique_ptr<Files::File> module;
    if (!openLoaderModule(module))
        return resInvalidConfiguration;
    if (module)
        builder.addFile("LDLINUX.C32", module.release());
    // Unlike the other files, the template is not released, so it is freed when this method
    // returns.
    if (!builder.setBootSector(bootSector.get())) {
        LOG_ERROR << "The boot sector template " << bootSector->path() << " is not 512 bytes long";
        return resInvalidConfiguration;
    }

    // 75 is the base that reportProgress uses for the stick form.
    setProgress(CreatingImage, 75);
    Result result = builder.write(m_output.get());
    // Only a completely built image is copied; a failed build leaves the stick untouched.
    if (result == resOK)
        result = copyToStick();
    setProgress(Done, 100);
    return result;
}

Result ImageBuilder::copyToStick()
{
    // 85 is where the FAT write's span ends; no further value is set during the copy itself.
    setProgress(CreatingImage, 85);
    const u64 imageSize = m_output->size();
    const u32 blockSize = m_stick->getBlockSize();
    // Each copy chunk must hold whole blocks: with 512-byte blocks, a 65536-byte chunk is 128
    // blocks. A block size of 0, or one that does not divide 65536 such as 3000, is refused.
    if (blockSize == 0 || kCopyBuffer % blockSize != 0) {
        LOG_ERROR << "Unsupported block size " << blockSize << " of the stick " << m_stick->getIdentifier();
        return resInvalidParameter;
    }
    // A stick too small for the image keeps every byte it holds.
    if (imageSize > m_stick->getBlockCount() * blockSize) {
        LOG_ERROR << "The image of " << imageSize << " bytes does not fit the stick " << m_stick->getIdentifier() << " ("
                  << m_stick->getBlockCount() * blockSize << " bytes)";
        return resOutOfSpace;
    }

    // Every mounted volume of the stick is held open and unmounted before the first block is
    // written, and stays held until the copy ends, so that nothing mounts it meanwhile.
    Devices::DeviceManager* manager = m_stick->getDeviceManager();
    Platform::StickVolumes volumes;
    // Logical devices that have no identifier, that the manager does not know, or that are not
    // mounted are skipped.
    for (u32 i = 0; i < m_stick->getLogicalDeviceCount(); ++i) {
        const char* identifier = m_stick->getLogicalDeviceIdentifier(i);
        Devices::LogicalDevice* volume = identifier ? manager->findLogicalDevice(identifier) : nullptr;
        if (!volume || volume->getMountPointCount() == 0)
            continue;
        i32 error = 0;
        // A failing hold or dismount ends the method before any block is written, with the OS
        // error as the cause.
        if (!Platform::checked(error, volumes.hold(volume->getUniquePath())))
            return failOS(error, std::string("Could not open the volume ") + volume->getUniquePath());
        for (u32 m = 0; m < volume->getMountPointCount(); ++m) {
            const char* mountPoint = volume->getMountPoint(m);
            if (!Platform::checked(error, Platform::StickVolumes::dismount(mountPoint)))
                return failOS(error, std::string("Could not dismount ") + mountPoint);
            LOG_INFO << "Dismounted " << mountPoint;
        }
    }
    // A volume served by a user-space file system is still written by its daemon after the
    // unmount returned; the copy starts once nothing but this process has a volume open, or
    // the stick is left as it is.
    if (i32 error = 0; !Platform::checked(error, volumes.waitUntilUnused(kReleaseWait))) {
        LOG_ERROR << "A volume of the stick " << m_stick->getIdentifier() << " is still in use after its dismount";
        // The cause keeps the result mapped from the OS error, and that result is what the method
        // answers.
        m_cause = Utils::ErrorInfo::fromOSError(
            error, std::string("A volume of the stick ") + m_stick->getIdentifier() + " is still in use after its dismount");
        return m_cause.result;
    }

    Utils::BlockWriter* writer = nullptr;
    // A failure here is answered unchanged and without a cause, so run() publishes only the code.
    Result result = m_stick->createBlockWriter(writer);
    if (result != resOK) {
        LOG_ERROR << "Could not open the stick " << m_stick->getIdentifier() << " for writing: " << static_cast<i32>(result);
        return result;
    }
    // The stick is checked again through the writer: a different block size, or fewer blocks than
    // the image needs, ends the copy before any write.
    if (writer->blockSize() != blockSize || writer->blockCount() * blockSize < imageSize) {
        LOG_ERROR << "The stick " << m_stick->getIdentifier() << " changed its size";
        manager->releaseBlockWriter(writer);
        return resOutOfSpace;
    }

    // Block 0 is cleared first, so that a stick whose copy fails is not taken for a volume.
    std::vector<u8> buffer(kCopyBuffer, 0);
    // The result of this write starts the loop, so if it fails no image block is written.
    result = writer->writeBlocks(0, 1, buffer.data());
    // A failed rewind of the image also keeps the loop from starting.
    if (m_output->seek(0, Utils::RandomAccessStream::seekBegin) != 0)
        result = resIOError;
    u64 block = 0;
    for (u64 position = 0; result == resOK && position < imageSize;) {
        // Each chunk is either the rest of the image or 65536 bytes, whichever is smaller.
        const u32 n = static_cast<u32>(std::min<u64>(kCopyBuffer, imageSize - position));
        if (m_output->read(buffer.data(), n) != n) {
            LOG_ERROR << "Short read of the image " << m_outputPath;
            result = resIncompleteIO;
            break;
        }
        // The last block is completed with zeros.
        const u32 blocks = (n + blockSize - 1) / blockSize;
        std::fill(buffer.begin() + n, buffer.begin() + static_cast<size_t>(blocks) * blockSize, 0);
        result = writer->writeBlocks(block, blocks, buffer.data());
        if (result != resOK)
            LOG_ERROR << "Could not write blocks " << block << " to " << block + blocks - 1 << " of the stick: "
                      << static_cast<i32>(result);
        // block and position still advance after a failed write, but the loop condition ends the
        // copy there.
        block += blocks;
        position += n;
    }
    // The writer is released before the volumes, so they stay held until no more blocks go to the
    // stick.
    manager->releaseBlockWriter(writer);
    volumes.release();
    // The stick now holds one whole-disk volume; the system reads its layout again.
    const char* path = m_stick->getUniquePath();
    // The layout is read again only after a successful copy and with a nonempty path; a failed
    // reread is only logged and leaves the result as it is.
    if (i32 error = 0;
        result == resOK && path && *path && !Platform::checked(error, Platform::StickVolumes::rereadLayout(path)))
        LOG_DEBUG << "Layout of " << path << " not read again: " << Utils::osErrorDescription(error);
    return result;
}

}  // namespace TrovikApp
