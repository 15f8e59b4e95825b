/*
 * Emulates a disk drive backed by an image file, answering ATA commands (IDENTIFY, SMART, log
 * reads and writes, DMA reads and writes, TRIM, write-cache features) and a few SCSI commands from
 * the values of a MachineDrive record, with faults that record injects. m_mutex guards the mutable
 * state that commands change: SMART and write-cache switches, self-test progress and history, host
 * logs, SCT data, command counts and trimmed ranges. Self-test progress is derived from an
 * emulated clock that advanceClock can push forward, and updateSelfTest refreshes it at the start
 * of each ATA command. A separate gate under m_gateMutex lets holdWrites, waitForHeldWrite,
 * permitWrite and releaseWrites stop, observe and release callers of beforeBlockWrite one at a
 * time.
 */
#include "platform/emulated/EmulatedDrive.h"

#include "platform/Errors.h"
#include "platform/StorageCommands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr u8 kStatusOK = AtaStatus::OK;
constexpr u8 kStatusError = AtaStatus::ERROR;
constexpr u8 kErrorAbort = AtaError::ABORT;
constexpr u8 kErrorIdNotFound = AtaError::ID_NOT_FOUND;
constexpr u8 kErrorUncorrectable = AtaError::UNCORRECTABLE;

constexpr u8 kSenseIllegalRequest = SenseKey::ILLEGAL_REQUEST;

// Stores a 16-bit value little-endian at byte offset 2*word, e.g. word 60 with 0x1234 gives
// data[120]=0x34 and data[121]=0x12.
void putWord(u8* data, int word, u16 value)
{
    data[2 * word] = static_cast<u8>(value);
    data[2 * word + 1] = static_cast<u8>(value >> 8);
}

// An IDENTIFY text field: two characters per word, the first in the high byte, blank-padded.
void putText(u8* data, int firstWord, int words, const std::string& text)
{
    // Text longer than words*2 characters is cut off; shorter text is padded with blanks.
    for (int i = 0; i < words * 2; ++i) {
        char c = i < static_cast<int>(text.size()) ? text[static_cast<size_t>(i)] : ' ';
        // i^1 swaps the two bytes of each word, so "AB" at word 10 puts 'A' in data[21] (the high
        // byte) and 'B' in data[20].
        data[2 * firstWord + (i ^ 1)] = static_cast<u8>(c);
    }
}

// Low-order byte first; only the lowest `bytes` bytes of the value are stored.
void putLE(u8* data, u64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        data[i] = static_cast<u8>(value >> (8 * i));
}

// High-order byte first, as SCSI wants: 512 in 4 bytes gives 00 00 02 00.
void putBE(u8* data, u64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        data[bytes - 1 - i] = static_cast<u8>(value >> (8 * i));
}

// Makes the 512 bytes sum to zero in their last byte.
void seal(u8* data)
{
    // The sum wraps modulo 256, so storing its negation in byte 511 makes all 512 bytes add up to
    // zero; a sum of 0x37 gives data[511]=0xC9.
    u8 sum = 0;
    for (int i = 0; i < 511; ++i)
        sum = static_cast<u8>(sum + data[i]);
    data[511] = static_cast<u8>(-sum);
}

// Fills exactly size bytes with no terminator; longer text is truncated.
void copyPadded(u8* dst, const std::string& text, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        dst[i] = static_cast<u8>(i < text.size() ? text[i] : ' ');
}

}  // namespace

// m_sectors is the whole number of blocks that fit: 1,000,000 bytes at 4096 per block give 244
// sectors, the rest of the size going unused. m_start is the zero of the emulated clock.
EmulatedDrive::EmulatedDrive(const MachineDrive& record)
    : m_record(record),
      m_blockSize(record.blockSize),
      m_sectors(record.sizeBytes / record.blockSize),
      m_smartEnabled(record.smartEnabled),
      m_writeCache(record.writeCache),
      m_start(std::chrono::steady_clock::now()),
      m_testStatus(record.selfTestStatus)
{
}

// The image is opened lazily by openImage, so a drive that never transferred data has nothing to
// close.
EmulatedDrive::~EmulatedDrive()
{
    if (m_image >= 0)
        ::close(m_image);
}

// Locked because SMART ENABLE/DISABLE OPERATIONS change the flag inside executeAta on another
// thread.
bool EmulatedDrive::smartEnabled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_smartEnabled;
}

bool EmulatedDrive::writeCacheEnabled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writeCache;
}

// The first requestError fault naming this kind or "any" decides; 0 means the request goes
// through. Only the record is read, so no lock is taken.
i32 EmulatedDrive::requestFault(const std::string& kind) const
{
    for (const MachineFault& f : m_record.faults)
        if (f.kind == MachineFault::requestError && (f.request == kind || f.request == "any"))
            return f.error;
    return 0;
}

// An exclusive holder blocks every other open; an exclusive open needs no other open and a record
// that allows it. After two shared opens, an exclusive request returns false.
bool EmulatedDrive::acquire(bool exclusive)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_exclusive || (exclusive && (m_opens > 0 || m_record.refusesExclusiveOpen)))
        return false;
    ++m_opens;
    m_exclusive = exclusive;
    return true;
}

// The caller passes the flag it acquired with; the open count never goes below zero.
void EmulatedDrive::release(bool exclusive)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_opens > 0)
        --m_opens;
    if (exclusive)
        m_exclusive = false;
}

// Moving the clock forward lets a running self-test reach its end without real waiting; the effect
// shows at the next updateSelfTest.
void EmulatedDrive::advanceClock(std::chrono::seconds seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clockOffset += seconds;
}

