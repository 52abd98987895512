// Whether a new-layout data file beside the saved copy is what a stopped restructure of that
// saved copy can have left, judged by its bytes. The restructure appends, from slot 1 on, one
// 550-byte conversion of each live slot of the saved copy, in slot order (the image below), and
// writes the header last, when it closes the table. A kill keeps a prefix of that image; a power
// cut may also lose or tear writes that were not flushed, which reads back as zeros in whole
// 512-byte sectors of the file (a new file holds nothing older under them). So the data file is
// such output exactly when:
//   1. every sector of it past the header slot, each cut to the file's bytes after the header
//      slot, is all zero or equal to the image at the same offset (zero past the image's end);
//   2. its header, when it counts records, counts every conversion (it is written only by the
//      close after the last append) or none (as created);
//   3. the index file is absent (the restructure's CreateTable deleted it; an index is made only
//      after the saved copy is gone), and the header, where the file holds a whole one, is the
//      created one: 550-byte slots, no keys, no free chain, at most as many slots as the saved
//      copy (nor more whole slots in the file).
// Anything else is records someone wrote, which no resume may throw away. The image is made of
// the slots the saved copy's header counts: a whole old-layout saved copy holds them all, and
// the press cuts any tail off before a restructure reads it.
// The press asks this before it discards a data file beside the saved copy; tabletool recover
// asks it before it recovers the saved copy in place of that data file.
#pragma once
#include <string_view>

namespace usda6 {

enum class PartialOutput {
    Matches,     // what a stopped restructure of the saved copy can have left
    Differs,     // anything else (also: the saved copy is no whole old-layout table)
    Unreadable,  // a file could not be read
};

// Judges the data file `dataName` beside the saved copy `savedName`, the index file being
// `indexName`. Reads only; the engine status is reset.
PartialOutput JudgeBesideSavedCopy(std::string_view dataName, std::string_view savedName, std::string_view indexName);

}  // namespace usda6
