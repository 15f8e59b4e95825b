/*
 * Talks to one ATA drive through a WinDev query object. refresh reads IDENTIFY and switches SMART
 * on. It then reads the thresholds and SMART data, decodes the attributes against the registry's
 * matching definition, and reads the SMART status and a vendor configuration ID. The health
 * updates read cached SMART log pages, the device statistics page or decoded attributes, and
 * report whether a stored value changed. Self-tests are started, polled on a schedule taken from
 * the SMART data and aborted, with the last result and time kept per test kind; every wait and
 * cache age counts on the injected clock's steady time.
 */
#include "drives/SMARTDevice.h"

#include "devices/DevOpFunctions.h"
#include "drives/Registry.h"
#include "runtime/Log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// IDENTIFY DEVICE words.
constexpr int kWordSmartSupported = 82;     // bit 0
constexpr int kWordSmartEnabled = 85;       // bit 0
constexpr int kWordSctSupported = 206;      // bit 0
constexpr int kWordRotationRate = 217;      // 1: non-rotating medium

// SMART data sector.
constexpr size_t kAttributeEntries = 30;
constexpr size_t kAttributeTable = 2;
constexpr size_t kSelfTestStatus = 363;
constexpr size_t kOfflineCollectionTime = 364;  // 16-bit, seconds
constexpr size_t kOfflineCapability = 367;
constexpr size_t kShortPollingTime = 372;       // minutes; extended 373, conveyance 374

// SMART logs.
constexpr u8 kLogDirectory = 0x00;
constexpr u8 kDeviceStatistics = 0x04;
constexpr u32 kSolidStatePage = 7;
constexpr u8 kSctCommandLog = 0xE0;
constexpr u8 kSctDataLog = 0xE1;
constexpr size_t kSctBusyWord = 14;
constexpr u16 kSctBusy = 0xFFFF;
constexpr int kSctStatusReads = 10;
constexpr u32 kSctStatusPauseMs = 200;
constexpr u16 kSandForceConfigurationCommand = 0xC000;
constexpr size_t kConfigurationIdOffset = 16;
constexpr u64 kLogCacheSeconds = 10;

// SCT status temperatures: current, lowest, highest; signed bytes.
constexpr size_t kSctTemperature = 200;
constexpr u8 kTemperatureNotReported = 0x80;

constexpr double kTenYearsSeconds = 315360000.0;
constexpr int kUnsetInterval = 30;
constexpr int kOverdueInterval = 15;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A little-endian 16-bit word at a byte offset; IDENTIFY word n starts at byte 2n, which is how
// identifyWord calls it.
u16 wordAt(const u8* data, size_t offset) { return static_cast<u16>(data[offset] | (data[offset + 1] << 8)); }

u64 quadwordAt(const u8* data, size_t offset)
{
    u64 value = 0;
    // Assembles eight bytes little-endian by walking from the highest byte down: bytes 01 00 00 00
    // 00 00 00 00 give 1.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | data[offset + static_cast<size_t>(i)];
    return value;
}

// A signed byte: 0xF6 gives -10 and 0x1E gives 30. The not-reported marker gives 0, which
// updateTemperature treats as no reading.
int temperatureByte(u8 value) { return value == kTemperatureNotReported ? 0 : static_cast<i8>(value); }

// A log directory as read once: 256 words of page counts, all 0 when the read failed.
void keepDirectory(std::vector<u16>& directory, Result read, const SMARTDevice::Sector& sector)
{
    // 256 words fill one 512-byte sector. Assigning first makes the vector non-empty even when the
    // read fails, and a non-empty vector is what marks the directory as read.
    directory.assign(256, 0);
    if (read != resOK)
        return;
    for (size_t i = 0; i < 256; ++i)
        directory[i] = wordAt(sector.data(), 2 * i);
}

// The decimal text a drive wrote at an offset of its page, up to its NUL or the page's end,
// whichever comes first.
std::string textInPage(const u8* page, size_t offset)
{
    const char* field = reinterpret_cast<const char*>(page + offset);
    // The copy never runs past the sector: without a NUL, the text takes every byte from offset to
    // the sector's end.
    size_t room = SMARTDevice::kSectorSize - offset;
    const void* nul = std::memchr(field, 0, room);
    return std::string(field, nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : room);
}

