/*
 * Emulates the Windows key-security calls in process memory and records each one for tests. One
 * mutex-guarded state holds the descriptors stored per upper-cased object name, a log of every
 * call with its data and result, and the denials tests inject. A key with no stored descriptor
 * answers a default granting full access to Administrators and SYSTEM. Handle calls take the
 * object name from regKeyObjectName with the right they need, named calls resolve the name by
 * opening the key, and both reach the same canonical spelling, so a descriptor set one way reads
 * back the other way.
 */
#include "platform/RegistrySecurity.h"

#include "platform/Errors.h"

#include <cstring>
#include <map>
#include <mutex>

namespace Platform {

namespace {

std::string upperName(const std::string& name)
{
    // Only ASCII a-z change, so names compare case-insensitively for ASCII letters alone.
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

void put16(std::vector<u8>& b, std::size_t at, u16 v)
{
    b[at] = static_cast<u8>(v);
    b[at + 1] = static_cast<u8>(v >> 8);
}

void put32(std::vector<u8>& b, std::size_t at, u32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<u8>(v >> (8 * i));
}

// A SID in its binary form: revision 1, the 48-bit authority big-endian, the sub-authorities.
std::vector<u8> sid(u8 authority, std::initializer_list<u32> subAuthorities)
{
    // Example: sid(5, {32, 544}) is 8 + 4*2 = 16 bytes: revision 1, count 2, five zero bytes, 5,
    // then 32 and 544 as little-endian 32-bit words.
    std::vector<u8> s(8 + 4 * subAuthorities.size(), 0);
    s[0] = 1;
    s[1] = static_cast<u8>(subAuthorities.size());
    // Only the low byte of the 48-bit authority is set; the five above it stay 0.
    s[7] = authority;
    std::size_t at = 8;
    for (u32 sub : subAuthorities) {
        put32(s, at, sub);
        at += 4;
    }
    return s;
}

const std::vector<u8>& everyoneSid()
{
    static const std::vector<u8> s = sid(1, {0});
    return s;
}
const std::vector<u8>& administratorsSid()
{
    static const std::vector<u8> s = sid(5, {32, 544});
    return s;
}
const std::vector<u8>& systemSid()
{
    static const std::vector<u8> s = sid(5, {18});
    return s;
}

bool trusteeSid(const std::string& name, std::vector<u8>& out)
{
    const std::string upper = upperName(name);
    if (upper == "EVERYONE")
        out = everyoneSid();
    else if (upper == "ADMINISTRATORS")
        out = administratorsSid();
    else if (upper == "SYSTEM")
        out = systemSid();
    else
        return false;
    return true;
}

constexpr u8 kAccessAllowedAce = 0;
constexpr u8 kAccessDeniedAce = 1;

struct Ace {
    u8 type;
    u32 mask;
    std::vector<u8> sid;
};

std::vector<u8> buildAcl(const std::vector<Ace>& aces)
{
    // The 8-byte ACL header is filled after the loop, once the total size is known.
    std::vector<u8> acl(8, 0);
    for (const Ace& a : aces) {
        std::vector<u8> ace(8, 0);
        ace[0] = a.type;
        // Each ACE is an 8-byte header followed by its SID, and its size counts both: 20 bytes for
        // the 12-byte SYSTEM SID.
        put16(ace, 2, static_cast<u16>(8 + a.sid.size()));
        put32(ace, 4, a.mask);
        ace.insert(ace.end(), a.sid.begin(), a.sid.end());
        acl.insert(acl.end(), ace.begin(), ace.end());
    }
    acl[0] = 2;  // ACL_REVISION
    // Example: the default ACL's ACEs are 24 and 20 bytes, giving a size of 8 + 44 = 52 and a
    // count of 2.
    put16(acl, 2, static_cast<u16>(acl.size()));
    put16(acl, 4, static_cast<u16>(aces.size()));
    return acl;
}

// A self-relative descriptor: owner Administrators, group SYSTEM and the DACL.
std::vector<u8> descriptorWith(const std::vector<u8>& dacl)
{
    const std::vector<u8>& owner = administratorsSid();
    const std::vector<u8>& group = systemSid();
    // 20-byte header; owner at offset 20, group after the 16-byte owner at 36, DACL after the
    // 12-byte group at 48; the SACL offset stays 0.
    std::vector<u8> sd(20, 0);
    sd[0] = 1;
    put16(sd, 2, 0x8004);  // SE_SELF_RELATIVE | SE_DACL_PRESENT
    put32(sd, 4, 20);
    put32(sd, 8, static_cast<u32>(20 + owner.size()));
    put32(sd, 16, static_cast<u32>(20 + owner.size() + group.size()));
    sd.insert(sd.end(), owner.begin(), owner.end());
    sd.insert(sd.end(), group.begin(), group.end());
    sd.insert(sd.end(), dacl.begin(), dacl.end());
    return sd;
}

const std::vector<u8>& defaultDescriptor()
{
    // Built once on first use: 48 bytes of header and SIDs plus the 52-byte ACL, 100 bytes in all.
    static const std::vector<u8> sd = descriptorWith(
        buildAcl({{kAccessAllowedAce, KEY_ALL_ACCESS, administratorsSid()}, {kAccessAllowedAce, KEY_ALL_ACCESS, systemSid()}}));
    return sd;
}

struct SecurityState {
    std::mutex mutex;
    std::vector<KeySecurityEvent> events;
    std::map<std::string, std::vector<u8>> descriptors;  // by upper-case object name
    // Denials by call; an empty name stands for every object.
    std::vector<std::pair<KeySecurityCall, std::string>> deniedCalls;
    // Denied opens by object name, with the rights that trigger each.
    std::vector<std::pair<std::string, u32>> deniedOpens;
};

SecurityState& state()
{
    // One state for the whole process, created on first use.
    static SecurityState s;
    return s;
}

// Records the call and answers its result; an injected denial replaces a success.
i32 record(KeySecurityCall call, const std::string& objectName, const std::vector<u8>& data, i32 result)
{
    SecurityState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The result passes through unchanged; callers have already applied any denial.
    s.events.push_back(KeySecurityEvent{call, objectName, data, result});
    return result;
}

bool callDenied(KeySecurityCall call, const std::string& objectName)
{
    SecurityState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& [c, name] : s.deniedCalls)
        if (c == call && (name.empty() || upperName(name) == upperName(objectName)))
            return true;
    return false;
}

std::vector<u8> descriptorOf(const std::string& objectName)
{
    SecurityState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.descriptors.find(upperName(objectName));
    // Returned as a copy made under the lock, so later stores do not change what the caller holds.
    return it != s.descriptors.end() ? it->second : defaultDescriptor();
}

void storeDescriptor(const std::string& objectName, const std::vector<u8>& descriptor)
{
    SecurityState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.descriptors[upperName(objectName)] = descriptor;
}

// The key an object name names, as its handle spells it; the open's error otherwise.
i32 resolveObject(const std::string& objectName, u32 objectType, std::string& canonical)
{
    if (objectType != SE_REGISTRY_KEY)
        return ERROR_INVALID_PARAMETER;
    const std::string upper = upperName(objectName);
    HKEY root = nullptr;
    std::string rest;
    for (const auto& [prefix, handle] : {std::pair<std::string, HKEY>{"MACHINE", HKEY_LOCAL_MACHINE},
                                         std::pair<std::string, HKEY>{"CURRENT_USER", HKEY_CURRENT_USER}}) {
        // Example: "machine\Software\X" matches MACHINE, so root is HKEY_LOCAL_MACHINE and rest is
        // "Software\X", cut from the caller's spelling; "MACHINE" alone leaves rest empty, naming
        // the root.
        if (upper == prefix || upper.rfind(prefix + "\\", 0) == 0) {
            root = handle;
            rest = objectName.size() > prefix.size() ? objectName.substr(prefix.size() + 1) : std::string();
        }
    }
    if (!root)
        return ERROR_INVALID_PARAMETER;
    HKEY key = nullptr;
    // Opening with no rights checks that the key exists and lets regKeyObjectName give the
    // spelling handle calls use, so both kinds of call share one stored descriptor.
    if (i32 rc = regOpenKeyEx(root, rest, 0, 0, &key); rc != ERROR_SUCCESS)
        return rc;
    i32 rc = regKeyObjectName(key, 0, canonical);
    regCloseKey(key);
    return rc;
}

}  // namespace

i32 regGetKeySecurity(HKEY key, u32, u8* descriptor, u32* length)
{
    std::string name;
    i32 rc = regKeyObjectName(key, READ_CONTROL, name);
    if (rc == ERROR_SUCCESS && callDenied(KeySecurityCall::GetKeySecurity, name))
        rc = ERROR_ACCESS_DENIED;
    // Checks run in order and the first failure wins, so an injected denial is recorded even when
    // length is null.
    if (rc == ERROR_SUCCESS && !length)
        rc = ERROR_INVALID_PARAMETER;
    std::vector<u8> sd;
    if (rc == ERROR_SUCCESS) {
        sd = descriptorOf(name);
        // Example: with the 100-byte default and a 64-byte buffer, the call gives
        // ERROR_INSUFFICIENT_BUFFER and sets *length to 100, so the caller can retry with that
        // size.
        if (!descriptor || *length < sd.size())
            rc = ERROR_INSUFFICIENT_BUFFER;
        else
            std::memcpy(descriptor, sd.data(), sd.size());
        *length = static_cast<u32>(sd.size());
    }
    // The whole descriptor is answered whatever the second argument asks for; the event carries it
    // only on success.
    return record(KeySecurityCall::GetKeySecurity, name, rc == ERROR_SUCCESS ? sd : std::vector<u8>(), rc);
}

i32 regSetKeySecurity(HKEY key, u32, const u8* descriptor, u32 length)
{
    std::string name;
    i32 rc = regKeyObjectName(key, WRITE_DAC, name);
    if (rc == ERROR_SUCCESS && callDenied(KeySecurityCall::SetKeySecurity, name))
        rc = ERROR_ACCESS_DENIED;
    // 20 bytes is the descriptor header, so anything shorter is refused; the bytes are then stored
    // as given, replacing the key's descriptor whole.
    if (rc == ERROR_SUCCESS && (!descriptor || length < 20))
        rc = ERROR_INVALID_PARAMETER;
    std::vector<u8> sd;
    if (rc == ERROR_SUCCESS) {
        sd.assign(descriptor, descriptor + length);
        storeDescriptor(name, sd);
    }
    return record(KeySecurityCall::SetKeySecurity, name, sd, rc);
}

i32 getNamedSecurityInfo(const std::string& objectName, u32 objectType, u32, std::vector<u8>& descriptor)
{
    std::string name;
    i32 rc = resolveObject(objectName, objectType, name);
    // An unresolved name is recorded in the caller's spelling with the open's error.
    if (rc != ERROR_SUCCESS)
        name = objectName;
    else if (callDenied(KeySecurityCall::GetNamedSecurityInfo, name))
        rc = ERROR_ACCESS_DENIED;
    descriptor.clear();
    if (rc == ERROR_SUCCESS)
        descriptor = descriptorOf(name);
    return record(KeySecurityCall::GetNamedSecurityInfo, name, descriptor, rc);
}

i32 setNamedSecurityInfo(const std::string& objectName, u32 objectType, u32, const std::vector<u8>& dacl)
{
    std::string name;
    i32 rc = resolveObject(objectName, objectType, name);
    if (rc != ERROR_SUCCESS)
        name = objectName;
    else if (callDenied(KeySecurityCall::SetNamedSecurityInfo, name))
        rc = ERROR_ACCESS_DENIED;
    else if (dacl.size() < 8)
        rc = ERROR_INVALID_PARAMETER;
    std::vector<u8> sd;
    if (rc == ERROR_SUCCESS) {
        // The DACL is wrapped with the fixed owner and group, so a later read answers those
        // whatever the key had before.
        sd = descriptorWith(dacl);
        storeDescriptor(name, sd);
    }
    return record(KeySecurityCall::SetNamedSecurityInfo, name, sd, rc);
}

i32 setEntriesInAcl(const std::vector<ExplicitAccess>& entries, std::vector<u8>& acl)
{
    acl.clear();
    i32 rc = callDenied(KeySecurityCall::SetEntriesInAcl, std::string()) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    std::vector<Ace> aces;
    for (const ExplicitAccess& e : entries) {
        if (rc != ERROR_SUCCESS)
            break;
        // Only trustees given by name are accepted, and trusteeSid knows just Everyone,
        // Administrators and SYSTEM in any letter case; other names give ERROR_NONE_MAPPED.
        if (e.trustee.form != TRUSTEE_IS_NAME) {
            rc = ERROR_INVALID_PARAMETER;
            break;
        }
        Ace ace{kAccessAllowedAce, e.accessPermissions, {}};
        if (!trusteeSid(e.trustee.name, ace.sid)) {
            rc = ERROR_NONE_MAPPED;
            break;
        }
        // DENY_ACCESS makes a denied ACE; GRANT_ACCESS and SET_ACCESS both make an allowed one,
        // kept in the entries' order.
        if (e.accessMode == DENY_ACCESS)
            ace.type = kAccessDeniedAce;
        else if (e.accessMode != GRANT_ACCESS && e.accessMode != SET_ACCESS)
            rc = ERROR_INVALID_PARAMETER;
        aces.push_back(ace);
    }
    // On any failure acl stays empty, as cleared at the start.
    if (rc == ERROR_SUCCESS)
        acl = buildAcl(aces);
    return record(KeySecurityCall::SetEntriesInAcl, std::string(), acl, rc);
}

std::vector<KeySecurityEvent> keySecurityEvents()
{
    SecurityState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A copy, so the caller can read it while calls keep recording.
    return s.events;
}

void clearKeySecurityState()
{
    SecurityState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Clearing descriptors makes every key answer the default descriptor again.
    s.events.clear();
    s.descriptors.clear();
    s.deniedCalls.clear();
    s.deniedOpens.clear();
}

void denyKeySecurityCall(KeySecurityCall call, const std::string& objectName)
{
    SecurityState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.deniedCalls.emplace_back(call, objectName);
}

void denyKeyOpen(const std::string& objectName, u32 rights)
{
    SecurityState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.deniedOpens.emplace_back(objectName, rights);
}

bool keyOpenDenied(const std::string& objectName, u32 access)
{
    SecurityState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& [name, rights] : s.deniedOpens)
        if ((access & rights) == rights && upperName(name) == upperName(objectName))
            return true;
    return false;
}

}  // namespace Platform
