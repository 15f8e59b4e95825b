/*
 * Answers Windows storage control requests on Linux from an opened device node. A request is
 * dispatched by control code to a handler that checks its buffers, builds the matching SG_IO, HDIO
 * drive command or sysfs access, and writes the answer back in the Windows byte layout, with
 * failures left as Windows errors in the last OS error. Handlers that need the disk's identity
 * find its sysfs folder from the descriptor's device number. The cache getter and setter use the
 * same MODE SENSE and cache_type paths. openLinuxDevice turns an access mask and share mode into
 * open flags and hands the descriptor to the device object, which closes it.
 */
#include "platform/DeviceIoLinux.h"

#include "platform/Errors.h"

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

constexpr u8 kAtaSmart = 0xB0;
constexpr u8 kAtaIdentify = 0xEC;
constexpr u8 kSgHostTimeout = 0x03;

// Returns the first line of a sysfs attribute, trimmed at both ends, so "  disk1 \t" gives
// "disk1". A missing or unreadable file gives an empty string, which callers treat as an absent
// value.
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

class LinuxDevice : public Device {
public:
    // Takes ownership of fd; the destructor closes it.
    LinuxDevice(const std::string& path, int fd) : m_path(path), m_fd(fd) {}
    ~LinuxDevice() override { ::close(m_fd); }

    const std::string& path() const override { return m_path; }

    bool control(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned,
                 DirectData direct) override
    {
        // Dispatches by Windows control code. Every false return from a handler goes through fail,
        // so it comes with the last OS error set.
        switch (code) {
        case IOCTL_SCSI_PASS_THROUGH_DIRECT:
            return scsiPassThrough(in, inSize, out, outSize, returned, direct);
        case SMART_SEND_DRIVE_COMMAND:
        case SMART_RCV_DRIVE_DATA:
            return smartRequest(in, inSize, out, outSize, returned);
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return storageQuery(in, inSize, out, outSize, returned);
        case IOCTL_STORAGE_GET_MEDIA_TYPES_EX:
            return mediaTypes(out, outSize, returned);
        case FSCTL_IS_VOLUME_DIRTY:
            return volumeDirty(out, outSize, returned);
        case IOCTL_DISK_GET_CACHE_INFORMATION:
            return getCache(out, outSize, returned);
        case IOCTL_DISK_SET_CACHE_INFORMATION:
            return setCache(in, inSize);
        case IOCTL_STORAGE_PREDICT_FAILURE:
            return predictFailure(out, outSize, returned);
        default:
            // The two ATA pass-through forms included: libata reaches ATA drives through SAT.
            return fail(ERROR_INVALID_FUNCTION);
        }
    }

private:
    static bool fail(i32 error)
    {
        setLastError(error);
        return false;
    }