// The number a decimal text begins with, as atoi reads it, but saturating instead of
// overflowing on a long run of digits.
long long leadingNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

SMARTDevice::SMARTDevice(Registry* registry, const std::string& devicePath, u64 capacity, SMARTClock& clock)
    : m_clock(clock),
      m_registry(registry),
      m_devicePath(devicePath),
      m_capacity(capacity),
      m_query(std::make_unique<WinDev::WinDev>(devicePath))
{
    // The constructor already talks to the drive; refresh's result is not kept, so a drive without
    // usable SMART still yields an object.
    refresh();
}

SMARTDevice::~SMARTDevice()
{
    // Cached data and state go before the SMART DISABLE, and the query object is released last
    // because the disable goes through it.
    m_attributeValues.clear();
    m_logCache.clear();
    m_smartUsable = false;
    m_currentKind = stNone;
    // Only a drive this object switched SMART on for goes back to SMART off.
    if (m_smartEnabledByThis)
        m_query->disableSMART();
    m_query.reset();
}

u16 SMARTDevice::identifyWord(int word) const { return wordAt(m_identify.data(), 2 * static_cast<size_t>(word)); }

void SMARTDevice::closeHandle() { m_query->closeHandle(); }

std::string SMARTDevice::extraDataName(u32 index) const
{
    // An index past the decoded vendor entries yields empty text, not an error.
    return index < m_vendorInfo.size() ? m_vendorInfo[index].first : std::string();
}

std::string SMARTDevice::extraDataValue(u32 index) const
{
    return index < m_vendorInfo.size() ? m_vendorInfo[index].second : std::string();
}

// IDENTIFY comes before SMART ENABLE OPERATIONS, so that the device knows whether SMART was off
// before it switched it on: only then does it switch SMART off again when it goes.
Result SMARTDevice::refresh()
{
    Sector identify{};
    bool identified = m_query->identify(identify.data()) == resOK;
    // wasOff is true only when IDENTIFY worked and says SMART is supported but not enabled; a
    // failed IDENTIFY never counts as off.
    bool wasOff = identified && (wordAt(identify.data(), 2 * kWordSmartSupported) & 0x0001) &&
                  !(wordAt(identify.data(), 2 * kWordSmartEnabled) & 0x0001);
    Result enabled = m_query->enableSMART();
    if (wasOff && enabled == resOK) {
        m_smartEnabledByThis = true;
        // The drive's word 85 now says SMART is on; keep that copy when it comes.
        Sector switchedOn{};
        if (m_query->identify(switchedOn.data()) == resOK)
            identify = switchedOn;
    }
    if (identified) {
        m_identify = identify;
        m_model = DevOp::ataModelText(m_identify.data() + DevOp::kIdentifyModelOffset);
        m_serial = DevOp::ataSerialText(m_identify.data() + DevOp::kIdentifySerialOffset);
        m_firmware = DevOp::ataFirmwareText(m_identify.data() + DevOp::kIdentifyFirmwareOffset);
        m_smartUsable = identifyWord(kWordSmartSupported) & 0x0001;
    } else {
        // Without IDENTIFY data, the identity comes from the device query. SMART then counts as
        // usable only if a SMART data read succeeds, and m_identify keeps its earlier contents.
        WinDev::DeviceIdentity identity;
        if (m_query->getIdentity(identity) == resOK) {
            m_model = identity.model;
            m_serial = identity.serial;
            m_firmware = identity.firmwareRevision;
            Sector scratch{};
            m_smartUsable = m_query->readSMARTData(scratch.data()) == resOK;
        }
    }
    if (!m_smartUsable)
        return resInvalidRequestType;

    m_query->enableSMART();
    // Thresholds are read before the data, because decodeAttributes pairs each attribute with the
    // threshold entry of the same ID.
    m_query->readSMARTThresholds(m_thresholds.data());
    readSmartData();
    updateSmartStatus();
    readSandForceConfigurationId();
    return resOK;
}

