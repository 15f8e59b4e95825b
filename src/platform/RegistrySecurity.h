// The security calls on registry keys: read and write a key's security descriptor through its
// handle or by its object name ("MACHINE\<path>"), and build an ACL from explicit access entries.
//
// Linux keeps no access lists on the stand-in's keys, so these calls change nothing about who
// may do what. They answer as Windows does (self-relative descriptors, ACLs in their binary
// form, the error numbers) and record what was asked: a key's descriptor is what was last set
// for it in this process, else a default one (owner Administrators, group SYSTEM, a DACL that
// grants both full access). Tests read the record and can make a call, or an open asking for
// given rights, fail with ERROR_ACCESS_DENIED.
#pragma once

#include "base/Types.h"
#include "platform/Registry.h"

#include <string>
#include <vector>

namespace Platform {

enum : u32 {
    OWNER_SECURITY_INFORMATION = 0x1,
    GROUP_SECURITY_INFORMATION = 0x2,
    DACL_SECURITY_INFORMATION = 0x4,
    SACL_SECURITY_INFORMATION = 0x8,
};

// Object types of the named-security calls.
enum : u32 {
    SE_FILE_OBJECT = 1,
    SE_REGISTRY_KEY = 4,
};

// Access modes of an explicit access entry.
enum : u32 {
    NOT_USED_ACCESS = 0,
    GRANT_ACCESS = 1,
    SET_ACCESS = 2,
    DENY_ACCESS = 3,
};

constexpr u32 NO_INHERITANCE = 0;

enum : u32 {
    TRUSTEE_IS_SID = 0,
    TRUSTEE_IS_NAME = 1,
};
enum : u32 {
    TRUSTEE_IS_UNKNOWN = 0,
    TRUSTEE_IS_USER = 1,
    TRUSTEE_IS_GROUP = 2,
    TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
};

struct Trustee {
    u32 form = TRUSTEE_IS_NAME;
    u32 type = TRUSTEE_IS_UNKNOWN;
    std::string name;  // "Everyone", "Administrators", "SYSTEM"
};

struct ExplicitAccess {
    u32 accessPermissions = 0;
    u32 accessMode = NOT_USED_ACCESS;
    u32 inheritance = NO_INHERITANCE;
    Trustee trustee;
};

// RegGetKeySecurity: the key (open with READ_CONTROL) gives its descriptor. length: in, the
// buffer's size; out, the descriptor's. A buffer too small: ERROR_INSUFFICIENT_BUFFER.
i32 regGetKeySecurity(HKEY key, u32 information, u8* descriptor, u32* length);
// RegSetKeySecurity: the key needs WRITE_DAC; descriptor is self-relative.
i32 regSetKeySecurity(HKEY key, u32 information, const u8* descriptor, u32 length);
// GetNamedSecurityInfo of a registry key: its descriptor. ERROR_FILE_NOT_FOUND for a missing key.
i32 getNamedSecurityInfo(const std::string& objectName, u32 objectType, u32 information,
                         std::vector<u8>& descriptor);
// SetNamedSecurityInfo of a registry key with a new DACL (the owner, group and system ACL are
// not changed by the callers and not taken here).
i32 setNamedSecurityInfo(const std::string& objectName, u32 objectType, u32 information, const std::vector<u8>& dacl);
// SetEntriesInAcl without an old ACL: an ACL holding one ACE per entry (allowed for GRANT and
// SET, denied for DENY). ERROR_NONE_MAPPED for a trustee name that is not known,
// ERROR_INVALID_PARAMETER for another mode or trustee form.
i32 setEntriesInAcl(const std::vector<ExplicitAccess>& entries, std::vector<u8>& acl);

// ---- what the calls recorded, and failures tests inject ----

enum class KeySecurityCall { GetKeySecurity, SetKeySecurity, GetNamedSecurityInfo, SetNamedSecurityInfo, SetEntriesInAcl };

struct KeySecurityEvent {
    KeySecurityCall call;
    std::string objectName;   // empty for SetEntriesInAcl
    std::vector<u8> data;     // the descriptor read or written, or the ACL built
    i32 result;
};

// Every call since the last clear, in order.
std::vector<KeySecurityEvent> keySecurityEvents();
// Forgets the events, the descriptors set and the injected failures.
void clearKeySecurityState();
// Makes the call fail with ERROR_ACCESS_DENIED for that object (empty: for every object).
void denyKeySecurityCall(KeySecurityCall call, const std::string& objectName);
// Makes an open of the key that asks for every one of the rights fail with ERROR_ACCESS_DENIED.
void denyKeyOpen(const std::string& objectName, u32 rights);
// For the registry: whether an open of that key asking for access was made to fail.
bool keyOpenDenied(const std::string& objectName, u32 access);

}  // namespace Platform
