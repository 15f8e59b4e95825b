/*
 * Routes every public query of the facade through choose(), which keeps one slot per operation in
 * m_choices holding kNotTried, an implementation index, or kNobody. A slot is filled on the first
 * call that gets a real answer and is then used directly, while the facade's cause record is
 * rebuilt on every call. The base-class defaults make any operation an implementation lacks
 * decline, which is what lets the search move on. getHandle() opens the device lazily for all
 * implementations, and closeHandle() and the destructor make them drop their bindings before the
 * device goes.
 */
#include "devices/WinDev.h"

#include "devices/DevOpFunctions.h"

#include "devices/WinDevATACommand.h"
#include "devices/WinDevRegistry.h"
#include "devices/WinDevSMARTIOCTL.h"
#include "devices/WinDevStorageIOCTL.h"

namespace WinDev {

DeviceIdentity DeviceIdentity::fromIdentifyData(const u8* identify)
{
    DeviceIdentity out;
    out.model = DevOp::identifyModelText(identify + DevOp::kIdentifyModelOffset);
    out.serial = DevOp::identifySerialText(identify + DevOp::kIdentifySerialOffset);
    out.firmwareRevision = DevOp::identifyFirmwareText(identify + DevOp::kIdentifyFirmwareOffset);
    return out;
}

namespace {

// The choice entry of each operation.
enum Entry : int {
    // These values index m_choices directly, so each must stay below WinDev::kOperations; the
    // sixteen entries 0 to 15 fill it exactly.
    eGetIdentity = 0,
    eEnableSMART = 1,
    eDisableSMART = 2,
    eIdentify = 3,
    eReadSMARTThresholds = 4,
    eReadSMARTData = 5,
    eReadLogExt = 6,
    eReservedOperation = 7,
    eSmartReadLog = 8,
    eSmartWriteLog = 9,
    eSmartExecuteOfflineImmediate = 10,
    eSmartReturnStatus = 11,
    eGetCacheInformation = 12,
    eSetCacheInformation = 13,
    eGetRemovalPolicy = 14,
    eSetRemovalPolicy = 15,
};

// The index order here is the order choose() tries them in; WinDev calls this for 0 to 3 only, and
// any index outside 0 to 2 yields the registry implementation.
std::unique_ptr<WinDevImplementation> makeImplementation(int index, const std::string& path,
                                                         WinDevHandleProvider* provider)
{
    switch (index) {
    case 0:
        return std::make_unique<WinDevATACommand>(path, provider);
    case 1:
        return std::make_unique<WinDevSMARTIOCTL>(path, provider);
    case 2:
        return std::make_unique<WinDevStorageIOCTL>(path, provider);
    default:
        return std::make_unique<WinDevRegistry>(path, provider);
    }
}

}  // namespace

WinDevImplementation::WinDevImplementation(const std::string& path, WinDevHandleProvider* provider)
    : m_path(path), m_provider(provider)
{
}

// Answering resNotImplemented counts as a decline in choose(), so the next implementation is
// asked.
Result WinDevImplementation::getCacheInformation(CacheInformation&) { return resNotImplemented; }
Result WinDevImplementation::setCacheInformation(bool) { return resNotImplemented; }
Result WinDevImplementation::getRemovalPolicy(bool&) { return resNotImplemented; }
Result WinDevImplementation::setRemovalPolicy(bool) { return resNotImplemented; }
Result WinDevImplementation::enableSMART() { return resNotImplemented; }
Result WinDevImplementation::disableSMART() { return resNotImplemented; }
Result WinDevImplementation::readSMARTData(u8*) { return resNotImplemented; }
Result WinDevImplementation::identify(u8*) { return resNotImplemented; }

// The identity from the drive's IDENTIFY data, for every implementation that reads it.
Result WinDevImplementation::getIdentity(DeviceIdentity& out)
{
    u8 data[512] = {};
    Result result = identify(data);
    // A failed identify() passes its result straight through, so an implementation that declines
    // IDENTIFY also declines getIdentity and choose() moves on.
    if (result != resOK)
        return result;
    out = DeviceIdentity::fromIdentifyData(data);
    return resOK;
}
Result WinDevImplementation::readSMARTThresholds(u8*) { return resNotImplemented; }
Result WinDevImplementation::readLogExt(u8, u32, u8*) { return resNotImplemented; }
Result WinDevImplementation::reservedOperation(u32, u32) { return resNotImplemented; }
Result WinDevImplementation::smartReadLog(u8, u32, u8*) { return resNotImplemented; }
Result WinDevImplementation::smartWriteLog(u8, const u8*) { return resNotImplemented; }
Result WinDevImplementation::smartExecuteOfflineImmediate(u8) { return resNotImplemented; }
Result WinDevImplementation::smartReturnStatus(bool&) { return resNotImplemented; }

WinDev::WinDev(const std::string& path) : WinDev(path, makeImplementation) {}

WinDev::WinDev(const std::string& path, const ImplementationFactory& factory) : m_path(path)
{
    // Every entry starts untried; the factory may return null for an index, and choose() skips
    // such slots.
    m_choices.fill(kNotTried);
    for (int i = 0; i < kImplementations; ++i)
        m_implementations[static_cast<size_t>(i)] = factory(i, path, this);
}

WinDev::~WinDev()
{
    // The implementations go before the device so none of them outlives the handle it may have
    // bound.
    for (auto& implementation : m_implementations)
        implementation.reset();
    m_device.reset();
    m_handle = Platform::kInvalidDeviceHandle;
}

Platform::DeviceHandle WinDev::getHandle()
{
    if (m_handle == Platform::kInvalidDeviceHandle) {
        // A failed open leaves its system error in m_openError and the handle invalid, so the next
        // call tries again.
        m_device = Platform::openDevice(
            m_path, Platform::ALL_ACCESS,
            Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE | Platform::FILE_SHARE_DELETE, m_openError);
        m_handle = m_device ? m_device.get() : Platform::kInvalidDeviceHandle;
    }
    return m_handle;
}

void WinDev::closeHandle()
{
    // Bindings are released first so that no implementation keeps a handle that is about to close;
    // the next getHandle() opens the device anew.
    for (auto& implementation : m_implementations)
        if (implementation)
            implementation->releaseHandle();
    m_device.reset();
    m_handle = Platform::kInvalidDeviceHandle;
}

Result WinDev::choose(int entry, const std::function<Result(WinDevImplementation&)>& call)
{
    i32& choice = m_choices[static_cast<size_t>(entry)];
    // Cleared first so that an early return for kNobody carries no cause from an earlier
    // operation.
    m_cause = {};
    // The cause of an answer: the implementation's own record, else the failed open of the
    // device that made its request fail, else the bare result.
    auto answer = [this](WinDevImplementation& implementation, Result result) {
        if (result == resOK)
            m_cause = {};
        else if (implementation.lastCause().failed())
            m_cause = implementation.lastCause();
        else if (m_handle == Platform::kInvalidDeviceHandle && m_openError != 0)
            m_cause = Utils::ErrorInfo::fromOSError(m_openError, "open " + m_path);
        else
            m_cause = Utils::ErrorInfo::fromResult(result, m_path);
        return result;
    };
    // An operation nobody answered is refused without calling any implementation.
    if (choice == kNobody)
        return resNotSupported;
    // Once chosen, the implementation is called even if it now declines; its result is returned as
    // is and the choice stays.
    if (choice != kNotTried) {
        WinDevImplementation& implementation = *m_implementations[static_cast<size_t>(choice)];
        return answer(implementation, call(implementation));
    }
    for (int i = 0; i < kImplementations; ++i) {
        WinDevImplementation* implementation = m_implementations[static_cast<size_t>(i)].get();
        if (!implementation)
            continue;
        Result result = call(*implementation);
        // Any other result fixes the choice, failures included, so a resIOError or
        // resInvalidParameter from index 0 binds the entry to it. Example: index 0 answers
        // resNotSupported, index 1 answers resOK, so the entry becomes 1 and later calls skip
        // index 0.
        if (result != resNotSupported && result != resNotImplemented) {
            choice = i;
            return answer(*implementation, result);
        }
    }
    // When every implementation declines, the entry becomes kNobody and m_cause stays the empty
    // record set above.
    choice = kNobody;
    return resNotSupported;
}

Result WinDev::getIdentity(DeviceIdentity& out)
{
    // Each wrapper pairs its fixed entry with a lambda capturing the arguments by reference, so
    // out-parameters are written by whichever implementation runs.
    return choose(eGetIdentity, [&](WinDevImplementation& i) { return i.getIdentity(out); });
}

Result WinDev::getCacheInformation(CacheInformation& out)
{
    return choose(eGetCacheInformation, [&](WinDevImplementation& i) { return i.getCacheInformation(out); });
}

Result WinDev::setCacheInformation(bool writeCacheEnabled)
{
    return choose(eSetCacheInformation,
                  [&](WinDevImplementation& i) { return i.setCacheInformation(writeCacheEnabled); });
}

Result WinDev::getRemovalPolicy(bool& orderlyRemoval)
{
    return choose(eGetRemovalPolicy, [&](WinDevImplementation& i) { return i.getRemovalPolicy(orderlyRemoval); });
}

Result WinDev::setRemovalPolicy(bool orderlyRemoval)
{
    return choose(eSetRemovalPolicy, [&](WinDevImplementation& i) { return i.setRemovalPolicy(orderlyRemoval); });
}

Result WinDev::enableSMART()
{
    return choose(eEnableSMART, [&](WinDevImplementation& i) { return i.enableSMART(); });
}

Result WinDev::disableSMART()
{
    return choose(eDisableSMART, [&](WinDevImplementation& i) { return i.disableSMART(); });
}

Result WinDev::readSMARTData(u8* out)
{
    return choose(eReadSMARTData, [&](WinDevImplementation& i) { return i.readSMARTData(out); });
}

Result WinDev::identify(u8* out)
{
    return choose(eIdentify, [&](WinDevImplementation& i) { return i.identify(out); });
}

Result WinDev::readSMARTThresholds(u8* out)
{
    return choose(eReadSMARTThresholds, [&](WinDevImplementation& i) { return i.readSMARTThresholds(out); });
}

Result WinDev::readLogExt(u8 logAddress, u32 page, u8* out)
{
    return choose(eReadLogExt, [&](WinDevImplementation& i) { return i.readLogExt(logAddress, page, out); });
}

Result WinDev::reservedOperation(u32 first, u32 second)
{
    return choose(eReservedOperation, [&](WinDevImplementation& i) { return i.reservedOperation(first, second); });
}

Result WinDev::smartReadLog(u8 logAddress, u32 page, u8* out)
{
    return choose(eSmartReadLog, [&](WinDevImplementation& i) { return i.smartReadLog(logAddress, page, out); });
}

Result WinDev::smartWriteLog(u8 logAddress, const u8* in)
{
    return choose(eSmartWriteLog, [&](WinDevImplementation& i) { return i.smartWriteLog(logAddress, in); });
}

Result WinDev::smartExecuteOfflineImmediate(u8 subCommand)
{
    return choose(eSmartExecuteOfflineImmediate,
                  [&](WinDevImplementation& i) { return i.smartExecuteOfflineImmediate(subCommand); });
}

Result WinDev::smartReturnStatus(bool& thresholdExceeded)
{
    return choose(eSmartReturnStatus, [&](WinDevImplementation& i) { return i.smartReturnStatus(thresholdExceeded); });
}

}  // namespace WinDev