// A failed read is tried once more after SMART ENABLE OPERATIONS; that does not make this
// object the one that switched SMART on (a passing error must not switch SMART off later).
Result SMARTDevice::readSmartData()
{
    if (!m_smartUsable)
        return resInvalidRequestType;
    Sector data{};
    Result result = m_query->readSMARTData(data.data());
    if (result != resOK) {
        result = m_query->enableSMART();
        if (result != resOK)
            return result;
        result = m_query->readSMARTData(data.data());
        if (result != resOK)
            return result;
    }
    // m_smartData and the decoded attributes change only on success; a failed read keeps the
    // previous sector and values.
    m_smartData = data;
    decodeAttributes();
    return resOK;
}

void SMARTDevice::decodeAttributes()
{
    m_attributeValues.clear();
    m_vendorInfo.clear();
    // The vendor decoding also yields the controller text that the registry rules match on.
    std::string controller = SMARTVendorLayouts::decode(m_smartData.data(), m_model, m_vendorInfo);
    if (!m_registry)
        return;
    const Definition* definition = m_registry->match(m_model, m_serial, m_firmware, controller,
                                                     static_cast<u32>(m_capacity / 1000000000ull));
    if (!definition)
        return;
    // The table holds 30 entries of 12 bytes, starting at byte 2; an ID byte of 0 marks an empty
    // slot. Each entry gets the threshold entry with the same ID, or null. When the matched
    // definition creates no value for it, it gets a value without a definition.
    for (size_t i = 0; i < kAttributeEntries; ++i) {
        const u8* entry = m_smartData.data() + kAttributeTable + SMARTAttributeValue::kEntrySize * i;
        if (entry[0] == 0)
            continue;
        const u8* threshold = nullptr;
        for (size_t t = 0; t < kAttributeEntries; ++t) {
            const u8* candidate = m_thresholds.data() + kAttributeTable + SMARTAttributeValue::kEntrySize * t;
            if (candidate[0] == entry[0]) {
                threshold = candidate;
                break;
            }
        }
        std::unique_ptr<SMARTAttributeValue> value = definition->createAttributeValue(entry, threshold);
        if (!value)
            value = std::make_unique<SMARTAttributeValue>(entry, threshold);
        m_attributeValues.push_back(std::move(value));
    }
    // Orders the values by ID; stable_sort keeps table order among equal IDs.
    std::stable_sort(m_attributeValues.begin(), m_attributeValues.end(),
                     [](const auto& a, const auto& b) { return a->id() < b->id(); });
}

int SMARTDevice::updateSmartStatus()
{
    bool exceeded = false;
    // m_smartStatus is 0 when no threshold is exceeded, 1 when one is, and 2 when the status
    // command itself failed.
    if (m_query->smartReturnStatus(exceeded) != resOK)
        m_smartStatus = 2;
    else
        m_smartStatus = exceeded ? 1 : 0;
    return m_smartStatus;
}

// What every SMART log read checks first: IDENTIFY data, SCT support, and the log in the
// directory of SMART READ LOG (read once).
Result SMARTDevice::checkLogAccess(u8 logAddress)
{
    // A zero first word means IDENTIFY never succeeded, so it is tried once more here.
    if (identifyWord(0) == 0) {
        Sector identify{};
        if (m_query->identify(identify.data()) == resOK)
            m_identify = identify;
    }
    if (!(identifyWord(kWordSctSupported) & 0x0001))
        return resNotSupported;
    // The directory is read once per object. After a failed read every count is 0, and every log
    // reports resNotSupported for the rest of the object's life.
    if (m_smartLogDirectory.empty()) {
        Sector directory{};
        keepDirectory(m_smartLogDirectory, m_query->smartReadLog(kLogDirectory, 0, directory.data()), directory);
    }
    if (m_smartLogDirectory[logAddress] == 0)
        return resNotSupported;
    return resOK;
}

