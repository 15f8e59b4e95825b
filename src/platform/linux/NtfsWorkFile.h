// A TRIM's work file on an NTFS volume, sized in this process through libntfs-3g: ntfs-3g has
// no fallocate and lengthens a file through its mount as a sparse file, so a file can be given
// clusters without writing them only in-process.
//
// The volume is taken out of its mounts for the few seconds the work needs, and only when no
// file on it is open for writing (else the programs and files that hold it are named). It is
// then opened exclusively, the work file is made in its root and sized in steps of 64 MiB
// (clusters allocated, initialized size left at 0: nothing is written), and its run list gives
// the ranges. Closing deletes the file, closes the volume and mounts it back where and as it
// was mounted. The record of the work file names the mounts before they are undone, so that a
// run that is killed meanwhile leaves a volume that the next sweep mounts back.
#pragma once

#include "base/Types.h"
#include "platform/WorkFile.h"

#include <memory>
#include <string>

namespace Platform {

namespace NtfsWorkFile {

// See WorkFile::create; detail names the programs and files that keep the volume from being
// taken.
std::unique_ptr<WorkFile> create(const WorkFilePlace& place, u64 size, u64 keepFree, std::string& detail);
// Deletes the work file of that name from the root of the unmounted NTFS volume at device,
// when its entry names that MFT record and the file was created at born (NTFS time). An entry
// of that name and record that no longer opens (its record never reached the disk) is taken
// out of the root's index, and the record's slot freed when it is not in use. False with the
// last OS error when the volume cannot be opened or the file cannot be deleted; true when the
// file is gone or is not the one named.
bool removeFile(const std::string& device, const std::string& name, u64 inode, u64 born);

}  // namespace NtfsWorkFile

}  // namespace Platform
