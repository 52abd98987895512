// tabletool: inspects and verifies a table without changing its files, and salvages a damaged
// one into a new table elsewhere (see tabletool.h).
#include <iostream>
#include <string_view>
#include <vector>

#include "tools/tabletool/tabletool.h"

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const int status = tabletool::RunCommandLine(arguments, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
