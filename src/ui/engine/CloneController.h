// The user interface's side of a clone: the clone model of the machine's disks, the drives a
// clone can be written to, the partitions of the active drive with the user's choices (which
// ones, their new sizes), the check of those choices by the clone engine, and one clone run on
// its own thread whose progress the clone page polls. It needs no windows: the page is told of
// changes through CloneUI, and the manager answers for the drives through CloneHost.
//
// Everything but run() and progress() belongs to the GUI thread. The clone thread publishes
// the current action, the progress fraction and the result, and reads the cancel flag: those
// four are atomics, so a reader sees a whole value of some report, never a torn one.
#pragma once

#include "disk/engine/CloneManager.h"
#include "disk/model/CloneDevice.h"
#include "disk/model/ErrorCode.h"
#include "disk/engine/PerformerEventHandler.h"
#include "runtime/ErrorInfo.h"
#include "runtime/Thread.h"
#include "runtime/Types.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Clone {
class Partition;
class Performer;
}  // namespace Clone

namespace TrovikApp {

// What the clone controller asks of the program that holds it (the user interface's manager):
// the drive that is active, the clone's source; and to close its own handles of the drives
// before a clone opens its target for itself alone.
class CloneHost {
public:
    virtual ~CloneHost() = default;
    // Null when no drive is active.
    virtual const char* activeDeviceIdentifier() = 0;
    virtual void closeDeviceHandles() = 0;
};

// The clone page: told when the lists or one source entry changed.
class CloneUI {
public:
    virtual ~CloneUI() = default;
    virtual void uiUpdateTargetDevices() = 0;
    virtual void uiUpdateSourcePartitions() = 0;
    virtual void uiUpdateSourceConfig(u32 index) = 0;
};

class CloneController : public Threads::Thread, public Clone::PerformerEventHandler {
public:
    // One partition of the source drive with the user's choices for it.
    struct SourceEntry {
        std::string deviceIdentifier;
        std::string partitionIdentifier;
        Clone::Partition* partition = nullptr;
        u64 minimumSize = 0;
        u64 defaultSize = 0;
        u64 maximumSize = 0;
        u64 newSize = 0;
        bool selected = false;
        // The entry was in the list before the last rebuild: its size and selection are the
        // user's, kept, not a first guess.
        bool carried = false;
    };

    // A drive of the present choices that the clone model refused (its partition table names
    // space past the drive's end, or it has no table but holds a file system or other data):
    // the source, which cannot be cloned, or the target, which is in use and must be erased
    // before it can take a clone.
    struct RefusedDrive {
        bool source = false;
        Clone::LayoutRefusal refusal;
    };

    // Validation result meaning "not checked since the last change".
    static constexpr i32 kStale = -1;

    // The least figure the page shows for a volume that needs at least `need` bytes, in the
    // "at least" text, in the size box holding its least and in a refusal alike: the need
    // rounded up to the last digit the size box shows (a hundredth of the unit: 1,443,000,000
    // bytes becomes 1.45 GB), so no text names less than the need and each, typed back, is
    // accepted. Where that rounding would pass the volume's own size or the room the target
    // leaves, which the need does not, it is the need itself. Display only: the size enforced
    // is the need (the entry's minimumSize).
    static u64 shownLeastSize(u64 need, u64 ownSize, u64 room);
    // The room a drive leaves, as a refusal names it: cut down to the last digit the size box
    // shows (a hundredth of the unit), so that it never names more than there is.
    static u64 shownRoomSize(u64 room);
    // The size the engine gets for an entry: its own size as it is, another rounded up to whole
    // 4 KiB.
    static u64 engineSize(const SourceEntry& entry);

    explicit CloneController(CloneHost& host);
    ~CloneController() override;

    // Reaps a finished job; while no clone runs, rescans the clone model and rebuilds both
    // lists. A read begun on its own thread (beginRead) is waited for and dropped first.
    void refresh();
    // Begins reading the clone model afresh on a thread of its own, so that a file system that
    // is slow to answer (the look at a stopped FUSE daemon's mount takes its whole bound) never
    // holds the GUI thread. Nothing when a read runs already or a clone runs; false then for a
    // clone, true while a read runs.
    bool beginRead();
    // Whether a read begun has not been put in place yet.
    bool reading() const { return m_read != nullptr && m_readFor == ReadFor::Model; }
    // Puts a read that has ended in place of the model and rebuilds both lists, as refresh
    // does; true when it did. False while the read runs or when none was begun.
    bool takeRead();
    // Waits for a read begun to end, then puts it in place; nothing when none was begun.
    void finishRead();
    // Start's reading of the drives, in two halves so that it never holds the GUI thread:
    // beginReread (beginStart) drops the caches of the source's and the target's drives and
    // reads the model afresh on a thread of its own, as rereadSources (start) does on the
    // calling thread; takeReread (takeStart), once that read has ended, puts it in place
    // keeping the user's choices and answers what rereadSources (start) answers. The takes
    // answer none while the read runs, or when none of their kind was begun. A begin does
    // nothing while another read runs or a clone runs (false); beginStart publishes no result
    // then. A read of the model begun meanwhile (beginRead) or a refresh drops a reread.
    bool beginReread();
    std::optional<bool> takeReread();
    bool beginStart();
    std::optional<bool> takeStart();
    // Whether a read begun by beginReread or beginStart has been neither taken nor dropped.
    bool rereading() const { return m_read != nullptr && m_readFor != ReadFor::Model; }
    // Forgets a reread begun and not yet taken, at once: its thread ends by itself within the
    // bounds of its looks, and the next read waits for it on its own thread. The model stays
    // as it was; a start begun publishes no result.
    void dropReread();
    // The mount folders of the volumes whose file systems did not answer the model's last read
    // (their sizes were not measured), in the model's order.
    std::vector<std::string> foldersNotAnswering() const;
    void refreshTargets();
    void refreshSources();
    void refreshLists();