// Seconds since construction plus any advance, as a fraction. It reads m_clockOffset without
// locking; its callers here run under m_mutex.
double EmulatedDrive::now() const
{
    auto elapsed = std::chrono::steady_clock::now() - m_start + m_clockOffset;
    return std::chrono::duration<double>(elapsed).count();
}

// The raw value of the attribute with id 9, cut to 16 bits (a raw of 70000 gives 4464), or 0 when
// the record has no such attribute.
u16 EmulatedDrive::powerOnHours() const
{
    for (const MachineAttribute& a : m_record.attributes)
        if (a.id == 9)
            return static_cast<u16>(a.raw);
    return 0;
}

// Opens once and keeps the descriptor; a missing file is created, and a file shorter than the
// record's size is extended, while a longer one is left as it is.
bool EmulatedDrive::openImage()
{
    if (m_image >= 0)
        return true;
    int fd = ::open(m_record.image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat st;
    // On failure the descriptor is closed and m_image stays negative, so the next transfer tries
    // again.
    if (::fstat(fd, &st) != 0 ||
        (static_cast<u64>(st.st_size) < m_record.sizeBytes && ::ftruncate(fd, static_cast<off_t>(m_record.sizeBytes)) != 0)) {
        ::close(fd);
        return false;
    }
    m_image = fd;
    return true;
}

// Only error and status change; the other registers keep the echoed values.
void EmulatedDrive::abortRegisters(AtaTaskFile& out, u8 error) const
{
    out.current[rError] = error;
    out.current[rStatus] = kStatusError;
}

// The self-test is brought up to date first, so the command sees the current progress and a test
// that ran out is logged before any log read.
AtaOutcome EmulatedDrive::executeAta(const AtaTaskFile& in, bool is48, u8* data, u32 dataSize, bool slave)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    updateSelfTest();
    AtaOutcome outcome;
    AtaTaskFile& out = outcome.registers;
    // Registers come back as they were sent, with the status (and error) of the outcome.
    std::memcpy(out.current, in.current, 7);
    if (is48)
        std::memcpy(out.previous, in.previous, 7);
    out.current[rError] = 0;
    out.previous[rFeatures] = 0;
    out.previous[rCommand] = 0;
    out.current[rStatus] = kStatusOK;
    u8 command = in.current[rCommand];
    AtaTaskFile regs = in;
    // For 28-bit commands the previous set is zeroed, so the 16-bit count, page and 48-bit LBA
    // that the helpers assemble get zero high bytes whatever the caller left there.
    if (!is48)
        std::memset(regs.previous, 0, sizeof(regs.previous));
    // Counted before fault injection, so commands that are made to fail or time out still show in
    // commandCount.
    countCommand(regs);

    // requestError faults belong to requestFault and are skipped; a negative features or lbaLow
    // matches any value. The first matching fault decides: a timeout returns with status still OK
    // and timedOut set, any other kind aborts.
    for (const MachineFault& f : m_record.faults) {
        if (f.kind == MachineFault::requestError || f.command != command ||
            (f.features >= 0 && f.features != in.current[rFeatures]) ||
            (f.lbaLow >= 0 && f.lbaLow != in.current[rLow]))
            continue;
        if (f.kind == MachineFault::commandTimeout) {
            outcome.timedOut = true;
            return outcome;
        }
        abortRegisters(out, kErrorAbort);
        return outcome;
    }

    bool ok = true;
    switch (command) {
    case AtaOpcode::IDENTIFY_DEVICE:
        if (dataSize < 512)
            ok = false;
        else
            buildIdentify(data, slave);
        break;
    case AtaOpcode::SMART:
        ok = smartCommand(regs, data, dataSize, out);
        break;
    case AtaOpcode::READ_LOG_EXT: {
        // Both values take their high byte from the previous set: current count 2 with previous 0
        // reads two pages; current mid 1 starts at page 1.
        u32 count = regs.current[rCount] | (regs.previous[rCount] << 8);
        u32 page = regs.current[rMid] | (regs.previous[rMid] << 8);
        if (isHostLog(regs.current[rLow]))
            ok = readHostLog(regs.current[rLow], page, count, data, dataSize);
        else if (isDeviceLog(regs.current[rLow]))
            ok = readDeviceLog(regs.current[rLow], page, count, data, dataSize);
        else
            ok = count == 1 && page == 0 && dataSize >= 512 && buildLog(regs.current[rLow], true, data);
        break;
    }
    case AtaOpcode::DATA_SET_MANAGEMENT:
        // Needs a record with TRIM and bit 0 of features; trim itself checks the range list.
        ok = m_record.trim && (regs.current[rFeatures] & 0x01) && trim(regs, data, dataSize);
        break;
    case AtaOpcode::READ_DMA_EXT:
    case AtaOpcode::WRITE_DMA_EXT:
        // transfer sets its own error registers (ID NOT FOUND, UNCORRECTABLE) or an injected
        // error, so it returns directly instead of being overwritten by the abort below.
        if (!transfer(command == AtaOpcode::WRITE_DMA_EXT, regs, data, dataSize, outcome))
            return outcome;
        break;
    case AtaOpcode::SET_FEATURES:
        // Only the two write-cache subcommands are accepted; any other SET FEATURES aborts.
        if (regs.current[rFeatures] == SetFeature::ENABLE_WRITE_CACHE)
            m_writeCache = true;
        else if (regs.current[rFeatures] == SetFeature::DISABLE_WRITE_CACHE)
            m_writeCache = false;
        else
            ok = false;
        break;
    default:
        ok = false;
        break;
    }
    if (!ok)
        abortRegisters(out, kErrorAbort);
    return outcome;
}

