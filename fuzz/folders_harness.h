// The fuzz check of whole folders, shared by its fuzz target (fuzz_folders) and by the test that
// replays its seeds. The input decides a folder's contents, then the press of "Start
// Restructure" (app/conversion.h), `tabletool check` and `tabletool recover` run on it.
//
// Input: bytes drawn in order (0 once used up).
//   flags   bit 0 the folder lies under a path of more than 200 bytes with spaces
//           bit 1 its name is not ASCII (UTF-8)
//           bit 2 the press's lock file usda6.LCK is there (empty)
//           bit 3 another table's files (other.RWZ, OTHER.IX) lie beside
//           bit 4 recover with --nutrient; bit 5 check with --nutrient
//           bits 6-7 recover's --to: a new folder inside, a new folder beside (long), the
//           table's own folder (refused), a folder already holding usda6.MSG (refused)
//   count   files of the table (count & 7), each:
//     name      extension (RWZ SAV IX DIA MSG) = byte % 5, letter case = byte / 5 % 4
//               (usda6.EXT, USDA6.EXT, usda6.ext, Usda6.Ext): twins arise from the choice
//     kind      % 4: 0 old-layout table of n records (next byte), 1 new-layout table of n
//               records, 2 raw bytes (length: next byte * 8, bytes from the input), 3 an
//               old-layout table with a tail of zero bytes (next byte * 3)
//     patch     a header field (byte % 6: none, free head, free count, highest slot, record
//               length, in-use byte) set to the next byte (signed)
// What must hold:
//   - nothing outside the table's own files (usda6.* in any case, usda6-N.MSG) and the
//     press's usda6.LCK is created, changed or deleted by the press; check changes nothing;
//     recover changes nothing outside its --to folder;
//   - a refusal of the press (line 5 "Restructure failed...", its reason on line 3) changes
//     nothing but the lock; tabletool's exit status is 0, 1 or 2;
//   - recover that placed records wrote FOLDER/usda6.RWZ;
//   - every record of a data file or saved copy written unpatched, or of a data file whose
//     HighestSlot was patched (each file's records have NDB numbers of their own), is after the
//     press still in a file of the table: converted, in a message file, or where it was (not
//     counted when a garbage journal was given: a replay may write over records).
// Files over 2 GiB stay out (unit tests cover them); journals here are garbage bytes only.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace fuzz_folders {

// Runs one input in the current folder (the engine must not be running). Returns an empty text
// when everything held, otherwise the first violation. Removes every file it made.
std::string RunFolders(std::span<const uint8_t> input);

}  // namespace fuzz_folders
