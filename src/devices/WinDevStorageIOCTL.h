// The drive query facade's third implementation: the storage and disk requests every disk
// driver offers on the facade's shared handle. Identity from the storage device descriptor,
// the drive's cache settings (read and switched), and SMART data and threshold status from the
// failure-prediction request. The only implementation that answers the cache operations.
#pragma once

#include "devices/WinDev.h"

namespace WinDev {

class WinDevStorageIOCTL : public WinDevImplementation {
public:
    WinDevStorageIOCTL(const std::string& path, WinDevHandleProvider* provider);

    Result getIdentity(DeviceIdentity& out) override;
    Result getCacheInformation(CacheInformation& out) override;
    Result setCacheInformation(bool writeCacheEnabled) override;
    Result readSMARTData(u8* out) override;
    Result smartReturnStatus(bool& thresholdExceeded) override;

    // The serial of a storage descriptor's serial text. A hexadecimal text is decoded (two
    // digits per character, each 16-bit word's characters swapped, leading blanks dropped); any
    // other text is the serial as written, leading blanks dropped. A result with more than one
    // control or non-ASCII character is no serial: empty.
    static std::string descriptorSerial(const std::string& text);

private:
    // Sends one request with the logging and error mapping of this implementation; on success
    // logs the success text when logSuccess. mapInvalidFunction: ERROR_INVALID_FUNCTION
    // answers resNotSupported instead of going through the error map.
    Result send(u32 code, const char* name, const void* in, u32 inSize, void* out, u32 outSize, bool logSuccess,
                bool mapInvalidFunction);
};

}  // namespace WinDev
