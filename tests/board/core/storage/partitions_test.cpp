// User partitions on loop images linked as the USB disk or the SD card:
// set-up from the disk and "/nas_part", add, rename, format, delete, delete
// all, and names that must never reach a path or a command.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "aux_utils.h"
#include "board_storage.h"
#include "cmd_runner.h"
#include "cfg_records.h"
#include "qbxr_cfg.h"
#include "storage_test_util.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t GiB_SECTORS = 1ull << 21;

class Parts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!st::have_tools({"losetup", "sfdisk", "parted", "partprobe", "mkfs.ext4", "blkid"}, &why)) GTEST_SKIP() << why;
    if (!st::private_mounts(&why)) GTEST_SKIP() << why;
    st::link_unit("/etc/mtab", "/proc/self/mounts");
    storage_reset_partitions();
    Storage_SetTimeDivisor(10);
  }
  void TearDown() override {
    Stop_Mount_Task();
    Storage_SetTimeDivisor(1);
    st::unmount_below(root.path());
    storage_reset_partitions();
  }
  bool mounted(const std::string& dir) { return ::is_mounted(root.at(dir)) != 0; }
  bool logged(const std::string& line) {
    const auto l = log.lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  std::vector<uint64_t> free_ranges() {
    std::vector<uint64_t> out;
    for (const auto& f : storage_free_list()) {
      out.push_back(f.start);
      out.push_back(f.size);
    }
    return out;
  }
  // Every path below the root outside "/nas" and the removable media.
  std::set<std::string> outside_nas() {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string rel = it->path().string().substr(root.path().size());
      if (rel.rfind("/nas", 0) == 0 || rel.rfind("/sd1", 0) == 0 || rel.rfind("/sda1", 0) == 0 || rel == "/cmd.log" ||
          rel == "/nas_part") {
        if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
        continue;
      }
      out.insert(rel);
    }
    return out;
  }
  unit_test::TempRoot root;
  st::CmdLog log{root.path(), false};
};

class PartsOnDisk : public Parts, public ::testing::WithParamInterface<std::string> {};