bool EmulatedDrive::smartCommand(const AtaTaskFile& in, u8* data, u32 dataSize, AtaTaskFile& out)
{
    // Without the signature in mid and high, every SMART subcommand aborts.
    if (in.current[rMid] != SmartFeature::SIGNATURE_MID || in.current[rHigh] != SmartFeature::SIGNATURE_HIGH)
        return false;
    u8 sub = in.current[rFeatures];
    // While SMART is disabled, ENABLE OPERATIONS is the only subcommand accepted.
    if (!m_smartEnabled && sub != SmartFeature::ENABLE_OPERATIONS)
        return false;
    switch (sub) {
    case SmartFeature::READ_DATA:
        if (dataSize < 512)
            return false;
        buildSmartData(data);
        return true;
    case SmartFeature::READ_THRESHOLDS:
        if (dataSize < 512)
            return false;
        buildThresholds(data);
        return true;
    case SmartFeature::ATTRIBUTE_AUTOSAVE:
        // A count of 0xF1 turns autosave on; any other count turns it off.
        m_autosave = in.current[rCount] == 0xF1;
        return true;
    case SmartFeature::EXECUTE_OFFLINE_IMMEDIATE:
        return executeOffline(in.current[rLow]);
    case SmartFeature::READ_LOG:
        // SMART READ LOG has no page register: reads start at page 0 and the count is 8 bits.
        if (isHostLog(in.current[rLow]))
            return readHostLog(in.current[rLow], 0, in.current[rCount], data, dataSize);
        if (isDeviceLog(in.current[rLow]))
            return readDeviceLog(in.current[rLow], 0, in.current[rCount], data, dataSize);
        return in.current[rCount] == 1 && dataSize >= 512 && buildLog(in.current[rLow], false, data);
    case SmartFeature::WRITE_LOG:
        // Writes to 0xE0 go to the SCT command handler, writes to host logs are stored, and any
        // other address aborts.
        if (in.current[rLow] == 0xE0)
            return writeSctCommand(in.current[rCount], data, dataSize);
        return isHostLog(in.current[rLow]) && writeHostLog(in.current[rLow], in.current[rCount], data, dataSize);
    case SmartFeature::ENABLE_OPERATIONS:
        m_smartEnabled = true;
        return true;
    case SmartFeature::DISABLE_OPERATIONS:
        m_smartEnabled = false;
        return true;
    case SmartFeature::RETURN_STATUS:
        // The answer is carried in the mid and high registers, which the caller reads back from
        // the outcome.
        if (thresholdExceeded()) {
            out.current[rMid] = SmartFeature::EXCEEDED_MID;
            out.current[rHigh] = SmartFeature::EXCEEDED_HIGH;
        } else {
            out.current[rMid] = SmartFeature::SIGNATURE_MID;
            out.current[rHigh] = SmartFeature::SIGNATURE_HIGH;
        }
        return true;
    default:
        return false;
    }
}

// The record can force the answer; otherwise an attribute with value 10 and threshold 10 counts as
// exceeded, and a threshold of 0 never does.
bool EmulatedDrive::thresholdExceeded() const
{
    if (m_record.thresholdExceeded)
        return true;
    for (const MachineAttribute& a : m_record.attributes)
        if (a.threshold != 0 && a.value <= a.threshold)
            return true;
    return false;
}

u32 EmulatedDrive::selfTestSeconds(u8 number) const
{
    switch (number & 0x7F) {
    case 1:
        return m_record.shortTestSeconds;
    case 2:
        return m_record.extendedTestSeconds;
    default:
        return m_record.conveyanceTestSeconds;
    }
}

bool EmulatedDrive::executeOffline(u8 subcommand)
{
    switch (subcommand) {
    case 0x01:  // short, extended and conveyance self-tests in off-line mode
    case 0x02:
    case 0x03:
        if (m_testRunning)
            return false;
        // A second start while a test runs is refused above. Calling updateSelfTest right away
        // shows the test as running, or finishes it at once when its time is 0 seconds.
        m_testRunning = true;
        m_testNumber = subcommand;
        m_testStart = now();
        m_testSeconds = selfTestSeconds(subcommand);
        updateSelfTest();
        return true;
    case 0x81:  // the same in captive mode: the command returns when the test is done
    case 0x82:
    case 0x83:
        if (m_testRunning)
            return false;
        // A captive test ends within the command: it is logged at once, and the command fails when
        // the record says the test fails.
        m_testNumber = subcommand;
        finishSelfTest(m_record.selfTestFails ? 0x70 : 0x00);
        return !m_record.selfTestFails;
    case 0x00:  // off-line data collection: nothing to collect, done at once
        return true;
    case 0x7F:  // abort the running self-test
        // Without a running test the abort still succeeds and logs nothing.
        if (m_testRunning)
            finishSelfTest(0x10);
        return true;
    default:
        return false;
    }
}

void EmulatedDrive::updateSelfTest()
{
    if (!m_testRunning)
        return;
    // With a 120-second test, 30 seconds in gives (1 - 0.25) * 10 + 0.999999 = 8.49, so 8 and
    // status 0xF8; 0.1 seconds in gives 10.99, cut to 9.
    double elapsed = now() - m_testStart;
    if (elapsed >= m_testSeconds) {
        finishSelfTest(m_record.selfTestFails ? 0x70 : 0x00);
        return;
    }
    // Percent remaining in tens, rounded up: a test just started has 90 % left after its
    // first tenth, and never reports 0 % while it runs.
    u32 remaining = static_cast<u32>((1.0 - elapsed / m_testSeconds) * 10.0 + 0.999999);
    if (remaining > 9)
        remaining = 9;
    if (remaining < 1)
        remaining = 1;
    m_testStatus = static_cast<u8>(0xF0 | remaining);
}

