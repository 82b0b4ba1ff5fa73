/*
 * Checks the listing of envelope file names in a directory and the size-limited read of a single
 * file. The tests create real directory entries of several kinds and compare the returned names,
 * bytes or exact error texts.
 */
#include "contact/media/envelope_files.h"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace contact::media {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

TEST(EnvelopeFilesTest, KeepsNonDirectoriesEndingInSarnInByteOrder) {
  testing_support::TempDir tmp;
  // The suffix match is case-sensitive and needs the dot, so a.SARN and sarn drop out, while .sarn
  // counts although nothing precedes the suffix.
  for (const char* name :
       {"pc-9.sarn", "sig-1-0.sarn", "pc-10.sarn", "pc-5.sarn", ".sarn", "a.sarn.tmp", "a.SARN", "a.txt", "sarn"}) {
    std::ofstream(tmp / name) << "x";
  }
  fs::create_directory(tmp / "d.sarn");
  fs::create_directory_symlink(tmp / "d.sarn", tmp / "link-to-dir.sarn");  // counts by its own kind
  // Byte order is not numeric: pc-10 comes before pc-5 because '1' sorts before '5'.
  EXPECT_THAT(envelopeFiles(tmp.str()), Optional(ElementsAre(".sarn", "link-to-dir.sarn", "pc-10.sarn", "pc-5.sarn",
                                                             "pc-9.sarn", "sig-1-0.sarn")));
}

TEST(EnvelopeFilesTest, AMissingDirectoryIsEmptyAndAnyOtherFailureIsAnError) {
  testing_support::TempDir tmp;
  EXPECT_THAT(envelopeFiles((tmp / "missing").string()), Optional(IsEmpty()));
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  EXPECT_THAT(envelopeFiles(""), Optional(IsEmpty()));
  std::ofstream(tmp / "file.sarn") << "x";
  const std::string file = (tmp / "file.sarn").string();
  EXPECT_THAT(envelopeFiles(file), HasErrorText("open " + file + ": not a directory"));
}

TEST(ReadEnvelopeFileTest, OnlyRegularFilesUpToTheCap) {
  testing_support::TempDir tmp;
  const std::string big = (tmp / "big.sarn").string(), fifo = (tmp / "fifo.sarn").string();
  std::ofstream(big) << "x";
  // Growing the one-byte file gives a size of 16777217 without writing that much data.
  fs::resize_file(big, kMaxEnvelopeFileBytes + 1);
  // No writer ever opens this FIFO, so a reader that opened it in blocking mode would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_THAT(readEnvelopeFile(big), HasErrorText("read " + big + ": larger than 16777216 bytes"));
  EXPECT_THAT(readEnvelopeFile(fifo), HasErrorText("read " + fifo + ": not a regular file"));
  // The cap is inclusive: exactly 16777216 bytes are still read.
  fs::resize_file(big, kMaxEnvelopeFileBytes);
  EXPECT_THAT(readEnvelopeFile(big), Optional(testing::SizeIs(kMaxEnvelopeFileBytes)));
}

}  // namespace
}  // namespace contact::media
