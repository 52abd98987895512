#include "maintenance/usda6_resume.h"

#include <algorithm>
#include <array>
#include <span>

#include "engine/file.h"
#include "engine/format.h"
#include "engine/os.h"
#include "engine/status.h"
#include "maintenance/usda6_layout.h"

namespace usda6 {
namespace {

constexpr int64_t SectorSize = 512;
constexpr int64_t ImageStart = NewRecordLength;  // the header slot is not part of the image
constexpr size_t SlotsPerRead = 64;

bool AllZero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// The saved copy's slots, read a few at a time, turned into the records a restructure appends.
class ConversionImage {
public:
    // `slots`: the slots the saved copy's header counts, all of them in the file.
    ConversionImage(engine::EngineFile& saved, int32_t slots) : saved_(saved), slots_(std::max(slots, 0)) {}

    // The next bytes of the image (zeros past its end); false when the saved copy failed a read.
    bool Next(std::span<uint8_t> out) {
        while (!out.empty()) {
            if (used_ == record_.size() && !LoadRecord()) return false;
            const size_t take = std::min(out.size(), record_.size() - used_);
            std::copy_n(record_.begin() + static_cast<ptrdiff_t>(used_), take, out.begin());
            used_ += take;
            out = out.subspan(take);
        }
        return true;
    }

    // Every conversion the saved copy yields; reads the rest of it.
    bool CountAll(int64_t& conversions) {
        while (next_ <= slots_)
            if (!LoadRecord()) return false;
        conversions = conversions_;
        return true;
    }

private:
    // The next conversion into record_, or zeros once every slot is used.
    bool LoadRecord() {
        used_ = 0;
        for (;;) {
            if (next_ > slots_) {
                record_.fill(0);
                return true;
            }
            uint8_t* old = NextSlot();
            if (old == nullptr) return false;
            uint16_t length = static_cast<uint16_t>(OldRecordLength);
            if (ConvertNutrientRecord(old, record_.data(), length)) {
                ++conversions_;
                return true;
            }
        }
    }

    uint8_t* NextSlot() {
        if (inBuffer_ == taken_) {
            const int64_t count = std::min<int64_t>(SlotsPerRead, slots_ - next_ + 1);
            engine::FileReadAt(saved_, engine::SlotOffset(next_, OldRecordLength),
                               std::span<uint8_t>(slotBuffer_.data(), static_cast<size_t>(count) * OldRecordLength));
            if (!engine::StatusOk) return nullptr;
            inBuffer_ = static_cast<size_t>(count);
            taken_ = 0;
        }
        ++next_;
        return slotBuffer_.data() + (taken_++) * OldRecordLength;
    }

