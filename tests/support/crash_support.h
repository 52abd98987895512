// Crash states of a folder, rebuilt from the changes a run made through the OS layer.
//
// A ChangeLog records, through the OS layer's change recorder, every open, write, cut, flush,
// rename, delete and copy of a run, with the bytes written. From the folder as it was before the
// run and the first `point` changes, CrashStates builds the folders a power cut at that point
// could leave:
//   - a file's writes and cuts since its last flush are lost together, or one at a time, or
//     the last of them is torn at a 512-byte sector boundary (the sectors before it kept; the
//     rest as it was, or zeros);
//   - creates, renames and deletes are kept in order; in one more state those made since the
//     folder's last flush are lost too, with every unflushed write.
// A file is followed by identity across renames, so a renamed file keeps what is pending.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/os.h"
#include "engine/os_seam.h"
#include "support/test_support.h"

namespace crash_support {

using testing_support::Bytes;
using Folder = std::map<std::string, Bytes>;

struct Change {
    engine::OsChangeKind Kind;
    engine::OsHandle Handle;
    bool Created;
    std::string Name, NewName;
    int64_t Offset;
    Bytes Data;
};

// Records while it lives; one at a time.
class ChangeLog : testing_support::NotCopyable {
public:
    ChangeLog();
    ~ChangeLog();
    const std::vector<Change>& Changes() const { return changes_; }

private:
    static void Record(const engine::OsChange& change, void* context);
    std::vector<Change> changes_;
};

struct CrashState {
    std::string Description;
    Folder Files;
};

// What a torn write leaves behind its tear: the bytes the file held there (a file the write
// extended stays shorter), or in one more state each, zeros over the rest of the write (the
// file's size reached the disk, its data did not).
enum class TornBytes { Old, OldAndZeros };

// The states a power cut right after change number `point` (0: before the first) can leave.
// At most `maxTears` sector boundaries are tried in a torn write (spread over the write).
std::vector<CrashState> CrashStates(const Folder& before, const std::vector<Change>& changes, size_t point,
                                    int maxTears = 4, TornBytes torn = TornBytes::Old);

// Every how many points a sweep tries (SWEEP_STRIDE; 3 under AddressSanitizer, where a run is
// several times slower).
size_t Stride();

using testing_support::RestoreFolder;

}  // namespace crash_support
