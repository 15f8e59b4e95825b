/*
 * Reads a disk's partition table through one libblkid probe and fills a PartitionLayout, with
 * identities in lower case. The Probe wrapper frees the probe on every return path.
 * partitionVolumeName takes a layout and an entry that readPartitionLayout produced and derives
 * the name through volumeGuidText.
 */
#include "platform/PartitionTable.h"

#include "platform/VolumeModel.h"

#include <blkid/blkid.h>
#include <cctype>

namespace Platform {

namespace {

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Owns one libblkid probe.
class Probe {
public:
    explicit Probe(const std::string& path) : m_probe(blkid_new_probe_from_filename(path.c_str())) {}
    ~Probe()
    {
        if (m_probe)
            blkid_free_probe(m_probe);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    blkid_probe get() const { return m_probe; }

private:
    blkid_probe m_probe;
};

}  // namespace

bool readPartitionLayout(const std::string& path, PartitionLayout& layout)
{
    layout = PartitionLayout();
    Probe probe(path);
    if (!probe.get())
        return false;
    // Only partition probing is switched on; filesystem superblock probing stays off.
    blkid_probe_enable_superblocks(probe.get(), 0);
    blkid_probe_enable_partitions(probe.get(), 1);
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    // A missing partition list or table means a disk without a table. The layout stays empty, and
    // the read still counts as a success.
    if (!list)
        return true;
    blkid_parttable table = blkid_partlist_get_table(list);
    if (!table)
        return true;
    const char* type = blkid_parttable_get_type(table);
    layout.scheme = type ? type : "";
    if (const char* id = blkid_parttable_get_id(table))
        layout.id = lower(id);
    // An MBR id that starts with "0x" loses that prefix after lower-casing, so "0X1A2B3C4D"
    // becomes "1a2b3c4d".
    if (layout.scheme == "dos" && layout.id.rfind("0x", 0) == 0)
        layout.id = layout.id.substr(2);
    int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i) {
        blkid_partition p = blkid_partlist_get_partition(list, i);
        if (!p)
            continue;
        PartitionEntry e;
        e.number = static_cast<u32>(blkid_partition_get_partno(p));
        // Start and size come in 512-byte sectors, so a start of 2048 gives an offset of 1048576
        // bytes.
        e.offset = static_cast<u64>(blkid_partition_get_start(p)) * 512;
        e.length = static_cast<u64>(blkid_partition_get_size(p)) * 512;
        e.container = blkid_partition_is_extended(p) != 0;
        // Only GPT entries keep a unique id; an MBR entry's uuid is dropped.
        if (const char* uuid = blkid_partition_get_uuid(p); uuid && layout.scheme == "gpt")
            e.uniqueId = lower(uuid);
        layout.entries.push_back(e);
    }
    return true;
}

std::string partitionVolumeName(const PartitionLayout& layout, const PartitionEntry& entry)
{
    std::string guid = volumeGuidText(layout, entry);
    // An entry without a GUID gives an empty name rather than "Volume{}".
    return guid.empty() ? std::string() : "Volume{" + guid + "}";
}

}  // namespace Platform
