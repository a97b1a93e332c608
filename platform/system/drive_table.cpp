#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "platform/core/device_broker.h"
#include "platform/system/drive_letters.h"
#include "platform/system/drive_records.h"
#include "platform/system/drives.h"
#include "platform/system/system_snapshot.h"
#include "platform/system/volume_probe.h"

namespace nullvane {

using namespace drive_records;

namespace {

namespace fs = std::filesystem;

// Links under /dev/disk that survive a reboot and a new file system: by-id
// names the hardware, by-path the port, by-partuuid the partition. by-uuid
// and by-label change with every format, which is what this tool does.
std::map<dev_t, std::string> stableLinks(const std::string& devDisk) {
  std::map<dev_t, std::string> links;
  for (const char* kind : {"by-id", "by-path", "by-partuuid"}) {
    std::vector<fs::path> names;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(devDisk) / kind, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path());
    }
    std::sort(names.begin(), names.end());
    for (const auto& link : names) {
      struct stat st {};
      if (stat(link.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
      links.emplace(st.st_rdev, link.string());  // keeps the first kind and name found
    }
  }
  return links;
}

std::string stableKeyOf(const BlockDevice& device, const std::map<dev_t, std::string>& links) {
  if (auto it = links.find(device.number); it != links.end()) return it->second;
  // No udev links (a container, a minimal system): a loop device is best
  // known by its image, anything else by its node.
  if (device.kind == BlockKind::Loop && !device.loopBackingFile.empty()) {
    return "loop:" + device.loopBackingFile + (device.partition ? "#" + device.name : "");
  }
  return device.devNode;
}

uint64_t statvfsTotal(const std::string& path) {
  struct statvfs sv {};
  if (path.empty() || statvfs(path.c_str(), &sv) != 0) return 0;
  return static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
}

DriveType typeOfKind(ImageKind kind) {
  return kind == ImageKind::Fixed || kind == ImageKind::Flash ? DriveType::Fixed : DriveType::Removable;
}

MediumFacts mediumOf(const BlockDevice& device) { return {device.rotational, device.acceptsDiscard, device.removableFlash}; }

// What is known about one entry while the table is built.
struct Entry {
  DriveInfo info;
  LetterCandidate candidate;
  bool device = false;  // a block device found by the scan (its letter is remembered)
};

Entry describeImage(const ImageRecord& record, const SystemSnapshot& snapshot, const VolumeLocation& where) {
  Entry entry;
  entry.info.image = true;
  entry.info.floppy = record.kind == ImageKind::Floppy;
  entry.info.source = record.path;
  entry.info.attachedAs = record.identity;
  entry.candidate.key = record.path;
  entry.candidate.pinned = record.letter;
  // A path that now names something else is listed as vanished (so it can
  // be detached) and never read: locateVolume checks what it names first.
  if (!where.present) {
    entry.info.type = DriveType::Unknown;  // vanished; stays listed so it can be detached
    return entry;
  }
  entry.info.mountPoint = where.mountPoint;
  struct stat st {};
  stat(record.path.c_str(), &st);
  switch (where.medium) {
    case VolumeLocation::Medium::Directory:
      entry.info.type = DriveType::RamDisk;
      entry.info.fsType = where.mountFsType;
      entry.info.sizeBytes = statvfsTotal(record.path);
      return entry;
    case VolumeLocation::Medium::Device:
      if (auto dev = findBlockDevice(snapshot.devices, st.st_rdev)) {
        entry.info.sizeBytes = dev->sizeBytes;
        entry.info.model = dev->model;
        entry.info.deviceSerial = dev->serial;
        entry.info.medium = mediumOf(*dev);
      }
      break;
    default:
      entry.info.sizeBytes = static_cast<uint64_t>(st.st_size);
      // Holes are punched in the file; whether its disk rotates is that
      // disk's business, not the drive's.
      entry.info.medium.acceptsDiscard = true;
      break;
  }
  if (record.kind == ImageKind::Flash) entry.info.medium.rotational = false;
  entry.info.type = typeOfKind(record.kind);
  ProbeResult probe;
  if (probeVolume(record.path, &probe, nullptr) == ProbeStatus::Found) entry.info.fsType = probe.type;
  return entry;
}

// Every attached image, with the block devices each one stands for: those
// are not listed a second time.
struct ImageEntries {
  std::vector<Entry> entries;
  std::vector<dev_t> claimedDevices;
};

// Where each attached image is now, judged before anything of it is read.
std::vector<VolumeLocation> locateImages(const std::vector<ImageRecord>& records, const SystemSnapshot& snapshot) {
  std::vector<VolumeLocation> places;
  for (const auto& record : records) {
    DriveInfo info;
    info.image = true;
    info.source = record.path;
    info.attachedAs = record.identity;
    places.push_back(locateVolume(info, snapshot));
  }
  return places;
}

ImageEntries describeImages(const std::vector<ImageRecord>& records, const SystemSnapshot& snapshot) {
  ImageEntries images;
  const std::vector<VolumeLocation> places = locateImages(records, snapshot);
  std::vector<std::string> probed;
  for (const auto& where : places) {
    if (where.present && !where.probePath.empty()) probed.push_back(where.probePath);
  }
  probeVolumesAhead(probed);
  for (size_t i = 0; i < records.size(); ++i) {
    const ImageRecord& record = records[i];
    images.entries.push_back(describeImage(record, snapshot, places[i]));
    // Only what is still the attached volume hides a device from the list:
    // an image replaced by a link to the system disk must not take its place.
    if (images.entries.back().info.type == DriveType::Unknown) continue;
    struct stat st {};
    if (stat(record.path.c_str(), &st) != 0) continue;
    if (S_ISBLK(st.st_mode)) images.claimedDevices.push_back(st.st_rdev);
    if (S_ISREG(st.st_mode)) {
      for (const auto& loop : loopDevicesBackedBy(snapshot.devices, st.st_dev, st.st_ino)) {
        images.claimedDevices.push_back(loop.number);
      }
    }
  }
  return images;
}

// "/" from no block device we can see (overlay, tmpfs): still the system volume.
Entry systemRootEntry(const MountEntry& rootMount) {
  Entry root;
  root.info.type = DriveType::Fixed;
  root.info.source = rootMount.source;
  root.info.mountPoint = "/";
  root.info.fsType = rootMount.fsType;
  root.info.sizeBytes = statvfsTotal("/");
  root.info.systemVolume = true;
  root.candidate.key = "/";
  root.candidate.systemRoot = true;
  return root;
}

// The block devices that are drives of their own (not claimed by an image,
// not a container of other volumes, not swap), and the system volume.
void describeDevices(const SystemSnapshot& snapshot, const SystemPaths& paths, const std::vector<dev_t>& claimed,
                     std::vector<Entry>& entries) {
  const MountEntry* rootMount = topMountAt(snapshot.mounts, "/");
  std::optional<dev_t> rootDevice;
  if (rootMount) {
    for (size_t i = 0; i < snapshot.mounts.size(); ++i) {
      if (&snapshot.mounts[i] == rootMount) rootDevice = snapshot.mountDevices[i];
    }
  }
  const bool rootIsListedDevice = rootDevice && findBlockDevice(snapshot.devices, *rootDevice).has_value();
  if (rootMount && !rootIsListedDevice) entries.push_back(systemRootEntry(*rootMount));

  const auto links = stableLinks(paths.devDisk);
  auto listed = [&](const BlockDevice& device) {
    if (std::find(claimed.begin(), claimed.end(), device.number) != claimed.end()) return false;
    if (device.hidden || device.hasPartitions || device.hasHolders || device.kind == BlockKind::Optical) return false;
    if (device.kind == BlockKind::Loop && (device.readOnly || device.loopBackingFile.empty())) return false;
    // An empty removable drive (a card reader without a card) is listed
    // without a medium; other empty devices are unused slots.
    if (device.sizeBytes == 0 && !device.removable && device.kind != BlockKind::Floppy) return false;
    return std::find(snapshot.swapDevices.begin(), snapshot.swapDevices.end(), device.number) ==
           snapshot.swapDevices.end();
  };
  // Other programs' loop devices are probed side by side, as images are.
  std::vector<std::string> probed;
  for (const auto& device : snapshot.devices) {
    if (device.kind == BlockKind::Loop && device.sizeBytes > 0 && listed(device)) probed.push_back(device.devNode);
  }
  probeVolumesAhead(probed);
  for (const auto& device : snapshot.devices) {
    const bool isRoot = rootIsListedDevice && device.number == *rootDevice;
    if (!listed(device)) continue;
    ProbeResult probe;
    const bool found = device.sizeBytes > 0 && probeVolume(device.devNode, &probe, nullptr) == ProbeStatus::Found;
    if (found && !isRoot && (probe.type == "swap" || probe.usage == "raid")) continue;

    Entry entry;
    entry.device = !isRoot;
    entry.info.source = device.devNode;
    entry.info.sizeBytes = device.sizeBytes;
    entry.info.model = device.model;
    entry.info.deviceSerial = device.serial;
    entry.info.medium = mediumOf(device);
    entry.info.fsType = found ? probe.type : std::string();
    entry.info.floppy = device.kind == BlockKind::Floppy;
    entry.info.systemVolume = isRoot;
    const MountEntry* mounted = isRoot ? rootMount : mountOfDevice(snapshot, device.number);
    if (mounted) {
      entry.info.mountPoint = mounted->mountPoint;
      // The device itself may be closed to us (no rights); its mount still names the type.
      if (!found) entry.info.fsType = mounted->fsType;
    }
    if (device.kind == BlockKind::RamDisk) {
      entry.info.type = DriveType::RamDisk;
    } else if (device.kind == BlockKind::Floppy || device.removable) {
      entry.info.type = DriveType::Removable;
    } else {
      entry.info.type = DriveType::Fixed;
    }
    entry.candidate.key = isRoot ? "/" : stableKeyOf(device, links);
    entry.candidate.systemRoot = isRoot;
    entry.candidate.floppy = entry.info.floppy;
    entries.push_back(std::move(entry));
  }
}

// A letter's record is stamped again when its volume is seen a day after
// the last stamp: often enough to tell the long-gone from the lately used,
// rarely enough that listing the drives seldom writes the hive.
constexpr int64_t kStampInterval = 24 * 60 * 60;

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string reclaimNotice(const LetterReclaim& r) {
  return "Drive letter " + std::string(1, r.letter) + ": now stands for " + r.newKey +
         "; every other letter is taken, so " + r.formerKey + ", unused the longest, no longer keeps it.";
}

// Remembers `key` under `letter` alone (a volume that moved keeps only its
// new letter), stamped now.
void rememberLetter(Registry& hive, char letter, const std::string& key, const std::map<char, std::string>& remembered) {
  const std::string name(1, letter);
  hive.writeValues(kLettersKey, {{name, RegistryValue{key}}});
  hive.writeValues(kLastUsedKey, {{name, RegistryValue{std::to_string(nowSeconds())}}});
  for (const auto& [other, holder] : remembered) {
    if (other != letter && holder == key) {
      hive.deleteValue(kLettersKey, std::string(1, other));
      hive.deleteValue(kLastUsedKey, std::string(1, other));
    }
  }
}

// Gives the entries their letters and remembers the letter of every device
// and image that got a new one; returns the drives, in letter order.
std::vector<DriveInfo> assignLetters(std::vector<Entry>& entries, const std::map<char, std::string>& remembered,
                                     const std::map<char, int64_t>& lastUsed, Registry& hive,
                                     std::vector<std::string>& notices) {
  std::vector<LetterCandidate> candidates;
  for (const auto& e : entries) candidates.push_back(e.candidate);
  const LetterPlan plan = planDriveLetters(candidates, remembered, lastUsed);
  const auto& letters = plan.letters;
  const int64_t now = nowSeconds();

  std::vector<std::pair<std::string, RegistryValue>> newMemories;
  std::vector<std::pair<std::string, RegistryValue>> stamps;
  std::vector<DriveInfo> result;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (letters[i] == 0) continue;  // more volumes than letters
    entries[i].info.letter = letters[i];
    if (entries[i].device || entries[i].info.image) {
      const std::string name(1, letters[i]);
      auto it = remembered.find(letters[i]);
      const auto stamp = lastUsed.find(letters[i]);
      if (it == remembered.end() || it->second != entries[i].candidate.key) {
        newMemories.emplace_back(name, RegistryValue{entries[i].candidate.key});
        stamps.emplace_back(name, RegistryValue{std::to_string(now)});
      } else if (stamp == lastUsed.end() || now - stamp->second >= kStampInterval) {
        stamps.emplace_back(name, RegistryValue{std::to_string(now)});
      }
    }
    result.push_back(std::move(entries[i].info));
  }
  // A failed write only means the letters may differ next run.
  if (!newMemories.empty()) hive.writeValues(kLettersKey, newMemories);
  if (!stamps.empty()) hive.writeValues(kLastUsedKey, stamps);
  // A volume that had to move remembers its new letter only.
  for (const auto& [letter, key] : remembered) {
    for (const auto& [newLetter, value] : newMemories) {
      if (newLetter[0] != letter && std::get<std::string>(value) == key) {
        hive.deleteValue(kLettersKey, std::string(1, letter));
        hive.deleteValue(kLastUsedKey, std::string(1, letter));
        break;
      }
    }
  }
  for (const auto& reclaim : plan.reclaimed) notices.push_back(reclaimNotice(reclaim));
  std::sort(result.begin(), result.end(), [](const DriveInfo& a, const DriveInfo& b) { return a.letter < b.letter; });
  return result;
}

}  // namespace

