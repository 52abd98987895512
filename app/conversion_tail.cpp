#include "app/conversion_tail.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <string>

#include "app/conversion.h"
#include "engine/file.h"
#include "engine/format.h"
#include "engine/le.h"
#include "engine/status.h"
#include "maintenance/chain_repair.h"
#include "maintenance/usda6_layout.h"

namespace app {
namespace {

std::span<const uint8_t> Text(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool AllZero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string Number(int64_t value) {
    std::array<char, 24> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    return std::string(digits.data(), result.ptr);
}

// A set-aside usda6-N.MSG, created at the first slot that needs it, written front to back.
class SetAsideFile {
public:
    // `line` (without its CR LF), then the dump of `bytes`.
    void Add(const std::string& line, std::span<const uint8_t> bytes) {
        if (file_.Handle == engine::InvalidHandle && !Create()) return;
        Write(Text(line));
        Write(Text("\r\n"));
        Write(Text(TailDumpLine));
        Write(bytes);
        Write(Text("\r\n\r\n"));
    }

    // A set-aside file was created (and holds the copies when the status is good).
    bool Written() const { return created_; }

    // The copies on disk, with the file's folder entry, before anything is cut.
    void Finish() {
        if (file_.Handle == engine::InvalidHandle) return;
        if (engine::StatusOk) engine::FileFlush(file_);
        {
            const engine::KeepFirstFailure before;
            engine::FileClose(file_);
        }
        if (engine::StatusOk) engine::FileFlushFolder(name_);
    }

private:
    bool Create() {
        name_ = FirstFreeKeptMessageFileName();
        if (name_.empty()) {
            engine::Fail(engine::CodeOsFailure);
            return false;
        }
        engine::SetFileName(file_, name_);
        engine::FileCreate(file_);
        created_ = engine::StatusOk;
        return created_;
    }

    void Write(std::span<const uint8_t> bytes) {
        if (!engine::StatusOk) return;
        engine::FileWriteAt(file_, at_, bytes);
        at_ += static_cast<int64_t>(bytes.size());
    }

    engine::EngineFile file_;
    std::string name_;
    bool created_ = false;
    int64_t at_ = 0;
};

// Copies every tail slot holding a non-zero byte (the last one possibly a part slot) into the
// set-aside file. The walk is bounded by the file's size, which the judgement bounded.
void SetAsideTail(engine::EngineFile& data, const engine::HeaderFields& header, int64_t size, bool& setAside) {
    std::array<uint8_t, usda6::OldRecordLength> slot{};
    const int64_t slotSize = header.SlotSize;
    SetAsideFile copy;
    const std::string lineEnd = " slots the header of " + std::string(data.Name.View()) + " counts: not converted";
    int64_t number = static_cast<int64_t>(header.HighestSlot) + 1;
    for (int64_t at = engine::SlotOffset(number, slotSize); at < size && engine::StatusOk; at += slotSize, ++number) {
        const auto length = static_cast<size_t>(std::min(slotSize, size - at));
        const std::span<uint8_t> bytes(slot.data(), length);
        engine::FileReadAt(data, at, bytes);
        if (engine::StatusOk && !AllZero(bytes))
            copy.Add("Ref: " + Number(number) + " (" + Number(static_cast<int64_t>(length)) + " bytes) lies past the " +
                         Number(header.HighestSlot) + lineEnd,
                     bytes);
    }
    copy.Finish();
    setAside = copy.Written();
}

}  // namespace

void SetAsideUnprovenSlots(std::string_view fileName, bool& setAside) {
    setAside = false;
    SetAsideFile copy;
    engine::ForEachUnprovenDeletedSlot(fileName, [&copy, fileName](int32_t slot, std::span<const uint8_t> bytes) {
        const int32_t word = engine::GetI32(bytes, engine::SlotWordOffset);
        copy.Add("Ref: " + Number(slot) + " (" + Number(static_cast<int64_t>(bytes.size())) + " bytes) of " +
                     std::string(fileName) + " has the first word " + Number(word) +
                     ", but no sound free chain proves it deleted: copied before it is taken as deleted",
                 bytes);
    });
    copy.Finish();
    setAside = copy.Written();
}

bool OldTailIsAbsurd(int64_t size, int64_t countedSize) {
    const int64_t tail = size - countedSize;
    return tail > OrdinaryTailLimit && tail > countedSize;
}

void CutOffOldTail(std::string_view fileName, bool& setAside) {
    setAside = false;
    engine::ResetStatus();
    engine::EngineFile data;
    engine::SetFileName(data, fileName);
    engine::FileOpen(data, false);
    if (!engine::StatusOk) return;
    const int64_t size = engine::FileSize(data);
    std::array<uint8_t, engine::DataHeaderSize> bytes{};
    if (engine::StatusOk) engine::FileReadAt(data, 0, bytes);
    const engine::HeaderFields header = engine::DecodeDataHeader(bytes);
    const int64_t counted = engine::ClassifyDataFile(header, size).CountedSize;
    // The judgement refused every other shape; one seen now was changed under the press.
    if (engine::StatusOk && (header.SlotSize != usda6::OldRecordLength || header.HighestSlot < 0 || size < counted ||
                             OldTailIsAbsurd(size, counted)))
        engine::FailDamaged(engine::CodeDataFileInconsistent, "old data file changed while the press judged it");
    if (engine::StatusOk && size > counted) {
        SetAsideTail(data, header, size, setAside);
        if (engine::StatusOk) engine::FileWriteAt(data, counted, {});  // an empty write cuts the file there
        if (engine::StatusOk) engine::FileFlush(data);
    }
    const engine::KeepFirstFailure before;
    engine::FileClose(data);
}

}  // namespace app