    engine::EngineFile& saved_;
    const int64_t slots_;
    int64_t next_ = 1;
    int64_t conversions_ = 0;
    std::array<uint8_t, SlotsPerRead * OldRecordLength> slotBuffer_{};
    size_t inBuffer_ = 0, taken_ = 0;
    std::array<uint8_t, NewRecordLength> record_{};
    size_t used_ = NewRecordLength;
};

// Rule 1 of the header comment over the whole data file.
PartialOutput CompareSectors(engine::EngineFile& data, int64_t dataSize, ConversionImage& image) {
    std::array<uint8_t, SectorSize> found{}, expected{};
    for (int64_t at = ImageStart; at < dataSize;) {
        const int64_t end = std::min(dataSize, (at / SectorSize + 1) * SectorSize);
        const size_t length = static_cast<size_t>(end - at);
        const std::span<uint8_t> here(found.data(), length), imageHere(expected.data(), length);
        engine::FileReadAt(data, at, here);
        if (!engine::StatusOk || !image.Next(imageHere)) return PartialOutput::Unreadable;
        if (!AllZero(here) && !std::equal(here.begin(), here.end(), imageHere.begin())) return PartialOutput::Differs;
        at = end;
    }
    return PartialOutput::Matches;
}

// The data header, when the file holds one: `present` false for a file shorter than a header.
bool ReadHeader(engine::EngineFile& file, int64_t size, engine::HeaderFields& header, bool& present) {
    present = size >= static_cast<int64_t>(engine::DataHeaderSize);
    if (!present) return true;
    std::array<uint8_t, engine::DataHeaderSize> bytes{};
    engine::FileReadAt(file, 0, bytes);
    if (!engine::StatusOk) return false;
    present = !AllZero(bytes);  // a header a power cut lost reads as zeros
    header = engine::DecodeDataHeader(bytes);
    return true;
}

// Rule 3's header, or none: what CreateTable wrote and the close may have rewritten.
bool CreatedHeader(const engine::HeaderFields& data, bool present, int64_t dataSize, int32_t savedSlots) {
    if (dataSize / NewRecordLength - 1 > savedSlots) return false;
    if (!present) return true;
    return data.SlotSize == NewRecordLength && data.KeyCount == 0 && data.FreeHead == -1 && data.FreeCount == 0 &&
           data.HighestSlot >= 0 && data.HighestSlot <= savedSlots;
}

// A whole old-layout table: 447-byte slots, every slot its header counts in the file.
bool WholeOldTable(const engine::HeaderFields& saved, bool present, int64_t savedSize) {
    return present && saved.SlotSize == OldRecordLength && saved.HighestSlot >= 0 &&
           savedSize >= (int64_t{saved.HighestSlot} + 1) * OldRecordLength;
}

PartialOutput Judge(engine::EngineFile& data, engine::EngineFile& saved) {
    const int64_t dataSize = engine::FileSize(data);
    const int64_t savedSize = engine::StatusOk ? engine::FileSize(saved) : -1;
    if (!engine::StatusOk || dataSize < 0 || savedSize < 0) return PartialOutput::Unreadable;
    engine::HeaderFields dataHeader, savedHeader;
    bool dataHeaderPresent = false, savedHeaderPresent = false;
    if (!ReadHeader(data, dataSize, dataHeader, dataHeaderPresent) ||
        !ReadHeader(saved, savedSize, savedHeader, savedHeaderPresent))
        return PartialOutput::Unreadable;
    if (!WholeOldTable(savedHeader, savedHeaderPresent, savedSize)) return PartialOutput::Differs;
    if (!CreatedHeader(dataHeader, dataHeaderPresent, dataSize, savedHeader.HighestSlot)) return PartialOutput::Differs;

    ConversionImage image(saved, savedHeader.HighestSlot);
    const PartialOutput sectors = CompareSectors(data, dataSize, image);
    if (sectors != PartialOutput::Matches) return sectors;
    int64_t conversions = 0;
    if (!image.CountAll(conversions)) return PartialOutput::Unreadable;
    const int32_t counted = dataHeaderPresent ? dataHeader.HighestSlot : 0;
    return counted == 0 || counted == conversions ? PartialOutput::Matches : PartialOutput::Differs;
}

}  // namespace

PartialOutput JudgeBesideSavedCopy(std::string_view dataName, std::string_view savedName, std::string_view indexName) {
    engine::ResetStatus();
    engine::OsEntryKind index = engine::OsEntryKind::Missing;
    uint32_t osError = 0;
    if (!engine::OsProbeEntry(indexName, index, osError)) return PartialOutput::Unreadable;
    if (index != engine::OsEntryKind::Missing) return PartialOutput::Differs;
    engine::EngineFile data, saved;
    engine::SetFileName(data, dataName);
    engine::SetFileName(saved, savedName);
    PartialOutput outcome = PartialOutput::Unreadable;
    engine::FileOpen(data, true);
    if (engine::StatusOk) {
        engine::FileOpen(saved, true);
        if (engine::StatusOk) {
            outcome = Judge(data, saved);
            engine::ResetStatus();
            engine::FileClose(saved);
        }
        engine::ResetStatus();
        engine::FileClose(data);
    }
    engine::ResetStatus();
    return outcome;
}

}  // namespace usda6
