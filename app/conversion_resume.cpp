#include "app/conversion_resume.h"

#include <algorithm>
#include <array>
#include <span>

#include "engine/file.h"
#include "engine/status.h"
#include "maintenance/usda6_layout.h"

namespace app {
namespace {

constexpr int64_t SectorSize = 512;
constexpr int64_t ImageStart = usda6::NewRecordLength;  // the header slot is not part of the image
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
            uint16_t length = static_cast<uint16_t>(usda6::OldRecordLength);
            if (usda6::ConvertNutrientRecord(old, record_.data(), length)) {
                ++conversions_;
                return true;
            }
        }
    }

    uint8_t* NextSlot() {
        if (inBuffer_ == taken_) {
            const int64_t count = std::min<int64_t>(SlotsPerRead, slots_ - next_ + 1);
            engine::FileReadAt(saved_, next_ * usda6::OldRecordLength,
                               std::span<uint8_t>(slotBuffer_.data(), static_cast<size_t>(count) * usda6::OldRecordLength));
            if (!engine::StatusOk) return nullptr;
            inBuffer_ = static_cast<size_t>(count);
            taken_ = 0;
        }
        ++next_;
        return slotBuffer_.data() + (taken_++) * usda6::OldRecordLength;
    }

    engine::EngineFile& saved_;
    const int64_t slots_;
    int64_t next_ = 1;
    int64_t conversions_ = 0;
    std::array<uint8_t, SlotsPerRead * usda6::OldRecordLength> slotBuffer_{};
    size_t inBuffer_ = 0, taken_ = 0;
    std::array<uint8_t, usda6::NewRecordLength> record_{};
    size_t used_ = usda6::NewRecordLength;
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

PartialOutput Compare(engine::EngineFile& data, engine::EngineFile& saved, int32_t savedHighestSlot,
                      int32_t dataHighestSlot) {
    const int64_t dataSize = engine::FileSize(data);
    if (!engine::StatusOk || dataSize < 0) return PartialOutput::Unreadable;
    ConversionImage image(saved, savedHighestSlot);
    const PartialOutput sectors = CompareSectors(data, dataSize, image);
    if (sectors != PartialOutput::Matches) return sectors;
    int64_t conversions = 0;
    if (!image.CountAll(conversions)) return PartialOutput::Unreadable;
    return dataHighestSlot == 0 || dataHighestSlot == conversions ? PartialOutput::Matches : PartialOutput::Differs;
}

}  // namespace

PartialOutput CompareWithConversionOf(std::string_view dataName, std::string_view savedName, int32_t savedHighestSlot,
                                      int32_t dataHighestSlot) {
    engine::ResetStatus();
    engine::EngineFile data, saved;
    engine::SetFileName(data, dataName);
    engine::SetFileName(saved, savedName);
    PartialOutput outcome = PartialOutput::Unreadable;
    engine::FileOpen(data, true);
    if (engine::StatusOk) {
        engine::FileOpen(saved, true);
        if (engine::StatusOk) {
            outcome = Compare(data, saved, savedHighestSlot, dataHighestSlot);
            engine::ResetStatus();
            engine::FileClose(saved);
        }
        engine::ResetStatus();
        engine::FileClose(data);
    }
    engine::ResetStatus();
    return outcome;
}

}  // namespace app
