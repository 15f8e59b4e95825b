#include "ui/engine/CloneController.h"

#include "disk/model/CloneDevice.h"
#include "disk/model/CloneManagerImpl.h"
#include "disk/model/CloneOSVolume.h"
#include "disk/model/ClonePartition.h"
#include "disk/model/CloneSimpleVolume.h"
#include "disk/engine/Performer.h"
#include "platform/DriveCache.h"
#include "runtime/Log.h"

#include <utility>

namespace TrovikApp {

namespace {

constexpr u64 kMiB = 1048576;
constexpr u64 kMBRLimit = 2199023255552ULL;  // 2 TiB, the most an MBR table can address
constexpr u64 kSizeGranularity = 4096;
// The engine lays out the target's new file systems and copied boot sectors in 512-byte sectors
// and refuses a target whose logical blocks have another size.
constexpr u32 kTargetSectorSize = 512;

u64 roundUp(u64 value, u64 step) { return (value + step - 1) / step * step; }

}  // namespace

CloneController::CloneController(CloneHost& host) : m_host(host), m_model(std::make_unique<Clone::Manager>())
{
    setName("Clone");
}

CloneController::~CloneController()
{
    // A read's looks at mounted file systems are bounded: it ends within their bounds.
    joinRead();
    // The program does not end while a clone runs (the manager's busy flag refuses the close),
    // so a job left here has finished: join it before the model goes.
    if (m_performer) {
        join();
        deletePerformer();
    }
}

std::string CloneController::activeIdentifier()
{
    const char* identifier = m_host.activeDeviceIdentifier();
    return identifier ? identifier : "";
}

void CloneController::deletePerformer()
{
    m_model->destroyPerformer(m_performer);
    m_performer = nullptr;
}

void CloneController::reap()
{
    if (m_performer && !isRunning()) {
        join();
        deletePerformer();
    }
}

void CloneController::refresh()
{
    reap();
    if (m_performer)
        return;
    // Pointers into the old model die with the rescan: drop them first.
    m_targets.clear();
    for (SourceEntry& entry : m_sources)
        entry.partition = nullptr;
    m_previousSources.clear();
    // A read begun before may predate what this one is asked for (a cache just dropped).
    joinRead();
    if (Result result = m_model->rescan(); result != resOK)
        LOG_WARNING << "Clone model rescan failed: " << static_cast<i32>(result);
    refreshTargets();
    refreshSources();
}

bool CloneController::beginRead()
{
    if (reading())
        return true;
    reap();
    if (m_performer)
        return false;
    // The model is read anew for a reason of its own (the drives changed): a start's read of
    // the one before is of no more use.
    dropReread();
    launchRead(ReadFor::Model, {});
    return true;
}

void CloneController::launchRead(ReadFor purpose, std::vector<std::string> dropCachesOf)
{
    auto read = std::make_shared<Read>();
    // A read dropped before may still run: this one waits for it on its own thread, so that two
    // reads never run at once and the GUI thread never waits for either.
    std::thread previous = std::move(m_readThread);
    m_readThread = std::thread([read, drives = std::move(dropCachesOf), previous = std::move(previous)]() mutable {
        if (previous.joinable())
            previous.join();
        for (const std::string& drive : drives)
            Platform::dropDriveCache(drive);
        auto model = std::make_unique<Clone::Manager>();
        const Result result = model->rescan();
        std::lock_guard<std::mutex> lock(read->lock);
        read->model = std::move(model);
        read->result = result;
        read->done = true;
    });
    m_read = read;
    m_readFor = purpose;
}

std::shared_ptr<CloneController::Read> CloneController::takeEnded(ReadFor purpose)
{
    if (!m_read || m_readFor != purpose)
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(m_read->lock);
        if (!m_read->done)
            return nullptr;
    }
    return joinRead();
}

bool CloneController::takeRead()
{
    std::shared_ptr<Read> read = takeEnded(ReadFor::Model);
    if (!read)
        return false;
    install(std::move(read->model), read->result);
    return true;
}

