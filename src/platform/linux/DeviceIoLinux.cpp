/*
 * Serves storage requests against real Linux block devices. LinuxBackend opens a path as a
 * LinuxTarget, or a volume name as a volume target. The target answers ATA requests through the
 * kernel's HDIO drive-command ioctls and SCSI requests through SG_IO. It takes identity, numbering
 * and cache facts from the sysfs folder /sys/dev/block/major:minor of the open node. Cache reads
 * and switches prefer the sd driver's cache_type file and otherwise use MODE SENSE and MODE SELECT
 * of the caching page, both sent through goodScsi. The backend's other methods hand off to shared
 * Linux helpers or refuse with a fixed error.
 */
#include "platform/linux/DeviceIoLinux.h"

#include "platform/DeviceRequests.h"
#include "platform/Errors.h"
#include "platform/linux/LinuxStorage.h"
#include "platform/linux/UdevDiskMonitor.h"
#include "platform/StorageCommands.h"
#include "platform/SystemPower.h"
#include "platform/VolumeModel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <fstream>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace Platform {

namespace {

// A host status of 0x03 in the SG_IO reply is read as a timeout and turned into ERROR_SEM_TIMEOUT.
constexpr u8 kSgHostTimeout = 0x03;

// Reads only the first line, then trims spaces and tabs at both ends. A missing file gives an
// empty string, because the stream simply fails.
std::string readSysText(const std::string& file)
{
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t'))
        text.pop_back();
    size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

// A block device (or any file) opened by its node.
class LinuxTarget : public StorageTarget {
public:
    LinuxTarget(const std::string& path, int fd) : m_path(path), m_fd(fd) {}
    ~LinuxTarget() override { ::close(m_fd); }

    const std::string& path() const override { return m_path; }

    // Returns 0 to let a request through, or the error that refuses it before it reaches the
    // device.
    i32 admit(u32 code) override
    {
        switch (code) {
        case IOCTL_ATA_PASS_THROUGH_DIRECT:
        case IOCTL_ATA_PASS_THROUGH:
            // libata reaches ATA drives through SAT instead.
            return ERROR_INVALID_FUNCTION;
        case IOCTL_STORAGE_GET_MEDIA_TYPES_EX:
            // Only a block device has a sysfs folder, so on a plain file the media-types request
            // is refused.
            return sysfsFolder().empty() ? ERROR_INVALID_FUNCTION : 0;
        case FSCTL_IS_VOLUME_DIRTY: {
            std::string folder = sysfsFolder();
            // Only partitions have a "partition" file in sysfs, so the dirty-volume query is
            // refused on whole disks and on non-block files.
            return (folder.empty() || ::access((folder + "/partition").c_str(), F_OK) != 0) ? ERROR_INVALID_FUNCTION
                                                                                           : 0;
        }
        default:
            return 0;
        }
    }

    // ATA commands through the kernel's drive-command requests: SMART RETURN STATUS as a task
    // (its answer is in the registers), everything else as a command with data.
    i32 ataCommand(const AtaTaskFile& in, bool, u8* data, u32 dataSize, AtaTaskFile& out) override
    {
        const u8* r = in.current;
        out = in;
        // Register order here is current[0] features, [1] count, [2] LBA low, [3] mid, [4] high,
        // [5] device, [6] command. HDIO_DRIVE_TASK wants the command first, hence the reordering.
        if (r[6] == AtaOpcode::SMART && r[0] == SmartFeature::RETURN_STATUS) {
            unsigned char task[7] = {r[6], r[0], r[1], r[2], r[3], r[4], r[5]};
            if (::ioctl(m_fd, HDIO_DRIVE_TASK, task) != 0)
                return errorFromErrno(errno);
            // Moves the kernel's first returned byte to position 6 and shifts the rest down one,
            // back into AtaTaskFile order. The caller then finds the SMART verdict in current[3]
            // and current[4].
            u8 back[7] = {task[1], task[2], task[3], task[4], task[5], task[6], task[0]};
            std::memcpy(out.current, back, sizeof(back));
            return 0;
        }
        bool identify = r[6] == AtaOpcode::IDENTIFY_DEVICE;
        // IDENTIFY always moves one sector. Other commands take their count register as sectors:
        // for SMART READ DATA with count 1, args is 4 + 512 = 516 bytes.
        u32 sectors = identify ? 1 : r[1];
        std::vector<unsigned char> args(4 + sectors * 512, 0);
        args[0] = r[6];
        // Byte 1 of the HDIO_DRIVE_CMD header carries the LBA low register (for SMART, a log
        // address) except for IDENTIFY, which gets 0.
        args[1] = identify ? 0 : r[2];
        args[2] = r[0];
        args[3] = static_cast<unsigned char>(sectors);
        u32 bytes = std::min<u32>(sectors * 512, dataSize);
        // Only SMART commands copy caller data into the buffer before the call. Every other
        // command just receives data.
        if (r[6] == AtaOpcode::SMART && bytes && data)
            std::memcpy(args.data() + 4, data, bytes);
        if (::ioctl(m_fd, HDIO_DRIVE_CMD, args.data()) != 0)
            return errorFromErrno(errno);
        if (bytes && data)
            std::memcpy(data, args.data() + 4, bytes);
        // After a successful drive command the features/error and status registers are reported as
        // a clean end. The other registers echo the request.
        out.current[0] = 0;
        out.current[6] = AtaStatus::OK;
        return 0;
    }

    i32 scsiCommand(const u8* cdb, u32 cdbLength, ScsiDirection direction, u8* data, u32 dataSize,
                    u32 timeoutSeconds, ScsiReply& reply) override
    {
        u8 sense[255] = {};
        sg_io_hdr_t io;
        std::memset(&io, 0, sizeof(io));
        io.interface_id = 'S';
        io.cmd_len = static_cast<unsigned char>(cdbLength);
        io.cmdp = const_cast<u8*>(cdb);
        io.mx_sb_len = sizeof(sense);
        io.sbp = sense;
        io.dxfer_len = dataSize;
        io.dxferp = dataSize ? data : nullptr;
        // SG_IO counts its timeout in milliseconds, so the seconds are scaled by 1000.
        io.timeout = timeoutSeconds * 1000;
        io.dxfer_direction = direction == ScsiDirection::fromDevice ? SG_DXFER_FROM_DEV
                             : direction == ScsiDirection::toDevice ? SG_DXFER_TO_DEV
                                                                    : SG_DXFER_NONE;
        // With no direction or no buffer, the transfer fields are cleared, so the kernel gets
        // neither a length nor a pointer.
        if (direction == ScsiDirection::none || dataSize == 0) {
            io.dxfer_direction = SG_DXFER_NONE;
            io.dxfer_len = 0;
            io.dxferp = nullptr;
        }
        if (::ioctl(m_fd, SG_IO, &io) != 0)
            return errorFromErrno(errno);
        if (io.host_status == kSgHostTimeout)
            return ERROR_SEM_TIMEOUT;
        // A host-side failure that left sense data is not an error here. Its status and sense go
        // to the caller in the reply instead.
        if (io.host_status != 0 && io.sb_len_wr == 0)
            return ERROR_IO_DEVICE;
        reply.status = io.status;
        // A negative residue counts as none. For example, 512 bytes requested with resid 12
        // reports 500 transferred.
        reply.transferred = io.dxfer_len - static_cast<u32>(io.resid > 0 ? io.resid : 0);
        reply.sense.assign(sense, sense + std::min<u32>(io.sb_len_wr, sizeof(sense)));
        return 0;
    }

    i32 identity(StorageIdentity& out) override
    {
        out = StorageIdentity();
        std::string folder = sysfsFolder();
        if (folder.empty())
            return ERROR_INVALID_FUNCTION;
        out.vendor = readSysText(folder + "/device/vendor");
        out.model = readSysText(folder + "/device/model");
        out.revision = readSysText(folder + "/device/rev");
        out.serial = readSysText(folder + "/device/serial");
        if (out.serial.empty())
            out.serial = unitSerial(folder);
        char resolved[4096];
        // The sysfs entry is a symlink into the device tree, and its target shows the bus. The
        // checks run in order (usb, nvme, ata), and the first match wins. A target matching none
        // of them counts as SCSI.
        ssize_t n = ::readlink(folder.c_str(), resolved, sizeof(resolved) - 1);
        std::string link = n > 0 ? std::string(resolved, static_cast<size_t>(n)) : std::string();
        out.busType = link.find("/usb") != std::string::npos    ? BusTypeUsb
                      : link.find("/nvme") != std::string::npos ? BusTypeNvme
                      : link.find("/ata") != std::string::npos  ? BusTypeSata
                                                                : BusTypeScsi;
        out.removable = readSysText(folder + "/removable") == "1";
        return 0;
    }

    i32 getCache(DiskCacheInformation& info) override
    {
        info = {};
        std::vector<u8> page;
        std::string file = cacheTypeFile();
        i32 sensed = senseCachingPage(page);
        if (sensed == 0) {
            // Caching-page bits: 0x80 of byte 0 is PS (savable), 0x04 of byte 2 is WCE and 0x01 of
            // byte 2 is RCD. RCD disables the read cache, so it is inverted.
            info.parametersSavable = (page[0] & 0x80) ? 1 : 0;
            info.writeCacheEnabled = (page[2] & 0x04) ? 1 : 0;
            info.readCacheEnabled = (page[2] & 0x01) ? 0 : 1;
            return 0;
        }
        // The sd driver's file is only consulted when MODE SENSE failed. Without that file, the
        // MODE SENSE error is returned as is.
        if (file.empty())
            return sensed;
        std::string type = readSysText(file);
        if (type.empty())
            return ERROR_INVALID_FUNCTION;
        info.writeCacheEnabled = type.find("write back") != std::string::npos ? 1 : 0;
        // "none" and any ", no read" variant mean the read cache is off. Any text containing
        // "write back" means the write cache is on.
        info.readCacheEnabled = (type == "none" || type.find("no read") != std::string::npos) ? 0 : 1;
        return 0;
    }

    // Switches the write cache through the sd driver where it offers it (it sends MODE SELECT
    // itself and keeps its own view right), else with MODE SELECT of the sensed caching page.
    i32 setCache(const DiskCacheInformation& info) override
    {
        bool write = info.writeCacheEnabled != 0;
        bool read = info.readCacheEnabled != 0;
        std::string file = cacheTypeFile();
        if (!file.empty()) {
            static const char* const types[] = {"write through", "none", "write back", "write back, no read"};
            // The index is 2 for write on, plus 1 for read off. Write on and read off gives 3,
            // "write back, no read"; both off gives 1, "none".
            const char* type = types[(write ? 2 : 0) + (read ? 0 : 1)];
            int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                ssize_t n = ::write(fd, type, std::strlen(type));
                int err = errno;
                ::close(fd);
                // Only a complete write of the text counts as success. A short write or a failure
                // returns the errno saved before close could change it.
                if (n == static_cast<ssize_t>(std::strlen(type)))
                    return 0;
                return errorFromErrno(err);
            }
        }
        std::vector<u8> page;
        if (i32 error = senseCachingPage(page))
            return error;
        // PS is cleared because MODE SELECT must not carry it. WCE and RCD are then set from the
        // request, leaving the page's other bits as sensed.
        page[0] &= 0x7F;
        page[2] = static_cast<u8>((page[2] & ~0x05) | (write ? 0x04 : 0) | (read ? 0 : 0x01));
        // An 8-byte zeroed mode parameter header with no block descriptors comes before the page.
        std::vector<u8> data(8, 0);
        data.insert(data.end(), page.begin(), page.end());
        // Byte 1 = 0x10 sets PF (the page follows the standard format). Byte 8 is the parameter
        // list length: header plus page, which fits in one byte because the sensed page is at most
        // 252 bytes.
        const u8 cdb[10] = {ScsiOpcode::MODE_SELECT_10, 0x10, 0, 0, 0, 0, 0, 0, static_cast<u8>(data.size()), 0};
        return goodScsi(cdb, sizeof(cdb), ScsiDirection::toDevice, data.data(), static_cast<u32>(data.size()));
    }

    // The failure prediction of an ATA drive: SMART RETURN STATUS for the verdict, SMART READ
    // DATA for the vendor-specific bytes. The error of a drive the drive-command requests do
    // not reach is kept: "not supported" for a device that has no such requests, access
    // denied, an I/O error.
    i32 predictFailure(StoragePredictFailure& reply) override
    {
        AtaTaskFile regs = smartRegisters(SmartFeature::RETURN_STATUS), status;
        if (i32 error = ataCommand(regs, false, nullptr, 0, status))
            return error;
        reply = {};
        // The drive reports the threshold exceeded when the LBA mid and high registers come back
        // as the EXCEEDED pair. Any other values mean no failure is predicted.
        reply.predictFailure =
            status.current[3] == SmartFeature::EXCEEDED_MID && status.current[4] == SmartFeature::EXCEEDED_HIGH;
        regs.current[0] = SmartFeature::READ_DATA;
        regs.current[1] = 1;
        AtaTaskFile data;
        // A failing SMART READ DATA does not fail the request. The verdict stands and the vendor
        // bytes are zeros.
        if (ataCommand(regs, false, reply.vendorSpecific, sizeof(reply.vendorSpecific), data) != 0)
            std::memset(reply.vendorSpecific, 0, sizeof(reply.vendorSpecific));
        return 0;
    }

private:
    // The disk's number (its device numbers) and the partition's number, from sysfs.
    i32 deviceNumber(StorageDeviceNumber& out) override
    {
        std::string folder = sysfsFolder();
        char resolved[4096];
        // realpath resolves the /sys/dev/block link to the device's folder. For a partition that
        // is the disk's folder plus the partition's own name.
        if (folder.empty() || !::realpath(folder.c_str(), resolved))
            return ERROR_INVALID_FUNCTION;
        std::string sys = resolved;
        std::ifstream partition(sys + "/partition");
        u32 number = 0;
        out.deviceType = FILE_DEVICE_DISK;
        // A partition folder has a "partition" file holding its number, and the parent folder's
        // name is the disk. For example, .../block/sda/sda2 gives disk "sda" and partition 2.
        if (partition >> number) {
            std::string disk = sys.substr(0, sys.rfind('/'));
            out.deviceNumber = linuxDiskNumber(disk.substr(disk.rfind('/') + 1));
            out.partitionNumber = number;
        } else {
            out.deviceNumber = linuxDiskNumber(sys.substr(sys.rfind('/') + 1));
            out.partitionNumber = 0;
        }
        return 0;
    }

    std::string sysfsFolder() const
    {
        struct stat st;
        // Only block devices have a sysfs folder. A failed fstat or any other file type gives an
        // empty string, which the callers treat as "not supported".
        if (::fstat(m_fd, &st) != 0 || !S_ISBLK(st.st_mode))
            return std::string();
        return "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }

    // One SCSI command that must end GOOD: 0, the error of the request, or ERROR_IO_DEVICE when
    // the device answers with anything else.
    i32 goodScsi(const u8* cdb, u32 cdbLength, ScsiDirection direction, u8* data, u32 size)
    {
        ScsiReply reply;
        if (i32 error = scsiCommand(cdb, cdbLength, direction, data, size, 10, reply))
            return error;
        // A request that went through but ended with any status other than GOOD, including CHECK
        // CONDITION, becomes ERROR_IO_DEVICE. Its sense is not looked at.
        return reply.status == ScsiStatus::GOOD ? 0 : ERROR_IO_DEVICE;
    }

    // The unit serial number (VPD page 0x80): sysfs keeps the page where the kernel read it,
    // else the drive is asked with INQUIRY.
    std::string unitSerial(const std::string& folder)
    {
        std::vector<u8> page;
        std::ifstream file(folder + "/device/vpd_pg80", std::ios::binary);
        if (file)
            page.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        // A missing or too-short sysfs copy falls back to INQUIRY with EVPD set for page 0x80,
        // allocating 255 bytes.
        if (page.size() < 4) {
            page.assign(255, 0);
            const u8 cdb[6] = {ScsiOpcode::INQUIRY, 0x01, ScsiPage::UNIT_SERIAL_NUMBER, 0x00, 0xFF, 0x00};
            if (goodScsi(cdb, sizeof(cdb), ScsiDirection::fromDevice, page.data(), static_cast<u32>(page.size())) != 0)
                return std::string();
        }
        if (page.size() < 4 || page[1] != ScsiPage::UNIT_SERIAL_NUMBER)
            return std::string();
        // Byte 3 is the serial's length, capped by what was read. The serial is then cut at the
        // first NUL and trimmed of spaces at both ends.
        size_t length = std::min<size_t>(page[3], page.size() - 4);
        std::string serial(reinterpret_cast<const char*>(page.data() + 4), length);
        size_t end = serial.find('\0');
        if (end != std::string::npos)
            serial.resize(end);
        size_t first = serial.find_first_not_of(' ');
        size_t last = serial.find_last_not_of(' ');
        return first == std::string::npos ? std::string() : serial.substr(first, last - first + 1);
    }

    // The sd driver's view of the caches: "write back", "write through", each optionally
    // with ", no read"; "none" is write through without read cache.
    std::string cacheTypeFile() const
    {
        std::string folder = sysfsFolder();
        if (folder.empty())
            return std::string();
        DIR* dir = ::opendir((folder + "/device/scsi_disk").c_str());
        if (!dir)
            return std::string();
        std::string file;
        // Takes the first entry that does not start with '.' under scsi_disk, which skips "." and
        // "..". Its cache_type file is used without checking that it exists.
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            file = folder + "/device/scsi_disk/" + entry->d_name + "/cache_type";
            break;
        }
        ::closedir(dir);
        return file;
    }

    // MODE SENSE (10) of the caching page's current values: 0, the error of the request, or
    // ERROR_INVALID_FUNCTION when the drive does not give the page. page receives the page
    // itself, header and block descriptors removed.
    i32 senseCachingPage(std::vector<u8>& page)
    {
        std::vector<u8> data(252, 0);
        // Byte 1 = 0x08 sets DBD, so no block descriptors are asked for. The page-control bits of
        // byte 2 are zero, so the current values come back. 252 is the allocation length.
        const u8 cdb[10] = {ScsiOpcode::MODE_SENSE_10, 0x08, ScsiPage::CACHING, 0, 0, 0, 0, 0,
                            static_cast<u8>(data.size()), 0};
        if (i32 error = goodScsi(cdb, sizeof(cdb), ScsiDirection::fromDevice, data.data(),
                                 static_cast<u32>(data.size())))
            return error;
        // Bytes 6-7 of the 8-byte header give the block descriptor length, and the page starts
        // after them. With 0 descriptors and page length 18, the page is data[8..28), 20 bytes.
        u32 blockDescriptors = (data[6] << 8) | data[7];
        u32 at = 8 + blockDescriptors;
        // The answer is rejected unless the page code is CACHING, at least 10 bytes of parameters
        // follow the 2-byte page header, and the whole page lies inside the buffer.
        if (at + 2 > data.size() || (data[at] & 0x3F) != ScsiPage::CACHING || data[at + 1] < 10 ||
            at + 2 + data[at + 1] > data.size())
            return ERROR_INVALID_FUNCTION;
        page.assign(data.begin() + at, data.begin() + at + 2 + data[at + 1]);
        return 0;
    }

    std::string m_path;
    int m_fd;
};

}  // namespace