struct DriveTable::State {
  Registry& hive;
  SystemPaths paths;
  mutable std::mutex mutex;  // guards `drives` and `problem`
  std::mutex changeMutex;    // one refresh, attach or detach at a time
  std::vector<DriveInfo> drives;
  std::string problem;
  std::vector<std::string> notices;  // what the log should say about letters, until taken

  State(Registry& h, SystemPaths p) : hive(h), paths(std::move(p)) {}

  // Builds the table afresh. The caller holds `changeMutex`; `mutex` is
  // taken here, only to put the result in place.
  void rebuild();
  std::vector<DriveInfo> current() const {
    std::lock_guard guard(mutex);
    return drives;
  }
  std::optional<DriveInfo> find(char letter) const {
    std::lock_guard guard(mutex);
    for (const auto& d : drives) {
      if (d.letter == letter) return d;
    }
    return std::nullopt;
  }
};

void DriveTable::State::rebuild() {
  const SystemSnapshot snapshot = currentSystemSnapshot(paths);
  const auto records = readImageRecords(hive);
  const auto remembered = readRememberedLetters(hive);
  ImageEntries images = describeImages(records, snapshot);
  if (snapshot.mountsKnown) describeDevices(snapshot, paths, images.claimedDevices, images.entries);
  std::vector<std::string> newNotices;
  std::vector<DriveInfo> result = assignLetters(images.entries, remembered, readLastUsed(hive), hive, newNotices);

  std::lock_guard guard(mutex);
  drives = std::move(result);
  notices.insert(notices.end(), newNotices.begin(), newNotices.end());
  // Volumes that come and go without anyone asking (another program's loop
  // devices) must not make the list grow without end: the latest are kept.
  constexpr size_t kKeptNotices = 26;
  if (notices.size() > kKeptNotices) notices.erase(notices.begin(), notices.end() - kKeptNotices);
  problem = snapshot.mountsKnown ? std::string() : snapshot.mountError + " Only attached images are listed.";
}

