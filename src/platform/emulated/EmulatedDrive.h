// The personality of an emulated SSD: answers the ATA and SCSI commands a real SSD answers,
// over a sparse image file, with the identity, SMART tables and faults of its machine-file
// record. The transports (ATA pass-through, SCSI, SMART requests) decode their request blocks
// and hand the commands to this class; see EmulatedMachine.
//
// ATA: IDENTIFY DEVICE, SMART (READ DATA, READ THRESHOLDS, READ LOG, WRITE LOG, ENABLE/DISABLE,
// ATTRIBUTE AUTOSAVE, RETURN STATUS, EXECUTE OFF-LINE IMMEDIATE with self-tests whose progress
// follows the drive's clock), READ LOG EXT, DATA SET MANAGEMENT TRIM (punches holes in the
// image), READ and WRITE DMA EXT, SET FEATURES write cache. The host-specific logs 0x80-0x9F
// hold 16 pages each, start zeroed, are written through SMART WRITE LOG and read through both
// log reads. Where the machine file asks for them: the Device Statistics log (log 4) and the
// SCT status and data logs (0xE0, 0xE1) through both log reads, and the SCT vendor command
// through SMART WRITE LOG. Every ATA command is counted, so tests can see what reached the
// drive. SCSI: TEST UNIT READY, INQUIRY (VPD 0x00 and 0x80),
// READ CAPACITY (10) and (16). ATA PASS-THROUGH(16) is the SAT bridge's (EmulatedSatBridge).
//
// Addresses and counts are in the drive's logical blocks (512 bytes unless the machine file
// gives larger ones); the DATA SET MANAGEMENT payload stays in 512-byte units, as on real
// drives. Writes that touch the machine file's failing blocks fail with its Windows error.
#pragma once

#include "platform/emulated/MachineFile.h"
#include "platform/StorageBackend.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace Platform {

struct AtaOutcome {
    bool timedOut = false;
    i32 error = 0;  // the request fails with this Windows error (an injected write failure)
    AtaTaskFile registers;
};

struct ScsiOutcome {
    bool timedOut = false;
    i32 error = 0;  // the request fails with this Windows error
    u8 status = 0;  // SCSI status: 0 GOOD, 2 CHECK CONDITION
    std::vector<u8> sense;
    u32 transferred = 0;
};

class EmulatedDrive {
public:
    explicit EmulatedDrive(const MachineDrive& record);
    ~EmulatedDrive();
    EmulatedDrive(const EmulatedDrive&) = delete;
    EmulatedDrive& operator=(const EmulatedDrive&) = delete;

    const MachineDrive& record() const { return m_record; }

    // One ATA command. data holds dataSize bytes for either direction. slave selects the second
    // device behind a SAT bridge whose devices are distinct.
    AtaOutcome executeAta(const AtaTaskFile& in, bool is48, u8* data, u32 dataSize, bool slave = false);

    // One SCSI command (CDB of cdbLength bytes).
    ScsiOutcome executeScsi(const u8* cdb, u32 cdbLength, u8* data, u32 dataSize);

    // The error a request of this kind fails with by injected fault; 0 when none.
    i32 requestFault(const std::string& kind) const;

    // Share-mode bookkeeping of open handles. False when the share mode cannot be granted, or
    // the drive refuses every exclusive open.
    bool acquire(bool exclusive);
    void release(bool exclusive);

    // Lets the drive's clock run ahead, so that self-tests progress without waiting.
    void advanceClock(std::chrono::seconds seconds);

    bool smartEnabled() const;
    bool writeCacheEnabled() const;

    // The logical block in bytes.
    u32 blockSize() const { return m_blockSize; }

    // The Windows error a write of these logical blocks fails with by injected fault, 0 when
    // none; failingBlock is then the first block of the write that fails.
    i32 writeFailure(u64 firstBlock, u64 blocks, u64& failingBlock) const;

    // Called by a block writer (ExclusiveDrive) before each write through the drive's loop
    // device or image: waits at the write gate when it is held, then answers writeFailure.
    i32 beforeBlockWrite(u64 firstBlock, u64 blocks, u64& failingBlock);