void CloneController::finishRead()
{
    if (!reading())
        return;
    if (std::shared_ptr<Read> read = joinRead())
        install(std::move(read->model), read->result);
}

std::vector<std::string> CloneController::startDrives()
{
    // The rescan reads the drives through their whole-disk devices, whose caches keep what the
    // last scan read, while a mounted volume writes through its partition's device: without
    // dropping them, growth written since the page was shown stays unseen. A drive whose cache
    // cannot be dropped is still read (logged).
    std::vector<std::string> drives;
    for (const Clone::Device* device : {sourceDevice(), targetDevice()})
        if (device && !device->path().empty())
            drives.push_back(device->path());
    return drives;
}

bool CloneController::beginReread()
{
    if (m_read)
        return false;
    reap();
    if (m_performer)
        return false;
    launchRead(ReadFor::Sources, startDrives());
    return true;
}

std::optional<bool> CloneController::takeReread()
{
    std::shared_ptr<Read> read = takeEnded(ReadFor::Sources);
    if (!read)
        return std::nullopt;
    const bool changed = rescanKeepingChoices([&] { install(std::move(read->model), read->result); });
    if (changed)
        LOG_NOTICE << "The source's partitions or their volumes' needs changed since they were shown";
    return changed;
}

bool CloneController::beginStart()
{
    if (m_read || !prepareStart())
        return false;
    m_startTarget = m_targetIdentifier;
    m_startBefore = m_sources;
    launchRead(ReadFor::Start, startDrives());
    return true;
}

std::optional<bool> CloneController::takeStart()
{
    std::shared_ptr<Read> read = takeEnded(ReadFor::Start);
    if (!read)
        return std::nullopt;
    rescanKeepingChoices([&] { install(std::move(read->model), read->result); });
    const std::vector<SourceEntry> before = std::exchange(m_startBefore, {});
    return startOnFreshModel(std::exchange(m_startTarget, {}), before);
}

void CloneController::dropReread()
{
    if (!rereading())
        return;
    LOG_INFO << "The drives' read for a start is dropped";
    m_read = nullptr;
    m_startTarget.clear();
    m_startBefore.clear();
}

std::shared_ptr<CloneController::Read> CloneController::joinRead()
{
    if (m_readThread.joinable())
        m_readThread.join();
    return std::exchange(m_read, nullptr);
}

void CloneController::install(std::unique_ptr<Clone::Manager> model, Result result)
{
    reap();
    // A clone is never started while a read runs (start reads the model itself first).
    if (m_performer || !model)
        return;
    // Pointers into the old model die with it: drop them first.
    m_targets.clear();
    for (SourceEntry& entry : m_sources)
        entry.partition = nullptr;
    m_previousSources.clear();
    m_model = std::move(model);
    if (result != resOK)
        LOG_WARNING << "Clone model rescan failed: " << static_cast<i32>(result);
    refreshTargets();
    refreshSources();
}

std::vector<std::string> CloneController::foldersNotAnswering() const
{
    std::vector<std::string> folders;
    if (const Clone::ManagerImpl* impl = m_model->impl())
        for (const auto& volume : impl->osVolumes)
            if (volume->notAnswering)
                folders.push_back(volume->mountFolder());
    return folders;
}

void CloneController::refreshLists()
{
    refreshTargets();
    refreshSources();
}

bool CloneController::isEmptyDevice(Clone::Device* device)
{
    if (device->refusal().refused())
        return false;
    for (u32 i = 0; i < device->partitionCount(); ++i) {
        Clone::Partition* partition = device->partition(i);
        if (!partition || partition->partitionScheme() != Clone::PartitionScheme::GPT ||
            partition->gptPartitionType() != Disk::GPTPartitionType::MicrosoftReserved)
            return false;
    }
    return true;
}

bool CloneController::acceptsClone(Clone::Device* device)
{
    return isEmptyDevice(device) && device->sectorSize() == kTargetSectorSize;
}