DriveTable::DriveTable(Registry& hive) : DriveTable(hive, SystemPaths{}) {}

DriveTable::DriveTable(Registry& hive, SystemPaths paths) : state_(std::make_unique<State>(hive, std::move(paths))) {
  refresh();
}

DriveTable::~DriveTable() = default;

void DriveTable::refresh() {
  // Every device is looked at: none may make polkit ask for a password.
  QuietDeviceAccess quiet;
  std::lock_guard change(state_->changeMutex);
  state_->rebuild();
}

std::vector<DriveInfo> DriveTable::drives() const {
  std::lock_guard guard(state_->mutex);
  return state_->drives;
}

std::optional<DriveInfo> DriveTable::find(char letter) const {
  const char normalized = normalizeDriveLetter(letter);
  if (!normalized) return std::nullopt;
  return state_->find(normalized);
}

std::optional<DriveInfo> DriveTable::findRoot(const std::string& root) const {
  const auto letter = driveLetterOfRoot(root);
  if (!letter) return std::nullopt;
  return find(*letter);
}

std::string DriveTable::refreshProblem() const {
  std::lock_guard guard(state_->mutex);
  return state_->problem;
}

std::vector<std::string> DriveTable::takeNotices() {
  std::lock_guard guard(state_->mutex);
  return std::exchange(state_->notices, {});
}

