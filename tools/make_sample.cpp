// make_sample: writes an old-layout usda6 table (447-byte records, data file usda6.RWZ, no
// index) from the USDA food list, for trying the conversion utility on real data.
//
//   make_sample [--deleted N] [--duplicates N] [--limit N] FOODS.tsv [OUTPUT_FOLDER]
//
//   --deleted N     N deleted slots on the data file's free chain (first and last slot included)
//   --duplicates N  N extra records repeating the NDB number of an earlier food; a conversion
//                   refuses their key 2 and lists them in usda6.MSG
//   --limit N       only the first N foods of the list
// The output folder (default: the current one) is created when missing. An existing usda6
// table there is replaced; a saved copy (usda6.SAV) of an interrupted conversion is left alone
// and makes the tool stop, since a conversion would refuse the folder anyway.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/sample_data.h"

namespace {

constexpr std::string_view TableName = "usda6";

int Usage() {
    std::fprintf(stderr,
                 "usage: make_sample [--deleted N] [--duplicates N] [--limit N] FOODS.tsv [OUTPUT_FOLDER]\n");
    return 2;
}

bool ParseCount(const char* text, size_t& value) {
    const std::string_view s(text);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
}

bool HasSavedCopy(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "usda6.sav") return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    sample::SampleOptions options;
    size_t limit = SIZE_MAX;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        size_t* target = arg == "--deleted" ? &options.Deleted
                         : arg == "--duplicates" ? &options.Duplicates
                         : arg == "--limit" ? &limit
                                            : nullptr;
        if (target != nullptr) {
            if (i + 1 >= argc || !ParseCount(argv[i + 1], *target)) return Usage();
            ++i;
        } else if (arg.starts_with("--")) {
            return Usage();
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.empty() || positional.size() > 2) return Usage();
    const std::filesystem::path listPath = std::filesystem::absolute(positional[0]);
    const std::filesystem::path folder = positional.size() == 2 ? positional[1] : ".";

    std::vector<sample::Food> foods;
    std::string error;
    if (!sample::ReadFoods(listPath.string(), foods, error)) {
        std::fprintf(stderr, "make_sample: %s\n", error.c_str());
        return 1;
    }
    if (foods.size() > limit) foods.resize(limit);

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (HasSavedCopy(folder)) {
        std::fprintf(stderr, "make_sample: %s holds usda6.SAV from an interrupted conversion; move it away first\n",
                     folder.string().c_str());
        return 1;
    }
    // The engine works with names relative to the current folder (file names hold 64 characters).
    std::filesystem::current_path(folder, ec);
    if (ec) {
        std::fprintf(stderr, "make_sample: cannot enter %s: %s\n", folder.string().c_str(), ec.message().c_str());
        return 1;
    }
    if (!sample::WriteOldTable(TableName, foods, options, error)) {
        std::fprintf(stderr, "make_sample: %s\n", error.c_str());
        return 1;
    }
    const size_t slots = sample::PlanSlots(foods.size(), options).size();
    std::printf("%s/usda6.RWZ: %zu foods, %zu duplicated NDB numbers, %zu deleted slots; %zu slots of %zu bytes\n",
                folder.string().c_str(), foods.size(), options.Duplicates, options.Deleted, slots,
                sample::OldRecordSize);
    return 0;
}
