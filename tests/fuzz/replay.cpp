// Runs one fuzz target's own code (fuzz/<name>_fuzz.cpp, built here without libFuzzer) on its
// seeds (fuzz/corpus/<name>/) and on every input that once failed it (tests/data/<name>/). A
// failed check in the target traps, a sanitizer report ends the process: either fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::is_directory(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

void replay(const std::vector<fs::path>& files) {
    static const bool initialized = [] {
        if (LLVMFuzzerInitialize != nullptr) {
            int argc = 0;
            char** argv = nullptr;
            LLVMFuzzerInitialize(&argc, &argv);
        }
        return true;
    }();
    (void)initialized;
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        testing::internal::CaptureStderr();
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        (void)testing::internal::GetCapturedStderr();
    }
}

TEST(FuzzReplay, Seeds) {
    const auto files = files_in(fs::path(QVDESK_SOURCE_DIR) / "fuzz/corpus" / QVDESK_FUZZ_TARGET);
    EXPECT_FALSE(files.empty()) << "no seeds for " << QVDESK_FUZZ_TARGET;
    replay(files);
}

TEST(FuzzReplay, KeptFinds) {
    replay(files_in(fs::path(QVDESK_SOURCE_DIR) / "tests/data" / QVDESK_FUZZ_TARGET));
}

}  // namespace