void CloneController::refreshTargets()
{
    m_validationResult = kStale;
    const std::string previous = m_targetIdentifier;
    m_targets.clear();
    const std::string active = activeIdentifier();
    m_targetIdentifier.clear();
    auto offer = [&](Clone::Device* device) {
        if (!device || active == device->identifier())
            return;
        m_targets.push_back(device);
        if (previous == device->identifier())
            m_targetIdentifier = previous;
    };
    for (u32 i = 0; i < m_model->deviceCount(); ++i)
        offer(m_model->device(i));
    // The drives whose table the model refused are offered too, after the others: chosen, the
    // verdict says why they cannot take a clone until they are erased.
    for (u32 i = 0; i < m_model->refusedDeviceCount(); ++i)
        offer(m_model->refusedDevice(i));
    // No earlier choice survived: the last drive in model order that the clone accepts is the
    // natural target. An empty drive it would refuse (other logical blocks) is only listed.
    if (m_targetIdentifier.empty()) {
        for (Clone::Device* device : m_targets)
            if (acceptsClone(device))
                m_targetIdentifier = device->identifier();
    }
    if (m_listener)
        m_listener->uiUpdateTargetDevices();
}

void CloneController::refreshSources()
{
    m_validationResult = kStale;
    m_previousSources = std::move(m_sources);
    m_sources.clear();
    const std::string active = activeIdentifier();
    if (!active.empty()) {
        if (Clone::Device* device = sourceDevice()) {
            for (u32 i = 0; i < device->partitionCount(); ++i) {
                Clone::Partition* partition = device->partition(i);
                if (!partition)
                    continue;
                SourceEntry entry;
                entry.deviceIdentifier = device->identifier();
                entry.partitionIdentifier = partition->identifier();
                entry.partition = partition;
                if (Clone::SimpleVolume* volume = partition->simpleVolume()) {
                    // The least size is what the engine needs for the copy, growth included: the
                    // page may show it rounded, but enforces no more than this.
                    entry.minimumSize = volume->minimumSize();
                    // A copy that grows past the volume's size needs that much by default.
                    entry.defaultSize = std::max(volume->size(), entry.minimumSize);
                } else {
                    entry.minimumSize = partition->size();
                    entry.defaultSize = partition->size();
                }
                entry.newSize = std::max(partition->size(), entry.minimumSize);
                // A partition seen for the first time is selected: by default the whole drive
                // is copied.
                entry.selected = true;
                const SourceEntry* carried = nullptr;
                for (const SourceEntry& old : m_previousSources)
                    if (old.deviceIdentifier == entry.deviceIdentifier &&
                        old.partitionIdentifier == entry.partitionIdentifier)
                        carried = &old;
                if (carried) {
                    entry.newSize = std::max(carried->newSize, entry.minimumSize);
                    entry.selected = carried->selected;
                    entry.carried = true;
                }
                m_sources.push_back(std::move(entry));
            }
        }
        fitSizes();
        m_changes.clear();
    }
    if (m_listener)
        m_listener->uiUpdateSourcePartitions();
}

void CloneController::setListener(CloneUI* listener)
{
    if (listener == m_listener)
        return;
    m_listener = listener;
    if (m_listener) {
        m_listener->uiUpdateTargetDevices();
        m_listener->uiUpdateSourcePartitions();
        m_changes.clear();
    }
}

void CloneController::selectTarget(const std::string& identifier)
{
    std::string candidate;
    for (Clone::Device* device : m_targets)
        if (identifier == device->identifier())
            candidate = identifier;
    if (candidate == m_targetIdentifier)
        return;
    m_validationResult = kStale;
    m_targetIdentifier = candidate;
    fitSizes();
    notifySourceChanges();
}

void CloneController::selectTargetByIndex(u32 index)
{
    if (index < m_targets.size())
        selectTarget(m_targets[index]->identifier());
}

