// The reindex's message file (data part + MessageExtension): plain text, created at the first
// refused key; every line ends with CR LF:
//   Key:<key characters> KeyNr: <key number> Ref: <record number> not added
// and, when the refused record is deleted, after that line:
//   Data record deleted - Dump follows
//   <exactly SlotSize raw bytes from the start of the record buffer>CR LF
//   CR LF                                  (an empty line ends every dump)
// It is written through the OS primitives, not the file operations: a failure is kept here as
// an I/O result n (the reindex reports 9500 + n), the OS error number of the failing primitive
// (the engine's numbering, as in LastOsError), or MessageWriteFault when the OS reported no
// error (a write that made no progress). After a failure nothing more is written.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/names.h"
#include "engine/os.h"

namespace engine {

// I/O result for a message-file failure that carries no OS error number.
inline constexpr uint32_t MessageWriteFault = 101;

class MessageFile {
public:
    explicit MessageFile(std::string_view dataPart);
    ~MessageFile() { Close(); }
    MessageFile(const MessageFile&) = delete;
    MessageFile& operator=(const MessageFile&) = delete;

    // The "not added" line of a refused key; creates the file first when this run has none.
    // False, with the failure kept, when the create or the write failed.
    bool WriteRefusedKey(uint16_t keyNumber, std::string_view key, int32_t recordNumber);
    // The dump of a record about to be deleted, behind its line.
    bool WriteDump(std::span<const uint8_t> record);
    // The dumps are the only copies of the records about to be deleted: they reach the disk
    // first. The first flush also makes the new file's folder entry durable.
    bool Flush();
    // Its outcome does not change the run's; a failed close is tried once more.
    void Close();

    const FileName& Name() const { return name_; }
    // Whether this run created the file (it then stays, whatever happens after).
    bool Created() const { return created_; }
    bool Failed() const { return error_ != 0; }
    // 9500 + the I/O result.
    int32_t FailureCode() const;
    // The failure came from a failed OS primitive (whose failure the reindex then reports).
    bool OsFailure() const { return osFailure_; }

private:
    bool Write(std::span<const uint8_t> bytes);
    void NoteOsFailure();

    FileName name_;
    OsHandle handle_ = InvalidHandle;
    bool created_ = false;
    uint32_t error_ = 0;
    bool osFailure_ = false;  // error_ came from a failed OS primitive
    bool folderFlushed_ = false;
};

}  // namespace engine
