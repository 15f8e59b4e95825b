#include "platform/DeviceIoLinux.h"

#include "platform/Errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
    LinuxDevice(const std::string& path, int fd) : m_path(path), m_fd(fd) {}
    ~LinuxDevice() override { ::close(m_fd); }

    const std::string& path() const override { return m_path; }

    bool control(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned,
                 DirectData direct) override
    {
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

    std::string sysfsFolder() const
    {
        struct stat st;
        if (::fstat(m_fd, &st) != 0 || !S_ISBLK(st.st_mode))
            return std::string();
        return "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }

    bool scsiPassThrough(const void* in, u32 inSize, void* out, u32 outSize, u32* returned, DirectData direct)
    {
        if (!in || !out || inSize < sizeof(ScsiPassThroughDirect) || outSize < sizeof(ScsiPassThroughDirect))
            return fail(ERROR_INVALID_PARAMETER);
        ScsiPassThroughDirect request;
        std::memcpy(&request, in, sizeof(request));
        if (request.cdbLength == 0 || request.cdbLength > sizeof(request.cdb) ||
            request.dataTransferLength > direct.size)
            return fail(ERROR_INVALID_PARAMETER);
        u8 sense[255] = {};
        u32 senseRoom = request.senseInfoLength;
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
        io.timeout = request.timeOutValue * 1000;
        if (request.dataTransferLength == 0 || request.dataIn == SCSI_IOCTL_DATA_UNSPECIFIED)
            io.dxfer_direction = SG_DXFER_NONE;
        else if (request.dataIn == SCSI_IOCTL_DATA_IN)
            io.dxfer_direction = SG_DXFER_FROM_DEV;
        else
            io.dxfer_direction = SG_DXFER_TO_DEV;
        if (::ioctl(m_fd, SG_IO, &io) != 0)
            return fail(setLastErrorFromErrno());
        if (io.host_status == kSgHostTimeout)
            return fail(ERROR_SEM_TIMEOUT);
        if (io.host_status != 0 && io.sb_len_wr == 0)
            return fail(ERROR_IO_DEVICE);

        request.scsiStatus = io.status;
        request.dataTransferLength = io.dxfer_len - static_cast<u32>(io.resid > 0 ? io.resid : 0);
        std::memcpy(out, &request, sizeof(request));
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
        if (!in || !out || inSize < sizeof(SendCmdInParams) || outSize < sizeof(SendCmdOutParams))
            return fail(ERROR_INVALID_PARAMETER);
        SendCmdInParams params;
        std::memcpy(&params, in, sizeof(params));
        const IdeRegs& r = params.driveRegs;
        SendCmdOutParams result = {};
        u8* data = static_cast<u8*>(out) + sizeof(SendCmdOutParams);
        u32 room = outSize - sizeof(SendCmdOutParams);

        bool returnsRegisters = r.commandReg == kAtaSmart && r.featuresReg == 0xDA;
        if (returnsRegisters) {
            unsigned char task[7] = {r.commandReg, r.featuresReg, r.sectorCountReg, r.sectorNumberReg,
                                     r.cylLowReg, r.cylHighReg, r.driveHeadReg};
            if (::ioctl(m_fd, HDIO_DRIVE_TASK, task) != 0)
                return fail(setLastErrorFromErrno());
            IdeRegs back = {task[1], task[2], task[3], task[4], task[5], task[6], task[0], 0};
            u32 count = room < sizeof(back) ? room : static_cast<u32>(sizeof(back));
            std::memcpy(data, &back, count);
            result.bufferSize = count;
            std::memcpy(out, &result, sizeof(result));
            *returned = sizeof(SendCmdOutParams) + count;
            return true;
        }

        u32 sectors = (r.commandReg == kAtaIdentify) ? 1 : r.sectorCountReg;
        std::vector<unsigned char> args(4 + sectors * 512, 0);
        args[0] = r.commandReg;
        args[1] = (r.commandReg == kAtaIdentify) ? 0 : r.sectorNumberReg;
        args[2] = r.featuresReg;
        args[3] = static_cast<unsigned char>(sectors);
        if (r.commandReg == kAtaSmart && sectors && inSize >= sizeof(SendCmdInParams) + sectors * 512)
            std::memcpy(args.data() + 4, static_cast<const u8*>(in) + sizeof(SendCmdInParams), sectors * 512);
        if (::ioctl(m_fd, HDIO_DRIVE_CMD, args.data()) != 0)
            return fail(setLastErrorFromErrno());
        u32 count = sectors * 512 < room ? sectors * 512 : room;
        std::memcpy(data, args.data() + 4, count);
        result.bufferSize = count;
        std::memcpy(out, &result, sizeof(result));
        *returned = sizeof(SendCmdOutParams) + count;
        return true;
    }

    bool storageQuery(const void* in, u32 inSize, void* out, u32 outSize, u32* returned)
    {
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
        char resolved[4096];
        ssize_t n = ::readlink(folder.c_str(), resolved, sizeof(resolved) - 1);
        std::string link = n > 0 ? std::string(resolved, static_cast<size_t>(n)) : std::string();

        StorageDeviceDescriptor d = {};
        d.version = sizeof(d);
        d.busType = link.find("/usb") != std::string::npos    ? BusTypeUsb
                    : link.find("/nvme") != std::string::npos ? BusTypeNvme
                    : link.find("/ata") != std::string::npos  ? BusTypeSata
                                                              : BusTypeScsi;
        d.removableMedia = readSysText(folder + "/removable") == "1";
        std::string texts;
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
        d.size = static_cast<u32>(sizeof(d) + texts.size());
        u32 count = d.size < outSize ? d.size : outSize;
        const u8* header = reinterpret_cast<const u8*>(&d);
        std::vector<u8> block(header, header + sizeof(d));
        block.insert(block.end(), texts.begin(), texts.end());
        std::memcpy(out, block.data(), count);
        *returned = count;
        return true;
    }

    bool mediaTypes(void* out, u32 outSize, u32* returned)
    {
        if (!out || outSize < 8)
            return fail(ERROR_INSUFFICIENT_BUFFER);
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
    if (access & (FILE_WRITE_DATA | 0x40000000u))
        flags |= O_RDWR;
    else
        flags |= O_RDONLY;
    if (!(access & (FILE_READ_DATA | FILE_WRITE_DATA | 0xC0000000u)))
        flags |= O_NONBLOCK;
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
