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
//      close after the last append) or none (as created).
// Anything else is records someone wrote, which no resume may throw away.
#pragma once
#include <cstdint>
#include <string_view>

namespace app {

enum class PartialOutput { Matches, Differs, Unreadable };

// Compares the data file `dataName`, whose header counts `dataHighestSlot` slots (0 for a header
// that is not whole), with the image of the `savedHighestSlot` slots the header of the saved
// copy `savedName` counts (447-byte slots, every one in the file: the press cuts any tail off
// before a restructure reads it). Reads only; the engine status is reset.
PartialOutput CompareWithConversionOf(std::string_view dataName, std::string_view savedName, int32_t savedHighestSlot,
                                      int32_t dataHighestSlot);

}  // namespace app
