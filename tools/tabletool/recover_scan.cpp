/*
 * Works out, from the raw bytes of a table's data file, which record slots can be salvaged and
 * what state each is in. ScanForSalvage fills one SalvageScan in a fixed order: file size, header,
 * record length, slot counts, the first word of each whole slot, the free-chain walk and last the
 * fates. Each step relies on fields set by the ones before it, so the order matters. A step that
 * fails leaves Readable false and its reason in Problem, while a broken chain only changes how
 * slots are judged. CutOffSlotDeleted and FateReason read the finished scan and change nothing.
 */
#include "tools/tabletool/recover_scan.h"

#include <algorithm>
#include <array>

#include "engine/record_store.h"
#include "engine/table.h"
#include "maintenance/usda6_layout.h"
#include "tools/tabletool/disk_layout.h"

namespace tabletool {
namespace {

std::string Num(int64_t n) { return std::to_string(n); }

// Slots sampled when the record length is taken from the file's layout.
constexpr int64_t LayoutSamples = 64;
// The start of a nutrient record up to the length byte of key 1.
constexpr size_t LayoutProbeBytes = usda6::NutrientKey1Offset + 1;

// The lower bound also keeps zero and negative lengths out of SlotSize, which the scan later
// divides by.
bool HeaderLengthSound(const SalvageScan& scan, bool nutrient) {
    const int32_t length = scan.Header.SlotSize;
    if (!scan.HeaderRead || length < MinRecordLength || length > MaxRecoverableRecordLength) return false;
    return !nutrient || usda6::IsNutrientRecordLength(length);
}

// How well records of this length line up with the file: the share of sampled slots that start
// like a nutrient record or like a free slot. Slots are sampled evenly over the whole file.
double LayoutFit(engine::EngineFile& data, int64_t fileSize, int32_t length) {
    // Slot 0 is the header's slot, so the record slots number one less than the lengths that fit
    // in the file.
    const int64_t slots = fileSize / length - 1;
    if (slots < 1) return fileSize == length ? 1.0 : 0.0;  // a header slot alone
    const int64_t samples = std::min(slots, LayoutSamples);
    int64_t fitting = 0;
    std::array<uint8_t, LayoutProbeBytes> probe{};
    for (int64_t i = 0; i < samples; ++i) {
        // With 200 slots and 64 samples, i = 1 gives slot 4 and i = 63 gives slot 197. With 64
        // slots or fewer, each slot is sampled once.
        const int64_t slot = 1 + i * slots / samples;
        int32_t code = 0;
        // A sample that cannot be read still counts in the divisor, so it lowers the fit.
        if (!ReadBytesAt(data, slot * length, probe, code)) continue;
        const int32_t word = SlotWord(probe);
        // A live record whose key texts fit their keys.
        const bool record = word == 0 && probe[usda6::NutrientKey2Offset] <= usda6::NutrientKey2Length &&
                            probe[usda6::NutrientKey1Offset] <= usda6::NutrientKey1Length;
        // No record length is chosen yet, so the link is checked against the slot count this trial
        // length would give.
        const bool freeSlot = word == -1 || (word >= 1 && word <= slots);
        if (record || freeSlot) ++fitting;
    }
    return static_cast<double>(fitting) / static_cast<double>(samples);
}

// 447 or 550 from the file; 0 when neither lays it out as nutrient records.
int32_t NutrientLengthFromFile(engine::EngineFile& data, int64_t fileSize, std::string& from) {
    int32_t best = 0;
    double bestFit = 0.5;  // at least half the samples must fit
    bool bestWhole = false;
    for (int32_t length : {usda6::OldRecordLength, usda6::NewRecordLength}) {
        const double fit = LayoutFit(data, fileSize, length);
        const bool whole = fileSize % length == 0;
        // On equal fits the earlier length, 447, stays unless 550 divides the file size exactly
        // and 447 does not.
        if (fit > bestFit || (best != 0 && fit == bestFit && whole && !bestWhole)) {
            best = length;
            bestFit = fit;
            bestWhole = whole;
        }
    }
    // The share is cut to a whole percent: 40 of 64 samples is 0.625 and reads as 62%. When no
    // length is chosen, the caller's text is left untouched.
    if (best != 0)
        from = "the file's layout (" + Num(static_cast<int64_t>(bestFit * 100)) + "% of sampled slots fit " +
               Num(best) + "-byte nutrient records)";
    return best;
}

// The highest slot number a link may name: the file's last whole slot, or HighestSlot when the
// header counts more and its slots would still have addresses below 2^31.
int64_t LinkLimit(const SalvageScan& scan) {
    // Needs SlotSize and WholeSlots to be set already.
    int64_t limit = scan.WholeSlots;
    const int64_t highest = scan.HeaderRead ? scan.Header.HighestSlot : 0;
    if (highest > limit && (highest + 1) * scan.SlotSize <= engine::FileAddressLimit) limit = highest;
    return limit;
}

bool PlausibleLink(const SalvageScan& scan, int32_t word) { return word == -1 || (word >= 1 && word <= LinkLimit(scan)); }

// Needs Words filled for all whole slots. Slots marked before a break stay marked, and JudgeSlots
// still uses those marks.
void WalkChain(SalvageScan& scan, std::vector<uint8_t>& onChain) {
    onChain.assign(static_cast<size_t>(scan.WholeSlots) + 1, 0);
    if (!scan.HeaderRead) {
        scan.ChainProblem = "the data header is not there";
        return;
    }
    int32_t next = scan.Header.FreeHead;
    int64_t length = 0;
    // An empty chain has FreeHead -1: the loop is skipped, and the chain is sound if FreeCount is
    // 0.
    while (next != -1) {
        if (next < 1 || next > scan.WholeSlots) {
            scan.ChainProblem = next >= 1 && next <= LinkLimit(scan)
                                    ? "it reaches slot " + Num(next) + ", past the end of the file"
                                    : "it holds the link " + Num(next) + ", which names no record slot";
            return;
        }
        if (onChain[static_cast<size_t>(next)] != 0) {
            scan.ChainProblem = "it comes back to slot " + Num(next) + " (a loop)";
            return;
        }
        onChain[static_cast<size_t>(next)] = 1;
        ++length;
        next = scan.Words[static_cast<size_t>(next)];
    }
    // With FreeHead 3, word 7 in slot 3 and word -1 in slot 7, the length is 2, so the chain is
    // sound only if FreeCount is 2.
    if (length != scan.Header.FreeCount) {
        scan.ChainProblem = "it holds " + Num(length) + " slots, the header's FreeCount says " + Num(scan.Header.FreeCount);
        return;
    }
    scan.ChainSound = true;
}

// The order of the tests decides the fate. Zero comes first, so a live record that a damaged chain
// runs into stays live though it is marked. The chain mark comes before the link test, so a
// chained slot with a nonsense word is deleted, not repaired. For example, with a link limit of
// 10, an unchained slot holding 9 is set aside if the chain is sound and deleted if not, while one
// holding 5000 is repaired.
void JudgeSlots(SalvageScan& scan, const std::vector<uint8_t>& onChain) {
    scan.Fates.assign(static_cast<size_t>(scan.WholeSlots) + 1, SlotFate::Deleted);
    for (int32_t slot = 1; slot <= scan.WholeSlots; ++slot) {
        const int32_t word = scan.Words[static_cast<size_t>(slot)];
        SlotFate& fate = scan.Fates[static_cast<size_t>(slot)];
        if (word == 0)
            fate = SlotFate::Live;
        else if (onChain[static_cast<size_t>(slot)] != 0)
            fate = SlotFate::Deleted;
        else if (PlausibleLink(scan, word))
            fate = scan.ChainSound ? SlotFate::SetAside : SlotFate::Deleted;
        else
            fate = SlotFate::Repaired;
    }
}

bool ChooseRecordLength(engine::EngineFile& data, SalvageScan& scan, bool nutrient) {
    if (HeaderLengthSound(scan, nutrient)) {
        scan.SlotSize = scan.Header.SlotSize;
        scan.SlotSizeFrom = "the data header";
        return true;
    }
    const std::string header = scan.HeaderRead ? "the data header's record length " + Num(scan.Header.SlotSize)
                                               : "the data file has no whole header";
    // SlotSize stays 0 when no length is found, which the next test takes as failure.
    if (nutrient) scan.SlotSize = NutrientLengthFromFile(data, scan.FileSize, scan.SlotSizeFrom);
    if (scan.SlotSize != 0) {
        scan.SlotSizeFrom += "; " + header + " is not usable";
        return true;
    }
    scan.Problem = nutrient ? header + " is not usable, and the file is not laid out as 447- or 550-byte nutrient records"
                            : header + " is not usable (with --nutrient the length of a nutrient table is taken "
                                       "from the file's layout)";
    return false;
}

}  // namespace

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
    // A short file or a failed read does not end the scan; the length may still come from the
    // layout.
    if (scan.FileSize >= DataHeaderSize && ReadBytesAt(data, 0, header, code)) {
        scan.Header = ParseDataHeader(header);
        scan.HeaderRead = true;
    }
    if (!ChooseRecordLength(data, scan, nutrient)) return scan;
    // A file shorter than one slot would give -1 here, so the count is held at 0.
    const int64_t slots = std::max<int64_t>(scan.FileSize / scan.SlotSize - 1, 0);
    // Addresses stay below 2^31, so a whole slot's number fits an int32.
    scan.WholeSlots = static_cast<int32_t>(std::min<int64_t>(slots, engine::FileAddressLimit / scan.SlotSize - 1));
    scan.CutOffBytes = scan.FileSize >= scan.SlotSize ? scan.FileSize - (int64_t{scan.WholeSlots} + 1) * scan.SlotSize : 0;
    // A slot the file holds in part is cut off, not lost.
    const int64_t partial = scan.CutOffBytes > 0 ? 1 : 0;
    // With 550-byte slots, a file of 5700 bytes has 9 whole slots and 200 bytes cut off; a
    // HighestSlot of 12 then leaves 2 slots beyond the file. A HighestSlot too large for the
    // address limit is not counted as lost slots.
    if (scan.HeaderRead && scan.Header.HighestSlot > scan.WholeSlots + partial &&
        (int64_t{scan.Header.HighestSlot} + 1) * scan.SlotSize <= engine::FileAddressLimit)
        scan.SlotsBeyondFile = scan.Header.HighestSlot - scan.WholeSlots - partial;