std::unique_ptr<StorageTarget> LinuxBackend::openTarget(const std::string& path, u32 access, u32 shareMode,
                                                        i32& error)
{
    if (isVolumeName(path)) {
        std::unique_ptr<StorageTarget> target =
            openVolumeTarget(volumes(), path, [](const VolumeRecord&) { return 0; }, error);
        if (!target && error == 0)
            error = ERROR_FILE_NOT_FOUND;
        return target;
    }
    int flags = O_CLOEXEC;
    // Write access comes from FILE_WRITE_DATA or the GENERIC_WRITE bit. Anything else opens
    // read-only.
    if (access & (FILE_WRITE_DATA | 0x40000000u))
        flags |= O_RDWR;
    else
        flags |= O_RDONLY;
    // With no data access of any kind the node is opened non-blocking, so a query-only open does
    // not wait on the device.
    if (!(access & (FILE_READ_DATA | FILE_WRITE_DATA | 0xC0000000u)))
        flags |= O_NONBLOCK;
    // No sharing asks for O_EXCL. On a block device in use, the kernel then fails the open with
    // EBUSY, which is reported as ERROR_SHARING_VIOLATION.
    if (shareMode == 0)
        flags |= O_EXCL;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        int err = errno;
        error = (err == EBUSY && shareMode == 0) ? ERROR_SHARING_VIOLATION : errorFromErrno(err);
        return nullptr;
    }
    return std::make_unique<LinuxTarget>(path, fd);
}