void EmulatedDrive::finishSelfTest(u8 status)
{
    m_testRunning = false;
    m_testStatus = status;
    // The status finishSelfTest treats as failing gets the block half way into the drive as
    // failing LBA, 500 for 1000 sectors; other results log 0.
    u64 failing = (status & 0xF0) == 0x70 ? m_sectors / 2 : 0;
    // Each entry carries the power-on hours of the moment it is logged.
    m_selfTests.push_back({m_testNumber, status, powerOnHours(), failing});
    // The longer of the two logs keeps 21 entries.
    if (m_selfTests.size() > 21)
        m_selfTests.erase(m_selfTests.begin());
}

void EmulatedDrive::buildIdentify(u8* data, bool slave) const
{
    std::memset(data, 0, 512);
    std::string model = m_record.model;
    std::string serial = m_record.serial;
    // A slave drive built from the same record gets " B" on its model and "B" on its serial, so
    // two drives from one record can be told apart.
    if (slave) {
        model += " B";
        serial += "B";
    }
    putWord(data, 0, 0x0040);
    putWord(data, 1, 16383);
    putWord(data, 2, 0xC837);
    putWord(data, 3, 16);
    putWord(data, 6, 63);
    putText(data, 10, 10, serial);
    putText(data, 23, 4, m_record.firmware);
    putText(data, 27, 20, model);
    putWord(data, 47, 0x8010);
    putWord(data, 49, 0x2F00);
    putWord(data, 53, 0x0007);
    // The 28-bit field is capped at 0x0FFFFFFF; words 100 to 103 below carry the full count.
    u64 sectors28 = std::min<u64>(m_sectors, 0x0FFFFFFF);
    putWord(data, 60, static_cast<u16>(sectors28));
    putWord(data, 61, static_cast<u16>(sectors28 >> 16));
    putWord(data, 63, 0x0407);
    putWord(data, 64, 0x0003);
    // Deterministic read after TRIM (bit 14) and zeroed data after TRIM (bit 5).
    if (m_record.trim && m_record.trimData == MachineTrimData::zeros)
        putWord(data, 69, 0x4020);
    else if (m_record.trim && m_record.trimData == MachineTrimData::other)
        putWord(data, 69, 0x4000);
    putWord(data, 80, m_record.ataMajor);
    putWord(data, 81, m_record.ataMinor);
    putWord(data, 82, 0x0061);  // SMART, write cache, look-ahead
    putWord(data, 83, 0x7400);  // 48-bit addresses, FLUSH CACHE (EXT)
    putWord(data, 84, 0x4023);  // SMART error log, SMART self-test, general-purpose logging
    // Follows the current switches, so a SET FEATURES or SMART ENABLE/DISABLE shows in the next
    // IDENTIFY.
    putWord(data, 85, static_cast<u16>(0x0040 | (m_smartEnabled ? 0x0001 : 0) | (m_writeCache ? 0x0020 : 0)));
    putWord(data, 86, 0x3400);
    putWord(data, 87, 0x4023);
    putWord(data, 88, 0x407F);
    putWord(data, 100, static_cast<u16>(m_sectors));
    putWord(data, 101, static_cast<u16>(m_sectors >> 16));
    putWord(data, 102, static_cast<u16>(m_sectors >> 32));
    putWord(data, 103, static_cast<u16>(m_sectors >> 48));
    // Word 106 bit 12 with words 117-118: a logical sector longer than 256 words, its length in
    // words.
    if (m_blockSize > 512) {
        // A 4096-byte block gives 2048 in word 117 and 0 in word 118.
        putWord(data, 106, 0x5000);
        putWord(data, 117, static_cast<u16>(m_blockSize / 2));
        putWord(data, 118, static_cast<u16>((m_blockSize / 2) >> 16));
    } else {
        putWord(data, 106, 0x4000);
    }
    putWord(data, 169, m_record.trim ? 0x0001 : 0x0000);
    putWord(data, 206, m_record.sct ? 0x0001 : 0x0000);  // SCT Command Transport
    putWord(data, 217, m_record.rotationRate);  // 1: non-rotating medium
    // Byte 510 is set before seal, so the checksum in byte 511 covers it.
    data[510] = 0xA5;
    seal(data);
}

void EmulatedDrive::buildSmartData(u8* data)
{
    std::memset(data, 0, 512);
    // Attribute i takes the 12 bytes from offset 2 + 12i: id, flags little-endian, value, worst,
    // six raw bytes (higher raw bits are dropped), and a zero. Thirty attributes fill bytes 2 to
    // 361.
    data[0] = 0x10;
    for (size_t i = 0; i < m_record.attributes.size(); ++i) {
        const MachineAttribute& a = m_record.attributes[i];
        u8* e = data + 2 + 12 * i;
        e[0] = a.id;
        e[1] = static_cast<u8>(a.flags);
        e[2] = static_cast<u8>(a.flags >> 8);
        e[3] = a.value;
        e[4] = a.worst;
        putLE(e + 5, a.raw, 6);
    }
    data[362] = 0x00;
    // The status byte that updateSelfTest and finishSelfTest keep current.
    data[363] = m_testStatus;
    putLE(data + 364, m_record.offlineSeconds, 2);
    data[367] = m_record.offlineCapability;
    data[368] = 0x03;
    data[370] = 0x01;
    // An advertised value of 0 or more wins; otherwise seconds are rounded up to minutes and
    // capped at 255: 90 seconds give 2, 0 seconds give 0.
    auto minutes = [](int advertised, u32 s) {
        return static_cast<u8>(advertised >= 0 ? advertised : std::min<u32>((s + 59) / 60, 255));
    };
    data[372] = minutes(m_record.shortPollMinutes, m_record.shortTestSeconds);
    data[373] = minutes(m_record.extendedPollMinutes, m_record.extendedTestSeconds);
    data[374] = minutes(m_record.conveyancePollMinutes, m_record.conveyanceTestSeconds);
    // std::copy, not memcpy: an empty run (hex="") has no buffer at all.
    for (const MachineSmartBytes& vendor : m_record.smartBytes)
        std::copy(vendor.bytes.begin(), vendor.bytes.end(), data + vendor.offset);
    seal(data);
}