TEST_P(PartsOnDisk, AddRenameFormatDelete) {
  const std::string name = GetParam();
  const std::string disk = "/dev/" + name;
  const std::string p1 = name == "sda" ? "/dev/sda1" : "/dev/mmcblk1p1";
  st::DiskImage img(2048, {}, true);
  if (!img.ok()) GTEST_SKIP() << img.why();
  img.link_disk(name);
  root.write("/management/keep", "settings");

  ASSERT_EQ(setup_partition(nullptr), 0);
  EXPECT_EQ(st::slurp(root.at("/nas_part")), "");
  const uint64_t n = 2048ull * 2048;
  EXPECT_EQ(free_ranges(), (std::vector<uint64_t>{131072, n - 131072}));

  ASSERT_EQ(add_partition(1, "video", disk), PART_OK);
  EXPECT_TRUE(logged("parted -s " + disk + " mkpart primary ext4 64MiB 1088MiB"));
  EXPECT_TRUE(logged("mkfs.ext4 " + p1));
  EXPECT_TRUE(logged("mount -o sync " + p1 + " /nas/video"));
  EXPECT_EQ(st::slurp(root.at("/nas_part")),
            "partition=   1, name=      video, start=      131072, size=    2097152, type=83\n");
  EXPECT_TRUE(mounted("/nas/video"));
  EXPECT_EQ(free_ranges(), (std::vector<uint64_t>{131072 + GiB_SECTORS, n - 131072 - GiB_SECTORS}));
  get_info_response_t r{};
  ASSERT_EQ(get_disk_info(&r, disk), 0);
  EXPECT_EQ(int32_t{r.disk_size_gb}, 2);
  EXPECT_EQ(int32_t{r.free_total_gb}, 0);
  info_part_t ip;
  ASSERT_EQ(get_info_part(1, &ip), 0);
  EXPECT_EQ(ip.name, "video");
  EXPECT_EQ(ip.size_gb, 1);
  EXPECT_EQ(get_info_part(2, &ip), PART_ERR_NOT_FOUND);
  root.write("/nas/video/clip.ts", "recorded");

  ASSERT_EQ(rename_partiton("video", "clips", disk), 0);
  EXPECT_TRUE(mounted("/nas/clips"));
  EXPECT_FALSE(fs::exists(root.at("/nas/video")));
  EXPECT_EQ(st::slurp(root.at("/nas/clips/clip.ts")), "recorded");
  EXPECT_EQ(rename_partiton("video", "x", disk), PART_ERR_NOT_FOUND);
  EXPECT_EQ(format_partiton("nothing", disk), PART_ERR_TOOL);

  // Names that could leave "/nas", split a command or not fit the control field.
  const auto before = outside_nas();
  for (const std::string& bad : std::vector<std::string>{"../management", "a b", "x\ny", "", std::string(25, 'a'), "my-disk", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(add_partition(1, bad, disk), PART_ERR_FILE);
    EXPECT_EQ(rename_partiton("clips", bad, disk), PART_ERR_FILE);
  }
  EXPECT_EQ(outside_nas(), before);
  EXPECT_EQ(st::slurp(root.at("/management/keep")), "settings");
  EXPECT_TRUE(mounted("/nas/clips"));
  EXPECT_EQ(add_partition(0, "zero", disk), PART_ERR_ZERO_SIZE);
  EXPECT_EQ(add_partition(1, "clips", disk), PART_ERR_NAME_USED);
  EXPECT_EQ(add_partition(1, "more", disk), PART_ERR_NO_SPACE);

  log.clear();
  ASSERT_EQ(delete_partiton("clips", disk), PART_OK);
  EXPECT_TRUE(logged("parted -s -f " + disk + " -- rm 1"));
  EXPECT_TRUE(logged("partprobe " + disk));
  EXPECT_FALSE(fs::exists(root.at("/nas/clips")));
  EXPECT_EQ(st::slurp(root.at("/nas_part")), "");
  EXPECT_EQ(free_ranges(), (std::vector<uint64_t>{131072, n - 131072}));
  EXPECT_EQ(delete_partiton("clips", disk), PART_ERR_NOT_FOUND);
  EXPECT_EQ(is_mount_task_active(), 1);
}

INSTANTIATE_TEST_SUITE_P(Disks, PartsOnDisk, ::testing::Values("sda", "mmcblk1"));

TEST_F(Parts, SetupReconcilesListFileWithDisk) {
  const uint64_t s1 = 131072, z = 2048 * 32;
  st::DiskImage img(256, {{s1, z}, {s1 + z, z}});
  if (!img.ok()) GTEST_SKIP() << img.why();
  cmdr_opts q{CMDR_QUIET};
  ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", img.part(1)}, q), 0);
  ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", img.part(2)}, q), 0);
  img.link_disk("sda");

  // Without "/nas_part" the disk's partitions become p1 and p2.
  ASSERT_EQ(setup_partition(nullptr), 0);
  EXPECT_EQ(st::slurp(root.at("/nas_part")),
            "partition=   1, name=      p1, start=      131072, size=    65536, type=83\n"
            "partition=   2, name=      p2, start=      196608, size=    65536, type=83\n");
  EXPECT_TRUE(mounted("/nas/p1"));
  EXPECT_TRUE(mounted("/nas/p2"));
  st::unmount_below(root.path());
  storage_reset_partitions();

  // A named entry that matches the disk keeps its name; "P3" goes; a name
  // that cannot be mounted stays listed but unmounted; p2 is added.
  root.write("/nas_part",
             "partition=   1, name=      video, start=      131072, size=    65536, type=83\n"
             "partition=   3, name=      P3, start=      262144, size=    65536, type=83\n"
             "partition=   4, name=      my-disk, start=      327680, size=    65536, type=83\n"
             "garbage line\n");
  ASSERT_EQ(setup_partition(nullptr), 0);
  const auto users = storage_user_partitions();
  std::vector<std::string> names;
  for (const auto& u : users) names.push_back(u.name);
  EXPECT_EQ(names, (std::vector<std::string>{"video", "p2", "my-disk"}));
  EXPECT_TRUE(mounted("/nas/video"));
  EXPECT_TRUE(mounted("/nas/p2"));
  EXPECT_FALSE(fs::exists(root.at("/nas/my-disk")));
  const auto list = get_part_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(list[0].name, "video");
  EXPECT_EQ(list[0].size_gb, 0);
}

TEST_F(Parts, NewPartitionTakesTheDisksNumber) {
  st::DiskImage img(2048, {}, true);
  if (!img.ok()) GTEST_SKIP() << img.why();
  img.link_disk("sda");
  ASSERT_EQ(setup_partition(nullptr), 0);
  // Partition 1 made behind the list's back, with a file on it.
  cmdr_opts q{CMDR_QUIET};
  ASSERT_EQ(cmdr_run({"parted", "-s", img.device(), "mkpart", "primary", "ext4", "1500MiB", "1600MiB"}, q), 0);
  cmdr_run({"partprobe", img.device()}, q);
  ASSERT_TRUE(st::wait_for([&] { return fs::exists(img.part(1)); }, 5000));
  ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", img.part(1)}, q), 0);
  fs::create_directories(root.at("/tmpmnt"));
  ASSERT_EQ(cmdr_run({"mount", img.part(1), root.at("/tmpmnt")}, q), 0);
  root.write("/tmpmnt/precious", "keep me");
  ASSERT_EQ(cmdr_run({"umount", root.at("/tmpmnt")}, q), 0);

  ASSERT_EQ(add_partition(1, "video", "/dev/sda"), PART_OK);
  EXPECT_EQ(st::slurp(root.at("/nas_part")),
            "partition=   2, name=      video, start=      131072, size=    2097152, type=83\n");
  EXPECT_TRUE(logged("mkfs.ext4 /dev/sda2"));
  EXPECT_FALSE(logged("mkfs.ext4 /dev/sda1"));
  ASSERT_EQ(cmdr_run({"mount", img.part(1), root.at("/tmpmnt")}, q), 0);
  EXPECT_EQ(st::slurp(root.at("/tmpmnt/precious")), "keep me");
}

TEST_F(Parts, DeleteMergesFreeRangesAndDeleteAll) {
  st::DiskImage img(4096, {}, true);
  if (!img.ok()) GTEST_SKIP() << img.why();
  img.link_disk("sda");
  const uint64_t n = 4096ull * 2048, s = 131072, g = GiB_SECTORS;
  EXPECT_EQ(delete_all_partiton("/dev/sda"), PART_ERR_NOT_FOUND);
  EXPECT_EQ(is_mount_task_active(), 0);  // left as it was
  ASSERT_EQ(setup_partition(nullptr), 0);
  ASSERT_EQ(add_partition(1, "a", "/dev/sda"), PART_OK);
  ASSERT_EQ(add_partition(1, "b", "/dev/sda"), PART_OK);
  ASSERT_EQ(add_partition(1, "c", "/dev/sda"), PART_OK);
  EXPECT_EQ(add_partition(1, "d", "/dev/sda"), PART_ERR_NO_SPACE);
  EXPECT_EQ(rename_partiton("a", "b", "/dev/sda"), PART_ERR_NAME_USED);
  EXPECT_EQ(free_ranges(), (std::vector<uint64_t>{s + 3 * g, n - s - 3 * g}));

  ASSERT_EQ(delete_partiton("b", "/dev/sda"), PART_OK);
  ASSERT_EQ(delete_partiton("a", "/dev/sda"), PART_OK);
  auto f = storage_free_list();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_TRUE(std::any_of(f.begin(), f.end(), [&](const mem_node_s& m) { return m.start == s && m.size == 2 * g; }));
  ASSERT_EQ(delete_partiton("c", "/dev/sda"), PART_OK);  // between two free ranges
  EXPECT_EQ(free_ranges(), (std::vector<uint64_t>{s, n - s}));

  ASSERT_EQ(add_partition(1, "x", "/dev/sda"), PART_OK);
  ASSERT_EQ(add_partition(1, "y", "/dev/sda"), PART_OK);
  root.write("/nas/loose_file", "x");
  log.clear();
  ASSERT_EQ(delete_all_partiton("/dev/sda"), PART_OK);
  EXPECT_TRUE(logged("sfdisk --delete /dev/sda"));
  EXPECT_TRUE(logged("partprobe /dev/sda"));
  EXPECT_EQ(free_ranges(), (std::vector<uint64_t>{s, n - s}));
  EXPECT_FALSE(fs::exists(root.at("/nas")));
  EXPECT_EQ(st::slurp(root.at("/nas_part")), "");
  EXPECT_TRUE(storage_user_partitions().empty());
  std::string table;
  cmdr_opts cap{CMDR_CAPTURE | CMDR_DISCARD_ERR, &table};
  cmdr_run({"sfdisk", "-d", img.device()}, cap);
  EXPECT_EQ(table.find(": start="), std::string::npos) << table;
}

TEST_F(Parts, DeleteAllStaysOnNasOwnFileSystem) {
  st::DiskImage img(2048, {}, true);
  st::DiskImage other(32);
  if (!img.ok()) GTEST_SKIP() << img.why();
  if (!other.ok()) GTEST_SKIP() << other.why();
  img.link_disk("sda");
  cmdr_opts q{CMDR_QUIET};
  ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", other.device()}, q), 0);
  ASSERT_EQ(setup_partition(nullptr), 0);
  ASSERT_EQ(add_partition(1, "video", "/dev/sda"), PART_OK);
  // The record partition stays mounted below "/nas"; a link points outside.
  fs::create_directories(root.at("/nas/record"));
  ASSERT_EQ(cmdr_run({"mount", other.device(), root.at("/nas/record")}, q), 0);
  root.write("/nas/record/mux1/N0001_x.ts", "recording");
  root.write("/management/keep", "settings");
  fs::create_directory_symlink(root.at("/management"), root.at("/nas/link"));
  ASSERT_EQ(delete_all_partiton("/dev/sda"), PART_OK);
  EXPECT_EQ(st::slurp(root.at("/nas/record/mux1/N0001_x.ts")), "recording");
  EXPECT_EQ(st::slurp(root.at("/management/keep")), "settings");
  EXPECT_FALSE(fs::exists(root.at("/nas/link")));
}

}  // namespace