std::vector<StorageRecord> LinuxBackend::storageRecords()
{
    std::vector<StorageRecord> records;
    for (const std::string& disk : listLinuxDisks())
        appendLinuxDiskRecords(disk, nullptr, records);
    return records;
}

bool LinuxBackend::volumeName(const std::string& path, std::string& name, i32& error)
{
    if (linuxVolumeName(path, [](const std::string&) { return true; }, name))
        return true;
    error = lastError();
    return false;
}

std::vector<std::string> LinuxBackend::mountFolders()
{
    return linuxMountFolders([](const std::string&) { return true; });
}

std::vector<VolumeRecord> LinuxBackend::volumes()
{
    std::vector<VolumeSource> sources;
    for (const std::string& disk : listLinuxDisks())
        sources.push_back({"/dev/" + disk, "/dev/" + disk, linuxDiskNumber(disk)});
    std::vector<VolumeRecord> list = buildVolumeRecords(sources, nullptr);
    for (VolumeRecord& v : list) {
        // Each record gets its partition's node, and its mount folders are the host mounts whose
        // device is exactly that node.
        v.deviceNode = partitionNode(v.drivePath, v.partitionNumber);
        std::string node = v.deviceNode;
        v.mountFolders = linuxMountFolders([&node](const std::string& device) { return device == node; });
    }
    return list;
}

