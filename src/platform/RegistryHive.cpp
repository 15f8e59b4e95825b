/*
 * Loads a regf hive file through hivex and serves the registry's key and value calls on it in
 * memory. open checks the base block itself before hivex opens the file writable. Every later call
 * walks from the hive root by name with node(), so a handle carries a path of names rather than a
 * hivex node. Changing calls set m_changed; commit writes the whole hive to a temporary file and
 * copies its bytes over the hive file atomically, clearing the flag only on success. Each hivex
 * failure is read from errno, which is zeroed before the call so that an earlier value is not
 * reported.
 */
#include "platform/RegistryHive.h"

#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/PlatformLog.h"
#include "platform/Registry.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <hivex.h>
#include <strings.h>
#include <unistd.h>

namespace Platform {

namespace {

// What hivex allocates is released with free.
struct FreeDeleter {
    // Lets a unique_ptr own hivex's malloc'd names, lists and value bytes, so every early return
    // releases them.
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

// Reads four bytes as a little-endian number: 01 02 00 00 gives 0x0201, that is 513.
u32 le32(const unsigned char* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// A hivex failure: errors of the file itself keep their Windows number, anything else means
// the hive's structure could not be followed.
i32 hivexError(int err)
{
    // Example: ENOENT keeps its file-not-found meaning through errorFromErrno, while EINVAL, or an
    // errno of 0 when hivex fails without setting one, becomes ERROR_BADDB.
    switch (err) {
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOENT:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EFBIG:
    case EIO:
        return errorFromErrno(err);
    default:
        return ERROR_BADDB;
    }
}

// Reads the base block: the file must open for reading and writing and begin "regf". The two
// sequence numbers are equal in a hive that was written completely.
i32 checkBaseBlock(const std::string& file)
{
    // Opened read-write as hivex will be, so a file that can only be read fails here with its own
    // error.
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return setLastErrorFromErrno();
    unsigned char header[512];
    ssize_t got = ::pread(fd, header, sizeof header, 0);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (got < 0)
        return errorFromErrno(err);
    // A file shorter than the 512-byte base block, or without the "regf" signature, is no hive.
    if (got < static_cast<ssize_t>(sizeof header) || header[0] != 'r' || header[1] != 'e' || header[2] != 'g' ||
        header[3] != 'f')
        return ERROR_BADDB;
    const u32 primary = le32(header + 4);
    const u32 secondary = le32(header + 8);
    // Unequal sequence numbers only warn; the hive is still loaded as it stands.
    if (primary != secondary)
        LOG_WARNING << "Hive " << file << " was not written completely (sequence numbers " << primary << " and "
                    << secondary << " differ); it is loaded without replaying its logs";
    return ERROR_SUCCESS;
}

}  // namespace

i32 RegistryHive::open(const std::string& file, std::unique_ptr<RegistryHive>& hive)
{
    // Cleared first, so after any failure the caller holds no hive.
    hive.reset();
    if (i32 rc = checkBaseBlock(file); rc != ERROR_SUCCESS)
        return rc;
    // Zeroed so that a failure hivex reports without errno maps to ERROR_BADDB instead of an
    // earlier call's error.
    errno = 0;
    hive_h* handle = hivex_open(file.c_str(), HIVEX_OPEN_WRITE);
    if (!handle)
        return hivexError(errno);
    hive.reset(new RegistryHive(handle, file));
    return ERROR_SUCCESS;
}

RegistryHive::~RegistryHive() { hivex_close(m_handle); }

std::size_t RegistryHive::node(const std::vector<std::string>& path, i32& rc) const
{
    errno = 0;
    hive_node_h n = hivex_root(m_handle);
    if (!n) {
        rc = ERROR_BADDB;
        return 0;
    }
    for (const std::string& part : path) {
        errno = 0;
        n = hivex_node_get_child(m_handle, n, part.c_str());
        if (!n) {
            // Each lookup restarts at the root, so a path whose key another call deleted fails
            // here: with errno 0 that is ERROR_KEY_DELETED, with errno set the lookup itself
            // failed.
            rc = errno ? hivexError(errno) : ERROR_KEY_DELETED;
            return 0;
        }
    }
    rc = ERROR_SUCCESS;
    return n;
}

i32 RegistryHive::openKey(const std::vector<std::string>& path, const std::vector<std::string>& subPath, bool create,
                          std::vector<std::string>& stored, bool& created)
{
    created = false;
    i32 rc = ERROR_SUCCESS;
    hive_node_h n = node(path, rc);
    if (!n)
        return rc;
    // stored starts with path as given; only the subPath components below it are re-spelled from
    // the file.
    stored = path;
    for (const std::string& part : subPath) {
        errno = 0;
        hive_node_h child = hivex_node_get_child(m_handle, n, part.c_str());
        // hivex answers 0 both for a missing child and for a failure; only errno tells them apart.
        if (!child && errno)
            return hivexError(errno);
        if (!child) {
            if (!create)
                return ERROR_FILE_NOT_FOUND;
            errno = 0;
            // The created node becomes n, so for a\b\c each missing level is created below the one
            // before.
            child = hivex_node_add_child(m_handle, n, part.c_str());
            if (!child)
                return hivexError(errno);
            created = true;
            m_changed = true;
        }
        Malloced<char> name(hivex_node_name(m_handle, child));
        // Stores the file's own spelling (asking for "software" under a key named "Software"
        // stores "Software"), or the requested name when hivex cannot return it.
        stored.push_back(name ? std::string(name.get()) : part);
        n = child;
    }
    return ERROR_SUCCESS;
}

namespace {

// The children or the values of a node, as hivex lists them.
i32 listNode(hive_h* h, hive_node_h n, std::size_t* (*lister)(hive_h*, hive_node_h), std::vector<std::size_t>& out)
{
    errno = 0;
    Malloced<std::size_t> list(lister(h, n));
    if (!list)
        return hivexError(errno);
    out.clear();
    // hivex ends the list with a 0 handle, which is not copied.
    for (std::size_t i = 0; list.get()[i]; ++i)
        out.push_back(list.get()[i]);
    return ERROR_SUCCESS;
}

}  // namespace

i32 RegistryHive::enumKey(const std::vector<std::string>& path, u32 index, std::string& name)
{
    i32 rc = ERROR_SUCCESS;
    hive_node_h n = node(path, rc);
    std::vector<std::size_t> children;
    // listNode runs only once node found the key; either failure leaves its error in rc.
    if (!n || (rc = listNode(m_handle, n, hivex_node_children, children)) != ERROR_SUCCESS)
        return rc;
    if (index >= children.size())
        return ERROR_NO_MORE_ITEMS;
    errno = 0;
    Malloced<char> text(hivex_node_name(m_handle, children[index]));
    if (!text)
        return hivexError(errno);
    name = text.get();
    return ERROR_SUCCESS;
}

namespace {

i32 readHiveValue(hive_h* h, hive_value_h v, std::string* name, u32& type, std::string& data)
{
    if (name) {
        errno = 0;
        // Skipped when name is null, as queryValue already knows the name.
        Malloced<char> key(hivex_value_key(h, v));
        if (!key)
            return hivexError(errno);
        *name = key.get();
    }
    hive_type t = hive_t_REG_NONE;
    std::size_t length = 0;
    errno = 0;
    Malloced<char> bytes(hivex_value_value(h, v, &t, &length));
    // A null result with errno 0 is read as empty data, not as a failure.
    if (!bytes && errno)
        return hivexError(errno);
    type = static_cast<u32>(t);
    // length, not a terminating zero, bounds the copy, so data holding zero bytes, such as
    // UTF-16LE strings, stay whole.
    data.assign(bytes ? bytes.get() : "", bytes ? length : 0);
    return ERROR_SUCCESS;
}

// Every value of a node, in file order.
struct ValueCopy {
    std::string name;
    u32 type;
    std::string data;
};

i32 readValues(hive_h* h, hive_node_h n, std::vector<ValueCopy>& values)
{
    std::vector<std::size_t> list;
    if (i32 rc = listNode(h, n, hivex_node_values, list); rc != ERROR_SUCCESS)
        return rc;
    for (std::size_t v : list) {
        ValueCopy copy;
        if (i32 rc = readHiveValue(h, v, &copy.name, copy.type, copy.data); rc != ERROR_SUCCESS)
            return rc;
        values.push_back(std::move(copy));
    }
    return ERROR_SUCCESS;
}

}  // namespace

i32 RegistryHive::enumValue(const std::vector<std::string>& path, u32 index, std::string& name, u32& type,
                            std::string& data)
{
    i32 rc = ERROR_SUCCESS;
    hive_node_h n = node(path, rc);
    std::vector<std::size_t> values;
    if (!n || (rc = listNode(m_handle, n, hivex_node_values, values)) != ERROR_SUCCESS)
        return rc;
    if (index >= values.size())
        return ERROR_NO_MORE_ITEMS;
    return readHiveValue(m_handle, values[index], &name, type, data);
}

i32 RegistryHive::queryValue(const std::vector<std::string>& path, const std::string& name, u32& type,
                             std::string& data)
{
    i32 rc = ERROR_SUCCESS;
    hive_node_h n = node(path, rc);
    if (!n)
        return rc;
    errno = 0;
    hive_value_h v = hivex_node_get_value(m_handle, n, name.c_str());
    if (!v)
        return errno && errno != ENOENT ? hivexError(errno) : ERROR_FILE_NOT_FOUND;
    return readHiveValue(m_handle, v, nullptr, type, data);
}

i32 RegistryHive::setValue(const std::vector<std::string>& path, const std::string& name, u32 type,
                           const std::string& data)
{
    i32 rc = ERROR_SUCCESS;
    hive_node_h n = node(path, rc);
    if (!n)
        return rc;
    // hivex's struct takes non-const pointers; they point into name and data, which outlive the
    // call.
    hive_set_value value{const_cast<char*>(name.c_str()), static_cast<hive_type>(type), data.size(),
                         const_cast<char*>(data.data())};
    errno = 0;
    if (hivex_node_set_value(m_handle, n, &value, 0) != 0)
        return hivexError(errno);
    m_changed = true;
    return ERROR_SUCCESS;
}

i32 RegistryHive::deleteValue(const std::vector<std::string>& path, const std::string& name)
{
    i32 rc = ERROR_SUCCESS;
    hive_node_h n = node(path, rc);
    if (!n)
        return rc;
    // hivex replaces a node's values as a whole: write back all the others.
    std::vector<ValueCopy> values;
    if (rc = readValues(m_handle, n, values); rc != ERROR_SUCCESS)
        return rc;
    std::vector<hive_set_value> kept;
    bool found = false;
    for (ValueCopy& v : values) {
        // Only the first case-insensitive match is dropped: with "Foo" and "foo" present, deleting
        // "FOO" keeps "foo".
        if (!found && ::strcasecmp(v.name.c_str(), name.c_str()) == 0) {
            found = true;
            continue;
        }
        // The kept entries point into the strings of values, which must therefore stay alive until
        // hivex_node_set_values below has used them.
        kept.push_back(hive_set_value{v.name.data(), static_cast<hive_type>(v.type), v.data.size(), v.data.data()});
    }
    if (!found)
        return ERROR_FILE_NOT_FOUND;
    errno = 0;
    if (hivex_node_set_values(m_handle, n, kept.size(), kept.data(), 0) != 0)
        return hivexError(errno);
    m_changed = true;
    return ERROR_SUCCESS;
}

i32 RegistryHive::deleteKey(const std::vector<std::string>& path, const std::vector<std::string>& subPath)
{
    std::vector<std::string> whole = path;
    whole.insert(whole.end(), subPath.begin(), subPath.end());
    // Empty path and subPath name the hive's root, which is never deleted.
    if (whole.empty())
        return ERROR_ACCESS_DENIED;
    i32 rc = ERROR_SUCCESS;
    // The parent is the whole path without its last name: A\B for path A and subPath B\C.
    hive_node_h parent = node(std::vector<std::string>(whole.begin(), whole.end() - 1), rc);
    if (!parent)
        return rc == ERROR_KEY_DELETED && !subPath.empty() ? ERROR_FILE_NOT_FOUND : rc;
    errno = 0;
    hive_node_h n = hivex_node_get_child(m_handle, parent, whole.back().c_str());
    if (!n)
        return errno ? hivexError(errno) : ERROR_FILE_NOT_FOUND;
    errno = 0;
    std::size_t children = hivex_node_nr_children(m_handle, n);
    if (errno)
        return hivexError(errno);
    // Only leaf keys are deleted; a key with subkeys gives ERROR_ACCESS_DENIED.
    if (children > 0)
        return ERROR_ACCESS_DENIED;
    errno = 0;
    if (hivex_node_delete_child(m_handle, n) != 0)
        return hivexError(errno);
    m_changed = true;
    return ERROR_SUCCESS;
}

i32 RegistryHive::commit()
{
    // An unchanged hive is not rewritten, so flushing it leaves the file untouched.
    if (!m_changed)
        return ERROR_SUCCESS;
    // hivex writes the whole hive to a file of our choosing; its bytes then replace the hive
    // file in one rename, so the hive file is never seen half-written.
    std::string temp = tempFolder() + "/hive-XXXXXX";
    // mkostemp reserves a unique name; only the name is needed, so the descriptor is closed at
    // once.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return setLastErrorFromErrno();
    ::close(fd);
    errno = 0;
    int written = hivex_commit(m_handle, temp.c_str(), 0);
    // Saved before the read and unlink below can change errno.
    int err = errno;
    std::string bytes;
    bool read = written == 0 && readWholeFile(temp, bytes);
    i32 readError = read ? ERROR_SUCCESS : lastError();
    ::unlink(temp.c_str());
    if (written != 0)
        return hivexError(err ? err : EIO);
    if (!read)
        return readError;
    // Replaces the hive file in one step; on failure the file and m_changed stay as they were, so
    // a later commit can write the same changes.
    if (!writeFileAtomically(m_file, bytes))
        return lastError();
    m_changed = false;
    return ERROR_SUCCESS;
}

}  // namespace Platform
