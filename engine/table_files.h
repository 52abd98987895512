// Table files: internal pieces shared by CreateTable/OpenTable/CloseTable.
#pragma once
#include <string_view>

#include "engine/table.h"

namespace engine {

// Opens the data and index files and reads every header; on failure releases what it took.
// dataFileShort: the data file holds fewer slots than its header counts (the caller refuses the
// table with 10190 unless a journal recovery restores a header that fits).
TableHandle* OpenTableFiles(std::string_view dataPart, std::string_view indexPart, bool readOnly,
                            bool& dataFileShort);
// Frees the frames, closes the files, frees headers and handle, unregisters; handle = nullptr.
void CloseTableFiles(TableHandle*& handle);
// The work of CloseTable after the call guard (also used by CloseAllTables).
void CloseTableCore(TableHandle*& handle);

}  // namespace engine