void CloneController::setSourceSelected(u32 index, bool selected)
{
    if (index >= m_sources.size() || m_sources[index].selected == selected)
        return;
    m_validationResult = kStale;
    m_sources[index].selected = selected;
    updateMaxSizes();
    m_changes.insert(index);
    notifySourceChanges();
}

void CloneController::setSourceSize(u32 index, u64 bytes)
{
    if (index >= m_sources.size() || m_sources[index].newSize == bytes)
        return;
    m_validationResult = kStale;
    m_sources[index].newSize = bytes;
    updateMaxSizes();
    m_changes.insert(index);
    notifySourceChanges();
}

u64 CloneController::targetRoom(Clone::Device& target)
{
    Clone::Device* source = sourceDevice();
    const Clone::PartitionScheme scheme = source ? source->partitionScheme() : Clone::PartitionScheme::None;
    u64 room = target.size();
    if (scheme == Clone::PartitionScheme::GPT) {
        // The primary and backup GPT structures: the entry array and one header each side.
        const u64 sector = target.sectorSize() ? target.sectorSize() : 512;
        const u64 structures = roundUp(16384, sector) + sector;
        room = room > structures ? room - structures : 0;
    }
    if (scheme == Clone::PartitionScheme::MBR)
        room = std::min(room, kMBRLimit);
    return room;
}

i32 CloneController::lastSelectedSource(i32 alsoIndex) const
{
    i32 last = -1;
    for (u32 i = 0; i < m_sources.size(); ++i)
        if (m_sources[i].selected || static_cast<i32>(i) == alsoIndex)
            last = static_cast<i32>(i);
    return last;
}

std::optional<CloneController::SpaceNeed> CloneController::spaceNeed()
{
    Clone::Device* target = targetDevice();
    if (!target || target->refusal().refused())
        return std::nullopt;
    // No size the user picks fits where the least sizes do not.
    SpaceNeed need;
    need.least = kMiB;
    need.chosen = kMiB;
    const i32 lastSelected = lastSelectedSource();
    for (u32 i = 0; i < m_sources.size(); ++i) {
        if (!m_sources[i].selected)
            continue;
        const bool last = static_cast<i32>(i) == lastSelected;
        need.least += last ? m_sources[i].minimumSize : roundUp(m_sources[i].minimumSize, kMiB);
        need.chosen += last ? engineSize(m_sources[i]) : roundUp(m_sources[i].newSize, kMiB);
    }
    need.room = targetRoom(*target);
    return need;
}

bool CloneController::targetTooSmallForLeastSizes()
{
    const std::optional<SpaceNeed> need = spaceNeed();
    return need && lastSelectedSource() >= 0 && need->least > need->room;
}

u64 CloneController::maxSourceSize(u32 index)
{
    const SourceEntry& entry = m_sources[index];
    Clone::Device* target = targetDevice();
    if (!target)
        return entry.defaultSize;
    // A drive the clone model refused keeps no size: its room is not known, and it is refused
    // for its own reason. The size chosen is not judged against it.
    if (target->refusal().refused())
        return std::max(entry.defaultSize, entry.newSize);
    const u64 room = targetRoom(*target);
    // Each new partition starts on a whole MiB, so one followed by another takes its size
    // rounded up to the next MiB; the last selected one may end at the room's last byte.
    const i32 lastSelected = lastSelectedSource(static_cast<i32>(index));
    u64 used = kMiB;
    for (u32 i = 0; i < m_sources.size(); ++i)
        if (i != index && m_sources[i].selected)
            used += static_cast<i32>(i) == lastSelected ? engineSize(m_sources[i]) : roundUp(m_sources[i].newSize, kMiB);
    if (used >= room)
        return entry.defaultSize;
    const u64 free = room - used;
    if (static_cast<i32>(index) != lastSelected)
        return free / kMiB * kMiB;
    // Sizes reach the engine in whole 4 KiB, except the partition's own size, which it takes
    // as it is: a drive of the source's size holds its last partition at that size.
    const u64 own = entry.partition ? entry.partition->size() : 0;
    const u64 largest = free / kSizeGranularity * kSizeGranularity;
    return own <= free ? std::max(largest, own) : largest;
}