void EmulatedDrive::buildThresholds(u8* data) const
{
    // Same table layout as the SMART data, holding only each attribute's id and threshold.
    std::memset(data, 0, 512);
    data[0] = 0x10;
    for (size_t i = 0; i < m_record.attributes.size(); ++i) {
        data[2 + 12 * i] = m_record.attributes[i].id;
        data[3 + 12 * i] = m_record.attributes[i].threshold;
    }
    seal(data);
}

bool EmulatedDrive::buildLog(u8 address, bool extended, u8* data) const
{
    std::memset(data, 0, 512);
    // Byte 2*address holds the page count of that log: each host log, the statistics pages when
    // Percentage Used is present, one page for each SCT log, and one for the error and self-test
    // logs of the matching read command.
    if (address == 0x00) {  // log directory
        data[0] = 0x01;
        for (int host = kFirstHostLog; host <= kLastHostLog; ++host)
            data[2 * host] = kHostLogPages;
        if (m_record.hasPercentageUsed)
            data[2 * 0x04] = m_record.statisticsPages;
        if (m_record.sct) {
            data[2 * 0xE0] = 1;
            data[2 * 0xE1] = 1;
        }
        if (extended) {
            data[2 * 0x07] = 1;
        } else {
            data[2 * 0x01] = 1;
            data[2 * 0x06] = 1;
        }
        return true;
    }
    // m_selfTests never holds more than 21 entries, since finishSelfTest removes the oldest.
    size_t count = m_selfTests.size();
    if (!extended && address == 0x01) {  // summary error log: no errors
        data[0] = 0x01;
        seal(data);
        return true;
    }
    if (!extended && address == 0x06) {  // self-test log, 21 entries of 24 bytes
        data[0] = 0x01;
        for (size_t k = 0; k < count; ++k) {
            const SelfTestEntry& t = m_selfTests[k];
            // Entry k goes to slot k % 21; byte 508 is the 1-based slot of the newest entry, 5
            // after five tests and 0 when none ran. The failing LBA is cut to 28 bits.
            u8* e = data + 2 + 24 * (k % 21);
            e[0] = t.number;
            e[1] = t.status;
            putLE(e + 2, t.hours, 2);
            putLE(e + 5, t.failingLBA & 0x0FFFFFFF, 4);
        }
        data[508] = static_cast<u8>(count ? (count - 1) % 21 + 1 : 0);
        seal(data);
        return true;
    }
    if (extended && address == 0x07) {  // extended self-test log, first page: 19 entries of 26 bytes
        data[0] = 0x01;
        // Only the newest 19 fit: with 21 tests logged, entries 2 to 20 fill slots 0 to 18 and
        // bytes 2-3 hold 19.
        size_t first = count > 19 ? count - 19 : 0;
        for (size_t k = first; k < count; ++k) {
            const SelfTestEntry& t = m_selfTests[k];
            u8* e = data + 4 + 26 * (k - first);
            e[0] = t.number;
            e[1] = t.status;
            putLE(e + 2, t.hours, 2);
            putLE(e + 5, t.failingLBA, 6);
        }
        putLE(data + 2, count - first, 2);
        seal(data);
        return true;
    }
    // Any other address, or the other command's log, aborts the read.
    return false;
}

bool EmulatedDrive::isHostLog(u8 address)
{
    return address >= kFirstHostLog && address <= kLastHostLog;
}

// Host-specific logs start zeroed; SMART READ LOG and READ LOG EXT read them, SMART WRITE LOG
// writes them. A transfer that does not lie inside the log is aborted.
std::vector<u8>& EmulatedDrive::hostLog(u8 address)
{
    // Each address gets its own buffer on first use, zero-filled; it keeps what SMART WRITE LOG
    // put there for the drive's lifetime.
    std::vector<u8>& log = m_hostLogs[address];
    if (log.empty())
        log.assign(kHostLogPages * 512, 0);
    return log;
}

bool EmulatedDrive::readHostLog(u8 address, u32 page, u32 count, u8* data, u32 dataSize)
{
    // page + count must stay within kHostLogPages and the buffer must hold count pages; SMART READ
    // LOG always passes page 0.
    if (count == 0 || page + count > kHostLogPages || static_cast<u64>(count) * 512 > dataSize)
        return false;
    std::memcpy(data, hostLog(address).data() + page * 512, count * 512);
    return true;
}

bool EmulatedDrive::writeHostLog(u8 address, u32 count, const u8* data, u32 dataSize)
{
    // Writes always start at page 0 of the log.
    if (count == 0 || count > kHostLogPages || static_cast<u64>(count) * 512 > dataSize)
        return false;
    std::memcpy(hostLog(address).data(), data, count * 512);
    return true;
}

void EmulatedDrive::countCommand(const AtaTaskFile& in)
{
    // Packs command, features and LBA low into one key: 0xB0, 0xD0, 0x00 give 0xB0D000.
    u32 key = (static_cast<u32>(in.current[rCommand]) << 16) | (static_cast<u32>(in.current[rFeatures]) << 8) |
              in.current[rLow];
    ++m_commandCounts[key];
}

