// Formatting: the command lines of each kind and of a re-partitioning, the
// eMMC refusal, and real formats of loop images.
#include <gtest/gtest.h>

#include <filesystem>

#include "board_storage.h"
#include "cmd_runner.h"
#include "storage_test_util.h"

namespace fs = std::filesystem;

namespace {

// Checks StorageFormatDevice at two levels. The FormatDry tests only record the commands and
// compare the exact lines, while the FormatReal tests format a loop image and ask blkid and sfdisk
// what came out. In both, a format is started, awaited with StorageFormatJoin, and then judged by
// StorageFormatIsActive and StorageFormatLastResult. Formatting also restarts the mount thread, so
// both fixtures stop it in TearDown, before the temporary root goes away.
const std::string kExt4 = "mkfs.ext4 -O '^has_journal' -E lazy_itable_init=1,lazy_journal_init=1 -F /dev/mmcblk1p1";

// Gives at most n lines. A log shorter than n comes back whole, so the comparison fails with a
// readable difference and nothing is read past the end.
std::vector<std::string> head(const std::vector<std::string>& l, size_t n) {
  return std::vector<std::string>(l.begin(), l.begin() + (long)std::min(n, l.size()));
}

class FormatDry : public ::testing::Test {
 protected:
  void SetUp() override {
    Storage_SetTimeDivisor(20);
    // An empty file is enough as the partition, since the commands are only recorded. Without it
    // the format would end with -1, as the /dev/sda1 test shows.
    root.write("/dev/mmcblk1p1", "");
  }
  void TearDown() override {
    Stop_Mount_Task();
    // The divisor outlasts the fixture, so it is put back for the tests that follow.
    Storage_SetTimeDivisor(1);
  }
  void format(int kind, int init_disk) {
    log.clear();
    // The 128 shows up only in the exFAT command, as "-s 128"; the other kinds take no cluster
    // size from it.
    StorageFormatDevice("/dev/mmcblk1", "/dev/mmcblk1p1", "/sd1", 128, kind, init_disk, 0);
    StorageFormatJoin();
    // What the restarted mount thread does afterwards is not part of the format.
    Stop_Mount_Task();
  }
  unit_test::TempRoot root;
  // Has to stand after root: members are initialised in the order of declaration, and this one
  // needs root.path().
  st::CmdLog log{root.path(), true};
};

TEST_F(FormatDry, CommandLinesOfEachKind) {
  // Only ext4 is checked afterwards: e2fsck -y on a fresh FAT or exFAT card
  // would write an old ext4 backup superblock back over it.
  const std::string check = "e2fsck -fy /dev/mmcblk1p1";
  struct Case {
    int kind;
    std::vector<std::string> lines;
  } cases[] = {
      {STORAGE_FORMAT_FAT, {"mkfs.vfat /dev/mmcblk1p1", "sync", "sync"}},
      {STORAGE_FORMAT_EXT4, {kExt4, "sync", check, "sync"}},
      {STORAGE_FORMAT_EXT4_ALT, {kExt4, "sync", check, "sync"}},
      {STORAGE_FORMAT_EXFAT, {"mkfs.exfat -s 128 /dev/mmcblk1p1", "sync", "sync"}},
  };
  for (Case& c : cases) {
    format(c.kind, 0);
    // A mount follows each format. Whatever the mount thread adds after that is cut off by head().
    c.lines.push_back("mount -o sync /dev/mmcblk1p1 /sd1");
    EXPECT_EQ(head(log.lines(), c.lines.size()), c.lines) << c.kind;
    EXPECT_EQ(StorageFormatIsActive(), 0);
    EXPECT_EQ(StorageFormatLastResult(), 0);
  }
  // Any other kind formats nothing.
  format(0, 0);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("mkfs"), std::string::npos) << line;
    EXPECT_EQ(line.find("e2fsck"), std::string::npos) << line;
  }
  EXPECT_EQ(StorageFormatIsActive(), 0);
}

