#include "tools/tabletool/recover_scan.h"

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cstring>
#include <limits>

#include "engine/record_store.h"
#include "engine/table.h"
#include "maintenance/usda6_layout.h"
#include "tools/tabletool/disk_layout.h"

namespace tabletool {
namespace {

std::string Num(int64_t n) { return std::to_string(n); }

// Slots sampled at each nutrient length when the file's evidence decides the record length.
constexpr int64_t LayoutSamples = 64;
// The start of a nutrient record through the longest text key 1 may hold.
constexpr size_t LayoutProbeBytes = usda6::NutrientKey1Offset + 1 + usda6::NutrientKey1Length;
// Slot numbers are int32 record numbers; a file holding more slots than that is not a table.
constexpr int64_t MaxScannedSlots = std::numeric_limits<int32_t>::max() - 1;

// The share of sampled slots that fit, in percent.
struct LayoutFit {
    int32_t Length = 0;
    int64_t Percent = 0;
    int64_t Fitting = 0;  // samples that fit: at equal shares, the more evidence wins
};

bool FitsBetter(const LayoutFit& a, const LayoutFit& b) {
    return a.Percent > b.Percent || (a.Percent == b.Percent && a.Fitting > b.Fitting);
}

// A key text of this many characters fits its key, and holds no control bytes.
bool KeyTextFits(std::span<const uint8_t> probe, size_t at, uint8_t limit) {
    const uint8_t length = probe[at];
    if (length > limit) return false;
    return std::none_of(probe.begin() + static_cast<std::ptrdiff_t>(at + 1),
                        probe.begin() + static_cast<std::ptrdiff_t>(at + 1 + length), [](uint8_t c) { return c < 0x20; });
}

// How well slots of this length line up with the file: the share of sampled slots that start like
// a nutrient record (both key texts fitting their keys, and first word 0 or an NDB number) or like
// a free slot (a link within the file). Slots are sampled evenly over the whole file; 64-bit offsets. A probe of
// zeros fits every length, so it is no evidence and not counted; with no evidence at all the
// share is 100 (nothing speaks against the length).
LayoutFit FitOf(engine::EngineFile& data, int64_t fileSize, int32_t length) {
    const int64_t slots = fileSize / length - 1;
    const int64_t samples = std::min(std::max<int64_t>(slots, 0), LayoutSamples);
    int64_t fitting = 0, counted = 0;
    std::array<uint8_t, LayoutProbeBytes> probe{};
    const auto available = static_cast<size_t>(std::min<int64_t>(LayoutProbeBytes, length));
    for (int64_t i = 0; i < samples; ++i) {
        const int64_t slot = 1 + i * slots / samples;
        int32_t code = 0;
        probe.fill(0);
        if (!ReadBytesAt(data, slot * length, std::span<uint8_t>(probe.data(), available), code)) continue;
        if (AllZeroBytes(probe)) continue;
        ++counted;
        const int32_t word = SlotWord(probe);
        // A record's body with its first word damaged (or a deleted record's, whose body stays)
        // still lines up: it counts when it also has an NDB number, which a probe of text landing
        // off its slots seldom shows.
        const bool keysFit = KeyTextFits(probe, usda6::NutrientKey2Offset, usda6::NutrientKey2Length) &&
                             KeyTextFits(probe, usda6::NutrientKey1Offset, usda6::NutrientKey1Length);
        const bool record = keysFit && (word == 0 || probe[usda6::NutrientKey2Offset] > 0);
        const bool freeSlot = word == -1 || (word >= 1 && word <= slots);
        if (record || freeSlot) ++fitting;
    }
    return {length, counted == 0 ? 100 : fitting * 100 / counted, fitting};
}

std::string FitText(const LayoutFit& fit) {
    return Num(fit.Percent) + "% of sampled slots fit " + Num(fit.Length) + "-byte nutrient records";
}

// With the nutrient option: the length the file's slots bear out, the header's unless the other
// nutrient length fits more sampled slots.
bool ChooseNutrientLength(engine::EngineFile& data, SalvageScan& scan) {
    const int32_t header = scan.HeaderRead ? scan.Header.SlotSize : 0;
    const LayoutFit old = FitOf(data, scan.FileSize, usda6::OldRecordLength);
    const LayoutFit now = FitOf(data, scan.FileSize, usda6::NewRecordLength);
    if (usda6::IsNutrientRecordLength(header)) {
        const LayoutFit& own = header == usda6::OldRecordLength ? old : now;
        const LayoutFit& other = header == usda6::OldRecordLength ? now : old;
        // Counted, not shares: in a short file the two lengths give different numbers of
        // samples, and one sample of the other length must not outweigh the header.
        if (other.Fitting <= own.Fitting) {
            scan.SlotSize = header;
            scan.SlotSizeFrom = "the data header; " + FitText(own);
            scan.LengthAgrees = own.Percent >= 50;
            if (!scan.LengthAgrees) scan.LengthDoubt = "only " + FitText(own);
            return true;
        }
        scan.SlotSize = other.Length;
        scan.SlotSizeFrom = "the file's slots: the header says " + Num(header) + ", the slots are " +
                            Num(other.Length) + " bytes (" + FitText(other) + ", " + Num(own.Percent) + "% fit " +
                            Num(header) + ")";
        scan.LengthDoubt = "the header says " + Num(header) + ", the slots are " + Num(other.Length) + " bytes";
        return true;
    }
    // On even evidence, the nutrient length nearer the header's (a damaged length is most often a
    // flipped bit or two away from the true one), then the one the file's size is a multiple of.
    const int64_t toOld = std::abs(int64_t{header} - usda6::OldRecordLength);
    const int64_t toNew = std::abs(int64_t{header} - usda6::NewRecordLength);
    const bool tieToNew = scan.HeaderRead && toOld != toNew ? toNew < toOld : scan.FileSize % now.Length == 0;
    const bool nowBetter = FitsBetter(now, old) || (!FitsBetter(old, now) && tieToNew);
    const LayoutFit& best = nowBetter ? now : old;
    const std::string why = scan.HeaderRead ? "the data header's record length " + Num(header) + " is no nutrient length"
                                            : "the data file has no whole header";
    if (best.Fitting == 0) {
        scan.Problem = why + ", and the file is not laid out as 447- or 550-byte nutrient records";
        return false;
    }
    scan.SlotSize = best.Length;
    scan.SlotSizeFrom = "the file's layout (" + FitText(best) + "); " + why;
    scan.LengthDoubt = why;
    return true;
}

// Without the nutrient option: the header's length, doubtful when the file's size fits it poorly.
bool ChooseHeaderLength(SalvageScan& scan) {
    const int32_t length = scan.Header.SlotSize;
    if (!scan.HeaderRead || length < MinRecordLength || length > MaxRecoverableRecordLength) {
        scan.Problem = (scan.HeaderRead ? "the data header's record length " + Num(length)
                                        : std::string("the data file has no whole header")) +
                       " is not usable (with --nutrient the length of a nutrient table is taken from the file's layout)";
        return false;
    }
    scan.SlotSize = length;
    scan.SlotSizeFrom = "the data header";
    const bool whole = scan.FileSize % length == 0;
    const bool counted = scan.Header.HighestSlot >= 0 && scan.FileSize == (int64_t{scan.Header.HighestSlot} + 1) * length;
    scan.LengthAgrees = whole || counted;
    if (!scan.LengthAgrees)
        scan.LengthDoubt = "doubtful: the file's " + Num(scan.FileSize) + " bytes are no whole number of " + Num(length) +
                           "-byte slots";
    return true;
}

// The highest slot number a link may name: the file's last slot (a cut-off one included), or
// HighestSlot when the header counts more and its slots would still have addresses below 2^31.
int64_t LinkLimit(const SalvageScan& scan) {
    int64_t limit = int64_t{scan.WholeSlots} + (scan.CutOffBytes > 0 ? 1 : 0);
    const int64_t highest = scan.HeaderRead ? scan.Header.HighestSlot : 0;
    if (highest > limit && (highest + 1) * scan.SlotSize <= engine::FileAddressLimit) limit = highest;
    return limit;
}

bool PlausibleLink(const SalvageScan& scan, int32_t word) { return word == -1 || (word >= 1 && word <= LinkLimit(scan)); }

// The slots whose word is known: the whole ones and a cut-off one holding its first word.
int32_t SlotsWithWords(const SalvageScan& scan) { return static_cast<int32_t>(scan.Words.size()) - 1; }

// Marks the proven part of the chain: each slot reached whose own word is a link. The walk takes
// a slot not yet on it at every step, so it ends within SlotsWithWords steps.
void WalkChain(SalvageScan& scan, std::vector<uint8_t>& onChain) {
    onChain.assign(scan.Words.size(), 0);
    if (!scan.HeaderRead) {
        scan.ChainProblem = "the data header is not there";
        return;
    }
    int32_t next = scan.Header.FreeHead;
    int64_t length = 0;
    while (next != -1) {
        if (next < 1 || next > SlotsWithWords(scan)) {
            scan.ChainProblem = next >= 1 && next <= LinkLimit(scan)
                                    ? "it reaches slot " + Num(next) + ", past the end of the file"
                                    : "it holds the link " + Num(next) + ", which names no record slot";
            return;
        }
        if (onChain[static_cast<size_t>(next)] != 0) {
            scan.ChainProblem = "it comes back to slot " + Num(next) + " (a loop)";
            return;
        }
        const int32_t word = scan.Words[static_cast<size_t>(next)];
        if (!PlausibleLink(scan, word)) {
            scan.ChainProblem = "it reaches slot " + Num(next) + ", whose first word " + Num(word) + " is no link";
            // A free slot whose link was overwritten, or a record a damaged link points at: set
            // aside rather than kept (a live record, word 0, stays live).
            if (word != 0 && next <= scan.WholeSlots) scan.ChainBreakSlot = next;
            return;
        }
        onChain[static_cast<size_t>(next)] = 1;
        ++length;
        next = word;
    }
    if (length != scan.Header.FreeCount) {
        scan.ChainProblem = "it holds " + Num(length) + " slots, the header's FreeCount says " + Num(scan.Header.FreeCount);
        return;
    }
    scan.ChainSound = true;
}

// bodyZero[slot]: every byte after the first word is zero. Such a slot whose word is 0, or no link
// (a record the scan would keep with its word put back to 0), holds nothing but zeros as a record.
void JudgeSlots(SalvageScan& scan, const std::vector<uint8_t>& onChain, const std::vector<uint8_t>& bodyZero,
                bool nutrient) {
    scan.Fates.assign(static_cast<size_t>(scan.WholeSlots) + 1, SlotFate::Deleted);
    for (int32_t slot = 1; slot <= scan.WholeSlots; ++slot) {
        const auto at = static_cast<size_t>(slot);
        const int32_t word = scan.Words[at];
        SlotFate& fate = scan.Fates[at];
        if (word == 0)
            fate = SlotFate::Live;
        else if (onChain[at] != 0)  // proven deleted only by a sound chain; a broken one may run through records
            fate = scan.ChainSound ? SlotFate::Deleted : SlotFate::SetAside;
        else if (PlausibleLink(scan, word) || slot == scan.ChainBreakSlot)
            fate = SlotFate::SetAside;
        else
            fate = SlotFate::Repaired;
        const bool kept = fate == SlotFate::Live || fate == SlotFate::Repaired;
        if (kept && bodyZero[at] != 0 && ZeroSlotIsNoRecord(scan, nutrient, slot)) fate = SlotFate::Zero;
    }
    if (scan.HeaderRead)
        for (int64_t slot = std::max<int64_t>(int64_t{scan.Header.HighestSlot} + 1, 1); slot <= scan.WholeSlots; ++slot)
            scan.SlotsPastCount += scan.Fates[static_cast<size_t>(slot)] != SlotFate::Zero;
    scan.CutOffOnChain =
        scan.ChainSound && SlotsWithWords(scan) > scan.WholeSlots && onChain[static_cast<size_t>(scan.WholeSlots) + 1] != 0;
}

// The first word of every whole slot, which ones are zero past it, and the cut-off slot's word.
bool ReadWords(engine::EngineFile& data, SalvageScan& scan, std::vector<uint8_t>& bodyZero) {
    const bool cutWord = scan.CutOffBytes >= static_cast<int64_t>(SlotWordSize);
    scan.Words.assign(static_cast<size_t>(scan.WholeSlots) + (cutWord ? 2 : 1), 0);
    bodyZero.assign(static_cast<size_t>(scan.WholeSlots) + 1, 0);
    auto keepWord = [&](int32_t slot, std::span<const uint8_t> record) {
        scan.Words[static_cast<size_t>(slot)] = SlotWord(record);
        bodyZero[static_cast<size_t>(slot)] = AllZeroBytes(record.subspan(SlotWordSize));
        return true;
    };
    int32_t code = 0;
    if (!ForEachSlot(data, scan.SlotSize, 1, scan.WholeSlots, keepWord, code)) {
        scan.Problem = "the record slots cannot be read (code " + Num(code) + ")";
        return false;
    }
    if (!cutWord) return true;
    std::array<uint8_t, SlotWordSize> word{};
    if (!ReadBytesAt(data, (int64_t{scan.WholeSlots} + 1) * scan.SlotSize, word, code)) {
        scan.Problem = "the cut-off slot cannot be read (code " + Num(code) + ")";
        return false;
    }
    scan.Words.back() = SlotWord(word);
    return true;
}

}  // namespace

// Compares the bytes with themselves one byte on: equal only when all match the first (memcmp
// is far quicker than a byte loop over the gigabytes of a padded file).
bool AllZeroBytes(std::span<const uint8_t> bytes) {
    return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// An all-zero slot is no record with the nutrient option, and past the header's count without it.
bool ZeroSlotIsNoRecord(const SalvageScan& scan, bool nutrient, int64_t slot) {
    return nutrient || !scan.HeaderRead || slot > scan.Header.HighestSlot;
}

int32_t SalvageScan::Count(SlotFate fate) const {
    // Entry 0 is skipped because it stands for no record slot but holds Deleted, which would add
    // one to that count. Fates is empty if the scan stopped early, and the count is then 0.
    return static_cast<int32_t>(std::count(Fates.begin() + (Fates.empty() ? 0 : 1), Fates.end(), fate));
}

SalvageScan ScanForSalvage(engine::EngineFile& data, bool nutrient) {
    SalvageScan scan;
    int32_t code = 0;
    scan.FileSize = SizeOfFile(data, code);
    if (scan.FileSize < 0) {
        scan.Problem = "the data file's size cannot be read (code " + Num(code) + ")";
        return scan;
    }
    std::array<uint8_t, DataHeaderSize> header{};
    if (scan.FileSize >= DataHeaderSize && ReadBytesAt(data, 0, header, code)) {
        scan.Header = ParseDataHeader(header);
        scan.HeaderRead = true;
    }
    if (!(nutrient ? ChooseNutrientLength(data, scan) : ChooseHeaderLength(scan))) return scan;
    // 64-bit throughout: slot * SlotSize may pass 2^31 and 2^32 in a padded file.
    const int64_t slots = std::max<int64_t>(scan.FileSize / scan.SlotSize - 1, 0);
    if (slots > MaxScannedSlots) {
        scan.Problem = "the data file's " + Num(scan.FileSize) + " bytes hold more " + Num(scan.SlotSize) +
                       "-byte slots than record numbers reach";
        return scan;
    }
    scan.WholeSlots = static_cast<int32_t>(slots);
    scan.CutOffBytes = scan.FileSize >= scan.SlotSize ? scan.FileSize - (slots + 1) * scan.SlotSize : 0;
    // A slot the file holds in part is cut off, not lost.
    const int64_t partial = scan.CutOffBytes > 0 ? 1 : 0;
    if (scan.HeaderRead && scan.Header.HighestSlot > slots + partial &&
        (int64_t{scan.Header.HighestSlot} + 1) * scan.SlotSize <= engine::FileAddressLimit)
        scan.SlotsBeyondFile = scan.Header.HighestSlot - slots - partial;

    std::vector<uint8_t> bodyZero;
    if (!ReadWords(data, scan, bodyZero)) return scan;
    std::vector<uint8_t> onChain;
    WalkChain(scan, onChain);
    JudgeSlots(scan, onChain, bodyZero, nutrient);
    scan.Readable = true;
    return scan;
}

bool CutOffSlotDeleted(const SalvageScan& scan) { return scan.CutOffOnChain; }

std::string FateReason(const SalvageScan& scan, int32_t slot) {
    const int32_t word = scan.Words[static_cast<size_t>(slot)];
    switch (scan.Fates[static_cast<size_t>(slot)]) {
        case SlotFate::Repaired:
            return "its first word " + Num(word) + " is no free-chain link: kept as a live record whose first word "
                   "was overwritten, the word put back to 0";
        case SlotFate::SetAside:
            if (slot == scan.ChainBreakSlot)
                return "the free chain reaches it, but its first word " + Num(word) +
                       " is no link: a deleted record whose link was overwritten, or a live one a damaged link "
                       "points at";
            return scan.ChainSound
                       ? "its first word " + Num(word) + " reads as a free-chain link, but the sound free chain does not "
                         "reach it: a deleted record left off the chain, or a live one whose first word was damaged"
                       : "its first word " + Num(word) + " reads as a free-chain link, but the broken free chain does "
                         "not prove it deleted: a deleted record, or a live one whose first word was damaged";
        case SlotFate::Deleted:
            return "a deleted slot";
        case SlotFate::Zero:
            return "zero bytes past its first word, and that word no link: no record";
        case SlotFate::Live:
            break;
    }
    return "a live record";
}

}  // namespace tabletool