Result SMARTDevice::readLogPage(u8 logAddress, u32 page, u8* buffer)
{
    Result access = checkLogAccess(logAddress);
    if (access != resOK)
        return access;

    u64 current = steadyNow();
    // Entries are appended in read order, so the expired ones are all at the front. Ages count in
    // whole seconds with a 10-second limit: a page read at second 100 is still served at second
    // 110 and dropped at 111.
    while (!m_logCache.empty() && seconds(m_logCache.front().readAt) + kLogCacheSeconds < seconds(current)) {
        const CachedLogPage& old = m_logCache.front();
        LOG_DEBUG << m_devicePath << " removed cached log page " << static_cast<u32>(old.logAddress) << "," << old.page
                  << " with TS " << Utils::Timestamp(old.time).toTimeOfDayText();
        m_logCache.pop_front();
    }
    // A hit also returns the cached result, so a failed read is kept and repeats its error for the
    // same span without reaching the drive.
    for (const CachedLogPage& entry : m_logCache) {
        if (entry.logAddress == logAddress && entry.page == page) {
            std::memcpy(buffer, entry.data.data(), kSectorSize);
            return entry.result;
        }
    }
    CachedLogPage& entry = m_logCache.emplace_back();
    entry.logAddress = logAddress;
    entry.page = page;
    // time is wall-clock time for the debug line; readAt is steady time, and only readAt decides
    // the age.
    entry.time = now();
    entry.readAt = current;
    entry.result = m_query->smartReadLog(logAddress, page, buffer);
    if (entry.result == resOK)
        std::memcpy(entry.data.data(), buffer, kSectorSize);
    return entry.result;
}

Result SMARTDevice::readGplLogPage(u8* buffer)
{
    // The GPL directory is read once, like the SMART one; only the device statistics log is
    // checked before page 7 is read directly.
    if (m_gplLogDirectory.empty()) {
        Sector directory{};
        keepDirectory(m_gplLogDirectory, m_query->readLogExt(kLogDirectory, 0, directory.data()), directory);
    }
    if (m_gplLogDirectory[kDeviceStatistics] == 0)
        return resNotSupported;
    return m_query->readLogExt(kDeviceStatistics, kSolidStatePage, buffer);
}

// A page of an SCT log read from the drive itself: the checks of readLogPage, never its cache.
Result SMARTDevice::readSctPage(u8 logAddress, u8* buffer)
{
    Result access = checkLogAccess(logAddress);
    if (access != resOK)
        return access;
    return m_query->smartReadLog(logAddress, 0, buffer);
}

Result SMARTDevice::readSctVendorLog(const u8* commandSector, u8* statusBuffer, u8* dataBuffer)
{
    Result result = m_query->smartWriteLog(kSctCommandLog, commandSector);
    // The drive reports the command's progress in the command log page, and the busy word 0xFFFF
    // means it has not finished. There are at most 10 status reads with 9 pauses of 200 ms between
    // them, so about 1.8 s of waiting before resTimeout.
    if (result != resOK)
        return result;
    for (int read = 1;; ++read) {
        result = readSctPage(kSctCommandLog, statusBuffer);
        if (result != resOK)
            return result;
        if (wordAt(statusBuffer, kSctBusyWord) != kSctBusy)
            break;
        if (read == kSctStatusReads)
            return resTimeout;
        m_clock.sleepMilliseconds(kSctStatusPauseMs);
    }
    return readSctPage(kSctDataLog, dataBuffer);
}

Result SMARTDevice::readSandForceConfigurationId()
{
    // Only a drive whose IDENTIFY word 217 equals 1 (non-rotating medium) is asked.
    if (identifyWord(kWordRotationRate) != 1)
        return resNotSupported;
    Sector command{};
    // The 16-bit command code goes into the first two bytes, low byte first.
    command[0] = static_cast<u8>(kSandForceConfigurationCommand);
    command[1] = static_cast<u8>(kSandForceConfigurationCommand >> 8);
    Sector status{};
    Sector data{};
    Result result = readSctVendorLog(command.data(), status.data(), data.data());
    if (result != resOK)
        return result;
    std::string text = textInPage(data.data(), kConfigurationIdOffset);
    // Text whose leading number is not positive, such as an empty text, "0" or non-digits, leaves
    // the stored ID unchanged.
    if (leadingNumber(text) > 0) {
        m_sandForceConfigurationId = text;
        LOG_DEBUG << m_devicePath << " SandForce ConfigurationID=" << text;
    }
    return resOK;
}

// ---- Health values ----

