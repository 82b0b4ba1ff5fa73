#include "contact/media/envelope_files.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace contact::media {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(EnvelopeFilesTest, KeepsNonDirectoriesEndingInSarnInByteOrder) {
  testing_support::TempDir tmp;
  for (const char* name : {"pc-9.sarn", "sig-1-0.sarn", "pc-10.sarn", "pc-5.sarn", ".sarn", "a.sarn.tmp",
                           "a.SARN", "a.txt", "sarn"}) {
    std::ofstream(tmp / name) << "x";
  }
  fs::create_directory(tmp / "d.sarn");
  fs::create_directory_symlink(tmp / "d.sarn", tmp / "link-to-dir.sarn");  // counts by its own kind
  EXPECT_THAT(envelopeFiles(tmp.str()), ElementsAre(".sarn", "link-to-dir.sarn", "pc-10.sarn", "pc-5.sarn",
                                                    "pc-9.sarn", "sig-1-0.sarn"));
}

TEST(EnvelopeFilesTest, NothingToListIsAnEmptyList) {
  testing_support::TempDir tmp;
  EXPECT_THAT(envelopeFiles((tmp / "missing").string()), IsEmpty());
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  std::ofstream(tmp / "file.sarn") << "x";
  EXPECT_THAT(envelopeFiles((tmp / "file.sarn").string()), IsEmpty());
  EXPECT_THAT(envelopeFiles(""), IsEmpty());
}

}  // namespace
}  // namespace contact::media
