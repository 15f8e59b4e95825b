/*
 * Builds the ATA task-file registers and 512-byte sector buffers of the command classes. Each
 * command has a current and a previous 7-byte block for input and for output. 48-bit commands
 * spread the sector count and LBA over both blocks, while 28-bit ones use only the current block
 * plus the low nibble of the device register. Constructors fix the opcode, direction and starting
 * buffer size. The setters encode counts, addresses and TRIM ranges, and the getters decode the
 * same layout. describe output feeds describeText for log lines.
 */
#include "devices/ATACommand.h"

#include "devices/DevOpFunctions.h"
#include "platform/StorageCommands.h"
#include "runtime/Log.h"

#include <cstring>
#include <ostream>
#include <sstream>

namespace DevOp {

std::string Operation::describeText() const
{
    // The virtual describe is used, so subclasses' longer descriptions appear in the string.
    std::ostringstream os;
    describe(os);
    return os.str();
}

ATACommand::ATACommand(u32 commandCode, EDataDirection direction, bool is48Bit, bool isDMA)
    : IOCTLOperation(otATA), m_commandCode(commandCode), m_direction(direction), m_is48Bit(is48Bit), m_isDMA(isDMA)
{
    // Only the low byte of the opcode fits the command register; the full code stays in
    // m_commandCode.
    m_inputCurrent[regCommand] = static_cast<u8>(commandCode);
}

void ATACommand::describe(std::ostream& os) const
{
    os << ataCommandName(m_commandCode) << " (MS " << static_cast<int>(m_masterSlave) << ")";
}

void ATACommand::setBufferSectors(u16 n)
{
    // When resize fails, the count drops to 0, so getNumberOfEntries becomes 0 and every entry
    // accessor refuses any index.
    if (n == m_bufferSectors)
        return;
    // When memory runs out the buffer is gone, and the count says so.
    m_bufferSectors = m_buffer.resize(static_cast<size_t>(n) * 512) ? n : 0;
}

bool ATACommand::setSectorCount(u16 n)
{
    // For 48-bit the low byte goes in the current block and the high byte in the previous one: 300
    // (0x012C) gives 0x2C current and 0x01 previous. Zero is accepted here.
    if (m_is48Bit) {
        m_inputCurrent[regSectorCount] = static_cast<u8>(n);
        m_inputPrevious[regSectorCount] = static_cast<u8>(n >> 8);
        return true;
    }
    // 28-bit commands reject counts above 255 and leave the register as it was.
    if (n > 255) {
        LOG_WARNING << "Attempt to set SectorCount to " << n << " - Doesn't fit in 8 bits";
        return false;
    }
    m_inputCurrent[regSectorCount] = static_cast<u8>(n);
    return true;
}

u16 ATACommand::getSectorCount() const
{
    if (m_is48Bit)
        return static_cast<u16>(m_inputPrevious[regSectorCount] * 256 + m_inputCurrent[regSectorCount]);
    return m_inputCurrent[regSectorCount];
}

bool ATACommand::setTransferSectors(u16 n)
{
    // The buffer is resized only after the count is stored, so a zero or oversized count changes
    // neither.
    if (n == 0 || !setSectorCount(n))
        return false;
    setBufferSectors(n);
    return true;
}

bool ATACommand::setLBA(u64 lba)
{
    if (m_is48Bit) {
        if (lba >> 48) {
            LOG_WARNING << "Attempt to set LBA to " << lba << " - Doesn't fit in 48 bits";
            return false;
        }
        // LBA bytes 0–2 go to current low/mid/high and bytes 3–5 to previous: 0x0123456789 gives
        // current 89 67 45 and previous 23 01 00.
        for (int i = 0; i < 3; ++i) {
            m_inputCurrent[regLBALow + i] = static_cast<u8>(lba >> (8 * i));
            m_inputPrevious[regLBALow + i] = static_cast<u8>(lba >> (24 + 8 * i));
        }
        return true;
    }
    if (lba >> 28) {
        LOG_WARNING << "Attempt to set LBA to " << lba << " - Doesn't fit in 28 bits";
        return false;
    }
    for (int i = 0; i < 3; ++i)
        m_inputCurrent[regLBALow + i] = static_cast<u8>(lba >> (8 * i));
    // Bits 24–27 fill the device register's low nibble; its high nibble (LBA-mode and DEV bits) is
    // kept.
    m_inputCurrent[regDevice] = static_cast<u8>((m_inputCurrent[regDevice] & 0xF0) | ((lba >> 24) & 0x0F));
    return true;
}

namespace {
// Inverse of setLBA, shared by the input and output register blocks.
u64 lbaOf(const u8* current, const u8* previous, bool is48Bit)
{
    u64 lba = 0;
    for (int i = 0; i < 3; ++i)
        lba |= static_cast<u64>(current[regLBALow + i]) << (8 * i);
    if (is48Bit) {
        for (int i = 0; i < 3; ++i)
            lba |= static_cast<u64>(previous[regLBALow + i]) << (24 + 8 * i);
    } else {
        lba |= static_cast<u64>(current[regDevice] & 0x0F) << 24;
    }
    return lba;
}
}  // namespace

u64 ATACommand::getLBA() const
{
    return lbaOf(m_inputCurrent, m_inputPrevious, m_is48Bit);
}

u64 ATACommand::getResultLBA() const
{
    // The output blocks hold only what the device returned; see wantsResultRegisters.
    return lbaOf(m_outputCurrent, m_outputPrevious, m_is48Bit);
}

void ATACommand::setMasterSlave(EMasterSlave ms)
{
    // DEV is cleared first, so switching from slave to master drops it; msMaster and msUndefined
    // both leave it clear.
    m_inputCurrent[regDevice] &= static_cast<u8>(~kDeviceDEV);
    m_masterSlave = ms;
    if (ms == msSlave)
        m_inputCurrent[regDevice] |= kDeviceDEV;
}

void ATACommand::setLBAMode()
{
    // Keeps the low five bits (LBA nibble and DEV), clears bits 5–7 and sets 0x40.
    m_inputCurrent[regDevice] = static_cast<u8>((m_inputCurrent[regDevice] & 0x1F) | 0x40);
}

ATACommandIdentifyDevice::ATACommandIdentifyDevice() : ATACommand(Platform::AtaOpcode::IDENTIFY_DEVICE, dirIn, false, false)
{
    setBufferSectors(1);
    setSectorCount(1);
}

ATACommandDataSetManagement::ATACommandDataSetManagement() : ATACommand(Platform::AtaOpcode::DATA_SET_MANAGEMENT, dirOut, true, true)
{
    // Features bit 0 is the TRIM bit; one sector gives 64 empty entries to start.
    inputCurrent()[regFeatures] = 0x01;
    setLBAMode();
    setSectorCount(1);
    setBufferSectors(1);
}

void ATACommandDataSetManagement::resetRanges()
{
    // Does nothing unless the TRIM bit is set; otherwise it shrinks to one sector and zeroes it,
    // so every entry reads empty.
    if (!(inputCurrent()[regFeatures] & 0x01))
        return;
    setSectorCount(1);
    setBufferSectors(1);
    // Zeroing is skipped when there is no buffer.
    if (getBuffer())
        std::memset(getBuffer(), 0, 512);
}

void ATACommandDataSetManagement::setRangeSectors(u16 n)
{
    // Compares against the buffer size, not the sector count register.
    if (n == getBufferSectors())
        return;
    // New sectors come zeroed from the buffer's resize.
    setSectorCount(n);
    setBufferSectors(n);
}

int ATACommandDataSetManagement::findFreeEntry() const
{
    static const u8 empty[8] = {};
    const u8* buffer = getBuffer();
    // Returns the first all-zero entry, or -1 when all are used. A range of LBA 0 and count 0
    // counts as free.
    for (int i = 0; i < getNumberOfEntries(); ++i)
        if (std::memcmp(buffer + 8 * i, empty, 8) == 0)
            return i;
    return -1;
}

bool ATACommandDataSetManagement::setEntry(int index, const u8 entry[8])
{
    if (index < 0 || index >= getNumberOfEntries())
        return false;
    std::memcpy(getBuffer() + 8 * index, entry, 8);
    return true;
}

bool ATACommandDataSetManagement::getEntry(int index, u8 entry[8]) const
{
    if (index < 0 || index >= getNumberOfEntries())
        return false;
    std::memcpy(entry, getBuffer() + 8 * index, 8);
    return true;
}

bool ATACommandDataSetManagement::setRange(int index, u64 lba, u16 count)
{
    u8 entry[8];
    // LBA 0x1000 with count 8 gives 00 10 00 00 00 00 08 00. LBA bits above 48 are silently
    // dropped.
    for (int i = 0; i < 6; ++i)
        entry[i] = static_cast<u8>(lba >> (8 * i));
    entry[6] = static_cast<u8>(count);
    entry[7] = static_cast<u8>(count >> 8);
    return setEntry(index, entry);
}

u64 ATACommandDataSetManagement::getEntryLBA(int index) const
{
    u8 entry[8];
    if (!getEntry(index, entry))
        return 0;
    u64 lba = 0;
    for (int i = 0; i < 6; ++i)
        lba |= static_cast<u64>(entry[i]) << (8 * i);
    return lba;
}

u16 ATACommandDataSetManagement::getEntrySectors(int index) const
{
    u8 entry[8];
    if (!getEntry(index, entry))
        return 0;
    return static_cast<u16>(entry[6] | (entry[7] << 8));
}

void ATACommandDataSetManagement::describe(std::ostream& os) const
{
    ATACommand::describe(os);
    int shown = 0;
    // Empty entries are skipped; after ten shown ones, a further non-empty entry prints " ..." and
    // stops.
    for (int i = 0; i < getNumberOfEntries(); ++i) {
        u16 count = getEntrySectors(i);
        u64 lba = getEntryLBA(i);
        if (count == 0 && lba == 0)
            continue;
        if (shown == 10) {
            os << " ...";
            return;
        }
        os << "(" << i << ")[" << lba << "," << count << "]";
        ++shown;
    }
}

ATACommandReadLogExt::ATACommandReadLogExt() : ATACommand(Platform::AtaOpcode::READ_LOG_EXT, dirIn, true, false)
{
    setSectorCount(1);
    setBufferSectors(1);
    setLBAMode();
}

void ATACommandReadLogExt::setPageNumber(u16 page)
{
    // Page low byte goes to current LBA mid, high byte to previous.
    inputCurrent()[regLBAMid] = static_cast<u8>(page);
    inputPrevious()[regLBAMid] = static_cast<u8>(page >> 8);
}

u16 ATACommandReadLogExt::getPageNumber() const
{
    return static_cast<u16>(inputPrevious()[regLBAMid] * 256 + inputCurrent()[regLBAMid]);
}

void ATACommandReadLogExt::setSingleSector()
{
    setSectorCount(1);
    setBufferSectors(1);
}

ATACommandSmart::ATACommandSmart(u8 subCommand) : ATACommand(Platform::AtaOpcode::SMART, smartDirection(subCommand), false, false)
{
    inputCurrent()[regFeatures] = subCommand;
    // Puts 0x4F in LBA mid and 0xC2 in LBA high; 28-bit, so the device nibble stays clear.
    setLBA(0xC24F00);
    // Only the subcommands that move data get a one-sector buffer and count.
    if (subCommand == Platform::SmartFeature::READ_DATA || subCommand == Platform::SmartFeature::READ_THRESHOLDS || subCommand == Platform::SmartFeature::READ_LOG || subCommand == Platform::SmartFeature::WRITE_LOG) {
        setSectorCount(1);
        setBufferSectors(1);
    }
    // The health verdict is in the returned LBA mid and high registers.
    if (subCommand == Platform::SmartFeature::RETURN_STATUS)
        setWantsResultRegisters(true);
}

EDataDirection ATACommandSmart::smartDirection(u8 subCommand)
{
    switch (subCommand) {
    case Platform::SmartFeature::READ_DATA:
    case Platform::SmartFeature::READ_THRESHOLDS:
    case Platform::SmartFeature::READ_LOG:
        return dirIn;
    case Platform::SmartFeature::WRITE_LOG:
        return dirOut;
    default:
        return dirNone;
    }
}

void ATACommandSmart::setAutosave(bool on)
{
    inputCurrent()[regSectorCount] = on ? 0xF1 : 0x00;
}

bool ATACommandSmart::isAutosave() const
{
    // The previous-byte check only matters for 48-bit commands; SMART commands are built 28-bit,
    // so here it always passes.
    return inputCurrent()[regSectorCount] == 0xF1 && (!is48Bit() || inputPrevious()[regSectorCount] == 0);
}

void ATACommandSmart::describe(std::ostream& os) const
{
    ATACommand::describe(os);
    os << " SC ";
    switch (getSubCommand()) {
    case Platform::SmartFeature::READ_DATA:
        os << "READ DATA";
        break;
    case Platform::SmartFeature::READ_THRESHOLDS:
        os << "READ THRESHOLDS";
        break;
    case Platform::SmartFeature::ATTRIBUTE_AUTOSAVE:
        os << "ENABLE DISABLE ATTR AUTOSAVE";
        break;
    case Platform::SmartFeature::EXECUTE_OFFLINE_IMMEDIATE:
        os << "EXEC OFFLINE";
        break;
    case Platform::SmartFeature::READ_LOG:
        os << "READ LOG (" << static_cast<int>(getLogAddress()) << "," << static_cast<int>(inputCurrent()[regSectorCount])
           << ")";
        break;
    case Platform::SmartFeature::WRITE_LOG:
        os << "WRITE LOG";
        break;
    case Platform::SmartFeature::ENABLE_OPERATIONS:
        os << "ENABLE";
        break;
    case Platform::SmartFeature::DISABLE_OPERATIONS:
        os << "DISABLE";
        break;
    case Platform::SmartFeature::RETURN_STATUS:
        os << "RETURN STATUS";
        break;
    default:
        os << static_cast<int>(getSubCommand());
        break;
    }
}

ATACommandReadDMAExt::ATACommandReadDMAExt() : ATACommand(Platform::AtaOpcode::READ_DMA_EXT, dirIn, true, true)
{
    // No count or buffer is set, so isValid fails until the caller sets both. With 4096-byte
    // blocks and count 2, the buffer needs 16 sectors.
    setLBAMode();
}

}  // namespace DevOp