u64 CloneController::engineSize(const SourceEntry& entry)
{
    // The partition's or the volume's own size goes as it is; another is rounded up to whole
    // 4 KiB (a rounded own size could reach past the end of a drive of the source's size).
    if (entry.partition) {
        if (entry.newSize == entry.partition->size())
            return entry.newSize;
        if (Clone::SimpleVolume* volume = entry.partition->simpleVolume(); volume && entry.newSize == volume->size())
            return entry.newSize;
    }
    return roundUp(entry.newSize, kSizeGranularity);
}

void CloneController::updateMaxSizes()
{
    for (u32 i = 0; i < m_sources.size(); ++i) {
        const u64 maximum = maxSourceSize(i);
        if (maximum != m_sources[i].maximumSize) {
            m_sources[i].maximumSize = maximum;
            m_changes.insert(i);
            m_validationResult = kStale;
        }
    }
}

u64 CloneController::shownLeastSize(u64 need, u64 ownSize, u64 room)
{
    // The unit the size box writes the need in (1000-based, the next one from 1000 of one on)
    // and the hundredth of it that is its last digit: the figure is one the box shows whole.
    u64 unit = 1;
    while (unit < 1000000000000000000ULL && need / unit >= 1000)
        unit *= 1000;
    const u64 step = unit >= 1000 ? unit / 100 : 1;
    const u64 rounded = std::max(need, need / step * step + (need % step ? step : 0));
    // Rounded past the volume's own size or past the room the target leaves, the figure would
    // name a size that is refused or does not fit though the need is met: then it is the need.
    if ((need <= ownSize && rounded > ownSize) || (need <= room && rounded > room))
        return need;
    return rounded;
}

u64 CloneController::shownRoomSize(u64 room)
{
    // The unit the size box writes the room in and the hundredth of it that is its last digit.
    u64 unit = 1;
    while (unit < 1000000000000000000ULL && room / unit >= 1000)
        unit *= 1000;
    const u64 step = unit >= 1000 ? unit / 100 : 1;
    return room / step * step;
}

void CloneController::fitSizes()
{
    // A size kept from another target or from the list before a rescan may be below the least
    // size the entry has now: it is raised to it (a copy below it runs out of room at its end).
    for (u32 i = 0; i < m_sources.size(); ++i) {
        SourceEntry& entry = m_sources[i];
        if (entry.newSize < entry.minimumSize) {
            LOG_INFO << "Source " << i << " (" << entry.partitionIdentifier << "): size " << entry.newSize
                     << " raised to its least size " << entry.minimumSize;
            entry.newSize = entry.minimumSize;
            m_changes.insert(i);
            m_validationResult = kStale;
        }
    }
    updateMaxSizes();
}

i32 CloneController::entryBelowLeastSize() const
{
    for (u32 i = 0; i < m_sources.size(); ++i) {
        const SourceEntry& entry = m_sources[i];
        // A partition copied as it is has no least size of the page's own: the engine takes
        // its own size only and says why it refuses any other.
        Clone::SimpleVolume* volume = entry.partition ? entry.partition->simpleVolume() : nullptr;
        if (!volume || !volume->isResizable())
            continue;
        if (entry.selected && engineSize(entry) < entry.minimumSize) {
            LOG_WARNING << "Source " << i << " (" << entry.partitionIdentifier << "): new size " << entry.newSize
                        << " is below its least size " << entry.minimumSize;
            return static_cast<i32>(i);
        }
    }
    return -1;
}

void CloneController::notifySourceChanges()
{
    const std::set<u32> changes = std::move(m_changes);
    m_changes.clear();
    if (!m_listener)
        return;
    for (u32 index : changes)
        m_listener->uiUpdateSourceConfig(index);
}

