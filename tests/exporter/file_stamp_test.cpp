// A file's stamp: what the files read again are watched by. A rewrite of the
// same size within a second, and a replacement by a rename, each give
// another stamp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "exporter/config/file_stamp.h"

namespace {

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class FileStamp : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("file-stamp-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string path(const char* name) const {
        return (folder_ / name).string();
    }

    std::filesystem::path folder_;
};

TEST_F(FileStamp, AFileThatIsNotThereHasTheEmptyStamp) {
    const file_stamp missing = stamp_of(path("missing.yml"));
    EXPECT_EQ(missing.size, -1);
    EXPECT_EQ(missing.modified, 0);
    EXPECT_EQ(missing.file, 0U);
}

TEST_F(FileStamp, ARewriteOfTheSameSizeWithinASecondIsAChange) {
    const std::string file = path("servers.yml");
    write_file(file, "one");
    const file_stamp before = stamp_of(file);
    EXPECT_EQ(before.size, 3);
    EXPECT_EQ(stamp_of(file), before);
    // Past the file systems' coarsest tick, well within one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_file(file, "two");
    EXPECT_NE(stamp_of(file), before);
}

TEST_F(FileStamp, AFileReplacedByARenameIsAnotherFile) {
    const std::string file = path("web.yml");
    const std::string fresh = path("web.yml.new");
    write_file(file, "one");
    const file_stamp before = stamp_of(file);
    write_file(fresh, "two");
    std::filesystem::rename(fresh, file);  // in place of the file, as an editor saves
    const file_stamp after = stamp_of(file);
    EXPECT_NE(before.file, 0U);
    EXPECT_NE(after.file, before.file);
    EXPECT_EQ(after.device, before.device);
}

}  // namespace
