// A TRIM's work file on an NTFS volume, sized in this process through libntfs-3g: ntfs-3g has
// no fallocate and lengthens a file through its mount as a sparse file, so a file can be given
// clusters without writing them only in-process.
//
// The volume is taken out of its mounts for the few seconds the work needs, and only when no
// file on it is open for writing (else the programs and files that hold it are named). It is
// then opened exclusively, the work file is made in its root and sized in steps of 64 MiB
// (clusters allocated, initialized size left at 0: nothing is written), smaller ones where the
// free space is in small pieces, and its run list gives the ranges. Closing deletes the file, closes the volume and mounts it back where and as it
// was mounted. The record of the work file names the mounts before they are undone, so that a
// run that is killed meanwhile leaves a volume that the next sweep mounts back; it names the
// file (with the birth it is given) before the file is made, and every cluster the sizing marks
// in use before it is marked, so that a kill at any instant leaves nothing the sweep cannot
// find: the file, an entry whose record never reached the disk, or clusters no file holds. The
// file is deleted entry first (out of the root's index and on the disk), then its clusters, then
// its records, and its record of the run goes only once that is done: a kill in between leaves a
// file record in use that no index reaches, which the sweep finds by its number, sequence, name
// and birth (the run's record says that the deletion began). Where the volume is mounted again
// before the sweep, that record waits for the next run that takes the volume: once that run has
// deleted its own file, it finishes what ended runs left there.
#pragma once

#include "base/Types.h"
#include "platform/WorkFile.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Platform {

namespace NtfsWorkFile {

// See WorkFile::create; detail names the programs and files that keep the volume from being
// taken, or, with ERROR_DISK_FULL where clusters are free beyond keepFree and not one of them
// could be given to the file, says that the free space is too fragmented.
std::unique_ptr<WorkFile> create(const WorkFilePlace& place, u64 size, u64 keepFree, std::string& detail);
// Gives back what ended runs left on the volume at place (see WorkFile::finishLeftovers): the
// volume is taken out of its mounts as for a work file, opened in this process, the leftovers
// its records name are removed, and it is mounted back. False with the last OS error, detail as
// create's where the volume could not be taken.
bool finishLeftovers(const WorkFilePlace& place, std::string& detail);
// Removes a left-over work file and the clusters a killed sizing left marked in use from the
// unmounted NTFS volume at device. The file of that name in the root is deleted when it is the
// one the record names: its entry names the MFT record reference (its number, and where the top
// 16 bits are not 0 its sequence number) and the file was created at born (NTFS time); with no record number (the run ended before it recorded one), an empty file created
// at born. An entry of that name that no longer opens (its record never reached the disk) is
// taken out of the root's index, and the record's slot freed when it is not in use. Whatever
// the root's index says, the recorded MFT record is looked at too: one in use that carries the
// recorded name and birth and that no index reaches (a deletion killed after the entry went) is
// freed with the clusters it holds that no other file holds and with the slots of its extension
// records that the deletion had written free; where it cannot be read whole,
// nothing is freed and the log asks for a check of the file system. Of the
// clusters (first, count), those marked in use that no attribute of any file holds are freed;
// where a file record in use cannot be read, none are. An empty name removes no file. False
// with the last OS error when the volume cannot be opened or the file cannot be deleted; true
// when the file is gone or is not the one named.
bool removeFile(const std::string& device, const std::string& name, u64 reference, u64 born,
                const std::vector<std::pair<u64, u64>>& clusters = {});

// The points of a work file's sizing that a test stops the process at, to see what a kill there
// leaves: the entry made and the root's index written, before the file's record is; the file's
// record first on the disk, before its number is recorded; the start of a sizing step (step 0:
// before the first cluster; a step tried again smaller counts as the next); a step's clusters
// marked in use on the device, before the file's record holds them.
enum class SizingPoint { created, synced, step, clustersTaken };
// Called at each of those points (step: the sizing step, -1 outside the steps) where a program
// defines it: only a test binary does, so the programs users run carry no way to stop there.
void sizingPointReached(SizingPoint point, long step) __attribute__((weak));

// The points of a work file's deletion (at the end of a run, and in the sweep) that a test stops
// the process at: the file's entry out of the root's index and that on the disk, before any of
// its clusters is freed; a piece of its clusters freed (step: the piece, from 0); every cluster
// freed, before the file's records are.
enum class DeletionPoint { entryRemoved, clustersFreed, recordLeft };
// Called at each of those points where a program defines it: only a test binary does.
void deletionPointReached(DeletionPoint point, long step) __attribute__((weak));

}  // namespace NtfsWorkFile

}  // namespace Platform