bool LinuxBackend::volumeFolder(const VolumeRecord& volume, std::string& folder, i32& error)
{
    // A volume with no mount folder is reported as not ready instead of being mounted here.
    // Otherwise the first folder found is used.
    if (volume.mountFolders.empty()) {
        // The host's disks are only read: nothing is mounted on them.
        error = ERROR_NOT_READY;
        return false;
    }
    folder = volume.mountFolders.front();
    return true;
}

std::unique_ptr<Device> openLinuxDevice(const std::string& path, u32 access, u32 shareMode)
{
    i32 error = 0;
    std::unique_ptr<StorageTarget> target = LinuxBackend().openTarget(path, access, shareMode, error);
    if (!target) {
        // Failure is reported through the last error, as the Windows API would. Success wraps the
        // target in DeviceRequests, which dispatches the device's requests to it.
        setLastError(error);
        return nullptr;
    }
    return std::make_unique<DeviceRequests>(std::move(target));
}

bool LinuxBackend::exclusiveSource(const std::string& drivePath, ExclusiveSource& source, i32&)
{
    source = ExclusiveSource();
    // For a host disk, exclusive data access goes through the drive path itself. No other source
    // is set up.
    source.dataPath = drivePath;
    return true;
}

bool LinuxBackend::driveLoopDevice(const std::string&, std::string& loop, i32& error)
{
    loop.clear();
    // Host drives have no loop device here, so the request is always refused.
    error = ERROR_ACCESS_DENIED;
    return false;
}

bool LinuxBackend::ownVolumeDisk(const std::string&, std::string& disk, i32& error)
{
    disk.clear();
    error = ERROR_ACCESS_DENIED;
    return false;
}

bool LinuxBackend::attachedLoopDevices(std::vector<std::string>& loops, i32& error)
{
    loops.clear();
    // Listing attached loop devices is not supported on the host backend, and the list stays
    // empty.
    error = ERROR_NOT_SUPPORTED;
    return false;
}

bool LinuxBackend::systemMountFolders(std::vector<std::string>& folders)
{
    return linuxSystemMountFolders(folders);
}

bool LinuxBackend::driveHoldsSystemVolume(const std::string& drivePath, bool& holds)
{
    return linuxDriveHoldsSystemVolume(drivePath, holds);
}

bool LinuxBackend::activeSwapDevices(std::vector<std::string>& devices)
{
    return linuxSwapDevices(devices);
}

bool LinuxBackend::requestRestart(bool powerOff)
{
    return restartHost(powerOff);
}

std::unique_ptr<DeviceChangeWatch> LinuxBackend::watchDeviceChanges()
{
    return linuxDiskWatch();
}

}  // namespace Platform
