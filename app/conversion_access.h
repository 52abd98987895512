// Whether a press may change the files it is about to change. A press that starts its work and
// then finds a file it cannot write, rename or delete stops half-way ("Restructure failed...")
// or, worse, with an old index it could not remove, fails every later reindex. So before the
// first change every file the judged work touches, and the folder that holds them, is probed
// (engine::OsProbeWritable: nothing is written), and the first that cannot be changed now
// refuses the press with a line-3 text naming it.
#pragma once
#include <string_view>

#include "app/conversion.h"

namespace app {

// The line-3 text for the first file of the table (or its folder) that the work of `state`
// would change but this process cannot change now; empty when every one can. Old, Resume and
// Unfinished all may write, rename or delete each of usda6.RWZ, .SAV, .IX, .DIA and .MSG that
// is present (see RunConversion), so each present one is probed, after the folder. Finished
// and Refused change nothing: empty.
std::string_view FirstUnchangeableFile(TableState state);

// The judgement, or a refusal naming the first file FirstUnchangeableFile finds. A judgement
// refused because the files could not be read names a file another program holds, if any.
TableJudgement RequireChangeableFiles(const TableJudgement& judgement);

}  // namespace app