TEST_F(FormatDry, RePartitionLines) {
  format(STORAGE_FORMAT_EXT4, 1);
  // The order matters: the old partition goes, the new one is made, the kernel reads the table
  // again, and only then can mkfs use the new node.
  EXPECT_EQ(head(log.lines(), 4),
            (std::vector<std::string>{"parted -s /dev/mmcblk1 rm 1", "parted -s /dev/mmcblk1 mkpart primary 1MB 100%",
                                      "partprobe /dev/mmcblk1", kExt4}));
}

TEST_F(FormatDry, EmmcIsNeverRePartitioned) {
  root.write("/dev/mmcblk2p4", "");
  // A thread id of 0 marks the refusal. StorageFormatJoin has to return even so, and the log must
  // stay empty.
  EXPECT_EQ(StorageFormatDevice("/dev/mmcblk2", "/dev/mmcblk2p4", "/record", 64, STORAGE_FORMAT_EXT4, 1, 0),
            (pthread_t)0);
  StorageFormatJoin();
  EXPECT_EQ(log.lines().size(), 0u);
  EXPECT_EQ(StorageFormatIsActive(), 0);
  // A plain format of the record partition is still possible.
  StorageFormatDevice("/dev/mmcblk2", "/dev/mmcblk2p4", "/record", 64, STORAGE_FORMAT_EXT4, 0, 0);
  StorageFormatJoin();
  // Stopped before the log is read, so the thread cannot add lines in between.
  Stop_Mount_Task();
  const auto l = log.lines();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0].rfind("mkfs.ext4", 0), 0u);
  for (const auto& line : l) EXPECT_EQ(line.find("parted"), std::string::npos) << line;
}

TEST_F(FormatDry, MissingPartitionLeavesMountThreadRunning) {
  Start_Mount_Task(nullptr);
  // No /dev/sda1 exists below this root, so the format gives up before mkfs, and the mount thread
  // started above must still be active.
  StorageFormatDevice("/dev/sda", "/dev/sda1", "/sda1", 64, STORAGE_FORMAT_FAT, 0, 0);
  StorageFormatJoin();
  EXPECT_EQ(StorageFormatIsActive(), 0);
  EXPECT_EQ(StorageFormatLastResult(), -1);
  EXPECT_EQ(is_mount_task_active(), 1);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("mkfs"), std::string::npos) << line;
}

// The unit's mkfs.exfat takes sectors per cluster with "-s"; exfatprogs does not.
bool exfat_takes_sectors_per_cluster() {
  std::string out;
  // Help text may go to either stream, so both are captured. A tool that prints no such option
  // counts as not having it.
  cmdr_opts cap{CMDR_CAPTURE | CMDR_MERGE_ERR, &out};
  cmdr_run({"mkfs.exfat", "--help"}, cap);
  return out.find(" -s") != std::string::npos;
}

class FormatReal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!st::have_tools({"losetup", "sfdisk", "blkid", "parted", "partprobe", "mkfs.ext4", "mkfs.vfat", "mkfs.exfat",
                         "e2fsck", "blockdev"},
                        &why))
      GTEST_SKIP() << why;
    if (!st::private_mounts(&why)) GTEST_SKIP() << why;
    // /proc/self/mounts shows the mounts as this process sees them, so the tests' own mounts
    // appear in the unit's mtab.
    st::link_unit("/etc/mtab", "/proc/self/mounts");
  }
  void TearDown() override {
    // The thread goes first; if it were still running, it could mount the partition again after
    // the unmounting.
    Stop_Mount_Task();
    st::unmount_below(root.path());
  }
  std::string blkid_type(const std::string& dev) {
    std::string out;
    cmdr_opts cap{CMDR_CAPTURE | CMDR_DISCARD_ERR, &out};
    // Prints the bare type. The result is empty when blkid finds none, and the trailing newline is
    // cut off for a direct comparison.
    cmdr_run({"blkid", "-o", "value", "-s", "TYPE", dev}, cap);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Unlike the one in FormatDry, this leaves the mount thread running, because the tests look at
  // its state and at the mount.
  void format(int kind, int init_disk) {
    StorageFormatDevice("/dev/mmcblk1", "/dev/mmcblk1p1", "/sd1", 8, kind, init_disk, 0);
    StorageFormatJoin();
  }
  unit_test::TempRoot root;
  st::CmdLog log{root.path(), false};
};