    // The write gate, for tests that must catch a writer at a known block without depending on
    // timing: once held, each block write reaching fromBlock or beyond waits until one write is
    // permitted or the gate is released (at most kGateBound, so a test that forgets cannot hang
    // a writer for good). waitForHeldWrite: true once a write waits that no permit covers yet.
    static constexpr std::chrono::seconds kGateBound{120};
    void holdWrites(u64 fromBlock);
    bool waitForHeldWrite(std::chrono::milliseconds bound);
    void permitWrite();
    void releaseWrites();

    // One range of a DATA SET MANAGEMENT TRIM the drive carried out: first LBA and block count.
    struct TrimmedRange {
        u64 lba;
        u32 count;
    };
    // Every range trimmed since the drive was made, in the order received.
    std::vector<TrimmedRange> trimmedRanges() const;
    // How many ATA commands with that command code (and, when not -1, that features and LBA low
    // register) reached the drive since it was made or the counts were last reset.
    u32 commandCount(u8 command, int features = -1, int lbaLow = -1) const;
    void resetCommandCounts();

private:
    struct SelfTestEntry {
        u8 number;
        u8 status;
        u16 hours;
        u64 failingLBA;
    };

    void abortRegisters(AtaTaskFile& out, u8 error) const;
    void buildIdentify(u8* data, bool slave) const;
    void buildSmartData(u8* data);
    void buildThresholds(u8* data) const;
    bool buildLog(u8 address, bool extended, u8* data) const;
    bool thresholdExceeded() const;
    bool openImage();
    bool smartCommand(const AtaTaskFile& in, u8* data, u32 dataSize, AtaTaskFile& out);
    bool executeOffline(u8 subcommand);
    void updateSelfTest();
    void finishSelfTest(u8 status);
    u16 powerOnHours() const;
    double now() const;
    u32 selfTestSeconds(u8 number) const;
    static constexpr u8 kFirstHostLog = 0x80;
    static constexpr u8 kLastHostLog = 0x9F;
    static constexpr u32 kHostLogPages = 16;
    static bool isHostLog(u8 address);
    std::vector<u8>& hostLog(u8 address);
    bool readHostLog(u8 address, u32 page, u32 count, u8* data, u32 dataSize);
    bool writeHostLog(u8 address, u32 count, const u8* data, u32 dataSize);
    void countCommand(const AtaTaskFile& in);
    bool isDeviceLog(u8 address) const;
    bool readDeviceLog(u8 address, u32 page, u32 count, u8* data, u32 dataSize);
    void buildSctStatus(u8* data);
    void buildDeviceStatistics(u32 page, u8* data) const;
    bool writeSctCommand(u32 count, const u8* data, u32 dataSize);
    bool transfer(bool write, const AtaTaskFile& in, u8* data, u32 dataSize, AtaOutcome& outcome);
    bool trim(const AtaTaskFile& in, const u8* data, u32 dataSize);

    ScsiOutcome checkCondition(u8 key, u8 asc, u8 ascq) const;

    MachineDrive m_record;
    u32 m_blockSize;
    u64 m_sectors;  // logical blocks
    mutable std::mutex m_mutex;
    int m_image = -1;
    bool m_smartEnabled;
    bool m_writeCache;
    bool m_autosave = true;
    int m_opens = 0;
    bool m_exclusive = false;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::seconds m_clockOffset{0};
    // The running self-test: its number (LBA low of the request), start and length.
    bool m_testRunning = false;
    u8 m_testNumber = 0;
    double m_testStart = 0;
    u32 m_testSeconds = 0;
    u8 m_testStatus = 0;  // SMART data byte 363 when no test runs
    std::vector<SelfTestEntry> m_selfTests;
    std::map<u8, std::vector<u8>> m_hostLogs;
    std::vector<TrimmedRange> m_trimmed;
    // Commands that reached the drive, by command, features and LBA low register.
    std::map<u32, u32> m_commandCounts;
    // The last SCT command: its action code, the status reads still to report it running, and
    // the data page it left in log 0xE1 (empty before the first command).
    u16 m_sctActionCode = 0;
    u32 m_sctBusyLeft = 0;
    std::vector<u8> m_sctData;
    // The write gate.
    std::mutex m_gateMutex;
    std::condition_variable m_gateChanged;
    bool m_gateHeld = false;
    u64 m_gateBlock = 0;
    u32 m_gatePermits = 0;
    u32 m_gateWaiting = 0;
};

}  // namespace Platform