    void setListener(CloneUI* listener);
    CloneUI* listener() const { return m_listener; }

    // An identifier that is not in the target list clears the choice.
    void selectTarget(const std::string& identifier);
    void selectTargetByIndex(u32 index);

    void setSourceSelected(u32 index, bool selected);
    void setSourceSize(u32 index, u64 bytes);
    void updateMaxSizes();
    u64 maxSourceSize(u32 index);
    // What the selected partitions need of the target, each but the last starting the next
    // one on a whole MiB, after the first MiB: at their least sizes and at the sizes chosen;
    // and the room the target has for them.
    struct SpaceNeed {
        u64 least = 0;
        u64 chosen = 0;
        u64 room = 0;
    };
    // None without a target, or with one whose size is not known (a drive the clone model
    // refused keeps none).
    std::optional<SpaceNeed> spaceNeed();
    // True when the target cannot hold the selected partitions even at their least sizes: the
    // drive is too small, whatever size a box holds.
    bool targetTooSmallForLeastSizes();
    void notifySourceChanges();
    void clearChanges() { m_changes.clear(); }

    // The position among the model's disks; -1 for a refused drive and an unknown one.
    i32 findDevice(const std::string& identifier);
    // A disk of the model or, failing that, a drive whose table it refused; null when neither.
    Clone::Device* deviceByIdentifier(const std::string& identifier);
    Clone::Device* sourceDevice();
    Clone::Device* targetDevice();

    // The engine's verdict on the present choices, cached until they change.
    Clone::ErrorCode validate();
    // Forgets the cached verdict: the next validate asks the engine again.
    void invalidate() { m_validationResult = kStale; }
    // What the engine said of its last refusal beyond the code (a record without failure when
    // nothing more is known, or when the verdict was OK).
    const Utils::ErrorInfo& validationCause() const { return m_validationCause; }
    // The refused drive behind the last verdict (NotSupported for the source, TargetNotEmpty
    // for the target); none when the verdict has another reason.
    const std::optional<RefusedDrive>& validationRefusal() const { return m_validationRefusal; }
    // Scans the drives again, keeping the user's choices, and reads the source volumes' needs
    // anew; true when a figure the page shows changed (a least, default or own size, or a size
    // raised to a new least), which the page has been told of. Nothing runs meanwhile.
    bool rereadSources();
    // Starts a clone of the present choices on the controller's thread; true when it runs.
    // It scans the drives again first; a chosen size below a volume's least size then is
    // refused (SizeTooLow), never raised.
    // A refusal or failure is in cloneResult(), and what is known of its cause in cloneCause().
    bool start() override;
    void cancel();
    // A cancel was asked for the run that goes on (it ends at the engine's next report and
    // then undoes its set-up, which takes a few seconds).
    bool cancelRequested() const { return m_cancel.load(); }
    bool isCloning();
    // Joins a finished clone thread and deletes its job.
    void reap();

    Clone::ActionType currentAction() const { return m_currentAction.load(); }
    // Whether the engine has reported since the last start: before its first report the
    // action is still Idle, which otherwise names a run that has ended.
    bool engineReported() const { return m_engineReported.load(); }
    float progressFraction() const { return m_progressFraction.load(); }
    // The result of the last start or run: none before the first start and while a run goes on.
    std::optional<Clone::ErrorCode> cloneResult() const;
    // Why the last run failed, as the engine's failing step knew it (the snapshot helper's
    // account, an OS error); a record without failure when nothing more is known.
    Utils::ErrorInfo cloneCause() const;
    // Whether the last run ended before its first write to the target: the snapshots of its
    // source volumes are made before anything is written, so a run refused one (a file open for
    // writing on the volume, a volume marked for a check) left the target as it was.
    bool cloneEndedBeforeWriting() const;
    // The source volumes (their mount points) that the last run found to need a check (copied all
    // the same), whatever its result; the end message names them.
    std::vector<std::string> cloneSourcesNeedingCheck() const;

    const std::vector<SourceEntry>& sourceEntries() const { return m_sources; }
    const std::vector<Clone::Device*>& targetList() const { return m_targets; }
    const std::string& targetIdentifier() const { return m_targetIdentifier; }
    bool hasPerformer() const { return m_performer != nullptr; }
    i32 validationResult() const { return m_validationResult; }
    Clone::Manager& cloneModel() { return *m_model; }