TEST_F(FormatReal, EachKindWhileTheMountThreadRuns) {
  st::DiskImage img(64, {{2048, 2048 * 30}});
  if (!img.ok()) GTEST_SKIP() << img.why();
  img.link_disk("mmcblk1");
  Start_Mount_Task(nullptr);
  struct Case {
    int kind;
    const char* type;
  } cases[] = {{STORAGE_FORMAT_FAT, "vfat"}, {STORAGE_FORMAT_EXT4, "ext4"}, {STORAGE_FORMAT_EXFAT, "exfat"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    if (c.kind == STORAGE_FORMAT_EXFAT && !exfat_takes_sectors_per_cluster()) {
      std::printf("exFAT case skipped: this machine's mkfs.exfat (exfatprogs) has no \"-s\" option\n");
      continue;
    }
    // Where the kernel supports the type, a case leaves the partition mounted at /sd1, so the next
    // one starts from a mounted partition.
    format(c.kind, 0);
    EXPECT_EQ(StorageFormatIsActive(), 0);
    EXPECT_EQ(blkid_type(img.part(1)), c.type);
    if (st::kernel_lacks_fs(c.type).empty()) {
      EXPECT_EQ(StorageFormatLastResult(), 0);
      EXPECT_TRUE(is_mounted("/dev/mmcblk1p1", "/sd1"));
    } else {
      EXPECT_EQ(StorageFormatLastResult(), -1);  // formatted, but this kernel cannot mount it
    }
    EXPECT_EQ(is_mount_task_active(), 1);
  }
}

TEST_F(FormatReal, RePartitionGivesOnePartitionFromOneMegabyte) {
  // Starts at sector 8192, which is 4 MiB, so a start of 2048 afterwards proves that the partition
  // was made anew.
  st::DiskImage img(64, {{8192, 2048 * 20}});
  if (!img.ok()) GTEST_SKIP() << img.why();
  img.link_disk("mmcblk1");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  format(STORAGE_FORMAT_EXT4, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // The wait for the new partition node has to end by finding it, not by running out of time.
  EXPECT_NE(out.find("wait_for_partition: found mmcblk1p1"), std::string::npos) << out;
  EXPECT_EQ(err.find("not found after"), std::string::npos) << err;
  std::string table;
  cmdr_opts cap{CMDR_CAPTURE | CMDR_DISCARD_ERR, &table};
  cmdr_run({"sfdisk", "-d", img.device()}, cap);
  size_t parts = 0;
  // Counts the partition lines of the dump; ++p moves past a match so that it is not found again.
  for (size_t p = 0; (p = table.find(": start=", p)) != std::string::npos; ++p) ++parts;
  EXPECT_EQ(parts, 1u) << table;
  // The 1MB given to parted is decimal, about sector 1953; the partition lands on the aligned
  // sector 2048, which is 1 MiB.
  EXPECT_NE(table.find("start=        2048"), std::string::npos) << table;
  EXPECT_EQ(blkid_type(img.part(1)), "ext4");
  EXPECT_EQ(StorageFormatLastResult(), 0);
}

TEST_F(FormatReal, ReadOnlyMediumFails) {
  st::DiskImage img(64, {{2048, 2048 * 30}});
  if (!img.ok()) GTEST_SKIP() << img.why();
  img.link_disk("mmcblk1");
  cmdr_opts q{CMDR_QUIET};
  ASSERT_EQ(cmdr_run({"blockdev", "--setro", img.part(1)}, q), 0);
  Start_Mount_Task(nullptr);
  testing::internal::CaptureStdout();
  format(STORAGE_FORMAT_EXT4, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Write access comes back as soon as the format is over, so the flag does not stay on the loop
  // partition.
  cmdr_run({"blockdev", "--setrw", img.part(1)}, q);
  EXPECT_EQ(StorageFormatLastResult(), -1);
  EXPECT_EQ(out.find("ret(0) formt"), std::string::npos) << out;
  EXPECT_EQ(StorageFormatIsActive(), 0);
  // A failed format must bring the mount thread back just as a successful one does.
  EXPECT_EQ(is_mount_task_active(), 1);
}

}  // namespace
