// Media list from the mount table, sizes, the medium in use, and the mount
// thread on a loop image linked as the SD card's partition.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "board_storage.h"
#include "cmd_runner.h"
#include "storage_test_util.h"

namespace fs = std::filesystem;

namespace {

struct Row {
  std::string device, dir;
  int kind, fs;
};

std::vector<Row> rows(MountList_t* l) {
  std::vector<Row> out;
  for (MountEntry_t* e = l ? l->head : nullptr; e; e = e->next)
    out.push_back({e->device, e->mount_point, e->device_kind, e->fs_kind});
  return out;
}

class MediaList : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/sd1", "/sda1", "/record", "/management", "/var/run/x", "/nas/video", "/media/usb", "/other"})
      fs::create_directories(root.at(d));
    const std::string R = root.path();
    root.write("/etc/mtab",
               "/dev/mmcblk1p1 " + R + "/sd1 vfat rw,sync 0 0\n"
               "/dev/mmcblk2p3 " + R + "/management ext4 rw 0 0\n"
               "/dev/mmcblk2p3 " + R + "/other ext4 rw 0 0\n"
               "/dev/mmcblk2p4 " + R + "/record ext4 rw 0 0\n"
               "/dev/vda1 / ext4 rw 0 0\n"
               "/dev/sdb1 " + R + "/var/run/x ext3 rw 0 0\n"
               "/dev/sdc1 " + R + "/nas/video ext4 rw 0 0\n"
               "/dev/sdd1 " + R + "/gone ext4 rw 0 0\n"
               "/dev/sda1 " + R + "/sda1 exfat rw 0 0\n"
               "tmpfs " + R + "/other tmpfs rw 0 0\n"
               "/dev/fuse7 " + R + "/media/usb fuseblk rw 0 0\n"
               "/dev/sda1 " + R + "/sda1 ntfs3 rw 0 0\n");
  }
  unit_test::TempRoot root;
};

TEST_F(MediaList, FiltersKindsAndOrder) {
  MountList_t* l = nullptr;
  ASSERT_EQ(Storage_GetMountList(&l), 4);
  const auto r = rows(l);
  Storage_FreeMountList(l);
  ASSERT_EQ(r.size(), 4u);
  // Last line first; the machine's own disk, "run", "nas", "/management",
  // the eMMC management partition, kernel exFAT and tmpfs are left out.
  EXPECT_EQ(r[0].device, "/dev/sda1");
  EXPECT_EQ(r[0].dir, "/sda1");
  EXPECT_EQ(r[0].kind, STORAGE_KIND_USB);
  EXPECT_EQ(r[0].fs, STORAGE_FS_NTFS);
  EXPECT_EQ(r[1].dir, "/media/usb");
  EXPECT_EQ(r[1].fs, STORAGE_FS_EXFAT);
  EXPECT_EQ(r[1].kind, STORAGE_KIND_SD);
  EXPECT_EQ(r[2].device, "/dev/mmcblk2p4");
  EXPECT_EQ(r[2].kind, STORAGE_KIND_EMMC);
  EXPECT_EQ(r[2].fs, STORAGE_FS_EXT);
  EXPECT_EQ(r[3].device, "/dev/mmcblk1p1");
  EXPECT_EQ(r[3].dir, "/sd1");
  EXPECT_EQ(r[3].fs, STORAGE_FS_FAT);

  // The unfiltered list keeps "run", "nas" and a directory that is gone.
  ASSERT_EQ(Storage_GetMountList_2(&l), 7);
  std::vector<std::string> dirs;
  for (const auto& x : rows(l)) dirs.push_back(x.dir);
  Storage_FreeMountList(l);
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/var/run/x"), dirs.end());
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/nas/video"), dirs.end());
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/gone"), dirs.end());
  EXPECT_EQ(std::find(dirs.begin(), dirs.end(), "/other"), dirs.end());

  EXPECT_TRUE(is_mounted("/dev/mmcblk1p1", "/sd1"));
  EXPECT_FALSE(is_mounted("/dev/sda1", "/sd1"));
  EXPECT_TRUE(is_mountpoint_active("/nas/video"));
  EXPECT_FALSE(is_mountpoint_active("/sd"));
}

