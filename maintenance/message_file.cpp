// The reindex's message file: its lines, its dumps and how a failure is kept (message_file.h).
#include "maintenance/message_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "engine/status.h"

namespace engine {

namespace {

std::span<const uint8_t> Text(std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

MessageFile::MessageFile(std::string_view dataPart) : name_(ForceExtension(dataPart, MessageExtension.View())) {}

int32_t MessageFile::FailureCode() const {
    int64_t code = int64_t{CodeMessageFileBase} + error_;
    if (code > std::numeric_limits<int32_t>::max()) code = CodeMessageFileBase + MessageWriteFault;
    return static_cast<int32_t>(code);
}

void MessageFile::NoteOsFailure() {
    osFailure_ = LastOsError != 0;
    error_ = osFailure_ ? LastOsError : MessageWriteFault;
}

// Writes all of `bytes`, going on after a partial write.
bool MessageFile::Write(std::span<const uint8_t> bytes) {
    if (Failed()) return false;
    while (!bytes.empty()) {
        uint32_t written = 0;
        if (!OsWrite(handle_, bytes, written)) {
            NoteOsFailure();
            return false;
        }
        if (written == 0 || written > bytes.size()) {
            osFailure_ = false;
            error_ = MessageWriteFault;
            return false;
        }
        bytes = bytes.subspan(written);
    }
    return true;
}

bool MessageFile::WriteRefusedKey(uint16_t keyNumber, std::string_view key, int32_t recordNumber) {
    if (Failed()) return false;
    if (handle_ == InvalidHandle) {
        OsHandle handle = InvalidHandle;
        if (!OsOpen(name_.View(), true, true, handle)) {
            NoteOsFailure();
            return false;
        }
        handle_ = handle;
        created_ = true;
    }
    // "Key:<" key "> KeyNr: " n " Ref: " r " not added" CR LF: at most 5 + 100 + 9 + 5 + 6 + 11 + 12.
    std::array<char, 192> line{};
    size_t used = 0;
    auto put = [&](std::string_view s) {
        size_t n = std::min(s.size(), line.size() - used);
        std::memcpy(line.data() + used, s.data(), n);
        used += n;
    };
    auto putNumber = [&](int64_t value) {
        auto result = std::to_chars(line.data() + used, line.data() + line.size(), value);
        used = static_cast<size_t>(result.ptr - line.data());
    };
    put("Key:<");
    put(key);
    put("> KeyNr: ");
    putNumber(keyNumber);
    put(" Ref: ");
    putNumber(recordNumber);
    put(" not added\r\n");
    return Write(Text(std::string_view(line.data(), used)));
}

bool MessageFile::WriteDump(std::span<const uint8_t> record) {
    static constexpr std::string_view DumpLine = "Data record deleted - Dump follows\r\n";
    static constexpr std::string_view DumpEnd = "\r\n\r\n";
    return Write(Text(DumpLine)) && Write(record) && Write(Text(DumpEnd));
}

bool MessageFile::Flush() {
    if (!OsFlush(handle_)) {
        NoteOsFailure();
        return false;
    }
    if (folderFlushed_) return true;
    if (!OsFlushFolder(name_.View())) {
        NoteOsFailure();
        return false;
    }
    folderFlushed_ = true;
    return true;
}

void MessageFile::Close() {
    if (handle_ == InvalidHandle) return;
    if (!OsClose(handle_)) OsClose(handle_);
    handle_ = InvalidHandle;
}

}  // namespace engine
