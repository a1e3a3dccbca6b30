/*
 * Exercises write_file_atomically against a real folder, checking the result it returns, the bytes
 * left under the target name and, in several tests, the folder's full listing. The listing matters
 * because a save goes through a temporary file beside the target, which must be gone whether the
 * save succeeded, failed or threw. Disk-full cases are forced with ScopedWriteFailure, whose limit
 * is one process-wide value that its destructor switches off, so two of them must not overlap.
 */
#include "core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "core/image_io.h"
#include "testing/temp_dir_fixture.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public TempDir {
 protected:
  // Every name in the folder, sorted: shows left-over temporary files.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    // Hidden entries are listed too, which the check depends on: temporary names begin with a dot.
    // The iteration order is unspecified, hence the sort.
    for (const auto& entry : fs::directory_iterator(dir_)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(AtomicFile, WritesANewFileAndReplacesAnOldOne) {
  std::string reason;
  ASSERT_TRUE(write_file_atomically(path("out.json"), "first", &reason)) << reason;
  EXPECT_EQ(file_bytes("out.json"), "first");
  // At 200000 bytes this exceeds the 65536-byte stream buffer and is written straight to the
  // descriptor, while "first" leaves the buffer only at the flush.
  ASSERT_TRUE(write_file_atomically(path("out.json"), std::string(200000, 'x'), &reason)) << reason;
  EXPECT_EQ(file_bytes("out.json"), std::string(200000, 'x'));
  // Empty content makes no write call at all, yet the rename still happens and the old bytes go.
  ASSERT_TRUE(write_file_atomically(path("out.json"), "", &reason)) << reason;
  EXPECT_EQ(file_bytes("out.json"), "");
  EXPECT_EQ(names(), std::vector<std::string>{"out.json"});
}

TEST_F(AtomicFile, StreamWriterSeesAStreamAndCanRefuse) {
  ASSERT_TRUE(write_file_atomically(path("out.txt"), [](std::ostream& out) {
    for (int i = 0; i < 3; ++i) out << i << ',';
    return true;
  }));
  EXPECT_EQ(file_bytes("out.txt"), "0,1,2,");
  std::string reason;
  // The comma discards the stream's state and returns false, so the writer refuses although the
  // stream is healthy. With no errno recorded, the reason carries no cause in parentheses.
  EXPECT_FALSE(write_file_atomically(
      path("out.txt"), [](std::ostream& out) { return static_cast<bool>(out << "half"), false; }, &reason));
  EXPECT_EQ(reason, "The file cannot be written.");
  EXPECT_EQ(file_bytes("out.txt"), "0,1,2,");
  // The exception passes through to the caller; on the way the descriptor is closed and the
  // guard's destructor unlinks the temporary.
  EXPECT_THROW(write_file_atomically(path("out.txt"),
                                     [](std::ostream& out) -> bool {
                                       out << "partial";
                                       throw std::bad_alloc();
                                     }),
               std::bad_alloc);
  EXPECT_EQ(file_bytes("out.txt"), "0,1,2,");
  EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

// A disk that fills up at any point of the save: the old file stays whole
// and no temporary file is left behind; a new file is not created.
TEST_F(AtomicFile, AFailedWriteKeepsTheOldFile) {
  const std::string old_content = "the good old content";
  const std::string content(300000, 'n');  // larger than the write buffer
  // The limits cover the first write, a cut after one byte, the buffer size and one byte short of
  // the end. With 299999, the last byte finds written_ at the limit and gets ENOSPC.
  for (int64_t fail_after : {int64_t{0}, int64_t{1}, int64_t{65536}, int64_t{299999}}) {
    write_file("kept.bin", old_content);
    std::string reason;
    {
      ScopedWriteFailure full_disk(fail_after);
      EXPECT_FALSE(write_file_atomically(path("kept.bin"), content, &reason)) << fail_after;
      // Bytes are counted per file, so this save has the whole limit again despite the one before
      // it.
      EXPECT_FALSE(write_file_atomically(path("new.bin"), content)) << fail_after;
    }
    EXPECT_EQ(reason, "The file cannot be written (No space left on device).");
    EXPECT_EQ(file_bytes("kept.bin"), old_content) << fail_after;
    EXPECT_EQ(names(), std::vector<std::string>{"kept.bin"}) << fail_after;
  }
  EXPECT_TRUE(write_file_atomically(path("kept.bin"), content));  // the seam is gone again
  EXPECT_EQ(file_bytes("kept.bin"), content);
}

TEST_F(AtomicFile, AFailedBmpSaveKeepsTheOldPicture) {
  const DisplayBuffer picture(6 * 4, 0x00336699);
  ASSERT_TRUE(write_bmp(path("pane.bmp"), picture, 6, 4));
  const std::string saved = file_bytes("pane.bmp");
  const DisplayBuffer other(6 * 4, 0x00FFFFFF);
  // A limit only causes a failure while it is below the size of the saved file, so a smaller
  // picture could make these saves succeed.
  for (int64_t fail_after : {int64_t{0}, int64_t{54}, int64_t{80}}) {
    ScopedWriteFailure full_disk(fail_after);
    EXPECT_FALSE(write_bmp(path("pane.bmp"), other, 6, 4));
  }
  EXPECT_EQ(file_bytes("pane.bmp"), saved);
  EXPECT_EQ(names(), std::vector<std::string>{"pane.bmp"});
}

TEST_F(AtomicFile, ALinkIsFollowedAndKept) {
  write_file("real.txt", "old");
  // The link's target is relative and has to be resolved against the link's own folder, not the
  // working directory.
  fs::create_symlink("real.txt", dir_ / "link.txt");
  ASSERT_TRUE(write_file_atomically(path("link.txt"), "new"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
  EXPECT_EQ(file_bytes("real.txt"), "new");
}

TEST_F(AtomicFile, AReplacedFileKeepsItsPermissions) {
  write_file("script.sh", "old");
  // These bits are 0740, which a new file created with 0666 less the umask cannot have, so they
  // must come from the old file.
  fs::permissions(path("script.sh"), fs::perms::owner_all | fs::perms::group_read);
  ASSERT_TRUE(write_file_atomically(path("script.sh"), "new"));
  EXPECT_EQ(fs::status(path("script.sh")).permissions(), fs::perms::owner_all | fs::perms::group_read);
}

TEST_F(AtomicFile, FoldersMissingFoldersAndDevices) {
  std::string reason;
  EXPECT_FALSE(write_file_atomically(dir_.string(), "x", &reason));
  EXPECT_EQ(reason, "The file cannot be written (Is a directory).");
  // Here it is opening the temporary that fails; ENOENT ends the attempts at once, as only a name
  // already taken is retried.
  EXPECT_FALSE(write_file_atomically(path("no/such/folder/out.bmp"), "x", &reason));
  EXPECT_EQ(reason, "The file cannot be written (No such file or directory).");
  if (fs::exists("/dev/full")) {
    // A device cannot be replaced: it is written in place, and fails there.
    EXPECT_FALSE(write_file_atomically("/dev/full", std::string(100000, 'x'), &reason));
    EXPECT_EQ(reason, "The file cannot be written (No space left on device).");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
  }
  if (fs::exists("/dev/null")) {
    // Writing in place skips fsync, which can fail on a device that does not support it.
    EXPECT_TRUE(write_file_atomically("/dev/null", "x"));
  }
}

}  // namespace
}  // namespace korvane