TEST_F(MediaList, MissingTableIsEmpty) {
  fs::remove(root.at("/etc/mtab"));
  MountList_t* l = reinterpret_cast<MountList_t*>(0x1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Storage_GetMountList(&l), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error setmntent"), std::string::npos);
  EXPECT_EQ(l, reinterpret_cast<MountList_t*>(0x1));  // left unwritten
  // Told once per change: further failed reads are quiet, the table's return
  // is told once, and a second loss is told again.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Storage_GetMountList_2(&l), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  root.write("/etc/mtab", "");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Storage_GetMountList(&l), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("readable again"), std::string::npos) << err;
  EXPECT_EQ(err.find("readable again"), err.rfind("readable again")) << err;
  fs::remove(root.at("/etc/mtab"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(Storage_GetMountList(&l), 0);
  EXPECT_EQ(Storage_GetMountList(&l), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error setmntent"), std::string::npos) << err;
  EXPECT_EQ(err.find("error setmntent"), err.rfind("error setmntent")) << err;
  root.write("/etc/mtab", "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Storage_GetMountList(&l), 0);
  testing::internal::GetCapturedStderr();
}

TEST_F(MediaList, MediumInUse) {
  int total = -1, used = -1, code = -1;
  char mp[80];
  ASSERT_EQ(get_deviced_info(0, &total, &used, &code, mp), 0);
  EXPECT_STREQ(mp, "/sda1");
  EXPECT_EQ(code, STORAGE_FS_CODE_NTFS);
  EXPECT_GT(total, 0);
  std::string dev, mps;
  ASSERT_EQ(get_deviced_info(3, total, used, code, dev, mps), 0);
  EXPECT_EQ(dev, "/dev/mmcblk1p1");
  EXPECT_EQ(mps, "/sd1");
  EXPECT_EQ(code, 1);
  uint64_t t64 = 0, u64 = 0;
  char p64[80];
  ASSERT_EQ(get_deviced_info(1, &t64, &u64, p64, sizeof p64), 0);
  EXPECT_STREQ(p64, "/media/usb");
  EXPECT_GT(t64, 0u);
  EXPECT_EQ(get_deviced_info(4, &t64, &u64, p64, sizeof p64), -1);
  EXPECT_EQ(get_deviced_info(4, &total, &used, &code, mp), -1);
  EXPECT_STREQ(mp, "");
  EXPECT_EQ(total, 0);

  // The root of the unit itself is never a recording medium.
  root.write("/etc/mtab", "/dev/mmcblk1p1 " + root.path() + " ext4 rw 0 0\n");
  EXPECT_EQ(get_deviced_info(0, &total, &used, &code, mp), -1);
  EXPECT_EQ(get_deviced_info(1, &total, &used, &code, mp), -1);
}

TEST_F(MediaList, MediaInfoSizes) {
  MediaInfo_t mi{};
  ASSERT_EQ(Storage_GetMediaInfo("/sd1", &mi), 0);
  uint64_t t = 0, u = 0, a = 0;
  ASSERT_EQ(Storage_GetMediaBytes("/sd1", &t, &u, &a), 0);
  EXPECT_EQ(mi.total_kb, (uint32_t)std::min<uint64_t>(t >> 10, 0xFFFFFFFFu));
  EXPECT_LE(mi.avail_kb, mi.total_kb);
  EXPECT_GT(t, 0u);
  EXPECT_EQ(Storage_GetMediaInfo("/does/not/exist", &mi), -1);
  EXPECT_EQ(Storage_GetMediaInfo(nullptr, &mi), -1);
  EXPECT_EQ(Storage_GetMediaInfo("/sd1", nullptr), -1);
}

TEST(MountTask, StartTwiceStopRestart) {
  unit_test::TempRoot root;
  Storage_SetTimeDivisor(10);
  EXPECT_EQ(Start_Mount_Task(nullptr), 0);
  EXPECT_EQ(Start_Mount_Task(nullptr), 0);
  EXPECT_EQ(is_mount_task_active(), 1);
  Stop_Mount_Task();
  EXPECT_EQ(is_mount_task_active(), 0);
  Start_Mount_Task(nullptr);
  EXPECT_EQ(is_mount_task_active(), 1);
  Stop_Mount_Task();
  Storage_SetTimeDivisor(1);
}

bool mounted_with_sync(const std::string& dir) {
  std::ifstream f("/proc/self/mounts");
  std::string dev, d, type, opts, rest;
  while (f >> dev >> d >> type >> opts && std::getline(f, rest))
    if (d == dir) return opts.find("sync") != std::string::npos;
  return false;
}

class MountThread : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!st::have_tools({"mkfs.ext4", "losetup"}, &why)) GTEST_SKIP() << why;
    if (!st::private_mounts(&why)) GTEST_SKIP() << why;
    st::link_unit("/etc/mtab", "/proc/self/mounts");
    log = std::make_unique<st::CmdLog>(root.path(), false);
  }
  void TearDown() override {
    Stop_Mount_Task();
    Storage_SetTimeDivisor(1);
    st::unmount_below(root.path());
  }
  unit_test::TempRoot root;
  std::unique_ptr<st::CmdLog> log;
};

TEST_F(MountThread, CardInsertedAndPulled) {
  st::DiskImage img(32);
  if (!img.ok()) GTEST_SKIP() << img.why();
  cmdr_opts q;
  q.flags = CMDR_QUIET;
  ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", img.device()}, q), 0);
  Start_Mount_Task(nullptr);
  img.link_whole_as("mmcblk1p1");
  ASSERT_TRUE(st::wait_for([] { return is_mountpoint_active("/sd1"); }, 5000));
  EXPECT_TRUE(is_mounted("/dev/mmcblk1p1", "/sd1"));
  EXPECT_TRUE(mounted_with_sync(root.at("/sd1")));
  // A second mount of the same card, as a bind.
  fs::create_directories(root.at("/bind"));
  ASSERT_EQ(cmdr_run({"mount", "--bind", root.at("/sd1"), root.at("/bind")}, q), 0);
  ASSERT_TRUE(is_mounted("/dev/mmcblk1p1", "/bind"));

  st::unlink_unit("/dev/mmcblk1p1");
  ASSERT_TRUE(st::wait_for([] { return !is_mountpoint_active("/sd1") && !is_mountpoint_active("/bind"); }, 5000));
  EXPECT_FALSE(fs::exists(root.at("/sd1")));
  const auto lines = log->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "mount -o sync /dev/mmcblk1p1 /sd1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "umount /bind"), lines.end());
}

TEST_F(MountThread, FailingMountIsLoggedOnce) {
  st::DiskImage img(8);  // no file system: every mount fails
  if (!img.ok()) GTEST_SKIP() << img.why();
  Storage_SetTimeDivisor(10);
  img.link_whole_as("mmcblk1p1");
  testing::internal::CaptureStderr();
  Start_Mount_Task(nullptr);
  const bool tried = st::wait_for(
      [&] {
        const auto l = log->lines();
        return std::count(l.begin(), l.end(), "mount -o sync /dev/mmcblk1p1 /sd1") >= 3;
      },
      10000);
  Stop_Mount_Task();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tried);
  size_t n = 0;
  for (size_t p = 0; (p = err.find("Mount ERROR", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 1u) << err;
}

}  // namespace
