/*
 * Checks the file and directory helpers against a real filesystem and pins down contents,
 * permission bits, error codes and exact message texts. Each filesystem test runs in its own
 * temporary directory, which the fixture creates before the body and removes after it. Most of
 * these tests set up files with write_file_atomic and look at them again with read_file, so a
 * fault in one helper can fail tests named after the other. Some tests change the umask, which
 * belongs to the whole process, or the directory's permissions, and both must be restored before
 * other work depends on them.
 */
#include "base/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace zelm::fs {
namespace {

// A fresh directory per test, removed afterwards.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelm-fs-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and dir_ is
    // copied only afterwards. If it fails, gtest skips the test body but still runs TearDown, with
    // dir_ empty.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Without write permission on the directory, remove_all could not unlink its entries, so the
    // owner's rights are added back first. Errors go into ec so that cleanup doesn't throw.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Counts direct children only, hidden names included, which is how a leftover temporary file
  // would show up.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                  std::filesystem::directory_iterator()));
  }
  // Uses lstat, so a symlink would report its own mode and not its target's. The mask drops the
  // file type and keeps the permission, setuid, setgid and sticky bits.
  static mode_t mode_of(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static bool running_as_root() { return ::geteuid() == 0; }

  std::string dir_;
};

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask() returns the previous mask, so one call both sets and saves.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  // Runs on an early return from a failed ASSERT too, so the mask doesn't leak into later tests.
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(ParentPath, Table) {
  struct Case {
    std::string_view path, parent;
  };
  // The edge cases are a trailing slash, which is dropped before the last component is removed
  // ("a/b/" gives "a"), the root, which is its own parent, and a bare name, which gives an empty
  // parent.
  const Case cases[] = {
      {"a/b/c", "a/b"}, {"/c", "/"}, {"c", ""}, {"a/b/", "a"}, {"/", "/"}, {"", ""}, {"/a/b", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
}

TEST_F(FsTest, ReadWholeFile) {
  ASSERT_TRUE(write_file_atomic(path("f"), std::string_view("hello\nworld")).has_value());
  EXPECT_EQ(read_file(path("f")).value(), "hello\nworld");
  // An empty file must read as success with an empty string, not as an error.
  ASSERT_TRUE(write_file_atomic(path("empty"), std::string_view("")).has_value());
  EXPECT_EQ(read_file(path("empty")).value(), "");
}

TEST_F(FsTest, ReadMissingFile) {
  auto got = read_file(path("missing"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, FsErrorCode::NotFound);
  EXPECT_EQ(got.error().os_errno, ENOENT);
  EXPECT_EQ(got.error().message(),
            "read " + path("missing") + ": No such file or directory (os error 2)");
  // message() puts operation and cause on one line, while the report splits them into a headline
  // and a cause.
  EXPECT_EQ(got.error().to_error().report(),
            "Error: read " + path("missing") +
                "\n\nCaused by:\n    No such file or directory (os error 2)");
}

TEST_F(FsTest, ReadDirectoryIsWrongKind) {
  auto got = read_file(dir_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, FsErrorCode::WrongKind);
  EXPECT_EQ(got.error().detail, "Is a directory (os error 21)");
}

TEST_F(FsTest, ReadRespectsSizeLimit) {
  ASSERT_TRUE(write_file_atomic(path("f"), std::string_view("12345")).has_value());
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
  EXPECT_EQ(read_file(path("f"), 5).value(), "12345");
  auto got = read_file(path("f"), 4);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, FsErrorCode::TooLarge);
  EXPECT_EQ(got.error().message(), "read " + path("f") + ": file is larger than 4 bytes");
}

TEST_F(FsTest, ReadUnreadableFile) {
  if (running_as_root()) GTEST_SKIP() << "permission checks do not apply to root";
  // The write itself must succeed with mode 0000; only opening the file afterwards is refused.
  ASSERT_TRUE(write_file_atomic(path("secret"), std::string_view("x"), 0000).has_value());
  auto got = read_file(path("secret"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, FsErrorCode::PermissionDenied);
  EXPECT_EQ(got.error().detail, "Permission denied (os error 13)");
}

TEST_F(FsTest, AtomicWriteSetsExactModeDespiteUmask) {
  // A mode merely passed to open() would be cut down by this mask: 0644 would become 0600. Seeing
  // 0644 below shows that the requested bits survive.
  ScopedUmask mask(077);
  ASSERT_TRUE(write_file_atomic(path("private"), std::string_view("k"), 0600).has_value());
  ASSERT_TRUE(write_file_atomic(path("public"), std::string_view("p"), 0644).has_value());
  EXPECT_EQ(mode_of(path("private")), 0600u);
  EXPECT_EQ(mode_of(path("public")), 0644u);
}

TEST_F(FsTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  ASSERT_TRUE(write_file_atomic(path("f"), std::string_view("old contents")).has_value());
  // The new text is shorter on purpose: overwriting in place without truncating would leave "new
  // contents".
  ASSERT_TRUE(write_file_atomic(path("f"), std::string_view("new")).has_value());
  EXPECT_EQ(read_file(path("f")).value(), "new");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FsTest, AtomicWriteReplacesSymlinkWithoutFollowingIt) {
  ASSERT_TRUE(write_file_atomic(path("target"), std::string_view("keep")).has_value());
  std::filesystem::create_symlink(path("target"), path("link"));
  // Following the link would put "new" into the target; instead the link's own directory entry
  // becomes a regular file.
  ASSERT_TRUE(write_file_atomic(path("link"), std::string_view("new")).has_value());
  EXPECT_EQ(read_file(path("target")).value(), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path("link")));
  EXPECT_EQ(read_file(path("link")).value(), "new");
}

TEST_F(FsTest, AtomicWriteBinaryContents) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xff, 0x10, 0x00};
  ASSERT_TRUE(write_file_atomic(path("bin"), bytes).has_value());
  // The explicit length is needed because the literal starts with a zero byte, where the plain
  // constructor would stop and give an empty string.
  EXPECT_EQ(read_file(path("bin")).value(), std::string("\x00\xff\x10\x00", 4));
}

