// Runs tabletool's command line in-process and keeps what it printed. Header only: the test
// programs that use it link the tool's library, the shared support library does not.
#pragma once
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tabletool/tabletool.h"

namespace testing_support {

struct ToolOutcome {
    int Status = -1;
    std::string Out, Err;
};

inline ToolOutcome RunTool(std::vector<std::string_view> arguments) {
    std::ostringstream out, err;
    ToolOutcome o;
    o.Status = tabletool::RunCommandLine(arguments, out, err);
    o.Out = out.str();
    o.Err = err.str();
    return o;
}

}  // namespace testing_support
