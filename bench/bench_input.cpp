// Builds the benchmark's old-layout tables (see bench_input.h).
//   1. Sample: sample::WriteOldTable through the engine, in the target folder.
//   2. Synthetic: the slots are made one by one from a splitmix64 stream and written in 1 MiB
//      pieces after a header slot; the header is written last, when the free chain is known.
#include "bench/bench_input.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/le.h"

namespace bench {
namespace {

// Both entry points produce an old-layout table in a target folder and report failure through a
// message. The synthetic path builds a word list from the foods, then makes each slot from one
// random stream. It carries recent codes, repeatable descriptions and the free chain from slot to
// slot. The header needs the final chain, so it is filled in after the last slot.
constexpr size_t OldLength = sample::OldRecordSize;
constexpr uint64_t CodeSpace = 36ull * 36 * 36 * 36 * 36;

// Every draw advances State, so a seed gives the same table only while the order and number of
// draws stay unchanged.
struct Random {
    uint64_t State;
    uint64_t Next() {
        uint64_t z = (State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Zero yields 0 without a draw, so a caller indexing a container must still ensure it is not
    // empty.
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
};

// Five base-36 digits, most significant first: 37 becomes 00011. ASCII puts digits before letters,
// so text order follows numeric order for values below CodeSpace.
std::string Code(uint64_t value) {
    static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string code(5, '0');
    for (int i = 4; i >= 0; --i, value /= 36) code[static_cast<size_t>(i)] = digits[value % 36];
    return code;
}

std::vector<std::string> Words(const std::vector<sample::Food>& foods) {
    std::vector<std::string> words;
    for (const sample::Food& food : foods) {
        std::string word;
        // The added comma flushes the last word.
        for (char c : food.ShortDescription + ",") {
            if (c == ',' || c == ' ') {
                if (!word.empty()) words.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
    }
    // Description needs at least one non-empty word to pick from and to reach its length.
    if (words.empty()) words.push_back("FOOD");
    return words;
}

std::string Description(Random& random, const std::vector<std::string>& words) {
    const size_t length = 10 + random.Below(51);
    std::string text;
    while (text.size() < length) {
        if (!text.empty()) text += random.Below(3) == 0 ? ' ' : ',';
        text += words[random.Below(words.size())];
    }
    // The last word may be cut short to hit the drawn length exactly.
    text.resize(length);
    return text;
}

bool Fail(std::string& error, const std::string& message) {
    error = message;
    return false;
}

}  // namespace

bool GenerateSampleTable(const std::vector<sample::Food>& foods, const std::string& folder, std::string& error) {
    sample::SampleOptions options;
    // Integer division: 8789 foods give 175 deleted slots and 8 duplicates.
    options.Deleted = foods.size() / 50;
    options.Duplicates = foods.size() / 1000;
    // The table is named without a folder, so the process's working directory is switched for the
    // call and then put back.
    const std::filesystem::path here = std::filesystem::current_path();
    std::error_code ec;
    std::filesystem::current_path(folder, ec);
    if (ec) return Fail(error, "cannot enter " + folder);
    const bool ok = sample::WriteOldTable("usda6", foods, options, error);
    std::filesystem::current_path(here, ec);
    return ok;
}

bool GenerateSyntheticTable(const std::vector<sample::Food>& foods, uint64_t slots, uint64_t seed,
                            const std::string& folder, std::string& error) {
    if (foods.empty()) return Fail(error, "the food list is empty");
    const std::string path = folder + "/usda6.RWZ";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return Fail(error, "cannot create " + path);
    const std::vector<std::string> words = Words(foods);
    Random random{seed};
    // Each slot owns its own range of step codes, which keeps fresh codes ascending: with 999999
    // slots step is 60, so slot 1 draws from 60 to 119 and slot 2 from 120 to 179.
    const uint64_t step = std::max<uint64_t>(1, CodeSpace / (slots + 1));
    std::array<std::string, 3> recentCodes;  // codes of the last three records, newest first
    std::vector<std::string> earlier;        // descriptions that may be repeated
    int32_t freeHead = -1, freeCount = 0;
    std::vector<uint8_t> piece;
    piece.reserve(1 << 20);
    // Holding slot 0's place puts slot n at byte n * OldLength.
    piece.resize(OldLength, 0);  // the header slot, written again at the end

    for (uint64_t slot = 1; slot <= slots; ++slot) {
        sample::Food food;
        // The first three slots must fill recentCodes before one can be repeated.
        const bool duplicate = slot > 3 && random.Below(1000) == 0;
        food.NdbNumber = duplicate ? recentCodes[random.Below(3)] : Code(std::min(CodeSpace - 1, slot * step + random.Below(step)));
        if (!earlier.empty() && random.Below(20) == 0) {
            food.ShortDescription = earlier[random.Below(earlier.size())];
        } else {
            food.ShortDescription = Description(random, words);
            // Memory stays bounded: after 4096 entries a new description replaces a random one.
            if (earlier.size() < 4096) earlier.push_back(food.ShortDescription);
            else earlier[random.Below(earlier.size())] = food.ShortDescription;
        }
        food.LongDescription = foods[random.Below(foods.size())].LongDescription;
        sample::OldRecord record = sample::MakeOldRecord(food);
        if (random.Below(50) == 0) {
            engine::PutI32(record, 0, freeHead);
            freeHead = static_cast<int32_t>(slot);
            ++freeCount;
        }
        // Moves the oldest code to the front, where it is overwritten: C, B, A becomes A, C, B,
        // then D, C, B.
        std::rotate(recentCodes.rbegin(), recentCodes.rbegin() + 1, recentCodes.rend());
        recentCodes[0] = food.NdbNumber;
        piece.insert(piece.end(), record.begin(), record.end());
        // Flushing one record short of 1 MiB keeps the buffer within its reserved capacity.
        if (piece.size() >= (1u << 20) - OldLength) {
            out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
            piece.clear();
        }
    }
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    std::array<uint8_t, 21> header{};
    engine::PutI32(header, 0, freeHead);
    engine::PutI32(header, 4, freeCount);
    engine::PutI32(header, 8, static_cast<int32_t>(slots));
    engine::PutI32(header, 12, static_cast<int32_t>(OldLength));
    engine::PutI32(header, 16, 2);
    out.seekp(0);
    out.write(reinterpret_cast<const char*>(header.data()), header.size());
    out.close();
    // Closing flushes the stream, so this one check also catches earlier write failures.
    if (!out) return Fail(error, "cannot write " + path);
    return true;
}

}  // namespace bench