    // Clone thread: the engine's report before each action and once at the end.
    void progress(Clone::ActionType action, u64 done, u64 total, bool& cancel) override;

protected:
    int run() override;

private:
    // The bytes of the target that partitions may take: less the GPT structures at both ends
    // for a GPT source, at most what an MBR table addresses for an MBR one.
    u64 targetRoom(Clone::Device& target);
    // The last source entry that is selected, or is alsoIndex; -1 when none is.
    i32 lastSelectedSource(i32 alsoIndex = -1) const;
    // A drive that holds no partition but Microsoft Reserved ones. A drive the model refused
    // holds partitions it could not read whole, or a file system or data without a table:
    // never empty.
    static bool isEmptyDevice(Clone::Device* device);
    // An empty drive whose logical blocks the clone can be written in: the only kind the
    // controller picks as a target by itself.
    static bool acceptsClone(Clone::Device* device);
    // Raises every entry's new size that is below its least size to it; the maxima follow.
    void fitSizes();
    // The first selected entry of a resizable volume whose new size, as the engine gets it, is
    // below its least size, with a warning; -1 when none is.
    i32 entryBelowLeastSize() const;
    // A new performer set up from the present choices and validated; the set-up's result.
    // The performer is kept in out (null on failure) when keep is set, else deleted.
    Clone::ErrorCode setupPerformer(Clone::Device* source, Clone::Device* target, bool keep);
    void deletePerformer();
    // What identifies the lists' entries, to tell whether a rescan changed them.
    std::vector<std::string> sourceKeys() const;
    std::vector<std::string> targetKeys() const;
    // The figures of every entry that the page shows.
    std::vector<std::string> shownFigures() const;
    // A rescan that keeps the choices (see rereadSources); true when a shown figure changed.
    // `rescan` replaces the model (refresh, or install of a read ended).
    bool rescanKeepingChoices(const std::function<void()>& rescan);
    std::string activeIdentifier();

    // A read of the model on its own thread: the thread fills in the model and then sets done.
    struct Read {
        std::mutex lock;
        bool done = false;
        std::unique_ptr<Clone::Manager> model;
        Result result = resOK;
    };
    // What a read was begun for: the model alone (beginRead), a start's check of the sources
    // (beginReread) or the start itself (beginStart).
    enum class ReadFor { Model, Sources, Start };
    // Begins a read on a thread of its own; the caches of those drives are dropped first.
    void launchRead(ReadFor purpose, std::vector<std::string> dropCachesOf);
    // The paths of the source's and the target's drives, whose caches a start drops.
    std::vector<std::string> startDrives();
    // The read of that kind once it has ended, joined and handed over; null while it runs or
    // when none of that kind was begun.
    std::shared_ptr<Read> takeEnded(ReadFor purpose);
    // Puts a read model in place of the present one; the lists are rebuilt.
    void install(std::unique_ptr<Clone::Manager> model, Result result);
    // Waits for the read's thread; the read is handed over (null when none was begun).
    std::shared_ptr<Read> joinRead();
    // Clears what the last start published, before a new one; false while a clone runs.
    bool prepareStart();
    // The start's checks and set-up on a model read just now with the choices kept: `before`
    // holds the entries and targetIdentifier the target as they were before that read.
    bool startOnFreshModel(const std::string& targetIdentifier, const std::vector<SourceEntry>& before);

    CloneHost& m_host;
    std::unique_ptr<Clone::Manager> m_model;
    std::shared_ptr<Read> m_read;
    ReadFor m_readFor = ReadFor::Model;
    // The thread of the read begun last: joinable while that read is not taken, or after it
    // was dropped until the next read or a refresh waits for it.
    std::thread m_readThread;
    // A start begun (beginStart): the target and the entries before its read.
    std::string m_startTarget;
    std::vector<SourceEntry> m_startBefore;
    std::vector<SourceEntry> m_sources;
    std::vector<SourceEntry> m_previousSources;
    std::vector<Clone::Device*> m_targets;
    CloneUI* m_listener = nullptr;
    std::string m_targetIdentifier;
    std::set<u32> m_changes;
    i32 m_validationResult = kStale;
    Utils::ErrorInfo m_validationCause;
    std::optional<RefusedDrive> m_validationRefusal;
    Clone::Performer* m_performer = nullptr;
    std::atomic<bool> m_cancel{false};
    // Set together with m_cloneResult once there is a result; cleared while a run goes on.
    std::atomic<bool> m_hasCloneResult{false};
    std::atomic<Clone::ErrorCode> m_cloneResult{Clone::OK};
    mutable std::mutex m_causeLock;
    Utils::ErrorInfo m_cloneCause;
    std::vector<std::string> m_cloneSourcesNeedingCheck;
    // Publishes a result (and its cause) of a start or run.
    void setCloneResult(Clone::ErrorCode result, const Utils::ErrorInfo& cause = {});
    std::atomic<Clone::ActionType> m_currentAction{Clone::ActionType::Idle};
    std::atomic<bool> m_engineReported{false};
    std::atomic<float> m_progressFraction{0.0f};
};

}  // namespace TrovikApp