namespace {

// Start-up mounts the eMMC record partition at "/nas/record" and, with the
// user partitions on the USB disk, the card's first partition at "/nas/mmcblk1p1".
TEST_F(Parts, SetupMountsRecordPartitionAndCard) {
  st::DiskImage usb(256, {}, true);
  st::DiskImage card(64, {{2048, 2048 * 30}});
  st::DiskImage emmc(32);
  for (const st::DiskImage* i : {&usb, &card, &emmc})
    if (!i->ok()) GTEST_SKIP() << i->why();
  cmdr_opts q{CMDR_QUIET};
  ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", card.part(1)}, q), 0);
  ASSERT_EQ(cmdr_run({"mkfs.ext4", "-q", "-F", emmc.device()}, q), 0);
  usb.link_disk("sda");
  card.link_disk("mmcblk1");
  st::link_unit("/dev/mmcblk2", emmc.device());
  st::link_unit("/dev/mmcblk2p4", emmc.device());
  auto cfg = st::make_cfg(root);
  ASSERT_EQ(setup_partition(cfg.get()), 0);
  EXPECT_TRUE(mounted("/nas/record"));
  EXPECT_TRUE(mounted("/nas/mmcblk1p1"));
  EXPECT_TRUE(logged("mount -o sync /dev/mmcblk1p1 /nas/mmcblk1p1"));
  EXPECT_TRUE(logged("mount -o sync /dev/mmcblk2p4 /nas/record"));
  // Internal storage switched off: the record partition leaves "/nas".
  cfg->at<mount_disc>(SLOT_mount_disc)->mount_internal_mem = 0;
  storage_reset_partitions();
  ASSERT_EQ(setup_partition(cfg.get()), 0);
  EXPECT_FALSE(mounted("/nas/record"));
}

}  // namespace
