// recover TABLE --to FOLDER [--nutrient] [--json]: salvages every record it can read from a
// damaged table into a new table of the same record length in FOLDER. Nothing of the source
// is written, renamed or replayed; where the engine must write (a pending journal rolled back)
// it works on copies in a scratch folder inside FOLDER, removed again at the end.
//
//   1. FOLDER is refused when it is the source's folder or already holds a file of the table's
//      name (any extension); otherwise it is created.
//   2. Source: the data file, or the saved copy (NAME.SAV) when a restructure stopped before its
//      end: the copy is whole and the data file is missing or, in the nutrient layouts, what a
//      stopped restructure of the copy can have left by its bytes (saved_copy.h); in other
//      layouts, of another record length or shorter than its header counts. A file passed over
//      while it holds records of its own is a second table beside: the run is not proven.
//   3. A journal holding an unfinished change: data, index and journal are copied to the scratch
//      folder and the engine's OpenTable rolls the copy back; the copy is then read. When the
//      engine refuses the copy, the data file is read as it stands.
//   4. The salvage scan (recover_scan.h) judges every slot.
//   5. The new table FOLDER/NAME is written through the engine (CreateTable, AddRecord,
//      CloseTable): kept records in their slot order, as records 1..n, no free slots; zero slots
//      (no record) are only counted, so a padded or sparse file never makes a large table. With
//      --nutrient a 550-byte table then gets both nutrient keys by ReindexTable with the
//      utility's key builder, refused records going to FOLDER/NAME.MSG as in the conversion; a
//      447-byte table stays without keys, as an old-layout table the conversion takes.
//   6. Lost-and-found: every slot set aside, and the readable part of a slot cut off that the
//      chain does not prove deleted and that is not all zeros, appended
//      to FOLDER/NAME.MSG in the reindex's dump form, after a line naming the slot and why:
//        Slot: <slot> set aside: <why> CR LF
//        Data record deleted - Dump follows CR LF
//        <SlotSize raw bytes (a cut-off slot's missing bytes as zeros)> CR LF
//        CR LF
//   7. A report (text, or one JSON object with --json; its strings are UTF-8, a file name's bytes
//      that are no UTF-8 escaped as \udcXX, see JsonNameString).
// Exit status, a proof both ways:
//   0  every record placed: the free chain was sound, the record length agreed with the file,
//      and every slot is a kept record, a proven deleted slot or a zero slot (no record);
//   1  anything less: slots set aside, records refused by the nutrient keys, slots counted past
//      the end of the file, a broken chain, a doubtful record length, or a pending journal that
//      could not be rolled back (the report lists each);
//   2  a wrong command line, or a FOLDER recover may not write into;
//   3  nothing recovered: the source could not be read or the new table could not be written.
#pragma once
#include <iosfwd>
#include <string>
#include <string_view>

namespace tabletool {

inline constexpr int ExitNothingRecovered = 3;

struct RecoverOptions {
    std::string Folder;
    bool Nutrient = false;
    bool Json = false;
};

// The report goes to `out`; a failure (nothing recovered, or a FOLDER refused) to `err`, or as
// the JSON shape of PrintJsonUnreadable on `out` with --json.
int Recover(std::string_view tableName, const RecoverOptions& options, std::ostream& out, std::ostream& err);
inline int Recover(std::string_view tableName, const RecoverOptions& options, std::ostream& out) {
    return Recover(tableName, options, out, out);
}

}  // namespace tabletool