std::vector<std::string> CloneController::sourceKeys() const
{
    std::vector<std::string> keys;
    for (const SourceEntry& entry : m_sources)
        keys.push_back(entry.deviceIdentifier + "|" + entry.partitionIdentifier);
    return keys;
}

std::vector<std::string> CloneController::targetKeys() const
{
    std::vector<std::string> keys;
    for (Clone::Device* device : m_targets)
        keys.push_back(device->identifier());
    return keys;
}

i32 CloneController::findDevice(const std::string& identifier)
{
    for (u32 i = 0; i < m_model->deviceCount(); ++i)
        if (Clone::Device* device = m_model->device(i); device && identifier == device->identifier())
            return static_cast<i32>(i);
    return -1;
}

Clone::Device* CloneController::deviceByIdentifier(const std::string& identifier)
{
    const i32 index = findDevice(identifier);
    if (index >= 0)
        return m_model->device(static_cast<u32>(index));
    for (u32 i = 0; i < m_model->refusedDeviceCount(); ++i)
        if (Clone::Device* device = m_model->refusedDevice(i); device && identifier == device->identifier())
            return device;
    return nullptr;
}

Clone::Device* CloneController::sourceDevice()
{
    const std::string active = activeIdentifier();
    return active.empty() ? nullptr : deviceByIdentifier(active);
}

Clone::Device* CloneController::targetDevice()
{
    return m_targetIdentifier.empty() ? nullptr : deviceByIdentifier(m_targetIdentifier);
}

Clone::ErrorCode CloneController::setupPerformer(Clone::Device* source, Clone::Device* target, bool keep)
{
    // Whatever set a size (a row, a kept choice, a rescan), none below its least is handed on.
    if (entryBelowLeastSize() >= 0) {
        m_validationCause = {};
        return Clone::SizeTooLow;
    }
    Clone::Performer* performer = m_model->createPerformer();
    performer->setTarget(target);
    // The target's present table is replaced, not planned around.
    performer->setClearTarget(true);
    performer->setTargetPartitionScheme(source->partitionScheme());
    Clone::ErrorCode result = Clone::OK;
    for (const SourceEntry& entry : m_sources) {
        if (!entry.selected)
            continue;
        performer->addSource(entry.partition);
        result = performer->setSourceSize(performer->sourceCount() - 1, engineSize(entry));
        if (result != Clone::OK)
            break;
    }
    if (result == Clone::OK)
        result = performer->validate();
    // Why the engine refuses, where it knows more than its code says.
    m_validationCause = result == Clone::OK ? Utils::ErrorInfo{} : performer->failureCause();
    if (keep && result == Clone::OK)
        m_performer = performer;
    else
        m_model->destroyPerformer(performer);
    return result;
}

Clone::ErrorCode CloneController::validate()
{
    if (m_validationResult != kStale)
        return static_cast<Clone::ErrorCode>(m_validationResult);
    Clone::Device* source = sourceDevice();
    Clone::Device* target = targetDevice();
    Clone::ErrorCode result;
    m_validationCause = {};
    m_validationRefusal.reset();
    if (!source) {
        result = Clone::NoSource;
    } else if (source->refusal().refused()) {
        // Its table names space the drive does not have, or it has no table: no layout of it
        // can be cloned.
        result = Clone::NotSupported;
        m_validationRefusal = RefusedDrive{true, source->refusal()};
    } else if (!target) {
        result = Clone::NoTarget;
    } else if (!isEmptyDevice(target)) {
        result = Clone::TargetNotEmpty;
        if (target->refusal().refused())
            m_validationRefusal = RefusedDrive{false, target->refusal()};
    } else {
        result = setupPerformer(source, target, false);
    }
    m_validationResult = static_cast<i32>(result);
    return result;
}