    // Maps the descriptor to /sys/dev/block/<major>:<minor>, so device 8:16 gives
    // /sys/dev/block/8:16. A failed fstat or a non-block file gives an empty string, which the
    // callers answer with ERROR_INVALID_FUNCTION.
    std::string sysfsFolder() const
    {
        struct stat st;
        if (::fstat(m_fd, &st) != 0 || !S_ISBLK(st.st_mode))
            return std::string();
        return "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }

    bool scsiPassThrough(const void* in, u32 inSize, void* out, u32 outSize, u32* returned, DirectData direct)
    {
        // The caller's header is read from in and written back into out, so both blocks must hold
        // the whole 44-byte structure.
        if (!in || !out || inSize < sizeof(ScsiPassThroughDirect) || outSize < sizeof(ScsiPassThroughDirect))
            return fail(ERROR_INVALID_PARAMETER);
        ScsiPassThroughDirect request;
        std::memcpy(&request, in, sizeof(request));
        // The CDB must fit the 16-byte array, and the transfer must fit the direct buffer because
        // SG_IO moves dxfer_len bytes at direct.data.
        if (request.cdbLength == 0 || request.cdbLength > sizeof(request.cdb) ||
            request.dataTransferLength > direct.size)
            return fail(ERROR_INVALID_PARAMETER);
        u8 sense[255] = {};
        u32 senseRoom = request.senseInfoLength;
        // The sense area is senseInfoLength bytes at senseInfoOffset inside out. Testing it as two
        // comparisons keeps offset plus length from wrapping a u32. It is then clamped to the
        // 255-byte local buffer, which is also the most the one-byte mx_sb_len can express.
        if (request.senseInfoOffset > outSize || senseRoom > outSize - request.senseInfoOffset)
            return fail(ERROR_INVALID_PARAMETER);
        if (senseRoom > sizeof(sense))
            senseRoom = sizeof(sense);

        sg_io_hdr_t io;
        std::memset(&io, 0, sizeof(io));
        io.interface_id = 'S';
        io.cmd_len = request.cdbLength;
        io.cmdp = request.cdb;
        io.mx_sb_len = static_cast<unsigned char>(senseRoom);
        io.sbp = sense;
        io.dxfer_len = request.dataTransferLength;
        io.dxferp = request.dataTransferLength ? direct.data : nullptr;
        // timeOutValue is in seconds and SG_IO counts milliseconds, so 10 becomes 10000.
        io.timeout = request.timeOutValue * 1000;
        // No data or an unspecified direction sends nothing. SCSI_IOCTL_DATA_IN reads from the
        // device, and any other value, DATA_OUT included, writes to it.
        if (request.dataTransferLength == 0 || request.dataIn == SCSI_IOCTL_DATA_UNSPECIFIED)
            io.dxfer_direction = SG_DXFER_NONE;
        else if (request.dataIn == SCSI_IOCTL_DATA_IN)
            io.dxfer_direction = SG_DXFER_FROM_DEV;
        else
            io.dxfer_direction = SG_DXFER_TO_DEV;
        if (::ioctl(m_fd, SG_IO, &io) != 0)
            return fail(setLastErrorFromErrno());
        // A successful ioctl does not mean the command succeeded. A host timeout becomes
        // ERROR_SEM_TIMEOUT. Other host errors fail only when no sense data came back; with sense
        // data the caller reads the cause from the sense bytes and scsiStatus.
        if (io.host_status == kSgHostTimeout)
            return fail(ERROR_SEM_TIMEOUT);
        if (io.host_status != 0 && io.sb_len_wr == 0)
            return fail(ERROR_IO_DEVICE);

        request.scsiStatus = io.status;
        // Reports the bytes actually moved: a dxfer_len of 512 with a resid of 12 gives 500, and a
        // negative resid counts as 0.
        request.dataTransferLength = io.dxfer_len - static_cast<u32>(io.resid > 0 ? io.resid : 0);
        std::memcpy(out, &request, sizeof(request));
        // The sense bytes are clamped to the room checked above. returned then reaches the end of
        // the sense data: an offset of 48 plus 18 sense bytes gives 66. Without sense data it is
        // the 44-byte header alone.
        u32 senseCount = io.sb_len_wr;
        if (senseCount > senseRoom)
            senseCount = senseRoom;
        std::memcpy(static_cast<u8*>(out) + request.senseInfoOffset, sense, senseCount);
        *returned = senseCount ? request.senseInfoOffset + senseCount : sizeof(request);
        return true;
    }

    // SMART requests through the kernel's drive-command requests, which libata translates.
    bool smartRequest(const void* in, u32 inSize, void* out, u32 outSize, u32* returned)
    {
        // The output must hold the 16-byte out-params header; the data goes right behind it in the
        // remaining room bytes.
        if (!in || !out || inSize < sizeof(SendCmdInParams) || outSize < sizeof(SendCmdOutParams))
            return fail(ERROR_INVALID_PARAMETER);
        SendCmdInParams params;
        std::memcpy(&params, in, sizeof(params));
        const IdeRegs& r = params.driveRegs;
        SendCmdOutParams result = {};
        u8* data = static_cast<u8*>(out) + sizeof(SendCmdOutParams);
        u32 room = outSize - sizeof(SendCmdOutParams);

        // SMART with feature 0xDA answers in registers rather than data. It therefore goes through
        // HDIO_DRIVE_TASK with seven registers, command first, and the registers read back become
        // the data.
        bool returnsRegisters = r.commandReg == kAtaSmart && r.featuresReg == 0xDA;
        if (returnsRegisters) {
            unsigned char task[7] = {r.commandReg, r.featuresReg, r.sectorCountReg, r.sectorNumberReg,
                                     r.cylLowReg, r.cylHighReg, r.driveHeadReg};
            if (::ioctl(m_fd, HDIO_DRIVE_TASK, task) != 0)
                return fail(setLastErrorFromErrno());
            // The task array runs command, features, count, number, cylinder low, cylinder high,
            // drive/head. IdeRegs starts with features and puts the command seventh, so the
            // indexes are rotated by one. The copy is clamped to room.
            IdeRegs back = {task[1], task[2], task[3], task[4], task[5], task[6], task[0], 0};
            u32 count = room < sizeof(back) ? room : static_cast<u32>(sizeof(back));
            std::memcpy(data, &back, count);
            result.bufferSize = count;
            std::memcpy(out, &result, sizeof(result));
            *returned = sizeof(SendCmdOutParams) + count;
            return true;
        }

        // IDENTIFY always moves one sector and sends a zero sector number. Other commands take
        // their sector count from the registers, so a count of 0 moves no data.
        u32 sectors = (r.commandReg == kAtaIdentify) ? 1 : r.sectorCountReg;
        // HDIO_DRIVE_CMD takes four argument bytes followed by sectors * 512 data bytes, so one
        // sector needs 516 bytes.
        std::vector<unsigned char> args(4 + sectors * 512, 0);
        args[0] = r.commandReg;
        args[1] = (r.commandReg == kAtaIdentify) ? 0 : r.sectorNumberReg;
        args[2] = r.featuresReg;
        args[3] = static_cast<unsigned char>(sectors);
        // For SMART commands, the caller's data after the 32-byte input header is copied in when
        // the input is long enough; otherwise the data stays zeroed.
        if (r.commandReg == kAtaSmart && sectors && inSize >= sizeof(SendCmdInParams) + sectors * 512)
            std::memcpy(args.data() + 4, static_cast<const u8*>(in) + sizeof(SendCmdInParams), sectors * 512);
        if (::ioctl(m_fd, HDIO_DRIVE_CMD, args.data()) != 0)
            return fail(setLastErrorFromErrno());
        // At most room bytes are copied back. One sector into a 528-byte output fills it exactly,
        // while a 116-byte output receives 100 bytes with a bufferSize of 100.
        u32 count = sectors * 512 < room ? sectors * 512 : room;
        std::memcpy(data, args.data() + 4, count);
        result.bufferSize = count;
        std::memcpy(out, &result, sizeof(result));
        *returned = sizeof(SendCmdOutParams) + count;
        return true;
    }

    bool storageQuery(const void* in, u32 inSize, void* out, u32 outSize, u32* returned)
    {
        // Only the first eight bytes, the property id and query type, are required. A
        // shorter-than-12 input leaves the rest of the query zeroed.
        if (!in || inSize < 8 || !out || outSize < sizeof(StorageDeviceDescriptor))
            return fail(ERROR_INVALID_PARAMETER);
        StoragePropertyQuery query = {};
        std::memcpy(&query, in, inSize < sizeof(query) ? inSize : sizeof(query));
        if (query.propertyId != StorageDeviceProperty || query.queryType != PropertyStandardQuery)
            return fail(ERROR_INVALID_FUNCTION);
        std::string folder = sysfsFolder();
        if (folder.empty())
            return fail(ERROR_INVALID_FUNCTION);

        std::string vendor = readSysText(folder + "/device/vendor");
        std::string model = readSysText(folder + "/device/model");
        std::string revision = readSysText(folder + "/device/rev");
        std::string serial = readSysText(folder + "/device/serial");
        // Falls back to the VPD serial page when sysfs has no serial attribute.
        if (serial.empty())
            serial = unitSerial(folder);
        char resolved[4096];
        // The /sys/dev/block link points into the device tree, and its path names the bus the disk
        // sits on. readlink does not terminate the text, so n builds the string. A failed readlink
        // leaves the link empty and the bus type SCSI.
        ssize_t n = ::readlink(folder.c_str(), resolved, sizeof(resolved) - 1);
        std::string link = n > 0 ? std::string(resolved, static_cast<size_t>(n)) : std::string();

        StorageDeviceDescriptor d = {};
        d.version = sizeof(d);
        // The tests run in this order, so a path containing both /usb and /ata is reported as USB,
        // and a path matching none is reported as SCSI.
        d.busType = link.find("/usb") != std::string::npos    ? BusTypeUsb
                    : link.find("/nvme") != std::string::npos ? BusTypeNvme
                    : link.find("/ata") != std::string::npos  ? BusTypeSata
                                                              : BusTypeScsi;
        d.removableMedia = readSysText(folder + "/removable") == "1";
        std::string texts;
        // Appends a text and its NUL behind the 40-byte header and records its offset from the
        // descriptor's start. An empty text keeps offset 0, meaning not present. Vendor "ATA"
        // lands at 40, so the model then lands at 44.
        auto place = [&](const std::string& text, u32& offset) {
            if (text.empty())
                return;
            offset = static_cast<u32>(sizeof(d) + texts.size());
            texts += text;
            texts += '\0';
        };
        place(vendor, d.vendorIdOffset);
        place(model, d.productIdOffset);
        place(revision, d.productRevisionOffset);
        place(serial.empty() ? std::string() : encodeDescriptorSerial(serial), d.serialNumberOffset);
        // size is the full descriptor length even when out is smaller. Only outSize bytes are
        // copied and returned says so, while size tells the caller how much to ask for: an outSize
        // of 40 with 30 bytes of texts copies 40 and reports a size of 70.
        d.size = static_cast<u32>(sizeof(d) + texts.size());
        u32 count = d.size < outSize ? d.size : outSize;
        const u8* header = reinterpret_cast<const u8*>(&d);
        std::vector<u8> block(header, header + sizeof(d));
        block.insert(block.end(), texts.begin(), texts.end());
        std::memcpy(out, block.data(), count);
        *returned = count;
        return true;
    }

    // One SCSI command through SG_IO; false when the request fails or the device answers with
    // anything but GOOD.
    bool scsiCommand(const u8* cdb, u8 cdbLength, int direction, u8* data, u32 size)
    {
        // Uses a fixed 10-second timeout. Success needs the SCSI status and both host and driver
        // statuses to be zero, so a command the device rejects fails even though the ioctl itself
        // succeeded.
        u8 sense[32] = {};
        sg_io_hdr_t io;
        std::memset(&io, 0, sizeof(io));
        io.interface_id = 'S';
        io.cmd_len = cdbLength;
        io.cmdp = const_cast<u8*>(cdb);
        io.mx_sb_len = sizeof(sense);
        io.sbp = sense;
        io.dxfer_direction = size ? direction : SG_DXFER_NONE;
        io.dxfer_len = size;
        io.dxferp = size ? data : nullptr;
        io.timeout = 10000;
        return ::ioctl(m_fd, SG_IO, &io) == 0 && io.status == 0 && io.host_status == 0 && io.driver_status == 0;
    }

    // The unit serial number (VPD page 0x80): sysfs keeps the page where the kernel read it,
    // else the drive is asked with INQUIRY.
    std::string unitSerial(const std::string& folder)
    {
        std::vector<u8> page;
        // The page is read raw from sysfs. When fewer than four bytes are read, including when the
        // file is missing, the drive is asked with a 255-byte allocation.
        std::ifstream file(folder + "/device/vpd_pg80", std::ios::binary);
        if (file)
            page.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (page.size() < 4) {
            page.assign(255, 0);
            const u8 cdb[6] = {0x12, 0x01, 0x80, 0x00, 0xFF, 0x00};
            if (!scsiCommand(cdb, sizeof(cdb), SG_DXFER_FROM_DEV, page.data(), static_cast<u32>(page.size())))
                return std::string();
        }
        // Byte 1 must carry the page code 0x80. Byte 3 gives the serial's length, clamped to the
        // bytes actually read: a value of 20 in a 255-byte page yields 20 characters.
        if (page.size() < 4 || page[1] != 0x80)
            return std::string();
        size_t length = std::min<size_t>(page[3], page.size() - 4);
        std::string serial(reinterpret_cast<const char*>(page.data() + 4), length);
        // The serial is cut at the first NUL and then trimmed of spaces; an all-blank serial gives
        // an empty string.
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
        // The scsi_disk folder exists only under disks the sd driver handles; the first entry not
        // starting with a dot is taken. A missing folder gives an empty path.
        DIR* dir = ::opendir((folder + "/device/scsi_disk").c_str());
        if (!dir)
            return std::string();
        std::string file;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            file = folder + "/device/scsi_disk/" + entry->d_name + "/cache_type";
            break;
        }
        ::closedir(dir);
        return file;
    }