bool SMARTDevice::updateTemperature()
{
    Sector status{};
    // The SCT status page comes through the 10-second log cache. A current reading of 0, or the
    // not-reported marker, falls through to the attributes.
    if (readLogPage(kSctCommandLog, 0, status.data()) == resOK) {
        int current = temperatureByte(status[kSctTemperature]);
        if (current != 0) {
            int lowest = temperatureByte(status[kSctTemperature + 1]);
            int highest = temperatureByte(status[kSctTemperature + 2]);
            bool changed = current != m_temperature || lowest != m_temperatureMin || highest != m_temperatureMax;
            m_temperature = current;
            m_temperatureMin = lowest;
            m_temperatureMax = highest;
            return changed;
        }
    }
    if (m_attributeValues.empty())
        return false;
    bool changed = false;
    // take leaves the target untouched when the attribute lacks the field. Otherwise the value is
    // cut to 32 bits before it becomes an int.
    auto take = [&changed](const SMARTAttributeValue& value, const char* field, int& target) {
        if (!value.hasValue(field))
            return;
        i64 v = value.value(field);
        if (v != static_cast<i64>(target))
            changed = true;
        target = static_cast<int>(static_cast<u32>(v));
    };
    for (const auto& value : m_attributeValues) {
        // Every attribute named Temperature is applied in ID order, so the last one wins.
        if (value->name() != "Temperature")
            continue;
        take(*value, "Raw", m_temperature);
        take(*value, "Min", m_temperatureMin);
        take(*value, "Max", m_temperatureMax);
    }
    return changed;
}

bool SMARTDevice::updatePercentageUsed()
{
    // Models with this marker in their name skip the device statistics and use the attribute-based
    // life estimate instead, leaving m_percentageUsed as it was.
    if (contains(m_model, "Zelmor"))
        return updateVendorLifeEstimate();
    Sector page{};
    Result result = readLogPage(kDeviceStatistics, kSolidStatePage, page.data());
    // Only resNotSupported from the SMART log path retries the same statistics page through READ
    // LOG EXT; any other error ends here.
    if (result == resNotSupported)
        result = readGplLogPage(page.data());
    if (result != resOK)
        return false;
    u64 indicator = quadwordAt(page.data(), 8);
    constexpr u64 kSupported = 1ull << 63;
    constexpr u64 kValid = 1ull << 62;
    // Bit 63 says the statistic is supported and bit 62 that it is valid; the value is the low 32
    // bits. Example: 0xC000000000000005 gives 5.
    if ((indicator & kSupported) == 0 || (indicator & kValid) == 0)
        return false;
    int used = static_cast<int>(static_cast<u32>(indicator));
    bool changed = used != m_percentageUsed;
    m_percentageUsed = used;
    return changed;
}

bool SMARTDevice::updateVendorLifeEstimate()
{
    if (!contains(m_model, "Zelmor"))
        return false;
    double rated = 0;
    // The rated figure is chosen by the first of these texts found in the model name; a model with
    // none of them gets no estimate.
    if (contains(m_model, " EVO"))
        rated = 1000;
    else if (contains(m_model, " PRO"))
        rated = 10000;
    else if (contains(m_model, " SSD"))
        rated = 3000;
    else
        return false;
    for (const auto& value : m_attributeValues) {
        if (value->id() != 173 || !value->hasValue("Raw"))
            continue;
        // Remaining life in seconds, linear over ten years of 365 days. With a rating of 3000 and
        // a raw of 600, (1 - 0.2) × 315,360,000 = 252,288,000. A raw at or above the rating gives
        // 0. Only the first attribute 173 with a Raw field is used.
        double estimate = (1.0 - static_cast<double>(value->value("Raw")) / rated) * kTenYearsSeconds;
        int seconds = estimate <= 0 ? 0 : static_cast<int>(estimate);
        if (seconds == m_vendorLifeEstimate)
            return false;
        m_vendorLifeEstimate = seconds;
        return true;
    }
    return false;
}

bool SMARTDevice::updateUsageCounters()
{
    // The SMART status is refreshed on every call, but the return value only tells whether a
    // counter changed.
    updateSmartStatus();
    if (m_attributeValues.empty())
        return false;
    bool changed = false;
    auto store = [&changed](i64& target, i64 value) {
        if (value != target)
            changed = true;
        target = value;
    };
    for (const auto& value : m_attributeValues) {
        if (!value->hasValue("Raw"))
            continue;
        const std::string& name = value->name();
        if (name == "PowerOnHours")
            store(m_powerOnHours, value->value("Raw"));
        else if (name == "LifetimeGBWritten")
            store(m_lifetimeGBWritten, value->value("Raw"));
        else if (name == "LBASectorsWritten")
            store(m_lifetimeGBWritten, value->value("Raw") >> 21);  // 512-byte sectors to GiB
    }
    return changed;
}