    // Entry 0 is unused, so slot numbers index the vector directly.
    scan.Words.assign(static_cast<size_t>(scan.WholeSlots) + 1, 0);
    auto keepWord = [&scan](int32_t slot, std::span<const uint8_t> record) {
        scan.Words[static_cast<size_t>(slot)] = SlotWord(record);
        return true;
    };
    if (!ForEachSlot(data, scan.SlotSize, 1, scan.WholeSlots, keepWord, code)) {
        scan.Problem = "the record slots cannot be read (code " + Num(code) + ")";
        return scan;
    }
    std::vector<uint8_t> onChain;
    WalkChain(scan, onChain);
    JudgeSlots(scan, onChain);
    // Set last, so a true value means that Words and Fates are both filled.
    scan.Readable = true;
    return scan;
}

bool CutOffSlotDeleted(const SalvageScan& scan, std::span<const uint8_t> present) {
    // Without a complete first word there is nothing to judge, so the slot is not called deleted.
    if (present.size() < SlotWordSize) return false;
    const int32_t word = SlotWord(present);
    return word != 0 && !scan.ChainSound && PlausibleLink(scan, word);
}

// The slot must lie in 1..WholeSlots of a readable scan, as neither lookup is checked. Words keeps
// the word as found in the file, so a repaired slot's text shows the overwritten value.
std::string FateReason(const SalvageScan& scan, int32_t slot) {
    const int32_t word = scan.Words[static_cast<size_t>(slot)];
    switch (scan.Fates[static_cast<size_t>(slot)]) {
        case SlotFate::Repaired:
            return "its first word " + Num(word) + " is no free-chain link: kept as a live record whose first word "
                   "was overwritten, the word put back to 0";
        case SlotFate::SetAside:
            return "its first word " + Num(word) + " reads as a free-chain link, but the sound free chain does not "
                   "reach it: a deleted record left off the chain, or a live one whose deletion was rolled back";
        case SlotFate::Deleted:
            return "a deleted slot";
        case SlotFate::Live:
            break;
    }
    return "a live record";
}

}  // namespace tabletool