    // MODE SENSE (10) of the caching page's current values; false when the drive does not
    // give it. page receives the page itself, header and block descriptors removed.
    bool senseCachingPage(std::vector<u8>& page)
    {
        // The 252-byte allocation fits the one-byte allocation length placed in cdb[8].
        std::vector<u8> data(252, 0);
        const u8 cdb[10] = {0x5A, 0x08, 0x08, 0, 0, 0, 0, 0, static_cast<u8>(data.size()), 0};
        if (!scsiCommand(cdb, sizeof(cdb), SG_DXFER_FROM_DEV, data.data(), static_cast<u32>(data.size())))
            return false;
        // The 10-byte-form header is 8 bytes, and its bytes 6 and 7 give the block-descriptor
        // length, so the page follows both: 8 descriptor bytes put the page at offset 16.
        u32 blockDescriptors = (data[6] << 8) | data[7];
        u32 at = 8 + blockDescriptors;
        // The low six bits of the first byte must give the caching page code, the page length must
        // be at least 10 so byte 2 is present, and the whole page must lie within the buffer.
        if (at + 2 > data.size() || (data[at] & 0x3F) != 0x08 || data[at + 1] < 10 ||
            at + 2 + data[at + 1] > data.size())
            return false;
        page.assign(data.begin() + at, data.begin() + at + 2 + data[at + 1]);
        return true;
    }

