/*
 * Turns a recorded run of OS changes into the folders a power cut could leave. ReplayChanges
 * applies the first changes to a model in which a file is its durable bytes plus an ordered list
 * of pending writes and cuts, while two name tables point into one list of files. CrashStates then
 * picks a name table and decides, file by file, which pending changes reach the content, and
 * Materialise writes that choice out as plain bytes. The model is built once per call and only
 * read afterwards, so the states of one point share the same replay.
 */
#include "support/crash_support.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace crash_support {

namespace {

constexpr int64_t SectorSize = 512;

// A write or a cut not yet on disk.
struct PendingChange {
    bool Cut = false;
    int64_t Offset = 0;  // write position, or the size a cut leaves
    Bytes Data;
};

// Pending applies on top of Durable in list order. The position in Replay::Files is the file's
// identity, so entries are never removed, even when a name is deleted or replaced.
struct FileModel {
    Bytes Durable;
    std::vector<PendingChange> Pending;
};

using Names = std::map<std::string, int>;  // name -> file identity

void Apply(Bytes& content, const PendingChange& change) {
    const auto offset = static_cast<size_t>(change.Offset);
    if (change.Cut) {
        content.resize(offset);
        return;
    }
    // A write past the end fills the gap with zeros: 4 bytes at offset 20 on a 10-byte file give
    // 24 bytes, with 10..19 zero. Such gaps appear when an earlier write is the one lost.
    if (content.size() < offset + change.Data.size()) content.resize(offset + change.Data.size(), 0);
    std::copy(change.Data.begin(), change.Data.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
}

Bytes Current(const FileModel& file) {
    Bytes content = file.Durable;
    for (const PendingChange& change : file.Pending) Apply(content, change);
    return content;
}

// The folder and its files after the first `point` changes.
struct Replay {
    std::vector<FileModel> Files;
    Names Now;      // every create, rename and delete kept
    Names Flushed;  // as of the folder's last flush
};

Replay ReplayChanges(const Folder& before, const std::vector<Change>& changes, size_t point) {
    Replay replay;
    for (const auto& [name, bytes] : before) {
        replay.Now[name] = static_cast<int>(replay.Files.size());
        replay.Files.push_back({bytes, {}});
    }
    // Whatever was there before the run counts as durable, contents and names alike.
    replay.Flushed = replay.Now;
    std::map<engine::OsHandle, int> handles;
    for (size_t i = 0; i < point && i < changes.size(); ++i) {
        const Change& c = changes[i];
        switch (c.Kind) {
            case engine::OsChangeKind::Open: {
                auto found = replay.Now.find(c.Name);
                if (found == replay.Now.end()) {
                    // A new file enters Now only, so its name is missing from the last-flushed
                    // folder until a FlushFolder, even if its bytes were flushed.
                    replay.Now[c.Name] = static_cast<int>(replay.Files.size());
                    replay.Files.push_back({});
                    found = replay.Now.find(c.Name);
                } else if (c.Created) {
                    // Emptying an existing file is a pending cut to 0, not a change to Durable:
                    // without a later flush the old content can come back.
                    replay.Files[static_cast<size_t>(found->second)].Pending.push_back({true, 0, {}});
                }
                // Handles resolve to the identity, not the name, so writes after a rename still
                // reach the right file. A reused handle value simply takes its latest Open.
                handles[c.Handle] = found->second;
                break;
            }
            case engine::OsChangeKind::Write:
                replay.Files[static_cast<size_t>(handles.at(c.Handle))].Pending.push_back({false, c.Offset, c.Data});
                break;
            case engine::OsChangeKind::Truncate:
                replay.Files[static_cast<size_t>(handles.at(c.Handle))].Pending.push_back({true, c.Offset, {}});
                break;
            case engine::OsChangeKind::Flush: {
                FileModel& file = replay.Files[static_cast<size_t>(handles.at(c.Handle))];
                // Current must be taken before Pending is cleared. Only this file's bytes become
                // durable; the name tables stay as they are.
                file.Durable = Current(file);
                file.Pending.clear();
                break;
            }
            case engine::OsChangeKind::FlushFolder:
                replay.Flushed = replay.Now;
                break;
            case engine::OsChangeKind::Rename:
                // Renaming onto an existing name only redirects that name. The replaced file stays
                // in Files, and Flushed can still lead to it.
                replay.Now[c.NewName] = replay.Now.at(c.Name);
                replay.Now.erase(c.Name);
                break;
            case engine::OsChangeKind::Delete:
                replay.Now.erase(c.Name);
                break;
            case engine::OsChangeKind::Copy: {
                // The copy gets a new identity with the source's full content, pending writes
                // included, as its durable bytes. Its name still waits for a folder flush.
                const Bytes copied = Current(replay.Files[static_cast<size_t>(replay.Now.at(c.Name))]);
                replay.Now[c.NewName] = static_cast<int>(replay.Files.size());
                replay.Files.push_back({copied, {}});
                break;
            }
        }
    }
    return replay;
}

// Content of every named file, each built by `content(identity, file)`.
template <typename Content>
Folder Materialise(const Replay& replay, const Names& names, Content content) {
    Folder folder;
    for (const auto& [name, identity] : names)
        folder[name] = content(identity, replay.Files[static_cast<size_t>(identity)]);
    return folder;
}

// Applies the first `count` pending changes, then `last` in place of the one after them; this is
// how a torn version replaces the real final write.
Bytes WithPending(const FileModel& file, size_t count, const PendingChange* last = nullptr) {
    Bytes content = file.Durable;
    for (size_t i = 0; i < count; ++i) Apply(content, file.Pending[i]);
    if (last != nullptr) Apply(content, *last);
    return content;
}

// Sector boundaries strictly inside a write, at most `maxTears` of them, spread out.
std::vector<int64_t> TearPoints(const PendingChange& write, int maxTears) {
    std::vector<int64_t> all;
    const int64_t end = write.Offset + static_cast<int64_t>(write.Data.size());
    // Starts at the first boundary after the offset: a write of 1500 bytes at 100 ends at 1600 and
    // gives 512, 1024 and 1536. One of 512 bytes at 512 gives none, since 1024 is its end.
    for (int64_t at = (write.Offset / SectorSize + 1) * SectorSize; at < end; at += SectorSize) all.push_back(at);
    if (static_cast<int>(all.size()) <= maxTears) return all;
    std::vector<int64_t> some;
    // Picks evenly by index: of 10 boundaries with maxTears 4, indexes 0, 2, 5 and 7. With
    // maxTears 0 the loop does not run, so nothing is divided by zero.
    for (int i = 0; i < maxTears; ++i) some.push_back(all[all.size() * static_cast<size_t>(i) / static_cast<size_t>(maxTears)]);
    return some;
}

}  // namespace

size_t Stride() {
    // The variable wins over the sanitizer default. Text that is no number reads as 0 and is
    // raised to 1, so a sweep's step cannot be zero.
    if (const char* text = std::getenv("SWEEP_STRIDE")) return static_cast<size_t>(std::max(1, std::atoi(text)));
#if defined(__SANITIZE_ADDRESS__)
    return 3;
#else
    return 1;
#endif
}

// The recorder is handed this object's address, so the log has to stay in place until the
// destructor unhooks it.
ChangeLog::ChangeLog() { engine::SetOsChangeRecorder(&ChangeLog::Record, this); }
ChangeLog::~ChangeLog() { engine::SetOsChangeRecorder(nullptr, nullptr); }

void ChangeLog::Record(const engine::OsChange& change, void* context) {
    auto* log = static_cast<ChangeLog*>(context);
    // Names and bytes are copied into the log, so it does not depend on the caller's buffers once
    // the callback returns.
    log->changes_.push_back({change.Kind, change.Handle, change.Created, std::string(change.Name),
                             std::string(change.NewName), change.Offset, Bytes(change.Bytes.begin(), change.Bytes.end())});
}

std::vector<CrashState> CrashStates(const Folder& before, const std::vector<Change>& changes, size_t point,
                                    int maxTears, TornBytes torn) {
    const Replay replay = ReplayChanges(before, changes, point);
    std::vector<CrashState> states;
    const std::string at = "after change " + std::to_string(point);
    states.push_back({at + ": every unflushed write lost",
                      Materialise(replay, replay.Now, [](int, const FileModel& f) { return f.Durable; })});
    // Seen through Flushed, a file deleted or renamed since the folder flush is back under its old
    // name, and one created since is absent.
    states.push_back({at + ": folder as last flushed, every unflushed write lost",
                      Materialise(replay, replay.Flushed, [](int, const FileModel& f) { return f.Durable; })});
    states.push_back({at + ": folder as last flushed, every write kept",
                      Materialise(replay, replay.Flushed, [](int, const FileModel& f) { return Current(f); })});
    for (const auto& [name, identity] : replay.Now) {
        const FileModel& file = replay.Files[static_cast<size_t>(identity)];
        const size_t pending = file.Pending.size();
        // Varies one file and gives all others their full current content, so a failing state
        // points at a single file.
        auto onlyThisFile = [&replay, identity](auto content) {
            return Materialise(replay, replay.Now, [&](int other, const FileModel& f) {
                return other == identity ? content(f) : Current(f);
            });
        };
        // Later changes still apply without the lost one: losing 2 of 3 applies 1 and 3, as when a
        // disk reorders its writes.
        for (size_t lost = 0; lost < pending; ++lost) {
            states.push_back({at + ": " + name + " loses unflushed write " + std::to_string(lost + 1) + " of " +
                                  std::to_string(pending),
                              onlyThisFile([lost](const FileModel& f) {
                                  Bytes content = f.Durable;
                                  for (size_t i = 0; i < f.Pending.size(); ++i)
                                      if (i != lost) Apply(content, f.Pending[i]);
                                  return content;
                              })});
        }
        // Only the last pending change is torn, and a cut has no bytes to tear. The emptiness test
        // must come first, because back() needs an element.
        if (pending == 0 || file.Pending.back().Cut) continue;
        for (int64_t tear : TearPoints(file.Pending.back(), maxTears)) {
            const PendingChange& last = file.Pending.back();
            // Keeps the bytes before the tear: a write at 100 torn at 512 keeps its first 412.
            PendingChange kept{false, last.Offset,
                         Bytes(last.Data.begin(), last.Data.begin() + static_cast<std::ptrdiff_t>(tear - last.Offset))};
            // The lambda may hold `kept` by reference because Materialise calls it before this
            // statement ends.
            states.push_back({at + ": " + name + " last write torn at byte " + std::to_string(tear),
                              onlyThisFile([&kept, pending](const FileModel& f) { return WithPending(f, pending - 1, &kept); })});
            if (torn == TornBytes::Old) continue;
            // Keeps the full length, so the file reaches its new size, with zeros from the tear to
            // the end of the write.
            PendingChange zeroed = last;
            std::fill(zeroed.Data.begin() + static_cast<std::ptrdiff_t>(tear - last.Offset), zeroed.Data.end(), uint8_t{0});
            states.push_back({at + ": " + name + " last write torn at byte " + std::to_string(tear) + ", zeros behind",
                              onlyThisFile([&zeroed, pending](const FileModel& f) { return WithPending(f, pending - 1, &zeroed); })});
        }
    }
    return states;
}

}  // namespace crash_support