namespace {

// What attach is asked to take: the name to record, and what it names now.
struct AttachSource {
  std::string stored;
  struct stat st {};
};

// Whether `path` can be attached at all: an image file, a block device that
// is not the system's disk nor part of a RAID set or volume group, or the
// mount point of a RAM disk.
std::optional<AttachSource> checkAttachSource(const std::string& path, const SystemPaths& paths, std::string& message) {
  if (path.empty()) {
    message = "No image file was given.";
    return std::nullopt;
  }
  AttachSource source;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec || stat(absolute.c_str(), &source.st) != 0) {
    message = "The image file " + path + " does not exist.";
    return std::nullopt;
  }
  const struct stat& st = source.st;
  // Keep the name the user gave (a /dev/disk/by-id link stays that link),
  // only made absolute and with symbolic links in the directories resolved.
  source.stored = absolute.string();
  if (!S_ISBLK(st.st_mode)) source.stored = fs::weakly_canonical(absolute, ec).string();
  if (ec) source.stored = absolute.string();

  if (!S_ISDIR(st.st_mode) && !S_ISBLK(st.st_mode)) {
    if (S_ISREG(st.st_mode)) return source;
    message = path + " is neither an image file nor a block device.";
    return std::nullopt;
  }
  const SystemSnapshot snapshot = takeSystemSnapshot(paths);
  if (S_ISDIR(st.st_mode)) {
    const MountEntry* m = snapshot.mountsKnown ? topMountAt(snapshot.mounts, source.stored) : nullptr;
    if (!m || !isRamFileSystem(m->fsType)) {
      message = path + " is a folder, not an image file; only the mount point of a RAM disk (tmpfs) can be attached as a drive.";
      return std::nullopt;
    }
    return source;
  }
  // The disk that holds the running system is never a drive to attach.
  if (!snapshot.mountsKnown) {
    message = "Cannot attach " + path + ": " + snapshot.mountError;
    return std::nullopt;
  }
  const MountEntry* rootMount = topMountAt(snapshot.mounts, "/");
  if (rootMount && holdsSystemVolume(snapshot, st.st_rdev)) {
    message = path + " holds the system volume (mounted at /) and cannot be attached.";
    return std::nullopt;
  }
  if (auto dev = findBlockDevice(snapshot.devices, st.st_rdev); dev && dev->hasHolders) {
    message = path + " is part of a RAID set, a volume group or an open encrypted volume and cannot be attached.";
    return std::nullopt;
  }
  return source;
}

