// Takes over one registry key below HKEY_LOCAL_MACHINE for the lifetime of the object: saves
// the key's access list, grants everyone full access, opens the key for all access, and at the
// end writes the saved access list back and closes the key. The access list is restored
// whenever it was read, even when a later step of the take-over failed.
#pragma once

#include "base/Types.h"
#include "platform/Registry.h"
#include "runtime/ErrorInfo.h"
#include "runtime/Result.h"

#include <string>
#include <vector>

namespace Clone {

// The cause of a registry call that answered error on a key: what the call did ("write of
// value X") and the key.
Utils::ErrorInfo registryKeyCause(i32 error, const std::string& what, const std::string& keyPath);

class RegKeyAccessProvider {
public:
    // Takes the key over; the outcome is in result(), the opened key in key().
    explicit RegKeyAccessProvider(const std::u16string& keyPath);
    virtual ~RegKeyAccessProvider();
    RegKeyAccessProvider(const RegKeyAccessProvider&) = delete;
    RegKeyAccessProvider& operator=(const RegKeyAccessProvider&) = delete;

    // resOK, or the first failure of the take-over.
    Result result() const { return m_result; }
    // Why the take-over or the last failed call of a subclass failed: the registry's error and
    // what failed; a record without failure while nothing did.
    const Utils::ErrorInfo& cause() const { return m_cause; }
    // Open with KEY_ALL_ACCESS after a successful take-over; null otherwise.
    Platform::HKEY key() const { return m_key; }
    const std::u16string& keyPath() const { return m_keyPath; }

protected:
    // The key path as the log and the registry calls take it.
    std::string pathText() const;
    // A registry call on the key that answered error: the cause names what it did ("write of
    // value X") and the key; the error's result.
    Result failedCall(i32 error, const std::string& what);

private:
    // Fails the take-over with the OS error: the result, and what is not to be restored.
    void fail(i32 error, bool keepSavedSecurity);

    std::u16string m_keyPath;
    Platform::HKEY m_key = nullptr;
    Result m_result = resOK;
    Utils::ErrorInfo m_cause;
    std::vector<u8> m_savedSecurity;
};

}  // namespace Clone