    bool getCache(void* out, u32 outSize, u32* returned)
    {
        if (!out || outSize < sizeof(DiskCacheInformation))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        DiskCacheInformation info = {};
        std::vector<u8> page;
        std::string file = cacheTypeFile();
        // The drive's caching page is preferred over cache_type. Byte 0's top bit gives the
        // savable flag, byte 2's 0x04 bit means write cache on, and its 0x01 bit means read cache
        // off, hence the inversion. parametersSavable stays 0 when only cache_type answers.
        if (senseCachingPage(page)) {
            info.parametersSavable = (page[0] & 0x80) ? 1 : 0;
            info.writeCacheEnabled = (page[2] & 0x04) ? 1 : 0;
            info.readCacheEnabled = (page[2] & 0x01) ? 0 : 1;
        } else if (!file.empty()) {
            std::string type = readSysText(file);
            if (type.empty())
                return fail(ERROR_INVALID_FUNCTION);
            info.writeCacheEnabled = type.find("write back") != std::string::npos ? 1 : 0;
            // "write back" anywhere means write cache on, and "none" or any ", no read" means read
            // cache off.
            info.readCacheEnabled = (type == "none" || type.find("no read") != std::string::npos) ? 0 : 1;
        } else {
            return fail(ERROR_INVALID_FUNCTION);
        }
        std::memcpy(out, &info, sizeof(info));
        *returned = sizeof(info);
        return true;
    }

