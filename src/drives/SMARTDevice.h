// The SMART state of one drive: its identity from IDENTIFY DEVICE, the SMART data and threshold
// sectors, the SMART status, the attribute values decoded through the definition that fits the
// drive, the vendor information of the SMART data sector, SMART log pages read through a short
// page cache, the health values derived from them (temperatures, percentage used, vendor life
// estimate, power-on hours, gigabytes written) and the drive's SMART self-tests.
//
// The drive is reached only through a WinDev::WinDev query object on its path, which the device
// owns. Nothing here throws; a failed query leaves the previous values, and the update
// operations answer whether a value they keep changed. No lock of its own: the owner uses it
// from one thread.
#pragma once

#include "devices/WinDev.h"
#include "drives/SMARTAttributeValue.h"
#include "drives/SMARTClock.h"
#include "drives/SMARTVendorLayouts.h"
#include "runtime/Result.h"
#include "runtime/Timestamp.h"
#include "runtime/Types.h"

#include <array>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Registry;

class SMARTDevice {
public:
    static constexpr size_t kSectorSize = 512;
    using Sector = std::array<u8, kSectorSize>;

    enum SelfTestKind : int { stNone = 0, stShort = 1, stExtended = 2, stConveyance = 3, stOfflineCollection = 4 };
    // Results kept per kind besides the drive's own status (0..15).
    static constexpr int kResultCanceled = -1;
    static constexpr int kResultUnknownStatus = -2;
    static constexpr int kResultNeverStarted = -3;
    static constexpr int kStatusInProgress = 15;

    struct SelfTestRecord {
        Utils::Timestamp time{0};
        int result = kResultNeverStarted;
    };
    // state 0: estimated from the elapsed time, 1: reported by the drive, 2: no reliable estimate.
    struct SelfTestProgress {
        int state = 0;
        int percent = 0;
    };

    // registry: the definitions to decode the attributes with (not owned, may be empty);
    // capacity in bytes. Reads the drive at once (refresh); never fails.
    SMARTDevice(Registry* registry, const std::string& devicePath, u64 capacity,
                SMARTClock& clock = SMARTClock::system());
    ~SMARTDevice();
    SMARTDevice(const SMARTDevice&) = delete;
    SMARTDevice& operator=(const SMARTDevice&) = delete;

    // Identity, SMART data, thresholds, status and configuration id. resOK when SMART is
    // usable, else resInvalidRequestType.
    Result refresh();
    // SMART READ DATA and the decoding of the attributes and vendor information.
    Result readSmartData();
    // SMART RETURN STATUS: 0 no threshold exceeded, 1 exceeded, 2 unknown; kept and answered.
    int updateSmartStatus();

    // One 512-byte page of a SMART log through SMART READ LOG, kept for ten seconds (failures
    // too). resNotSupported when the drive lacks SCT or the log.
    Result readLogPage(u8 logAddress, u32 page, u8* buffer);
    // Page 7 of the Device Statistics log through READ LOG EXT, uncached.
    Result readGplLogPage(u8* buffer);
    // A vendor command through the SCT logs: the command sector to log 0xE0, the status back
    // from it (waiting while the drive reports the command running), the answer from 0xE1.
    Result readSctVendorLog(const u8* commandSector, u8* statusBuffer, u8* dataBuffer);
    Result readSandForceConfigurationId();

    std::string devicePath() const { return m_devicePath; }
    // Lets go of the drive handle; the next query opens it again.
    void closeHandle();
    WinDev::WinDev& query() { return *m_query; }

    // Health values.
    bool updateTemperature();
    bool updatePercentageUsed();
    bool updateVendorLifeEstimate();
    bool updateUsageCounters();