// ---- Self-tests ----

int SMARTDevice::pollingMinutes(int kind) const
{
    // Reads byte 372 plus the kind's distance from stShort. That picks bytes 373 and 374 only
    // while stExtended and stConveyance follow stShort by one and two.
    return m_smartData[kShortPollingTime + static_cast<size_t>(kind - stShort)];
}

bool SMARTDevice::isSelfTestSupported(int kind) const
{
    u8 capability = m_smartData[kOfflineCapability];
    // SMART must be usable, IDENTIFY must have been read, and bit 0 of the offline capability byte
    // must be set before the per-kind bit is checked.
    if (!m_smartUsable || identifyWord(0) == 0 || !(capability & 0x01))
        return false;
    u8 bit = 0;
    int time = 0;
    switch (kind) {
    case stShort:
    case stExtended:
        bit = 0x10;
        time = pollingMinutes(kind);
        break;
    case stConveyance:
        bit = 0x20;
        time = pollingMinutes(kind);
        break;
    case stOfflineCollection:
        bit = 0x08;
        time = wordAt(m_smartData.data(), kOfflineCollectionTime);
        break;
    default:
        return false;
    }
    // With strict requirements on, a test whose drive-reported time is 0 counts as unsupported.
    return (capability & bit) && (!m_strictSelfTestRequirements || time != 0);
}

bool SMARTDevice::startSelfTest(int kind)
{
    if (!isSelfTestSupported(kind))
        return false;
    // Fresh SMART data makes the self-test status byte current, so a test already in progress is
    // not replaced.
    if (readSmartData() != resOK)
        return false;
    if ((m_smartData[kSelfTestStatus] >> 4) == kStatusInProgress)
        return false;
    // The sub-command equals the kind number for the self-tests and is 0 for offline data
    // collection.
    u8 subCommand = kind == stOfflineCollection ? 0 : static_cast<u8>(kind);
    if (m_query->smartExecuteOfflineImmediate(subCommand) != resOK)
        return false;
    // The start time and the last poll are both set to now, so pollSelfTest waits a full interval
    // before its first read.
    m_startTime = m_lastPollTime = steadyNow();
    m_currentKind = kind;
    return true;
}

// SMART EXECUTE OFF-LINE IMMEDIATE's abort sub-command ends the test and leaves SMART as it is;
// only a drive that refuses it gets SMART DISABLE and ENABLE OPERATIONS, which end a running
// self-test as well and leave SMART on.
Result SMARTDevice::abortSelfTest()
{
    Result result = m_query->smartExecuteOfflineImmediate(0x7F);
    if (result != resOK) {
        Result disabled = m_query->disableSMART();
        Result enabled = m_query->enableSMART();
        // When both fallback commands fail, the enable's error is the one reported.
        result = enabled != resOK ? enabled : disabled;
    }
    // refresh runs whether or not the abort worked, so the SMART state and data are read again
    // either way.
    refresh();
    if (result != resOK) {
        LOG_ERROR << m_devicePath << " could not abort the self-test: " << result;
        return result;
    }
    // The canceled result is recorded under the kind that was running when the abort came.
    m_selfTestHistory[m_currentKind] = {Utils::Timestamp(now()), kResultCanceled};
    m_currentKind = stNone;
    m_startTime = m_lastPollTime = 0;
    return resOK;
}

int SMARTDevice::selfTestDuration(int kind) const
{
    switch (kind) {
    case stShort:
    case stExtended:
    case stConveyance:
        // The drive gives the self-test times in minutes, while the offline collection time is
        // already in seconds.
        return pollingMinutes(kind) * 60;
    case stOfflineCollection:
        return wordAt(m_smartData.data(), kOfflineCollectionTime);
    default:
        return 0;
    }
}

