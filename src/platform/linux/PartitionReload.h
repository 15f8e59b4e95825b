// Makes the kernel show the partitions of a block device's table as its table now stands. The
// kernel's own scan (BLKRRPART) comes first; partitions it did not make (a kernel built without
// partition-table parsers) are then added by hand (BLKPG), read from the table with libblkid.
#pragma once

#include "platform/FileIO.h"

#include <string>

namespace Platform {

// Adds, through the open block device at path, the table's partitions that have no device
// node; waits a moment for the kernel's own scan first and for the nodes after.
void addMissingPartitions(int fd, const std::string& path);

// Flushes the handle, then for a block device re-reads its table (BLKRRPART) and adds the
// partitions the kernel did not make. A plain image needs only the flush. False with the last
// OS error when the flush or the re-read fails.
bool reloadPartitionTable(FileHandle handle);

// Gives up the exclusive claim (O_EXCL) of an open block device while keeping the
// handle's number open for reading and writing: the kernel lets nobody mount a partition of a
// disk that one holder claims whole, so a clone target is shared once its new table is in
// place. Nothing to do for a plain image. False with the last OS error when the device cannot
// be opened again (the handle then keeps its claim).
bool releaseExclusiveClaim(FileHandle handle);

}  // namespace Platform
