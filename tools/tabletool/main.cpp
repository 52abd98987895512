// tabletool: inspects and verifies a table without changing its files, and salvages a damaged
// one into a new table elsewhere (see tabletool.h).
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tabletool/tabletool.h"

#ifdef _WIN32
#include <windows.h>

// Windows hands the command line over in UTF-16 (wmain, linked with -municode); the engine takes
// names as UTF-8, so a path in any script reaches the file calls whole, whatever the user's ANSI
// code page (the A form of the arguments would carry "?" for what that code page lacks).
namespace {

std::string Utf8Of(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
    utf8.pop_back();  // the terminating zero
    return utf8;
}

// The report names files in UTF-8: the console is told so for the run, and put back after.
class Utf8Console {
public:
    Utf8Console() : previous_(GetConsoleOutputCP()) {
        if (previous_ != 0) SetConsoleOutputCP(CP_UTF8);
    }
    ~Utf8Console() {
        if (previous_ != 0) SetConsoleOutputCP(previous_);
    }

private:
    UINT previous_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> texts;
    for (int i = 1; i < argc; ++i) texts.push_back(Utf8Of(argv[i]));
    const std::vector<std::string_view> arguments(texts.begin(), texts.end());
    const Utf8Console console;
    const int status = tabletool::RunCommandLine(arguments, std::cout, std::cerr);
    std::cout.flush();
    return status;
}

#else

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const int status = tabletool::RunCommandLine(arguments, std::cout, std::cerr);
    std::cout.flush();
    return status;
}

#endif