bool CloneController::prepareStart()
{
    reap();
    if (m_performer)
        return false;
    m_cancel = false;
    m_hasCloneResult = false;
    {
        std::lock_guard<std::mutex> lock(m_causeLock);
        m_cloneCause = {};
        m_cloneSourcesNeedingCheck.clear();
    }
    m_currentAction = Clone::ActionType::Idle;
    m_engineReported = false;
    m_progressFraction = 0.0f;
    return true;
}

bool CloneController::start()
{
    if (!prepareStart())
        return false;
    // The set-up replaces the target's table, and the last scan may be old: the drive could
    // have gained partitions since. Scan again and check the target before anything is set
    // up, so a drive that is no longer empty is never overwritten.
    const std::string targetIdentifier = m_targetIdentifier;
    const std::vector<SourceEntry> before = m_sources;
    for (const std::string& drive : startDrives())
        Platform::dropDriveCache(drive);
    rescanKeepingChoices([this] { refresh(); });
    return startOnFreshModel(targetIdentifier, before);
}

bool CloneController::startOnFreshModel(const std::string& targetIdentifier, const std::vector<SourceEntry>& before)
{
    // A size the user was shown is the size used: one below a volume's least size (set so, or
    // the volume's need grew since) is refused, not raised; it stays as chosen, and the page
    // shows it against the new least.
    bool below = false;
    for (u32 i = 0; i < m_sources.size(); ++i) {
        SourceEntry& entry = m_sources[i];
        for (const SourceEntry& old : before)
            if (old.deviceIdentifier == entry.deviceIdentifier &&
                old.partitionIdentifier == entry.partitionIdentifier && old.newSize < entry.newSize) {
                if (entry.selected) {
                    LOG_WARNING << "Source " << entry.partitionIdentifier << ": size " << old.newSize
                                << " is below its least size " << entry.minimumSize << "; not started";
                    below = true;
                }
                entry.newSize = old.newSize;
                m_changes.insert(i);
            }
    }
    if (!m_changes.empty()) {
        m_validationResult = kStale;
        updateMaxSizes();
        notifySourceChanges();
    }
    if (below) {
        Utils::ErrorInfo cause = Utils::ErrorInfo::fromResult(resOutOfSpace, "the chosen sizes");
        cause.detail = "A size chosen for a volume is below the least size its copy needs now. Check the sizes "
                       "and start again.";
        setCloneResult(Clone::SizeTooLow, cause);
        return false;
    }
    if (!targetIdentifier.empty() && m_targetIdentifier != targetIdentifier) {
        // The chosen drive is gone: a different one is never written without being chosen.
        LOG_WARNING << "Clone target " << targetIdentifier << " is gone after the rescan";
        setCloneResult(Clone::NoTarget);
        return false;
    }
    Clone::Device* source = sourceDevice();
    Clone::Device* target = targetDevice();
    if (!source) {
        setCloneResult(Clone::NoSource);
        return false;
    }
    if (source->refusal().refused()) {
        LOG_WARNING << "Clone source " << source->identifier() << " has no layout that can be cloned; not started";
        setCloneResult(Clone::NotSupported);
        return false;
    }
    if (!target) {
        setCloneResult(Clone::NoTarget);
        return false;
    }
    if (!isEmptyDevice(target)) {
        LOG_WARNING << "Clone target " << target->identifier() << " is not empty; not started";
        setCloneResult(Clone::TargetNotEmpty);
        return false;
    }
    // The run opens the target for itself alone: the drive list's own handles of the drives
    // must not hold it (they are opened again when next needed).
    m_host.closeDeviceHandles();
    const Clone::ErrorCode result = setupPerformer(source, target, true);
    if (result != Clone::OK) {
        setCloneResult(result, m_validationCause);
        return false;
    }
    if (!Threads::Thread::start()) {
        LOG_ERROR << "The clone thread could not be started";
        deletePerformer();
        setCloneResult(Clone::InternalError);
        return false;
    }
    return true;
}