u32 EmulatedDrive::commandCount(u8 command, int features, int lbaLow) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    u32 total = 0;
    // A negative features or lbaLow matches every value, so the total sums over all keys that
    // agree in the fields given.
    for (const auto& [key, count] : m_commandCounts) {
        if ((key >> 16) != command || (features >= 0 && ((key >> 8) & 0xFF) != static_cast<u32>(features)) ||
            (lbaLow >= 0 && (key & 0xFF) != static_cast<u32>(lbaLow)))
            continue;
        total += count;
    }
    return total;
}

void EmulatedDrive::resetCommandCounts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commandCounts.clear();
}

bool EmulatedDrive::isDeviceLog(u8 address) const
{
    // These logs exist only when the record has the matching feature.
    return (address == 0x04 && m_record.hasPercentageUsed) || ((address == 0xE0 || address == 0xE1) && m_record.sct);
}

// One or more pages of the Device Statistics log or the SCT logs, from page on. A transfer
// that does not lie inside the log is aborted, and so is a read of the SCT data log before an
// SCT command left anything there.
bool EmulatedDrive::readDeviceLog(u8 address, u32 page, u32 count, u8* data, u32 dataSize)
{
    // count > pages - page rejects a transfer past the end without adding page and count: with 8
    // pages, page 7 and count 2 are refused. SCT logs have one page.
    u32 pages = address == 0x04 ? m_record.statisticsPages : 1;
    if (count == 0 || page >= pages || count > pages - page || static_cast<u64>(count) * 512 > dataSize)
        return false;
    if (address == 0x04) {
        for (u32 i = 0; i < count; ++i)
            buildDeviceStatistics(page + i, data + 512 * i);
        return true;
    }
    if (address == 0xE0) {
        buildSctStatus(data);
        return true;
    }
    // The SCT data log holds only what the last vendor SCT command left; its first 512 bytes are
    // returned.
    if (m_sctData.empty())
        return false;
    std::memcpy(data, m_sctData.data(), 512);
    return true;
}

// A Device Statistics page: the header quadword (revision 1, page number), and on page 0 the
// list of pages, on page 7 the Percentage Used quadword.
void EmulatedDrive::buildDeviceStatistics(u32 page, u8* data) const
{
    std::memset(data, 0, 512);
    // Revision 1 in the low word and the page number from bit 16: page 7 gives bytes 01 00 07 00
    // 00 00 00 00.
    putLE(data, 0x0001 | (static_cast<u64>(page) << 16), 8);
    if (page == 0) {
        data[8] = m_record.statisticsPages;
        for (u32 i = 0; i < m_record.statisticsPages; ++i)
            data[9 + i] = static_cast<u8>(i);
    } else if (page == 7) {
        // The flags go into the top byte of the quadword, above the percentage.
        putLE(data + 8, m_record.percentageUsed | (static_cast<u64>(m_record.percentageUsedFlags) << 56), 8);
    }
}

// The SCT status: format version 3, the last command's action code and whether it still runs
// (0xFFFF at byte 14), and the temperatures at bytes 200-202. Each read while a command runs
// brings it closer to its end.
void EmulatedDrive::buildSctStatus(u8* data)
{
    std::memset(data, 0, 512);
    putLE(data + 0, 0x0003, 2);
    putLE(data + 2, 0x0001, 2);
    putLE(data + 4, 0x0001, 2);
    // Each read while busy counts down once: with sctBusyReads 2, the first two status reads show
    // 0xFFFF and the third does not.
    if (m_sctBusyLeft > 0) {
        --m_sctBusyLeft;
        putLE(data + 14, 0xFFFF, 2);
    }
    putLE(data + 16, m_sctActionCode, 2);
    data[200] = m_record.temperature;
    data[201] = m_record.temperatureMin;
    data[202] = m_record.temperatureMax;
}

// SMART WRITE LOG to the SCT command log: one 512-byte command sector. The vendor command
// (action code 0xC000) answers the configuration id in log 0xE1; no other command is known.
bool EmulatedDrive::writeSctCommand(u32 count, const u8* data, u32 dataSize)
{
    if (!m_record.sct || count != 1 || dataSize < 512)
        return false;
    // The action code is the little-endian word in the first two bytes of the command sector.
    u16 action = static_cast<u16>(data[0] | (data[1] << 8));
    if (action != 0xC000)
        return false;
    m_sctActionCode = action;
    // Restarts the busy countdown that buildSctStatus reads down.
    m_sctBusyLeft = m_record.sctBusyReads;
    m_sctData.assign(512, 0);
    // The configuration id goes in from byte 16, cut to 496 bytes so it ends with the sector; the
    // rest stays zero.
    size_t length = std::min<size_t>(m_record.configurationId.size(), 512 - 16);
    std::memcpy(m_sctData.data() + 16, m_record.configurationId.data(), length);
    return true;
}

