/*
 * Exercises write_file_atomically and read_file against real files, each test in a temporary
 * directory of its own. The write tests check the resulting bytes, mode and directory listing,
 * since a leftover temporary file would show up only in the listing. On failure they compare the
 * error text and check that what stood at the path before is still there. The read tests separate
 * an empty result, which is a successful read, from nullopt, which is a failed one.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/process_limits.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedFileSizeLimit;
using test::ScopedUmask;
using test::TempDir;
using ::testing::ElementsAre;

using test::mode_of;
using test::names_in;

TEST(WriteFileAtomically, GivesTheContentAndTheAskedPermissions) {
  struct Case {
    mode_t umask;
    mode_t mode;
    Permissions permissions;
    std::optional<mode_t> old_file;  // the mode of a file already at the path
    mode_t expected;
  };
  // Masked modes lose the umask's bits: 0666 with umask 027 gives 0640. Exact modes ignore it:
  // umask 0277 would cut 0600 down to 0400, yet 0600 is expected. Where an old file exists, its
  // mode must not carry over to the new one.
  for (const Case& c : {
           Case{022, 0666, Permissions::kMaskedByUmask, std::nullopt, 0644},
           Case{027, 0666, Permissions::kMaskedByUmask, std::nullopt, 0640},
           Case{0, 0640, Permissions::kMaskedByUmask, 0600, 0640},
           Case{0277, 0600, Permissions::kExact, std::nullopt, 0600},
           Case{0, 0600, Permissions::kExact, 0777, 0600},
           Case{0, 0640, Permissions::kExact, 0600, 0640},
       }) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask " << c.umask << ", mode " << c.mode);
    TempDir dir;
    if (c.old_file) {
      test::write_file(dir / "file.txt", "an older and longer content");
      fs::permissions(dir / "file.txt", static_cast<fs::perms>(*c.old_file));
    }
    // The umask belongs to the whole process, so it is changed only around the call under test,
    // after the old file has been set up.
    Result<void> written = [&] {
      ScopedUmask mask(c.umask);
      return write_file_atomically(dir.path(), "file.txt", "new", c.mode, c.permissions);
    }();
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(test::read_file(dir / "file.txt"), "new");
    EXPECT_EQ(mode_of(dir / "file.txt"), c.expected);
    EXPECT_THAT(names_in(dir.path()), ElementsAre("file.txt"));
  }
}

TEST(WriteFileAtomically, FailureLeavesTheOldFileAndNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    // In bytes; 0 sets no limit.
    std::size_t file_size_limit;
    const char* error;
  };
  const std::string long_content(4096, 'x');
  for (const Case& c : {
           Case{"WriteFailsHalfWay",
                [](const fs::path& dir) { test::write_file(dir / "f", "old"); }, 100,
                "File too large"},
           Case{"DirectoryAtThePath",
                [](const fs::path& dir) { fs::create_directories(dir / "f" / "inside"); }, 0,
                "Is a directory"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir.path());
    // Taken after prepare, so that any extra name found later comes from the failed write.
    const std::vector<std::string> before = names_in(dir.path());
    Result<void> written = [&] {
      // Ends with the lambda, so the checks below run without the limit. With 100 bytes allowed,
      // the 4096-byte content fails part way through.
      std::optional<ScopedFileSizeLimit> limit;
      if (c.file_size_limit > 0) limit.emplace(c.file_size_limit);
      return write_file_atomically(dir.path(), "f", long_content, 0600, Permissions::kExact);
    }();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.error);
    EXPECT_EQ(names_in(dir.path()), before);
    // In the directory case there is no old content to read; the listing above already shows that
    // the entry is still there.
    if (fs::is_regular_file(dir / "f")) {
      EXPECT_EQ(test::read_file(dir / "f"), "old");
    }
  }
}

TEST(WriteFileAtomically, MissingDirectoryIsTheSystemsText) {
  TempDir root;
  Result<void> written =
      write_file_atomically(root / "missing", "f", "x", 0600, Permissions::kMaskedByUmask);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST(ReadFile, GivesTheBytesOrNothing) {
  TempDir dir;
  // Longer than one read, with bytes that are no text.
  std::string bytes(10000, 'b');
  // A reader that treated the content as a C string would stop here and return nothing.
  bytes[0] = '\0';
  bytes[5000] = '\xFF';
  test::write_file(dir / "bytes", bytes);
  test::write_file(dir / "empty", "");
  fs::create_directory(dir / "directory");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // Reading this kernel file at offset 0 fails with an input/output error, even as root.
  fs::create_symlink("/proc/self/mem", dir / "failing");

  EXPECT_EQ(read_file(dir / "bytes"), bytes);
  EXPECT_EQ(read_file(dir / "empty"), "");
  EXPECT_EQ(read_file(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_file(dir / "directory"), std::nullopt);
  EXPECT_EQ(read_file(dir / "dangling"), std::nullopt);
  EXPECT_EQ(read_file(dir / "failing"), std::nullopt);
}

TEST(ReadFile, FifoWithoutWriterDoesNotBlock) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on another thread so that a blocked open shows up as a timeout instead of hanging the
  // test here.
  auto read = std::async(std::launch::async, [&] { return read_file(fifo); });
  if (read.wait_for(10s) != std::future_status::ready) {
    // Lets a reader stuck in open() go, so that the test can end.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK, opening for writing fails when no reader has the FIFO open, so there may be
    // nothing to close. Closing the writer gives a released reader its end of file.
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "read_file blocked on a FIFO without a writer";
  }
  // Waits for the reader to finish; with no writer the FIFO is at end of file at once, which
  // counts as empty content and not as a failure.
  EXPECT_EQ(read.get(), "");
}

}  // namespace
}  // namespace korvane