SMARTDevice::SelfTestProgress SMARTDevice::selfTestProgress() const
{
    int expected = selfTestDuration(m_currentKind);
    int fallback = 0;
    if (expected == 0) {
        expected = 60;
        fallback = 2;
    }
    int remaining = m_smartData[kSelfTestStatus] & 0x0F;
    // When the drive reports remaining tenths in the low nibble, the state is 1 and progress is
    // 100 minus ten per step: a nibble of 3 gives 70.
    if (remaining != 0)
        return {1, 100 - 10 * std::min(remaining, 10)};
    // Otherwise progress is estimated from elapsed steady seconds. A 2-minute test after 30 s
    // gives {0, 25}. With no known duration, 60 s is assumed, the state is 2, and 90 s gives 50
    // because the elapsed time wraps modulo the expectation.
    i64 elapsed = static_cast<i64>(seconds(steadyNow())) - static_cast<i64>(seconds(m_startTime));
    if (elapsed < 0)
        elapsed = 0;
    int state = elapsed > expected ? 2 : fallback;
    return {state, static_cast<int>((elapsed % expected) * 100 / expected)};
}

bool SMARTDevice::pollSelfTest()
{
    int interval = 0;
    switch (m_currentKind) {
    case stNone:
        interval = kUnsetInterval;
        break;
    case stShort:
    case stExtended:
    case stConveyance:
        interval = pollingMinutes(m_currentKind) * 60;
        break;
    case stOfflineCollection:
        interval = wordAt(m_smartData.data(), kOfflineCollectionTime);
        break;
    default:
        return false;
    }
    // A zero drive time falls back to 30 s. Once the last poll is at least one interval past the
    // start, polls come every 15 s.
    if (interval == 0)
        interval = kUnsetInterval;
    if (static_cast<i64>(seconds(m_lastPollTime)) - static_cast<i64>(seconds(m_startTime)) >= interval)
        interval = kOverdueInterval;
    u64 current = steadyNow();
    // When the next poll is not due, this returns true without touching the drive.
    if (static_cast<i64>(seconds(current)) - static_cast<i64>(seconds(m_lastPollTime)) < interval)
        return true;
    m_lastPollTime = current;
    if (readSmartData() != resOK)
        return false;
    // The high nibble is the execution status, named at index status+3; a status with no name is
    // recorded as kResultUnknownStatus. The test stays current only while the drive reports it in
    // progress.
    int status = m_smartData[kSelfTestStatus] >> 4;
    int recorded = std::strcmp(selfTestStatusName(status + 3), "UnknownStatus") == 0 ? kResultUnknownStatus : status;
    m_selfTestHistory[m_currentKind] = {Utils::Timestamp(now()), recorded};
    if (status != kStatusInProgress)
        m_currentKind = stNone;
    return true;
}

int SMARTDevice::lastSelfTestResult(int kind) const
{
    auto it = m_selfTestHistory.find(kind);
    // A kind that never ran gives kResultNeverStarted, and lastSelfTestTime gives 0 for it.
    return it == m_selfTestHistory.end() ? kResultNeverStarted : it->second.result;
}

Utils::Timestamp SMARTDevice::lastSelfTestTime(int kind) const
{
    auto it = m_selfTestHistory.find(kind);
    return it == m_selfTestHistory.end() ? Utils::Timestamp(0) : it->second.time;
}

const char* SMARTDevice::selfTestStatusName(int index)
{
    // The index is a result code: 0 never started, 1 unknown, 2 canceled, and from 3 on the
    // drive's status plus 3, so status 0 reads CompletedOK and status 8 reads
    // CompletedHandlingError.
    static const char* const kNames[] = {
        "NeverStarted",         "UnknownStatus",           "Canceled",
        "CompletedOK",          "Aborted",                 "AbortedByReset",
        "AbortedByFatalError",  "CompletedUnknownFailure", "CompletedElectricalFailure",
        "CompletedServoFailure", "CompletedReadFailure",   "CompletedHandlingError",
    };
    constexpr int kNamed = static_cast<int>(sizeof(kNames) / sizeof(kNames[0]));
    if (index >= 0 && index < kNamed)
        return kNames[index];
    // In progress is reached only when its status+3 lies outside the named indices.
    if (index == kStatusInProgress + 3)
        return "InProgress";
    return "UnknownStatus";
}