    // Switches the write cache through the sd driver where it offers it (it sends MODE SELECT
    // itself and keeps its own view right), else with MODE SELECT of the sensed caching page.
    bool setCache(const void* in, u32 inSize)
    {
        if (!in || inSize < sizeof(DiskCacheInformation))
            return fail(ERROR_INVALID_PARAMETER);
        DiskCacheInformation info;
        std::memcpy(&info, in, sizeof(info));
        bool write = info.writeCacheEnabled != 0;
        bool read = info.readCacheEnabled != 0;
        std::string file = cacheTypeFile();
        if (!file.empty()) {
            // The index adds 2 for write cache and 1 for no read cache: write on with read off
            // gives 3, "write back, no read", and write off with read on gives 0, "write through".
            static const char* const types[] = {"write through", "none", "write back", "write back, no read"};
            const char* type = types[(write ? 2 : 0) + (read ? 0 : 1)];
            int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                // errno is captured before close can change it. A short write counts as a failure
                // rather than a fallback.
                ssize_t n = ::write(fd, type, std::strlen(type));
                int err = errno;
                ::close(fd);
                if (n == static_cast<ssize_t>(std::strlen(type)))
                    return true;
                return fail(errorFromErrno(err));
            }
        }
        // Reached when there is no cache_type file or it cannot be opened: the current caching
        // page is edited and sent back.
        std::vector<u8> page;
        if (!senseCachingPage(page))
            return fail(ERROR_INVALID_FUNCTION);
        // The savable flag reported by MODE SENSE is cleared before the page is sent back. Then
        // the write-enable and read-disable bits are set from the request.
        page[0] &= 0x7F;
        page[2] = static_cast<u8>((page[2] & ~0x05) | (write ? 0x04 : 0) | (read ? 0 : 0x01));
        // The parameter list is an 8-byte zero header with no block descriptors, followed by the
        // page. Its length goes in cdb[8], so a 20-byte page gives 28.
        std::vector<u8> data(8, 0);
        data.insert(data.end(), page.begin(), page.end());
        const u8 cdb[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, static_cast<u8>(data.size()), 0};
        if (!scsiCommand(cdb, sizeof(cdb), SG_DXFER_TO_DEV, data.data(), static_cast<u32>(data.size())))
            return fail(ERROR_IO_DEVICE);
        return true;
    }

    // The failure prediction of an ATA drive: SMART RETURN STATUS for the verdict, SMART READ
    // DATA for the vendor-specific bytes. A drive the drive-command requests do not reach
    // has none.
    bool predictFailure(void* out, u32 outSize, u32* returned)
    {
        if (!out || outSize < sizeof(StoragePredictFailure))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        // The verdict comes back in the cylinder registers task[4] and task[5], and only the pair
        // 0xF4 and 0x2C is read as a predicted failure.
        unsigned char task[7] = {kAtaSmart, 0xDA, 0, 0, 0x4F, 0xC2, 0};
        if (::ioctl(m_fd, HDIO_DRIVE_TASK, task) != 0) {
            int err = errno;
            // EIO means the drive was reached but failed the command. Any other errno is taken to
            // mean the drive-command requests do not reach this device.
            return fail(err == EIO ? ERROR_IO_DEVICE : ERROR_INVALID_FUNCTION);
        }
        StoragePredictFailure reply = {};
        reply.predictFailure = task[4] == 0xF4 && task[5] == 0x2C;
        // SMART READ DATA fetches one 512-byte sector. If it fails, the vendor bytes stay zero and
        // the request still succeeds with the verdict alone.
        std::vector<unsigned char> args(4 + 512, 0);
        args[0] = kAtaSmart;
        args[2] = 0xD0;
        args[3] = 1;
        if (::ioctl(m_fd, HDIO_DRIVE_CMD, args.data()) == 0)
            std::memcpy(reply.vendorSpecific, args.data() + 4, 512);
        std::memcpy(out, &reply, sizeof(reply));
        *returned = sizeof(reply);
        return true;
    }

    bool mediaTypes(void* out, u32 outSize, u32* returned)
    {
        if (!out || outSize < 8)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        // Answers only for block devices, with a fixed 8-byte reply: the disk device type followed
        // by a zero.
        if (sysfsFolder().empty())
            return fail(ERROR_INVALID_FUNCTION);
        u32 words[2] = {FILE_DEVICE_DISK, 0};
        std::memcpy(out, words, sizeof(words));
        *returned = sizeof(words);
        return true;
    }

    bool volumeDirty(void* out, u32 outSize, u32* returned)
    {
        std::string folder = sysfsFolder();
        // Only partitions have a partition attribute in sysfs, so whole disks and non-block files
        // are refused before the buffer is checked. A partition is always reported clean, as 0.
        if (folder.empty() || ::access((folder + "/partition").c_str(), F_OK) != 0)
            return fail(ERROR_INVALID_FUNCTION);
        if (!out || outSize < 4)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        u32 clean = 0;
        std::memcpy(out, &clean, sizeof(clean));
        *returned = sizeof(clean);
        return true;
    }

    std::string m_path;
    int m_fd;
};

}  // namespace

std::unique_ptr<Device> openLinuxDevice(const std::string& path, u32 access, u32 shareMode)
{
    int flags = O_CLOEXEC;
    // Write-data access or bit 0x40000000 opens the device read-write; any other mask opens it
    // read-only.
    if (access & (FILE_WRITE_DATA | 0x40000000u))
        flags |= O_RDWR;
    else
        flags |= O_RDONLY;
    // A mask with none of the data or high access bits opens with O_NONBLOCK.
    if (!(access & (FILE_READ_DATA | FILE_WRITE_DATA | 0xC0000000u)))
        flags |= O_NONBLOCK;
    // A share mode of 0 asks for O_EXCL. On a block device, Linux fails that with EBUSY while the
    // device is in use, and that case is reported as ERROR_SHARING_VIOLATION below.
    if (shareMode == 0)
        flags |= O_EXCL;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        int err = errno;
        if (err == EBUSY && shareMode == 0)
            setLastError(ERROR_SHARING_VIOLATION);
        else
            setLastErrorFromErrno(err);
        return nullptr;
    }
    return std::make_unique<LinuxDevice>(path, fd);
}

}  // namespace Platform