TEST_F(FsTest, AtomicWriteIntoMissingDirectory) {
  // The parent directory is not created on demand, so the failure already appears when the
  // temporary file is made.
  auto got = write_file_atomic(path("nope/f"), std::string_view("x"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, FsErrorCode::NotFound);
  EXPECT_EQ(got.error().message(), "create temporary file for " + path("nope/f") +
                                       ": No such file or directory (os error 2)");
}

TEST_F(FsTest, AtomicWriteOverDirectoryFailsAndCleansUp) {
  ASSERT_TRUE(create_directories(path("d")).has_value());
  // This fails at the replace step, when a temporary already exists, hence the entry count at the
  // end.
  auto got = write_file_atomic(path("d"), std::string_view("x"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, FsErrorCode::WrongKind);
  EXPECT_EQ(got.error().message(), "replace " + path("d") + ": Is a directory (os error 21)");
  EXPECT_EQ(entries(), 1u);  // only "d": the temporary is gone
}

TEST_F(FsTest, AtomicWriteIntoUnwritableDirectory) {
  if (running_as_root()) GTEST_SKIP() << "permission checks do not apply to root";
  ASSERT_TRUE(write_file_atomic(path("f"), std::string_view("old")).has_value());
  // Read and execute without write still lets "f" be opened, but no new entry can be made beside
  // it. The write needs one for its temporary file, so it fails and the old contents stay.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_exec);
  auto got = write_file_atomic(path("f"), std::string_view("new"));
  // Restored before the assertions, since a failing ASSERT returns at once.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, FsErrorCode::PermissionDenied);
  EXPECT_EQ(got.error().message(),
            "create temporary file for " + path("f") + ": Permission denied (os error 13)");
  EXPECT_EQ(read_file(path("f")).value(), "old");
}

TEST_F(FsTest, CreateDirectoriesMakesAncestorsUnderUmask) {
  ScopedUmask mask(022);
  // Directories, unlike atomically written files, do obey the umask: 0700 loses nothing to 022,
  // while 0777 becomes 0755. Ancestors get the same mode as the last component, and doubled or
  // trailing slashes are ignored.
  ASSERT_TRUE(create_directories(path("a/b//c/"), 0700).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c")));
  EXPECT_EQ(mode_of(path("a")), 0700u);
  EXPECT_EQ(mode_of(path("a/b/c")), 0700u);
  ASSERT_TRUE(create_directories(path("logs"), 0777).has_value());
  EXPECT_EQ(mode_of(path("logs")), 0755u);
}

TEST_F(FsTest, CreateDirectoriesAcceptsExistingDirectory) {
  ASSERT_TRUE(create_directories(path("a")).has_value());
  EXPECT_TRUE(create_directories(path("a")).has_value());
  EXPECT_TRUE(create_directories(dir_).has_value());
  EXPECT_TRUE(create_directories("/").has_value());
}

TEST_F(FsTest, CreateDirectoriesRefusesFileInTheWay) {
  ASSERT_TRUE(write_file_atomic(path("f"), std::string_view("x")).has_value());
  // Both paths must blame "f", the component in the way, even when the requested path goes
  // further.
  for (const std::string& p : {path("f"), path("f/sub")}) {
    auto got = create_directories(p);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_EQ(got.error().code, FsErrorCode::WrongKind) << p;
    EXPECT_EQ(got.error().message(),
              "create directory " + path("f") + ": Not a directory (os error 20)");
  }
}

TEST_F(FsTest, CreateDirectoriesEmptyPath) {
  auto got = create_directories("");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, FsErrorCode::NotFound);
}

TEST_F(FsTest, CreateDirectoriesInUnwritableParent) {
  if (running_as_root()) GTEST_SKIP() << "permission checks do not apply to root";
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_exec);
  // The message names "x", the first directory that could not be made, and not the full path.
  auto got = create_directories(path("x/y"));
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, FsErrorCode::PermissionDenied);
  EXPECT_EQ(got.error().message(),
            "create directory " + path("x") + ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace zelm::fs
