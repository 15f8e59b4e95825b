/*
 * Keeps registry keys and values for HKEY_CURRENT_USER (one file per real user id) and
 * HKEY_LOCAL_MACHINE as XML files below the state folder, and also serves hive files loaded by
 * name under HKEY_LOCAL_MACHINE. Each call on a handle goes through onKey. describe copies the
 * handle's RegistryKey under g_handlesMutex, the rights are checked, and the operation then runs
 * either on a loaded hive under that hive's mutex or, through withKey, on a KeyNode tree. Outside
 * a transaction, withKey loads the root's file on every call; for a change it first takes the
 * root's file lock and afterwards saves the whole tree atomically. A RegistryTransaction instead
 * holds the lock and a loaded tree from construction until commit or destruction, and every handle
 * opened with it works on that shared tree. Handles are heap RegistryKey objects listed in
 * g_handles until regCloseKey; the two predefined roots are never listed.
 */
#include "platform/Registry.h"

#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"
#include "platform/RegistryHive.h"
#include "platform/RegistrySecurity.h"
#include "platform/XmlDocument.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <unistd.h>
#include <vector>

namespace Platform {

namespace {

// A RootIndex value indexes kRootNames and picks the file. rootNone marks a handle that is neither
// predefined root.
enum RootIndex { rootCurrentUser = 0, rootLocalMachine = 1, rootNone = -1 };

// Indexed by RootIndex. Written as the Root attribute of a saved file and named in the lock error.
const char* const kRootNames[] = {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

// data holds the bytes exactly as regSetValueEx was given them. A string read back from a Text
// attribute gets its terminating NUL added again by readValue.
struct ValueNode {
    std::string name;
    u32 type = REG_NONE;
    std::string data;
};

// values stay in creation order, so an enumeration index follows that order. subkeys stay sorted
// by compareNames through addSubkey, so an index follows name order.
struct KeyNode {
    std::string name;
    std::vector<ValueNode> values;                  // creation order
    std::vector<std::unique_ptr<KeyNode>> subkeys;  // case-insensitive name order
};

// Folds only ASCII a-z. Every other byte, including UTF-8 bytes above 0x7F, passes unchanged, so
// letters outside ASCII compare with their case.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows compares registry names without regard to case; this stand-in folds ASCII letters.
int compareNames(const std::string& a, const std::string& b)
{
    // Compares byte by byte after folding, and a prefix sorts first. For example, "abc" against
    // "ABD" gives -1 at 'C' < 'D', and "ab" against "ABC" gives -1 by length. Since folding goes
    // to upper case, "a_" sorts after "aZ" ('_' is 0x5F, 'Z' is 0x5A).
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(upper(a[i]));
        unsigned char cb = static_cast<unsigned char>(upper(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool sameName(const std::string& a, const std::string& b) { return compareNames(a, b) == 0; }

// A linear scan that returns the first match. The code here adds a subkey only after findSubkey
// found none, so at most one can match.
KeyNode* findSubkey(KeyNode& key, const std::string& name)
{
    for (auto& sub : key.subkeys)
        if (sameName(sub->name, name))
            return sub.get();
    return nullptr;
}

// The caller must have checked that no subkey of that name exists. lower_bound places the new node
// so the vector stays sorted. The pointer returned stays valid when the vector grows, since each
// node lives on the heap.
KeyNode* addSubkey(KeyNode& key, const std::string& name)
{
    auto node = std::make_unique<KeyNode>();
    node->name = name;
    auto at = std::lower_bound(key.subkeys.begin(), key.subkeys.end(), name,
                               [](const auto& sub, const std::string& n) { return compareNames(sub->name, n) < 0; });
    return key.subkeys.insert(at, std::move(node))->get();
}

// The pointer points into key.values, so a later push_back into values can invalidate it.
ValueNode* findValue(KeyNode& key, const std::string& name)
{
    for (ValueNode& v : key.values)
        if (sameName(v.name, name))
            return &v;
    return nullptr;
}

// '\'-separated path into its components; empty components are skipped.
std::vector<std::string> splitKeyPath(const std::string& path)
{
    // "\Software\\App\" gives {"Software", "App"}, and "" gives no parts. The test start <= size
    // lets the last component, which has no '\' after it, be taken. start = size + 1 then ends the
    // loop.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// ---- the file form ----

// Text that is written as text must read back as the same bytes (the loader refuses what is
// not UTF-8), and is kept readable: no control characters.
bool validUtf8Text(const std::string& s)
{
    // Refuses bytes below 0x20 and 0x7F, which rules out an embedded NUL. Bytes above 0x7F are
    // judged only by xmlAttributeReadsBack.
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return xmlAttributeReadsBack(s);
}

// A type that is not in this table is written in decimal, and parseTypeName accepts that form
// back.
const struct {
    u32 type;
    const char* name;
} kTypeNames[] = {
    {REG_NONE, "REG_NONE"},           {REG_SZ, "REG_SZ"},         {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},       {REG_DWORD, "REG_DWORD"},   {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

std::string typeName(u32 type)
{
    for (const auto& t : kTypeNames)
        if (t.type == type)
            return t.name;
    return std::to_string(type);
}

// Table names match exactly and with case. Other text must be a whole decimal number that fits 32
// bits: "4096" gives 4096, while "", "12x" and "4294967296" are refused.
bool parseTypeName(const char* text, u32& type)
{
    for (const auto& t : kTypeNames)
        if (std::strcmp(t.name, text) == 0) {
            type = t.type;
            return true;
        }
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (!*text || *end || v > 0xFFFFFFFFul)
        return false;
    type = static_cast<u32>(v);
    return true;
}

// Two lowercase digits per byte, high nibble first: bytes 0x1F 0xA0 give "1fa0".
std::string toHex(const std::string& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : data) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Takes digits of either case. An odd length or a non-hex character fails, possibly after data has
// been partly filled. Empty text gives empty data.
bool fromHex(const char* text, std::string& data)
{
    std::size_t n = std::strlen(text);
    if (n % 2)
        return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    data.clear();
    for (std::size_t i = 0; i < n; i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        data += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// The first byte is the least significant. The loop walks from the last byte down, shifting each
// one in: bytes 01 02 00 00 give 0x0201 = 513. Callers pass 4 or 8 bytes.
u64 littleEndian(const std::string& data)
{
    u64 v = 0;
    for (std::size_t i = data.size(); i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(data[i]);
    return v;
}

// Writes n bytes, low byte first: 513 with n = 4 gives 01 02 00 00. Bits above n bytes are
// dropped.
std::string littleEndianBytes(u64 v, std::size_t n)
{
    std::string data;
    for (std::size_t i = 0; i < n; ++i, v >>= 8)
        data += static_cast<char>(v & 0xFF);
    return data;
}

// Strings of a REG_MULTI_SZ, when it is a well-formed list of readable texts.
bool readableMultiString(const std::string& data, std::vector<std::string>& strings)
{
    // Needs a double NUL at the end and each string to be non-empty and readable. "a\0bc\0\0"
    // gives {"a", "bc"}: the loop stops when start reaches size - 1. The empty list "\0\0" fails
    // on its empty first string, so writeValue writes it as Hex. Strings are appended to the
    // caller's vector.
    if (data.size() < 2 || data[data.size() - 1] != '\0' || data[data.size() - 2] != '\0')
        return false;
    std::size_t start = 0;
    while (start < data.size() - 1) {
        std::size_t end = data.find('\0', start);
        std::string s = data.substr(start, end - start);
        if (s.empty() || !validUtf8Text(s))
            return false;
        strings.push_back(s);
        start = end + 1;
    }
    return !strings.empty();
}

// Values are written in the most readable form their data allows: numbers for well-sized
// DWORD and QWORD data, text for terminated readable strings, else hexadecimal bytes.
void writeValue(TiXmlElement& parent, const ValueNode& value)
{
    // The forms are tried in order. A REG_DWORD of 3 bytes fails the size test and goes to Hex.
    // Text drops exactly one trailing NUL, which readValue adds again. A REG_SZ holding an inner
    // NUL fails validUtf8Text and is written as Hex.
    TiXmlElement element("Value");
    element.SetAttribute("Name", value.name);
    element.SetAttribute("Type", typeName(value.type));
    const std::string& d = value.data;
    std::vector<std::string> strings;
    // The decimal of the little-endian value. The width is not written; readValue takes it from
    // the type.
    if ((value.type == REG_DWORD && d.size() == 4) || (value.type == REG_QWORD && d.size() == 8)) {
        element.SetAttribute("Number", std::to_string(littleEndian(d)));
    } else if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) && !d.empty() && d.back() == '\0' &&
               validUtf8Text(d.substr(0, d.size() - 1))) {
        element.SetAttribute("Text", d.substr(0, d.size() - 1));
    } else if (value.type == REG_MULTI_SZ && readableMultiString(d, strings)) {
        for (const std::string& s : strings) {
            TiXmlElement entry("String");
            entry.SetAttribute("Text", s);
            element.InsertEndChild(entry);
        }
    } else {
        // Any bytes at all come back exactly from Hex.
        element.SetAttribute("Hex", toHex(d));
    }
    parent.InsertEndChild(element);
}

// Writes values before subkeys, each subkey as a Key element with a Name attribute. Recursion is
// as deep as the key tree, which creation limits to kMaxKeyDepth.
void writeKey(TiXmlElement& element, const KeyNode& key)
{
    for (const ValueNode& v : key.values)
        writeValue(element, v);
    for (const auto& sub : key.subkeys) {
        TiXmlElement child("Key");
        child.SetAttribute("Name", sub->name);
        writeKey(child, *sub);
        element.InsertEndChild(child);
    }
}

// The attributes are tried in the order Number, Text, Hex, so an element holding several of them
// uses the first. A Number becomes 8 bytes for REG_QWORD and 4 bytes for any other type. With none
// of these attributes, the String children form a multi-string with a final extra NUL; with no
// children the data is a single NUL.
bool readValue(const TiXmlElement& element, ValueNode& value)
{
    const char* name = element.Attribute("Name");
    const char* type = element.Attribute("Type");
    if (!name || !type || !parseTypeName(type, value.type))
        return false;
    value.name = name;
    if (const char* number = element.Attribute("Number")) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(number, &end, 10);
        if (!*number || *end)
            return false;
        value.data = littleEndianBytes(v, value.type == REG_QWORD ? 8 : 4);
    } else if (const char* text = element.Attribute("Text")) {
        value.data = std::string(text) + '\0';
    } else if (const char* hex = element.Attribute("Hex")) {
        return fromHex(hex, value.data);
    } else {
        value.data.clear();
        for (const TiXmlElement* s = element.FirstChildElement("String"); s; s = s->NextSiblingElement("String")) {
            const char* text = s->Attribute("Text");
            if (!text)
                return false;
            value.data += text;
            value.data += '\0';
        }
        value.data += '\0';
    }
    return true;
}

// Elements other than Value and Key are ignored. A second Key whose name matches an earlier one
// without regard to case fails the read, as does any bad value. loadRoot turns the failure into
// ERROR_BADDB. addSubkey sorts the subkeys whatever their order in the file.
bool readKey(const TiXmlElement& element, KeyNode& key)
{
    for (const TiXmlElement* child = element.FirstChildElement(); child; child = child->NextSiblingElement()) {
        if (std::strcmp(child->Value(), "Value") == 0) {
            ValueNode value;
            if (!readValue(*child, value))
                return false;
            key.values.push_back(std::move(value));
        } else if (std::strcmp(child->Value(), "Key") == 0) {
            const char* name = child->Attribute("Name");
            if (!name || findSubkey(key, name))
                return false;
            if (!readKey(*child, *addSubkey(key, name)))
                return false;
        }
    }
    return true;
}

// Names are written as they are, so only names that read back as written are taken.
bool storableName(const std::string& name) { return xmlAttributeReadsBack(name); }

// The root element, a key per level, a value and a string of a REG_MULTI_SZ: a key deeper
// than this would make the file deeper than the loader accepts.
constexpr std::size_t kMaxKeyDepth = kMaxXmlDepth - 3;

// Every root file, user folder and lock file lies below this folder.
std::string registryFolder() { return stateFolder() + "/registry"; }

// The current user's file is chosen by the real uid from getuid. Any other index gives the local
// machine file.
std::string rootFile(int root)
{
    if (root == rootCurrentUser)
        return registryFolder() + "/users/" + std::to_string(::getuid()) + "/HKEY_CURRENT_USER.xml";
    return registryFolder() + "/HKEY_LOCAL_MACHINE.xml";
}

// The lock is a file of its own beside the data file, which writeFileAtomically replaces by
// rename.
std::string lockFile(int root) { return rootFile(root) + ".lock"; }

// A writer killed between writing its temporary file and renaming it leaves the file behind.
// Every writer holds the root's lock, so with the lock taken here no leftover can be a live
// writer's; while someone holds it, the leftovers wait for a later load.
void removeDeadWritersFiles(int root)
{
    const std::string file = rootFile(root);
    // The lock is attempted only when leftovers exist, so an ordinary load takes no lock.
    // ExclusiveNoWait never makes a reader wait behind a writer.
    if (leftoverTemporaries(file).empty())
        return;
    FileLock lock(lockFile(root), FileLock::ExclusiveNoWait);
    if (lock.locked())
        removeLeftoverTemporaries(file);
}

// A missing file is an empty root; a file that cannot be parsed is a damaged registry.
i32 loadRoot(int root, KeyNode& tree)
{
    // tree is emptied first, whatever the caller passed. After a failure the callers here do not
    // use its contents.
    tree = KeyNode();
    removeDeadWritersFiles(root);
    std::string content;
    // A missing file or folder gives success with an empty tree. Any other read failure returns
    // the OS error.
    if (!readRegularFile(rootFile(root), content))
        return lastError() == ERROR_FILE_NOT_FOUND || lastError() == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS
                                                                                          : lastError();
    TiXmlDocument doc;
    std::string error;
    // A parse failure counts as a damaged registry. The message in error is not used here.
    if (!parseXml(content, rootFile(root), doc, error))
        return ERROR_BADDB;
    const TiXmlElement* top = doc.RootElement();
    // The root element must be Registry. Its Root attribute is not checked when reading.
    if (!top || std::strcmp(top->Value(), "Registry") != 0 || !readKey(*top, tree))
        return ERROR_BADDB;
    return ERROR_SUCCESS;
}

// Serialises the whole tree with two-space indents and replaces the file atomically, so a reader
// that loads without the lock sees either the old file or the new one.
i32 saveRoot(int root, const KeyNode& tree)
{
    std::string path = rootFile(root);
    // Creates the file's folder, which for the current user is users/<uid>, taken as everything
    // before the last '/'.
    if (!ensureFolder(path.substr(0, path.rfind('/'))))
        return lastError();
    TiXmlDocument doc;
    doc.InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", ""));
    TiXmlElement top("Registry");
    top.SetAttribute("Root", kRootNames[root]);
    writeKey(top, tree);
    doc.InsertEndChild(top);
    TiXmlPrinter printer;
    printer.SetIndent("  ");
    doc.Accept(&printer);
    if (!writeFileAtomically(path, printer.Str()))
        return lastError();
    return ERROR_SUCCESS;
}

// Takes the root's exclusive lock, creating the root's folder first; the OS error otherwise.
i32 lockRoot(int root, std::unique_ptr<FileLock>& lock)
{
    // FileLock::Exclusive is a lock that waits. The caller keeps it in lock until it resets the
    // pointer, and every change to the root's file is made while it is held.
    std::string file = rootFile(root);
    if (!ensureFolder(file.substr(0, file.rfind('/'))))
        return lastError();
    lock = std::make_unique<FileLock>(lockFile(root), FileLock::Exclusive);
    if (!lock->locked()) {
        const i32 error = lastError();
        lock.reset();
        // Something that is not a regular file in the lock's place stays until a person takes
        // it away: said once per lock file, not at every change refused meanwhile.
        if (error == ERROR_OPEN_FAILED || error == ERROR_CANT_RESOLVE_FILENAME) {
            // The set lives for the whole process and makes the message appear once per lock path.
            // Its mutex is needed because calls may come from several threads.
            static std::mutex reportedMutex;
            static std::set<std::string> reported;
            std::lock_guard<std::mutex> guard(reportedMutex);
            if (reported.insert(lockFile(root)).second)
                LOG_ERROR << "The registry's lock " << lockFile(root)
                          << " is not a regular file: no change of " << kRootNames[root] << " is saved while it stands";
        }
        // Set again after the reset and the logging, so that lastError still gives callers the
        // lock's failure.
        setLastError(error);
        return error;
    }
    // With the lock held, no temporary file left beside the data file can belong to a live writer.
    removeLeftoverTemporaries(file);
    return ERROR_SUCCESS;
}

}  // namespace

// ---- loaded hives ----

// A hive file loaded under HKEY_LOCAL_MACHINE\name. Calls on its keys are serialised by its
// mutex; once unloaded, handles that still reach it (opened while it was being unloaded) find
// their keys deleted.
struct LoadedHive {
    // name is matched without regard to case. loaded turns false only under mutex, when the hive
    // is unloaded. The shared_ptr in each handle keeps the struct alive after it leaves g_hives.
    std::string name;
    std::unique_ptr<RegistryHive> file;
    std::mutex mutex;
    bool loaded = true;
};

namespace {

// Guarded by g_hivesMutex. regLoadKey and regUnLoadKey hold that mutex for their whole work.
std::mutex g_hivesMutex;
std::vector<std::shared_ptr<LoadedHive>> g_hives;

// Returns a shared_ptr, so the hive stays usable after the list's mutex is released.
std::shared_ptr<LoadedHive> findHive(const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_hivesMutex);
    for (const auto& hive : g_hives)
        if (sameName(hive->name, name))
            return hive;
    return nullptr;
}

}  // namespace

// ---- transactions and handles ----

struct RegistryTransaction::State {
    // Shared by the transaction object and every handle opened in it. active turns false at commit
    // or destruction, and from then on those handles get ERROR_INVALID_HANDLE. status keeps the
    // constructor's result, which stays ERROR_INVALID_HANDLE for a root that is not predefined.
    int root = rootNone;
    std::unique_ptr<FileLock> lock;
    KeyNode tree;
    i32 status = ERROR_INVALID_HANDLE;
    bool active = false;
};

// What a handle points to. describe copies it, so an operation runs without g_handlesMutex held.
struct RegistryKey {
    int root = rootNone;
    std::vector<std::string> path;  // components as stored; below the hive's root for a hive key
    u32 access = 0;
    std::shared_ptr<RegistryTransaction::State> transaction;
    std::shared_ptr<LoadedHive> hive;
};

namespace {

// The live handles. describe and regCloseKey look a pointer up here before using it, so a closed
// or unknown pointer gives ERROR_INVALID_HANDLE and is not dereferenced.
std::mutex g_handlesMutex;
std::set<RegistryKey*> g_handles;

int predefinedRoot(HKEY key)
{
    if (key == HKEY_CURRENT_USER)
        return rootCurrentUser;
    if (key == HKEY_LOCAL_MACHINE)
        return rootLocalMachine;
    return rootNone;
}

// A copy of what a handle names: the predefined roots have every right.
bool describe(HKEY key, RegistryKey& out)
{
    // The predefined roots are never in g_handles. Each call describes them afresh, with every
    // right, no path, no transaction and no hive.
    int root = predefinedRoot(key);
    if (root != rootNone) {
        out = RegistryKey{root, {}, KEY_ALL_ACCESS, nullptr, nullptr};
        return true;
    }
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    if (!key || !g_handles.count(key))
        return false;
    // The copy is taken under the lock, so a concurrent regCloseKey cannot delete the object while
    // it is being read.
    out = *key;
    return true;
}

// Follows the components without regard to case. An empty path gives the tree itself. A missing
// component gives nullptr, which withKey reports as ERROR_KEY_DELETED because another writer may
// have removed the key.
KeyNode* resolve(KeyNode& tree, const std::vector<std::string>& path)
{
    KeyNode* node = &tree;
    for (const std::string& part : path) {
        node = findSubkey(*node, part);
        if (!node)
            return nullptr;
    }
    return node;
}

// Runs an operation on the tree a handle reaches. A change outside a transaction is one locked
// read-modify-write of the root's file; reads need no lock since files are replaced whole.
template <typename F>
i32 withKey(const RegistryKey& key, bool modifies, F operation)
{
    // In a transaction the tree stays in memory and no file or lock is touched. changed is
    // ignored, since commit saves the whole tree.
    if (key.transaction) {
        if (!key.transaction->active)
            return ERROR_INVALID_HANDLE;
        KeyNode* node = resolve(key.transaction->tree, key.path);
        if (!node)
            return ERROR_KEY_DELETED;
        bool changed = false;
        return operation(key.transaction->tree, *node, changed);
    }
    std::unique_ptr<FileLock> lock;
    // The lock is taken before the load, so no other writer's save can fall between this load and
    // the save below. Reads load without it.
    if (modifies) {
        if (i32 rc = lockRoot(key.root, lock); rc != ERROR_SUCCESS)
            return rc;
    }
    KeyNode tree;
    i32 rc = loadRoot(key.root, tree);
    if (rc != ERROR_SUCCESS)
        return rc;
    KeyNode* node = resolve(tree, key.path);
    if (!node)
        return ERROR_KEY_DELETED;
    bool changed = false;
    rc = operation(tree, *node, changed);
    // The file is saved only when the operation succeeded and set changed. For example,
    // regCreateKeyEx on a key that already exists leaves the file untouched.
    if (rc == ERROR_SUCCESS && changed)
        rc = saveRoot(key.root, tree);
    return rc;
}

// Runs an operation on the loaded hive a key lies in, under the hive's lock.
template <typename H>
i32 withHiveKey(const RegistryKey& key, H operation)
{
    // loaded is checked under the hive's mutex, so an unload either finishes first, giving
    // ERROR_KEY_DELETED, or waits until this operation ends.
    std::lock_guard<std::mutex> lock(key.hive->mutex);
    if (!key.hive->loaded)
        return ERROR_KEY_DELETED;
    return operation(*key.hive->file, key.path);
}

// The steps every call on an open key starts with: the handle must name a key opened with the
// rights the call needs; the operation then runs on the tree the key reaches, or on its hive.
template <typename F, typename H>
i32 onKey(HKEY handle, u32 access, bool modifies, F operation, H hiveOperation)
{
    // The needed rights must be a subset of the handle's. A handle opened with only
    // KEY_QUERY_VALUE is refused KEY_SET_VALUE, and access 0 always passes.
    RegistryKey key;
    if (!describe(handle, key))
        return ERROR_INVALID_HANDLE;
    if ((key.access & access) != access)
        return ERROR_ACCESS_DENIED;
    if (key.hive)
        return withHiveKey(key, hiveOperation);
    return withKey(key, modifies, operation);
}

// "MACHINE\<hive>\<path>" or "CURRENT_USER\<path>": the name the security calls take.
std::string objectNameOf(const RegistryKey& key)
{
    // A hive "Sys" with path {"A", "B"} gives "MACHINE\Sys\A\B". A current-user key at {"A"} gives
    // "CURRENT_USER\A".
    std::string name = key.root == rootLocalMachine ? "MACHINE" : "CURRENT_USER";
    if (key.hive)
        name += "\\" + key.hive->name;
    for (const std::string& part : key.path)
        name += "\\" + part;
    return name;
}

// Opens or creates subPath below a key of a loaded hive into opened.
i32 openInHive(const RegistryKey& base, const std::vector<std::string>& parts, bool create, RegistryKey& opened,
               u32& how)
{
    // The key is first opened without creating. The create retry happens only after
    // ERROR_FILE_NOT_FOUND, and only when the base handle has KEY_CREATE_SUB_KEY. hive.openKey
    // fills opened.path.
    return withHiveKey(base, [&](RegistryHive& hive, const std::vector<std::string>& path) -> i32 {
        bool created = false;
        i32 rc = hive.openKey(path, parts, false, opened.path, created);
        if (rc == ERROR_FILE_NOT_FOUND && create) {
            if (!(base.access & KEY_CREATE_SUB_KEY))
                return ERROR_ACCESS_DENIED;
            rc = hive.openKey(path, parts, true, opened.path, created);
        }
        how = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return rc;
    });
}

// The handle stays owned by the unique_ptr until it is in g_handles, and only then is it released
// to the caller.
HKEY newHandle(const RegistryKey& key)
{
    auto handle = std::make_unique<RegistryKey>(key);
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    g_handles.insert(handle.get());
    return handle.release();
}

i32 openOrCreate(HKEY parent, const std::string& subKey, u32 access, HKEY* result, u32* disposition, bool create,
                 const std::shared_ptr<RegistryTransaction::State>& transaction)
{
    // result is nulled first, so every failure below leaves it null.
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    RegistryKey base;
    if (!describe(parent, base))
        return ERROR_INVALID_HANDLE;
    if (transaction) {
        // A transacted open must start from the transaction's root. A parent from another
        // transaction is refused. A parent opened outside any transaction is taken, and its path
        // is then looked up in the transaction's tree.
        if (base.root != transaction->root || (base.transaction && base.transaction != transaction))
            return ERROR_INVALID_PARAMETER;
        base.transaction = transaction;
    }
    std::vector<std::string> parts = splitKeyPath(subKey);
    // Each component is checked before anything is read or locked.
    for (const std::string& part : parts)
        if (part.size() > kMaxKeyNameLength || !storableName(part))
            return ERROR_INVALID_PARAMETER;
    // A path from HKEY_LOCAL_MACHINE whose first name is a loaded hive goes on in that hive.
    if (!base.hive && base.root == rootLocalMachine && base.path.empty() && !parts.empty()) {
        if (std::shared_ptr<LoadedHive> hive = findHive(parts.front())) {
            base.hive = hive;
            parts.erase(parts.begin());
        }
    }
    // Keys inside hives never take part in a transaction.
    if (base.hive && transaction)
        return ERROR_INVALID_PARAMETER;
    // Depth counts the base's components plus the new ones: a base two deep with three parts gives
    // 5.
    if (create && !base.hive && base.path.size() + parts.size() > kMaxKeyDepth)
        return ERROR_INVALID_PARAMETER;

    // opened starts as a copy of base, with its root, path, transaction and hive, but with the
    // requested access. The code below extends its path.
    RegistryKey opened = base;
    opened.access = access;
    u32 how = REG_OPENED_EXISTING_KEY;
    if (base.hive) {
        if (i32 rc = openInHive(base, parts, create, opened, how); rc != ERROR_SUCCESS)
            return rc;
        if (keyOpenDenied(objectNameOf(opened), access))
            return ERROR_ACCESS_DENIED;
        if (disposition)
            *disposition = how;
        *result = newHandle(opened);
        return ERROR_SUCCESS;
    }
    // create is passed as modifies, so a plain open takes no lock and writes nothing.
    i32 rc = withKey(base, create, [&](KeyNode&, KeyNode& node, bool& changed) -> i32 {
        KeyNode* current = &node;
        for (const std::string& part : parts) {
            KeyNode* next = findSubkey(*current, part);
            if (!next) {
                if (!create)
                    return ERROR_FILE_NOT_FOUND;
                // KEY_CREATE_SUB_KEY is checked only for a missing key directly under the base.
                // Deeper keys lie under keys this same call has just created.
                if (!(base.access & KEY_CREATE_SUB_KEY) && current == &node)
                    return ERROR_ACCESS_DENIED;
                next = addSubkey(*current, part);
                changed = true;
                how = REG_CREATED_NEW_KEY;
            }
            // The stored spelling of an existing key is recorded, so the handle's path and its
            // object name follow the tree, not the caller's case.
            opened.path.push_back(next->name);
            current = next;
        }
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS)
        return rc;
    // The security check uses the object name of the key that has been reached.
    if (keyOpenDenied(objectNameOf(opened), access))
        return ERROR_ACCESS_DENIED;
    if (disposition)
        *disposition = how;
    *result = newHandle(opened);
    return ERROR_SUCCESS;
}

// *length comes in as the buffer size including the NUL and goes out as the name's length without
// it. "Run" with *length 4 gives 3; with *length 3 the call gives ERROR_MORE_DATA and leaves
// *length as it was.
i32 copyName(const std::string& name, char* buffer, u32* length)
{
    if (!buffer || !length)
        return ERROR_INVALID_PARAMETER;
    if (name.size() + 1 > *length)
        return ERROR_MORE_DATA;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *length = static_cast<u32>(name.size());
    return ERROR_SUCCESS;
}

// The type is set whenever it is asked for. With data null and dataLength given, only the size is
// reported. When the buffer is too small the needed size is written and nothing is copied.
i32 copyData(const ValueNode& value, u32* type, u8* data, u32* dataLength)
{
    if (data && !dataLength)
        return ERROR_INVALID_PARAMETER;
    if (type)
        *type = value.type;
    if (!dataLength)
        return ERROR_SUCCESS;
    u32 needed = static_cast<u32>(value.data.size());
    if (data && needed > *dataLength) {
        *dataLength = needed;
        return ERROR_MORE_DATA;
    }
    if (data && needed > 0)
        std::memcpy(data, value.data.data(), needed);
    *dataLength = needed;
    return ERROR_SUCCESS;
}

}  // namespace

// The lock is taken before the load. The transaction is active only when both succeed, and status
// tells the reason otherwise.
RegistryTransaction::RegistryTransaction(HKEY root) : m_state(std::make_shared<State>())
{
    m_state->root = predefinedRoot(root);
    if (m_state->root == rootNone)
        return;
    m_state->status = lockRoot(m_state->root, m_state->lock);
    if (m_state->status != ERROR_SUCCESS)
        return;
    m_state->status = loadRoot(m_state->root, m_state->tree);
    m_state->active = m_state->status == ERROR_SUCCESS;
}

// Nothing is saved here, so changes not committed are dropped. Handles still holding the State see
// it inactive.
RegistryTransaction::~RegistryTransaction()
{
    m_state->active = false;
    m_state->tree = KeyNode();
    m_state->lock.reset();
}

i32 RegistryTransaction::status() const { return m_state->status; }

// The lock is released and the transaction ends even when the save fails. A second commit gives
// ERROR_INVALID_HANDLE.
i32 RegistryTransaction::commit()
{
    if (!m_state->active)
        return ERROR_INVALID_HANDLE;
    i32 rc = saveRoot(m_state->root, m_state->tree);
    m_state->active = false;
    m_state->lock.reset();
    return rc;
}

i32 regOpenKeyEx(HKEY parent, const std::string& subKey, u32, u32 access, HKEY* result)
{
    // The unnamed third argument is not used here or in the three calls below.
    return openOrCreate(parent, subKey, access, result, nullptr, false, nullptr);
}

i32 regCreateKeyEx(HKEY parent, const std::string& subKey, u32, u32 access, HKEY* result, u32* disposition)
{
    return openOrCreate(parent, subKey, access, result, disposition, true, nullptr);
}

i32 regOpenKeyTransacted(HKEY parent, const std::string& subKey, u32, u32 access, HKEY* result,
                         RegistryTransaction& transaction)
{
    return openOrCreate(parent, subKey, access, result, nullptr, false, transaction.m_state);
}

i32 regCreateKeyTransacted(HKEY parent, const std::string& subKey, u32, u32 access, HKEY* result, u32* disposition,
                           RegistryTransaction& transaction)
{
    return openOrCreate(parent, subKey, access, result, disposition, true, transaction.m_state);
}

i32 regCloseKey(HKEY key)
{
    // Closing a predefined root succeeds and does nothing.
    if (predefinedRoot(key) != rootNone)
        return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        // The handle leaves the set under the lock and is deleted after it, so a concurrent
        // describe either copied it before or fails.
        if (!key || !g_handles.erase(key))
            return ERROR_INVALID_HANDLE;
    }
    delete key;
    return ERROR_SUCCESS;
}

i32 regEnumKeyEx(HKEY handle, u32 index, char* name, u32* nameLength)
{
    return onKey(
        handle, KEY_ENUMERATE_SUB_KEYS, false,
        [&](KeyNode&, KeyNode& node, bool&) -> i32 {
            // The index runs over the name-sorted subkeys. Outside a transaction each call loads
            // the file again, so a change by another writer between calls can shift the indexes.
            if (index >= node.subkeys.size())
                return ERROR_NO_MORE_ITEMS;
            return copyName(node.subkeys[index]->name, name, nameLength);
        },
        [&](RegistryHive& hive, const std::vector<std::string>& path) -> i32 {
            std::string found;
            i32 rc = hive.enumKey(path, index, found);
            return rc != ERROR_SUCCESS ? rc : copyName(found, name, nameLength);
        });
}

i32 regEnumValue(HKEY handle, u32 index, char* name, u32* nameLength, u32* type, u8* data, u32* dataLength)
{
    auto copyValue = [&](const ValueNode& value) -> i32 {
        // The name is copied first. When its buffer is too small, type and data are left
        // untouched.
        i32 rc = copyName(value.name, name, nameLength);
        return rc != ERROR_SUCCESS ? rc : copyData(value, type, data, dataLength);
    };
    return onKey(
        handle, KEY_QUERY_VALUE, false,
        [&](KeyNode&, KeyNode& node, bool&) -> i32 {
            if (index >= node.values.size())
                return ERROR_NO_MORE_ITEMS;
            return copyValue(node.values[index]);
        },
        [&](RegistryHive& hive, const std::vector<std::string>& path) -> i32 {
            ValueNode value;
            i32 rc = hive.enumValue(path, index, value.name, value.type, value.data);
            return rc != ERROR_SUCCESS ? rc : copyValue(value);
        });
}

i32 regQueryValueEx(HKEY handle, const std::string& name, u32* type, u8* data, u32* dataLength)
{
    return onKey(
        handle, KEY_QUERY_VALUE, false,
        [&](KeyNode&, KeyNode& node, bool&) -> i32 {
            // The name is matched without regard to case.
            const ValueNode* value = findValue(node, name);
            if (!value)
                return ERROR_FILE_NOT_FOUND;
            return copyData(*value, type, data, dataLength);
        },
        [&](RegistryHive& hive, const std::vector<std::string>& path) -> i32 {
            ValueNode value;
            i32 rc = hive.queryValue(path, name, value.type, value.data);
            return rc != ERROR_SUCCESS ? rc : copyData(value, type, data, dataLength);
        });
}

i32 regSetValueEx(HKEY handle, const std::string& name, u32 type, const u8* data, u32 dataLength)
{
    // Null data with a non-zero length is refused. Null data with length 0 stores an empty value.
    if (!data && dataLength > 0)
        return ERROR_NOACCESS;
    if (!storableName(name))
        return ERROR_INVALID_PARAMETER;
    // The bytes are copied before any lock is taken.
    const std::string bytes(data ? reinterpret_cast<const char*>(data) : "", data ? dataLength : 0);
    return onKey(
        handle, KEY_SET_VALUE, true,
        [&](KeyNode&, KeyNode& node, bool& changed) -> i32 {
            ValueNode* value = findValue(node, name);
            // An existing value keeps its place in the order and its stored spelling of the name;
            // only its type and data are replaced.
            if (!value) {
                node.values.push_back(ValueNode{name, type, {}});
                value = &node.values.back();
            }
            value->type = type;
            value->data = bytes;
            changed = true;
            return ERROR_SUCCESS;
        },
        [&](RegistryHive& hive, const std::vector<std::string>& path) -> i32 {
            return hive.setValue(path, name, type, bytes);
        });
}

i32 regDeleteValue(HKEY handle, const std::string& name)
{
    return onKey(
        handle, KEY_SET_VALUE, true,
        [&](KeyNode&, KeyNode& node, bool& changed) -> i32 {
            auto it = std::find_if(node.values.begin(), node.values.end(),
                                   [&](const ValueNode& v) { return sameName(v.name, name); });
            if (it == node.values.end())
                return ERROR_FILE_NOT_FOUND;
            // Erasing a value shifts the enumeration indexes of the values after it.
            node.values.erase(it);
            changed = true;
            return ERROR_SUCCESS;
        },
        [&](RegistryHive& hive, const std::vector<std::string>& path) -> i32 {
            return hive.deleteValue(path, name);
        });
}

i32 regDeleteKey(HKEY handle, const std::string& subKey)
{
    std::vector<std::string> parts = splitKeyPath(subKey);
    if (parts.empty())
        return ERROR_INVALID_PARAMETER;
    // A key below a loaded hive, named from HKEY_LOCAL_MACHINE; the hive's root itself goes only
    // with regUnLoadKey.
    if (handle == HKEY_LOCAL_MACHINE) {
        if (std::shared_ptr<LoadedHive> hive = findHive(parts.front())) {
            if (parts.size() == 1)
                return ERROR_ACCESS_DENIED;
            RegistryKey key{rootLocalMachine, {}, KEY_ALL_ACCESS, nullptr, hive};
            return withHiveKey(key, [&](RegistryHive& file, const std::vector<std::string>&) -> i32 {
                return file.deleteKey({}, std::vector<std::string>(parts.begin() + 1, parts.end()));
            });
        }
    }
    auto inHive = [&](RegistryHive& hive, const std::vector<std::string>& path) -> i32 {
        return hive.deleteKey(path, parts);
    };
    // onKey is given access 0, so every handle passes its rights check. Only a key without subkeys
    // is deleted; a key with subkeys gives ERROR_ACCESS_DENIED.
    return onKey(handle, 0, true, [&](KeyNode&, KeyNode& node, bool& changed) -> i32 {
        KeyNode* parent = &node;
        // Walks every component but the last to reach the parent of the key to delete.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            parent = findSubkey(*parent, parts[i]);
            if (!parent)
                return ERROR_FILE_NOT_FOUND;
        }
        auto it = std::find_if(parent->subkeys.begin(), parent->subkeys.end(),
                               [&](const auto& sub) { return sameName(sub->name, parts.back()); });
        if (it == parent->subkeys.end())
            return ERROR_FILE_NOT_FOUND;
        if (!(*it)->subkeys.empty())
            return ERROR_ACCESS_DENIED;
        parent->subkeys.erase(it);
        changed = true;
        return ERROR_SUCCESS;
    }, inHive);
}

i32 regLoadKey(HKEY root, const std::string& subKey, const std::string& file)
{
    // A hive's name is a single non-empty component of storable text.
    if (root != HKEY_LOCAL_MACHINE || subKey.empty() || subKey.find('\\') != std::string::npos ||
        subKey.size() > kMaxKeyNameLength || !storableName(subKey))
        return ERROR_INVALID_PARAMETER;
    // The mutex stays held until the hive is listed, so two loads of the same name cannot both
    // pass the check.
    std::lock_guard<std::mutex> lock(g_hivesMutex);
    for (const auto& hive : g_hives)
        if (sameName(hive->name, subKey))
            return ERROR_ALREADY_EXISTS;
    // The name must not hide a key of the stand-in's own HKEY_LOCAL_MACHINE.
    KeyNode tree;
    if (loadRoot(rootLocalMachine, tree) == ERROR_SUCCESS && findSubkey(tree, subKey))
        return ERROR_ALREADY_EXISTS;
    auto hive = std::make_shared<LoadedHive>();
    hive->name = subKey;
    // The hive is listed only when its file opened.
    if (i32 rc = RegistryHive::open(file, hive->file); rc != ERROR_SUCCESS)
        return rc;
    g_hives.push_back(std::move(hive));
    return ERROR_SUCCESS;
}

i32 regUnLoadKey(HKEY root, const std::string& subKey)
{
    if (root != HKEY_LOCAL_MACHINE)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(g_hivesMutex);
    auto it = std::find_if(g_hives.begin(), g_hives.end(), [&](const auto& h) { return sameName(h->name, subKey); });
    if (it == g_hives.end())
        return ERROR_FILE_NOT_FOUND;
    // Refused while any open handle reaches the hive.
    std::shared_ptr<LoadedHive> hive = *it;
    {
        std::lock_guard<std::mutex> handles(g_handlesMutex);
        for (RegistryKey* key : g_handles)
            if (key->hive == hive)
                return ERROR_ACCESS_DENIED;
    }
    std::lock_guard<std::mutex> hiveLock(hive->mutex);
    // The hive file is committed under its mutex before it is marked unloaded. When the commit
    // fails the hive stays loaded.
    if (i32 rc = hive->file->commit(); rc != ERROR_SUCCESS)
        return rc;
    // A handle made from a lookup that raced this unload still holds the hive and finds it
    // unloaded.
    hive->loaded = false;
    g_hives.erase(it);
    return ERROR_SUCCESS;
}

i32 regFlushKey(HKEY handle)
{
    RegistryKey key;
    if (!describe(handle, key))
        return ERROR_INVALID_HANDLE;
    // A key of a root file needs no flush, since each change outside a transaction already saves
    // the file.
    if (!key.hive)
        return ERROR_SUCCESS;
    return withHiveKey(key, [](RegistryHive& hive, const std::vector<std::string>&) { return hive.commit(); });
}

i32 regKeyObjectName(HKEY handle, u32 access, std::string& objectName)
{
    RegistryKey key;
    if (!describe(handle, key))
        return ERROR_INVALID_HANDLE;
    // The same subset test that onKey applies.
    if ((key.access & access) != access)
        return ERROR_ACCESS_DENIED;
    objectName = objectNameOf(key);
    return ERROR_SUCCESS;
}

// An empty string for any handle other than the two predefined roots.
std::string registryFilePath(HKEY root)
{
    int index = predefinedRoot(root);
    return index == rootNone ? std::string() : rootFile(index);
}

std::string registryLockFilePath(HKEY root)
{
    int index = predefinedRoot(root);
    return index == rootNone ? std::string() : lockFile(index);
}

}  // namespace Platform