    // Self-tests.
    bool isSelfTestSupported(int kind) const;
    bool startSelfTest(int kind);
    // Ends the running self-test. resOK when the drive took the abort; the test is then
    // recorded as canceled.
    Result abortSelfTest();
    int selfTestDuration(int kind) const;
    SelfTestProgress selfTestProgress() const;
    bool pollSelfTest();
    int lastSelfTestResult(int kind) const;
    Utils::Timestamp lastSelfTestTime(int kind) const;
    // The name of a result, given as result + 3; "UnknownStatus" outside the table.
    static const char* selfTestStatusName(int index);
    int runningSelfTestKind() const { return m_currentKind; }
    bool strictSelfTestRequirements() const { return m_strictSelfTestRequirements; }
    void setStrictSelfTestRequirements(bool strict) { m_strictSelfTestRequirements = strict; }
    // The owner keeps the history across runs and writes it back after creating the device.
    std::map<int, SelfTestRecord>& selfTestHistory() { return m_selfTestHistory; }
    const std::map<int, SelfTestRecord>& selfTestHistory() const { return m_selfTestHistory; }

    const std::string& model() const { return m_model; }
    const std::string& serial() const { return m_serial; }
    const std::string& firmware() const { return m_firmware; }
    bool isSmartUsable() const { return m_smartUsable; }
    int smartStatus() const { return m_smartStatus; }
    const Sector& identifyData() const { return m_identify; }
    const Sector& smartData() const { return m_smartData; }
    const Sector& thresholdData() const { return m_thresholds; }
    const std::vector<std::unique_ptr<SMARTAttributeValue>>& attributeValues() const { return m_attributeValues; }
    const std::string& sandForceConfigurationId() const { return m_sandForceConfigurationId; }
    u64 capacity() const { return m_capacity; }

    int temperature() const { return m_temperature; }
    int temperatureMin() const { return m_temperatureMin; }
    int temperatureMax() const { return m_temperatureMax; }
    int percentageUsed() const { return m_percentageUsed; }
    i64 powerOnHours() const { return m_powerOnHours; }
    i64 lifetimeGBWritten() const { return m_lifetimeGBWritten; }
    int vendorLifeEstimate() const { return m_vendorLifeEstimate; }

    // The vendor information of the SMART data sector, in decoding order. An index outside the
    // list gives an empty text.
    u32 extraDataCount() const { return static_cast<u32>(m_vendorInfo.size()); }
    std::string extraDataName(u32 index) const;
    std::string extraDataValue(u32 index) const;

private:
    struct CachedLogPage {
        u8 logAddress = 0;
        u32 page = 0;
        u64 time = 0;      // wall clock, for the log
        u64 readAt = 0;    // steady clock, for the page's age
        Sector data{};
        Result result = resOK;
    };

    u16 identifyWord(int word) const;
    Result checkLogAccess(u8 logAddress);
    Result readSctPage(u8 logAddress, u8* buffer);
    void decodeAttributes();
    u64 now() const { return m_clock.nowMicroseconds(); }
    u64 steadyNow() const { return m_clock.steadyMicroseconds(); }
    static u64 seconds(u64 microseconds) { return microseconds / 1000000; }
    int pollingMinutes(int kind) const;

    SMARTClock& m_clock;
    bool m_strictSelfTestRequirements = false;
    std::string m_model;
    std::string m_serial;
    std::string m_firmware;
    bool m_smartEnabledByThis = false;
    bool m_smartUsable = false;
    int m_smartStatus = 2;
    int m_currentKind = stNone;
    // Steady clock, microseconds.
    u64 m_startTime = 0;
    u64 m_lastPollTime = 0;
    Registry* m_registry;
    Sector m_smartData{};
    Sector m_thresholds{};
    Sector m_identify{};
    int m_temperature = 0;
    int m_temperatureMin = 0;
    int m_temperatureMax = 0;
    int m_percentageUsed = -1;
    i64 m_powerOnHours = -1;
    i64 m_lifetimeGBWritten = -1;
    int m_vendorLifeEstimate = 0;
    std::string m_sandForceConfigurationId;
    std::vector<std::unique_ptr<SMARTAttributeValue>> m_attributeValues;
    SMARTVendorInfo m_vendorInfo;
    // 256 words each once read; empty until first needed.
    std::vector<u16> m_gplLogDirectory;
    std::vector<u16> m_smartLogDirectory;
    std::map<int, SelfTestRecord> m_selfTestHistory;
    std::list<CachedLogPage> m_logCache;
    std::string m_devicePath;
    u64 m_capacity;
    std::unique_ptr<WinDev::WinDev> m_query;
};
