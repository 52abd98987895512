/*
 * Gives each test a private current folder and a known engine state, then offers byte-level file
 * helpers that work relative to that folder. SetUp routes the engine's waits into one log shared
 * by the whole process, so it has to be cleared for each test. Folder snapshots read through the
 * engine's own handle where one is passed in, and by name otherwise; restoring writes those same
 * bytes back.
 */
#include "support/test_support.h"

#include <fstream>
#include <iterator>
#include <random>

#include "engine/engine.h"
#include "engine/file.h"
#include "engine/os.h"
#include "engine/os_seam.h"

namespace testing_support {

namespace {

std::vector<uint32_t> osWaits;

void LogOsWait(uint32_t milliseconds, void*) { osWaits.push_back(milliseconds); }

}  // namespace

const std::vector<uint32_t>& OsWaitsAsked() { return osWaits; }

void ForgetOsWaits() { osWaits.clear(); }

void TempDirTest::SetUp() {
    previous_ = std::filesystem::current_path();
    std::random_device rd;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string base = std::string("tbltest-") + (info ? info->name() : "x");
    // A parameterized test's name holds a slash, which would add a folder level: "Reads/0" becomes
    // "tbltest-Reads_0".
    for (char& c : base)
        if (c == '/') c = '_';
    dir_ = std::filesystem::temp_directory_path() / (base + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    engine::DisarmOsFaults();
    engine::DisarmAllocFault();
    engine::ResetOsCounters();
    engine::SetOsSleeper(LogOsWait, nullptr);
    ForgetOsWaits();
}

void TempDirTest::TearDown() {
    engine::DisarmOsFaults();
    engine::DisarmAllocFault();
    // Stop the engine while its folder is still current, since it works with relative names, and
    // leave the folder before removing it: Windows refuses to delete a current directory.
    if (engine::EngineStarted) engine::ExitEngine();
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Bytes ReadFileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        if (FileIsThere(name)) ADD_FAILURE() << name << " is there but cannot be read (held open?)";
        return {};
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes HeldFileBytes(const engine::EngineFile& file) {
    const std::string name = file.Name.Str();
    const engine::OsHandle h = file.Handle;
    int64_t position = 0, size = 0;
    // The order matters: the position is saved before the seek to the end, which yields the size,
    // and the last seek rewinds for reading.
    if (h == engine::InvalidHandle || !engine::OsTell(h, position) || !engine::OsSeekEnd(h, size) ||
        size < 0 || !engine::OsSeek(h, 0)) {
        ADD_FAILURE() << "cannot read the held file " << name;
        return {};
    }
    Bytes bytes(static_cast<size_t>(size));
    size_t done = 0;
    while (done < bytes.size()) {
        uint32_t got = 0;
        // A read may return fewer bytes than asked, so the loop continues from done; a read of
        // zero bytes ends it, or it would never finish.
        if (!engine::OsRead(h, std::span<uint8_t>(bytes).subspan(done), got) || got == 0) break;
        done += got;
    }
    // Put the position back even after a short read, before any failure is reported.
    const bool back = engine::OsSeek(h, position);
    if (done != bytes.size() || !back) {
        ADD_FAILURE() << "reading the held file " << name << " stopped at " << done << " of " << size;
        return {};
    }
    return bytes;
}

void WriteFileBytes(const std::string& name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileIsThere(const std::string& name) { return std::filesystem::exists(name); }

int64_t FileBytesSize(const std::string& name) {
    std::error_code ec;
    auto s = std::filesystem::file_size(name, ec);
    return ec ? -1 : static_cast<int64_t>(s);
}

int32_t I32At(const Bytes& b, size_t at) {
    // Widening to unsigned first keeps a top byte of 0x80 or more from shifting into the sign bit
    // of an int; FF FF FF FF gives -1. A read past the end throws.
    return static_cast<int32_t>(static_cast<uint32_t>(b.at(at)) | (static_cast<uint32_t>(b.at(at + 1)) << 8) |
                                (static_cast<uint32_t>(b.at(at + 2)) << 16) |
                                (static_cast<uint32_t>(b.at(at + 3)) << 24));
}

uint16_t U16At(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }

FolderImage SnapshotFolder(std::initializer_list<const engine::EngineFile*> held) {
    FolderImage image;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        const engine::EngineFile* holder = nullptr;
        // Matches only a file opened under its bare name, as the listing yields names without a
        // folder.
        for (const engine::EngineFile* file : held)
            if (file != nullptr && file->Handle != engine::InvalidHandle && file->Name.Str() == name) holder = file;
        image[name] = holder != nullptr ? HeldFileBytes(*holder) : ReadFileBytes(name);
    }
    return image;
}

void RestoreFolder(const FolderImage& image) {
    for (const auto& entry : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(entry.path());
    for (const auto& [name, bytes] : image) WriteFileBytes(name, bytes);
}

DataHeaderView ReadDataHeader(const Bytes& d) {
    // The values follow the field order of DataHeaderView; fewer than 21 bytes throws.
    return {I32At(d, 0), I32At(d, 4), I32At(d, 8), I32At(d, 12), I32At(d, 16), d.at(20)};
}

}  // namespace testing_support