bool EmulatedDrive::transfer(bool write, const AtaTaskFile& in, u8* data, u32 dataSize, AtaOutcome& outcome)
{
    AtaTaskFile& out = outcome.registers;
    u64 lba = 0;
    // The current low, mid and high registers give LBA bits 0-23 and the previous ones bits 24-47:
    // current low 0x10 with previous low 0x01 gives 0x01000010.
    for (int i = 0; i < 3; ++i) {
        lba |= static_cast<u64>(in.current[rLow + i]) << (8 * i);
        lba |= static_cast<u64>(in.previous[rLow + i]) << (24 + 8 * i);
    }
    u32 count = in.current[rCount] | (in.previous[rCount] << 8);
    // A count of zero stands for 65536 blocks.
    if (count == 0)
        count = 65536;
    // The sector count counts logical blocks.
    u64 bytes = static_cast<u64>(count) * m_blockSize;
    if (bytes > dataSize) {
        abortRegisters(out, kErrorAbort);
        return false;
    }
    // Checked without adding lba and count, so a huge LBA cannot wrap past the end.
    if (lba >= m_sectors || count > m_sectors - lba) {
        abortRegisters(out, kErrorIdNotFound);
        return false;
    }
    if (!openImage()) {
        abortRegisters(out, kErrorAbort);
        return false;
    }
    off_t offset = static_cast<off_t>(lba * m_blockSize);
    // An injected failure: the blocks before the first failing one are written, and the
    // request fails with the machine file's error.
    u64 failing = 0;
    // Only writes have injected failures. With a request at block 100 for 8 blocks and a fault at
    // 103, three blocks are written and the request then fails with the fault's error.
    i32 failure = write ? writeFailure(lba, count, failing) : 0;
    if (failure)
        bytes = (failing - lba) * m_blockSize;
    ssize_t done = write ? ::pwrite(m_image, data, bytes, offset) : ::pread(m_image, data, bytes, offset);
    // A short read or write of the image reports UNCORRECTABLE.
    if (done != static_cast<ssize_t>(bytes)) {
        abortRegisters(out, kErrorUncorrectable);
        return false;
    }
    if (failure) {
        // The injected error travels in outcome.error while the registers keep status OK.
        outcome.error = failure;
        return false;
    }
    return true;
}

bool EmulatedDrive::trim(const AtaTaskFile& in, const u8* data, u32 dataSize)
{
    u32 count = in.current[rCount] | (in.previous[rCount] << 8);
    // Each 512-byte block of the range list holds 64 entries of 8 bytes: a 6-byte LBA and a 2-byte
    // length, both little-endian; 00 10 00 00 00 00 08 00 is 8 blocks from 0x1000.
    if (count == 0 || static_cast<u64>(count) * 512 > dataSize)
        return false;
    u32 entries = count * 64;
    for (u32 i = 0; i < entries; ++i) {
        const u8* e = data + 8 * i;
        u64 lba = 0;
        for (int b = 0; b < 6; ++b)
            lba |= static_cast<u64>(e[b]) << (8 * b);
        u32 n = e[6] | (e[7] << 8);
        // All entries are checked before any is applied, so one bad entry aborts the command with
        // the image untouched; entries of length 0 are ignored.
        if (n != 0 && (lba >= m_sectors || n > m_sectors - lba))
            return false;
    }
    if (!openImage())
        return false;
    // A drive that keeps the old data of trimmed blocks accepts the command and changes nothing.
    if (m_record.trimData == MachineTrimData::keep)
        return true;
    for (u32 i = 0; i < entries; ++i) {
        const u8* e = data + 8 * i;
        u64 lba = 0;
        for (int b = 0; b < 6; ++b)
            lba |= static_cast<u64>(e[b]) << (8 * b);
        u32 n = e[6] | (e[7] << 8);
        if (n == 0)
            continue;
        off_t offset = static_cast<off_t>(lba * m_blockSize);
        off_t length = static_cast<off_t>(n) * m_blockSize;
        // Drives that read something other than zeros after TRIM get their blocks filled with 0xFF
        // and are not recorded in m_trimmed.
        if (m_record.trimData == MachineTrimData::other) {
            std::vector<u8> fill(static_cast<size_t>(length), 0xFF);
            if (::pwrite(m_image, fill.data(), fill.size(), offset) != length)
                return false;
            continue;
        }
        if (::fallocate(m_image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0) {
            // A file system without hole punching still reads the range back as zeros.
            std::vector<u8> zeros(static_cast<size_t>(length), 0);
            if (::pwrite(m_image, zeros.data(), zeros.size(), offset) != length)
                return false;
        }
        // Only zeroed ranges are recorded, in the order they were trimmed, for trimmedRanges to
        // return.
        m_trimmed.push_back({lba, n});
    }
    return true;
}

i32 EmulatedDrive::writeFailure(u64 firstBlock, u64 blocks, u64& failingBlock) const
{
    // Returns the error of the fault whose overlap starts earliest: faults at 50 (10 blocks) and
    // 40 (5 blocks) against blocks 45 to 54 give block 45 and the second fault's error. On a tie
    // the fault listed first wins.
    i32 error = 0;
    for (const MachineWriteFault& f : m_record.writeFaults) {
        if (blocks == 0 || f.lba >= firstBlock + blocks || f.lba + f.count <= firstBlock)
            continue;
        u64 first = std::max(f.lba, firstBlock);
        if (!error || first < failingBlock) {
            error = f.error;
            failingBlock = first;
        }
    }
    return error;
}

i32 EmulatedDrive::beforeBlockWrite(u64 firstBlock, u64 blocks, u64& failingBlock)
{
    {
        std::unique_lock<std::mutex> lock(m_gateMutex);
        // Only writes reaching the held block wait. Raising m_gateWaiting and notifying lets
        // waitForHeldWrite see the writer; the wait ends on release, on a permit, or after
        // kGateBound, after which the write goes ahead anyway.
        if (m_gateHeld && firstBlock + blocks > m_gateBlock) {
            ++m_gateWaiting;
            m_gateChanged.notify_all();
            bool permitted = m_gateChanged.wait_for(lock, kGateBound, [&] { return !m_gateHeld || m_gatePermits > 0; });
            --m_gateWaiting;
            // A permit is used up only while the gate is still held; releaseWrites clears them
            // anyway.
            if (permitted && m_gateHeld)
                --m_gatePermits;
            m_gateChanged.notify_all();
        }
    }
    return writeFailure(firstBlock, blocks, failingBlock);
}

void EmulatedDrive::holdWrites(u64 fromBlock)
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_gateHeld = true;
    m_gateBlock = fromBlock;
    // Permits left from an earlier hold are dropped.
    m_gatePermits = 0;
}

