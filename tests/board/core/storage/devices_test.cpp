// The storage device table and device information on loop images linked as
// the SD card and the USB disk.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "board_storage.h"
#include "cmd_runner.h"
#include "storage_test_util.h"

namespace fs = std::filesystem;

namespace {

// Checks what GetDeviceInfo and its companions report, first with no device present and then on
// disk images linked below the temporary root. info() gathers the outputs of one GetDeviceInfo
// call in this struct, so a test can compare them field by field. The image tests format and mount
// real file systems and are skipped where tools, images or private mounts cannot be had. Sizes are
// in KiB.
struct Info {
  int result, status, kind;
  uint32_t size, total, used, free_kb;
  char name[8];
};

Info info(int index) {
  Info i{};
  // The pattern shows up any byte of the name buffer that the call leaves unwritten; the
  // comparison over all 8 bytes relies on it.
  std::memset(i.name, 0x55, sizeof i.name);
  i.result = GetDeviceInfo(index, i.name, &i.status, &i.kind, &i.size, &i.total, &i.used, &i.free_kb);
  return i;
}

TEST(DeviceTable, OutsideTheTable) {
  unit_test::TempRoot root;
  for (int index : {3, -1}) {
    Info i{};
    i.status = 77;
    EXPECT_EQ(GetDeviceInfo(index, i.name, &i.status, &i.kind, &i.size, &i.total, &i.used, &i.free_kb), -1);
    EXPECT_EQ(i.status, 77);  // nothing written
    EXPECT_EQ(get_device_mount_point(index), "");
    char n[15] = "x";
    uint32_t size = 5;
    int kind = 5;
    EXPECT_EQ(GetDeviceInfoToFormat(index, n, n, n, &size, &kind), -1);
    EXPECT_EQ(size, 5u);
  }
  // Nothing present: status 0, -1, and the mount point in the name buffer.
  const char* expect[] = {"/sd1", "/sda1", "/record"};
  for (int index = 0; index < 3; ++index) {
    Info i = info(index);
    EXPECT_EQ(i.result, -1);
    EXPECT_EQ(i.status, STORAGE_STATUS_MISSING);
    // Zero-filled, so the bytes behind the name must be 0 as well. "/record" has 7 characters and
    // fills the buffer exactly with its terminator.
    char want[8] = {};
    std::memcpy(want, expect[index], std::strlen(expect[index]) + 1);
    EXPECT_EQ(std::memcmp(i.name, want, 8), 0) << index;
  }
  // Preset to a value neither call returns, so both results must really have been written. No
  // /dev/sda was made here, so the kind does not depend on the disk being present.
  int kind = 9;
  EXPECT_TRUE(get_device_type("/dev/sda", &kind));
  EXPECT_EQ(kind, STORAGE_KIND_USB);
  EXPECT_FALSE(get_device_type("/dev/sdb", &kind));
  EXPECT_EQ(kind, -1);
}

class DeviceInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!st::have_tools({"losetup", "sfdisk", "blkid", "mkfs.ext4", "df"}, &why)) GTEST_SKIP() << why;
    if (!st::private_mounts(&why)) GTEST_SKIP() << why;
  }
  // Runs before the fixture's members are destroyed, so root still exists while its mounts are
  // taken down.
  void TearDown() override { st::unmount_below(root.path()); }
  unit_test::TempRoot root;
  cmdr_opts q{CMDR_QUIET};
};

TEST_F(DeviceInfo, DiskWithoutPartition) {
  st::DiskImage img(16);
  if (!img.ok()) GTEST_SKIP() << img.why();
  img.link_disk("sda");
  const Info i = info(STORAGE_INDEX_USB);
  EXPECT_EQ(i.result, 1);
  EXPECT_EQ(i.status, STORAGE_STATUS_NO_PARTITION);
  EXPECT_EQ(i.size, 16u * 1024);
  EXPECT_EQ(i.kind, 0);
  EXPECT_EQ(i.total, 0u);
}