// The letter of the image already attached for what `st` names; 0 when none is.
char attachedLetterOf(const std::vector<ImageRecord>& records, const struct stat& st) {
  for (const auto& r : records) {
    struct stat other {};
    if (stat(r.path.c_str(), &other) != 0) continue;
    const bool same = S_ISBLK(st.st_mode) ? (S_ISBLK(other.st_mode) && other.st_rdev == st.st_rdev)
                                          : (other.st_dev == st.st_dev && other.st_ino == st.st_ino);
    if (same) return r.letter;
  }
  return 0;
}

// The letter for the new drive: `wanted` if no other volume has it, else
// the letter this source had before when it is free, else the first free
// one no absent volume remembers, else the one whose volume went the
// longest ago, as the table itself does. 0, with `message` saying why, when
// there is none.
char chooseAttachLetter(const std::vector<DriveInfo>& current, const struct stat& st, const std::string& key,
                        char wanted, ImageKind kind, const std::map<char, std::string>& remembered,
                        const std::map<char, int64_t>& lastUsed, std::optional<LetterReclaim>* reclaimed,
                        std::string& message) {
  // Letters in use right now, by anything but the volume being attached.
  auto usedBy = [&](char l) -> const DriveInfo* {
    for (const auto& d : current) {
      if (d.letter != l) continue;
      struct stat other {};
      const bool sameVolume = !d.image && stat(d.source.c_str(), &other) == 0 && S_ISBLK(other.st_mode) &&
                              S_ISBLK(st.st_mode) && other.st_rdev == st.st_rdev;
      if (!sameVolume) return &d;
    }
    return nullptr;
  };
  if (wanted) {
    if (const DriveInfo* holder = usedBy(wanted)) {
      message = "Drive " + std::string(1, wanted) + ": is already in use by " +
                (holder->source.empty() ? std::string("another volume") : holder->source) + ".";
      return 0;
    }
    return wanted;
  }
  auto isFree = [&](char l) { return usedBy(l) == nullptr; };
  if (kind == ImageKind::Floppy) {
    for (char l : {'A', 'B'})
      if (isFree(l)) return l;
  }
  if (const char l = chooseNewLetter(key, 'D', isFree, remembered, lastUsed, reclaimed)) return l;
  message = "Every drive letter is in use.";
  return 0;
}

}  // namespace