bool EmulatedDrive::waitForHeldWrite(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(m_gateMutex);
    // True once more writers wait than have been permitted: with one permit and two writers
    // waiting, one of them is held.
    return m_gateChanged.wait_for(lock, bound, [&] { return m_gateWaiting > m_gatePermits; });
}

void EmulatedDrive::permitWrite()
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    // A permit given before any writer waits is kept for the next one.
    ++m_gatePermits;
    m_gateChanged.notify_all();
}

void EmulatedDrive::releaseWrites()
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_gateHeld = false;
    m_gatePermits = 0;
    m_gateChanged.notify_all();
}

std::vector<EmulatedDrive::TrimmedRange> EmulatedDrive::trimmedRanges() const
{
    // Returns a copy taken under the lock, so the caller can read it while commands go on.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_trimmed;
}

ScsiOutcome EmulatedDrive::checkCondition(u8 key, u8 asc, u8 ascq) const
{
    ScsiOutcome o;
    o.status = ScsiStatus::CHECK_CONDITION;
    // Fixed format is 18 bytes with an additional length of 10; descriptor format is an 8-byte
    // header with no descriptors. Both carry the key, ASC and ASCQ.
    if (m_record.fixedSense) {
        o.sense.assign(18, 0);
        o.sense[0] = 0x70;
        o.sense[2] = key;
        o.sense[7] = 10;
        o.sense[12] = asc;
        o.sense[13] = ascq;
    } else {
        o.sense = {0x72, key, asc, ascq, 0, 0, 0, 0};
    }
    return o;
}

ScsiOutcome EmulatedDrive::executeScsi(const u8* cdb, u32 cdbLength, u8* data, u32 dataSize)
{
    // An empty CDB is answered before taking the lock, with the code also used for an unknown
    // opcode.
    if (cdbLength == 0)
        return checkCondition(kSenseIllegalRequest, 0x20, 0x00);
    u8 opcode = cdb[0];

    std::lock_guard<std::mutex> lock(m_mutex);
    ScsiOutcome o;
    std::vector<u8> reply;
    switch (opcode) {
    case ScsiOpcode::TEST_UNIT_READY:
        return o;
    case ScsiOpcode::INQUIRY: {
        if (cdbLength < 6)
            return checkCondition(kSenseIllegalRequest, 0x24, 0x00);
        // Bytes 3-4 give the allocation length; bit 0 of byte 1 asks for a VPD page named in byte
        // 2.
        u32 allocation = (cdb[3] << 8) | cdb[4];
        if (cdb[1] & 0x01) {
            if (cdb[2] == ScsiPage::SUPPORTED_VPD_PAGES) {
                reply = {0x00, 0x00, 0x00, 0x02, 0x00, ScsiPage::UNIT_SERIAL_NUMBER};
            } else if (cdb[2] == ScsiPage::UNIT_SERIAL_NUMBER) {
                reply = {0x00, ScsiPage::UNIT_SERIAL_NUMBER, 0x00, static_cast<u8>(m_record.serial.size())};
                reply.insert(reply.end(), m_record.serial.begin(), m_record.serial.end());
            } else {
                return checkCondition(kSenseIllegalRequest, 0x24, 0x00);
            }
        } else {
            if (cdb[2] != 0)
                return checkCondition(kSenseIllegalRequest, 0x24, 0x00);
            reply.assign(36, 0);
            reply[2] = 0x05;
            reply[3] = 0x02;
            reply[4] = 31;
            std::string vendor = m_record.vendor.empty() ? std::string("ATA") : m_record.vendor;
            copyPadded(&reply[8], vendor, 8);
            copyPadded(&reply[16], m_record.model, 16);
            // The revision is the last four characters of the firmware: "ABC12345" gives "2345".
            std::string revision = m_record.firmware.size() > 4 ? m_record.firmware.substr(m_record.firmware.size() - 4)
                                                              : m_record.firmware;
            copyPadded(&reply[32], revision, 4);
        }
        // The reply is cut to the smallest of its size, the allocation length and the buffer, and
        // transferred reports that length.
        u32 n = std::min<u32>({static_cast<u32>(reply.size()), allocation, dataSize});
        if (n)
            std::memcpy(data, reply.data(), n);
        o.transferred = n;
        return o;
    }
    case ScsiOpcode::READ_CAPACITY_10: {
        reply.assign(8, 0);
        // The last LBA is capped at 0xFFFFFFFF when it does not fit in four bytes; READ CAPACITY
        // (16) gives the full value.
        putBE(&reply[0], std::min<u64>(m_sectors - 1, 0xFFFFFFFF), 4);
        putBE(&reply[4], m_blockSize, 4);
        break;
    }
    case ScsiOpcode::SERVICE_ACTION_IN_16:
        if (cdbLength < 16 || (cdb[1] & 0x1F) != ScsiPage::SERVICE_ACTION_READ_CAPACITY_16)
            return checkCondition(kSenseIllegalRequest, 0x24, 0x00);
        reply.assign(32, 0);
        putBE(&reply[0], m_sectors - 1, 8);
        putBE(&reply[8], m_blockSize, 4);
        break;
    default:
        return checkCondition(kSenseIllegalRequest, 0x20, 0x00);
    }
    // The capacity replies are cut only to the buffer size.
    u32 n = std::min<u32>(static_cast<u32>(reply.size()), dataSize);
    if (n)
        std::memcpy(data, reply.data(), n);
    o.transferred = n;
    return o;
}

}  // namespace Platform