std::vector<uint64_t> df_bytes(const std::string& dir) {
  std::string out;
  cmdr_opts cap{CMDR_CAPTURE, &out};
  // Asks for bytes because df rounds larger blocks up, whereas the expected values are cut down by
  // dividing by 1024.
  cmdr_run({"df", "-B1", "--output=size,used,avail", dir}, cap);
  std::istringstream in(out);
  std::string header;
  std::getline(in, header);
  uint64_t a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  return {a, b, c};
}

TEST_F(DeviceInfo, PartitionUnmountedThenMountedByKind) {
  // The partition starts at sector 2048 and is 2048 * 30 sectors of 512 bytes long, which is 30
  // MiB of the 64 MiB disk.
  st::DiskImage img(64, {{2048, 2048 * 30}});
  if (!img.ok()) GTEST_SKIP() << img.why();
  img.link_disk("mmcblk1");
  Info i = info(STORAGE_INDEX_SD);
  EXPECT_EQ(i.result, 1);
  EXPECT_EQ(i.status, STORAGE_STATUS_UNMOUNTED);
  EXPECT_EQ(i.size, 64u * 1024);
  EXPECT_EQ(i.total, 30u * 1024);
  EXPECT_EQ(i.used, 0u);

  // 15 bytes just hold "/dev/mmcblk1p1", which is 14 characters and the terminator.
  char disk[15], part[15], mp[15];
  uint32_t size = 0;
  int kind = -1;
  ASSERT_EQ(GetDeviceInfoToFormat(STORAGE_INDEX_SD, disk, part, mp, &size, &kind), 0);
  EXPECT_STREQ(disk, "/dev/mmcblk1");
  EXPECT_STREQ(part, "/dev/mmcblk1p1");
  EXPECT_STREQ(mp, "/sd1");
  EXPECT_EQ(size, 64u * 1024);
  EXPECT_EQ(kind, 0);

  struct Kind {
    std::vector<std::string> mkfs;
    const char* type;
    int kind;
  } kinds[] = {
      {{"mkfs.vfat", "-S", "512", "-s", "1"}, "vfat", STORAGE_FS_FAT},
      {{"mkfs.ext4", "-q", "-F"}, "ext4", STORAGE_FS_EXT},
      {{"mkfs.exfat"}, "exfat", STORAGE_FS_EXFAT},
  };
  fs::create_directories(root.at("/sd1"));
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.type);
    std::string why;
    if (!st::have_tools({k.mkfs[0]}, &why)) {
      // A missing mkfs tool fails the test instead of skipping it, but the other kinds still run.
      ADD_FAILURE() << why;
      continue;
    }
    auto argv = k.mkfs;
    argv.push_back(img.part(1));
    ASSERT_EQ(cmdr_run(argv, q), 0);
    // The kind comes from blkid's TYPE, also where SEC_TYPE comes first.
    int fk = -1;
    EXPECT_TRUE(get_format_type("/dev/mmcblk1p1", &fk));
    EXPECT_EQ(fk, k.kind);
    // Formatting and detection need only the tools; mounting also needs the kernel's support, so
    // only that half is left out.
    const std::string lacks = st::kernel_lacks_fs(k.type);
    if (!lacks.empty()) {
      std::printf("mounted %s case skipped: %s\n", k.type, lacks.c_str());
      continue;
    }
    ASSERT_EQ(cmdr_run({"mount", img.part(1), root.at("/sd1")}, q), 0);
    i = info(STORAGE_INDEX_SD);
    // df has to be read while the partition is mounted. The umount follows before the checks,
    // because the next kind formats the same partition.
    const auto df = df_bytes(root.at("/sd1"));
    cmdr_run({"umount", root.at("/sd1")}, q);
    EXPECT_EQ(i.result, 1);
    EXPECT_EQ(i.status, STORAGE_STATUS_MOUNTED);
    EXPECT_EQ(i.kind, k.kind);
    // Once mounted, size means the partition, 30 * 1024 = 30720, where it was the whole disk's
    // 65536 before. The total now comes from the file system.
    EXPECT_EQ(i.size, 30u * 1024);
    EXPECT_EQ(i.total, df[0] / 1024);
    EXPECT_EQ(i.used, df[1] / 1024);
    EXPECT_EQ(i.free_kb, df[2] / 1024);
  }
}

}  // namespace
