// The drive query facade: identity, IDENTIFY data, SMART requests, write cache and removal
// policy of one drive path.
//
// No single interface answers all of these for every drive and driver, so the facade owns four
// implementations (ATA commands, SMART requests, storage requests, registry) and asks them in
// that order. For every operation separately it remembers the first implementation that gave a
// real answer (anything but resNotSupported or resNotImplemented) and goes straight to it from
// then on; an operation nobody answers is remembered as unsupported. The device is opened once,
// on demand, and its handle is shared by the implementations.
#pragma once

#include "platform/DeviceIo.h"
#include "runtime/ErrorInfo.h"
#include "runtime/Result.h"
#include "base/Types.h"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace WinDev {

struct DeviceIdentity {
    std::string model;
    std::string serial;
    std::string firmwareRevision;

    // Model, serial and firmware texts of a 512-byte IDENTIFY DEVICE answer.
    static DeviceIdentity fromIdentifyData(const u8* identify);
};

struct CacheInformation {
    bool parametersSavable = false;
    bool readCacheEnabled = false;
    bool writeCacheEnabled = false;
};

// What an implementation reaches the shared device handle through.
class WinDevHandleProvider {
public:
    virtual ~WinDevHandleProvider() = default;
    // The opened device, or the invalid handle when it cannot be opened.
    virtual Platform::DeviceHandle getHandle() = 0;
};

// The base of the four implementations: every operation answers resNotImplemented unless an
// implementation overrides it. Buffers are 512 bytes and owned by the caller.
class WinDevImplementation {
public:
    WinDevImplementation(const std::string& path, WinDevHandleProvider* provider);
    virtual ~WinDevImplementation() = default;
    WinDevImplementation(const WinDevImplementation&) = delete;
    WinDevImplementation& operator=(const WinDevImplementation&) = delete;

    const std::string& getPath() const { return m_path; }
    Platform::DeviceHandle getHandle() { return m_provider->getHandle(); }

    // Lets go of whatever the implementation bound to the handle before the facade closes it.
    virtual void releaseHandle() {}
    // By default from identify(); an implementation without it has no identity either.
    virtual Result getIdentity(DeviceIdentity& out);
    virtual Result getCacheInformation(CacheInformation& out);
    virtual Result setCacheInformation(bool writeCacheEnabled);
    virtual Result getRemovalPolicy(bool& orderlyRemoval);
    virtual Result setRemovalPolicy(bool orderlyRemoval);
    virtual Result enableSMART();
    virtual Result disableSMART();
    virtual Result readSMARTData(u8* out);
    virtual Result identify(u8* out);
    virtual Result readSMARTThresholds(u8* out);
    virtual Result readLogExt(u8 logAddress, u32 page, u8* out);
    virtual Result reservedOperation(u32 first, u32 second);
    virtual Result smartReadLog(u8 logAddress, u32 page, u8* out);
    virtual Result smartWriteLog(u8 logAddress, const u8* in);
    virtual Result smartExecuteOfflineImmediate(u8 subCommand);
    virtual Result smartReturnStatus(bool& thresholdExceeded);

    // Why the last operation of this implementation failed; a record without failure after a
    // success or before the first operation.
    const Utils::ErrorInfo& lastCause() const { return m_cause; }

protected:
    void keepCause(Utils::ErrorInfo cause) { m_cause = std::move(cause); }

private:
    std::string m_path;
    WinDevHandleProvider* m_provider;
    Utils::ErrorInfo m_cause;
};

class WinDev : public WinDevHandleProvider {
public:
    static constexpr int kImplementations = 4;
    static constexpr int kOperations = 16;
    // Choice entries: 0..3 the implementation that answered first.
    static constexpr i32 kNotTried = 4;
    static constexpr i32 kNobody = 5;

    // Builds the implementation of one index (0 ATA commands, 1 SMART requests, 2 storage
    // requests, 3 registry) for the path, with the facade as its handle provider.
    using ImplementationFactory =
        std::function<std::unique_ptr<WinDevImplementation>(int index, const std::string& path, WinDevHandleProvider*)>;

    // Does not open the device.
    explicit WinDev(const std::string& path);
    // The same with other implementations (tests).
    WinDev(const std::string& path, const ImplementationFactory& factory);
    ~WinDev() override;
    WinDev(const WinDev&) = delete;
    WinDev& operator=(const WinDev&) = delete;

    const std::string& getPath() const { return m_path; }
    // Opens the device when it is not open (all access, full sharing); a failed open is tried
    // again on the next call.
    Platform::DeviceHandle getHandle() override;
    // Releases the implementations' bindings and closes the device; the choices stay.
    void closeHandle();

    Result getIdentity(DeviceIdentity& out);
    Result getCacheInformation(CacheInformation& out);
    Result setCacheInformation(bool writeCacheEnabled);
    // true: orderly removal (writes may be cached); false: surprise removal.
    Result getRemovalPolicy(bool& orderlyRemoval);
    Result setRemovalPolicy(bool orderlyRemoval);
    Result enableSMART();
    Result disableSMART();
    Result readSMARTData(u8* out);
    Result identify(u8* out);
    Result readSMARTThresholds(u8* out);
    Result readLogExt(u8 logAddress, u32 page, u8* out);
    Result reservedOperation(u32 first, u32 second);
    Result smartReadLog(u8 logAddress, u32 page, u8* out);
    Result smartWriteLog(u8 logAddress, const u8* in);
    Result smartExecuteOfflineImmediate(u8 subCommand);
    Result smartReturnStatus(bool& thresholdExceeded);

    // Why the last operation failed, as the implementation that answered it tells; a record
    // without failure after a success.
    const Utils::ErrorInfo& lastCause() const { return m_cause; }

    // The remembered choice of an operation's entry (for diagnostics and tests).
    i32 getChoice(int entry) const { return m_choices[static_cast<size_t>(entry)]; }

private:
    Result choose(int entry, const std::function<Result(WinDevImplementation&)>& call);

    std::string m_path;
    std::unique_ptr<Platform::Device> m_device;
    Platform::DeviceHandle m_handle = Platform::kInvalidDeviceHandle;
    std::array<std::unique_ptr<WinDevImplementation>, kImplementations> m_implementations;
    std::array<i32, kOperations> m_choices;
    Utils::ErrorInfo m_cause;
    i32 m_openError = 0;
};

}  // namespace WinDev