char DriveTable::attachImage(const std::string& path, char letter, ImageKind kind, std::string* error) {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  std::lock_guard change(state_->changeMutex);

  const char wanted = normalizeDriveLetter(letter);
  if (letter != 0 && !wanted) {
    message = "Drive letters run from A to Z; that is not one.";
    return 0;
  }
  const auto source = checkAttachSource(path, state_->paths, message);
  if (!source) return 0;

  // From reading the records to writing the new one, no other process may
  // attach: two attaches must never pick the same free letter.
  const auto hold = state_->hive.holdForUpdate(&message);
  if (!hold) return 0;
  if (const char already = attachedLetterOf(readImageRecords(state_->hive), source->st)) {
    message = path + " is already attached as drive " + std::string(1, already) + ":.";
    return 0;
  }
  state_->rebuild();
  const auto remembered = readRememberedLetters(state_->hive);
  std::optional<LetterReclaim> reclaimed;
  const char chosen = chooseAttachLetter(state_->current(), source->st, source->stored, wanted, kind, remembered,
                                         readLastUsed(state_->hive), &reclaimed, message);
  if (!chosen) return 0;
  // Never over another image's record, whatever the scan above saw.
  for (const auto& r : readImageRecords(state_->hive)) {
    if (r.letter == chosen) {
      message = "Drive " + std::string(1, chosen) + ": is already in use by " + r.path + ".";
      return 0;
    }
  }
  const std::string name(1, chosen);
  // The identity first: a record without one is trusted as it stands.
  if (!state_->hive.writeString(kIdentitiesKey, name, identityText(identityOf(source->st))) ||
      !state_->hive.writeString(kImagesKey, name, std::string(kindName(kind)) + "|" + source->stored)) {
    const std::string why = state_->hive.lastWriteProblem();
    message = "The attached image could not be recorded in the settings file" + (why.empty() ? "." : ": " + why);
    return 0;
  }
  // The letter stays this source's after a detach, for the next attach.
  rememberLetter(state_->hive, chosen, source->stored, remembered);
  if (reclaimed && reclaimed->letter == chosen) {
    std::lock_guard guard(state_->mutex);
    state_->notices.push_back(reclaimNotice(*reclaimed));
  }
  state_->rebuild();
  return chosen;
}

bool DriveTable::detachImage(char letter, std::string* error) {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  std::lock_guard change(state_->changeMutex);
  const char normalized = normalizeDriveLetter(letter);
  if (!normalized) {
    message = "Drive letters run from A to Z; that is not one.";
    return false;
  }
  std::optional<ImageRecord> record;
  for (const auto& r : readImageRecords(state_->hive))
    if (r.letter == normalized) record = r;
  if (!record) {
    message = "Drive " + std::string(1, normalized) + ": is not an attached image.";
    return false;
  }
  // The letter is kept for this image: attached again, it comes back under
  // it, and a new drive takes another while one is left.
  rememberLetter(state_->hive, normalized, record->path, readRememberedLetters(state_->hive));
  const bool removed = state_->hive.deleteValue(kImagesKey, std::string(1, normalized));
  if (!removed) {
    const std::string why = state_->hive.lastWriteProblem();
    message = "The settings file could not be changed to detach drive " + std::string(1, normalized) + ":" +
              (why.empty() ? "." : ": " + why);
    return false;
  }
  state_->hive.deleteValue(kIdentitiesKey, std::string(1, normalized));  // a stale one is overwritten by the next attach
  state_->rebuild();
  return true;
}

}  // namespace nullvane