std::vector<std::string> CloneController::shownFigures() const
{
    std::vector<std::string> figures;
    for (const SourceEntry& entry : m_sources)
        figures.push_back(entry.deviceIdentifier + "|" + entry.partitionIdentifier + "|" + std::to_string(entry.selected) +
                          "|" + std::to_string(entry.minimumSize) + "|" + std::to_string(entry.defaultSize) + "|" +
                          std::to_string(entry.newSize) + "|" +
                          std::to_string(entry.partition ? entry.partition->size() : 0));
    return figures;
}

bool CloneController::rescanKeepingChoices(const std::function<void()>& rescan)
{
    // The rescan keeps the user's choices (they carry over by identifier); the page hears of
    // it only when the lists or the figures it shows changed, so a row's typed size is not
    // re-laid out for nothing.
    const std::vector<std::string> sourcesBefore = sourceKeys(), targetsBefore = targetKeys();
    const std::vector<std::string> figuresBefore = shownFigures();
    CloneUI* listener = m_listener;
    m_listener = nullptr;
    rescan();
    m_listener = listener;
    const bool figuresChanged = shownFigures() != figuresBefore;
    if (m_listener && targetKeys() != targetsBefore)
        m_listener->uiUpdateTargetDevices();
    if (m_listener && (sourceKeys() != sourcesBefore || figuresChanged))
        m_listener->uiUpdateSourcePartitions();
    return figuresChanged;
}

bool CloneController::rereadSources()
{
    reap();
    if (m_performer)
        return false;
    for (const std::string& drive : startDrives())
        Platform::dropDriveCache(drive);
    const bool changed = rescanKeepingChoices([this] { refresh(); });
    if (changed)
        LOG_NOTICE << "The source's partitions or their volumes' needs changed since they were shown";
    return changed;
}

void CloneController::cancel()
{
    reap();
    if (m_performer)
        m_cancel = true;
}

bool CloneController::isCloning()
{
    reap();
    return m_performer != nullptr;
}

int CloneController::run()
{
    m_performer->setEventHandler(this);
    // perform answers Busy itself when the job is already being performed.
    const Clone::ErrorCode result = m_performer->perform();
    {
        std::lock_guard<std::mutex> lock(m_causeLock);
        m_cloneSourcesNeedingCheck = m_performer->sourcesNeedingCheck();
    }
    setCloneResult(result, result == Clone::OK ? Utils::ErrorInfo{} : m_performer->failureCause());
    return 0;
}

void CloneController::setCloneResult(Clone::ErrorCode result, const Utils::ErrorInfo& cause)
{
    {
        std::lock_guard<std::mutex> lock(m_causeLock);
        m_cloneCause = cause;
    }
    m_cloneResult = result;
    m_hasCloneResult = true;
}

std::optional<Clone::ErrorCode> CloneController::cloneResult() const
{
    if (!m_hasCloneResult.load())
        return std::nullopt;
    return m_cloneResult.load();
}

Utils::ErrorInfo CloneController::cloneCause() const
{
    std::lock_guard<std::mutex> lock(m_causeLock);
    return m_cloneCause;
}

bool CloneController::cloneEndedBeforeWriting() const
{
    return cloneResult() == Clone::CouldNotCreateVolumeSnapshot;
}

std::vector<std::string> CloneController::cloneSourcesNeedingCheck() const
{
    std::lock_guard<std::mutex> lock(m_causeLock);
    return m_cloneSourcesNeedingCheck;
}

void CloneController::progress(Clone::ActionType action, u64 done, u64 total, bool& cancel)
{
    m_currentAction = action;
    m_engineReported = true;
    if (total == 0) {
        m_progressFraction = 0.0f;
    } else {
        // The total grows while the run learns what it copies (the files' sizes once they are
        // listed, their growth and sparse parts): the fraction then holds where it stood until
        // the work done passes it, so the bar never falls back.
        const float fraction = static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
        m_progressFraction = std::max(fraction, m_progressFraction.load());
    }
    cancel = m_cancel.load();
}

}  // namespace TrovikApp
