// Software update and system partition writer on loop devices in a private
// mount namespace: signed archives made here with an EC P-256 key, the boot
// source from a "/proc/cmdline" fixture, "/dev/mmcblk2" a plain file and its
// p1 and p2 links to loop devices. mkfs, mount, gunzip, cpio, tar and cp run
// for real; "reboot" is only recorded.
#include "dizez/part_writer.h"
#include "dizez/update.h"
#include "dizez/update_archive.h"
#include "dizez/utils.h"

#include "cmd_runner.h"
#include "dizez_test_util.h"
#include "unit_test_support.h"
#include "unit_wait.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

using unit_test::TempRoot;
using unit_test::wait_until;
namespace fs = std::filesystem;

namespace {

const char* const kReal = "mount,umount,mkfs.ext4,gunzip,cpio,tar,cp";
constexpr long long kEmmcSize = dz::BOOT_ENV_OFFSET + dz::BOOT_ENV_ZERO_RAM + 4096;
constexpr uint8_t kFill = 0xA5;

bool g_private_mounts = false;
std::string g_mount_why = "not set up";

// The whole test program gets its own mount namespace, so nothing mounted
// here is seen outside (threads and children made later inherit it).
class MountNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!unit_test::is_root()) {
      g_mount_why = "needs root for loop devices and mounts";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      g_mount_why = "no private mount namespace here";
      return;
    }
    g_private_mounts = true;
  }
};
[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new MountNamespace);

int sh(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string q(const std::string& s) {
  std::string o = "'";
  for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return o + "'";
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)((i * 131u + seed * 7u + (i >> 7)) & 0xFF);
  return s;
}

// One line per entry below `dir` (type, mode, size, content hash), sorted;
// `skip` names paths relative to `dir` that are left out.
std::string tree_digest(const std::string& dir, const std::vector<std::string>& skip) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    bool skipped = false;
    for (const auto& s : skip) skipped |= rel == s || rel.rfind(s + "/", 0) == 0;
    if (skipped) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    std::string h;
    if (S_ISREG(st.st_mode)) h = std::to_string(std::hash<std::string>{}(slurp(it->path().string())));
    if (S_ISLNK(st.st_mode)) h = fs::read_symlink(it->path(), ec).string();
    lines.push_back(rel + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + h);
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

class DizezUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_private_mounts) GTEST_SKIP() << g_mount_why;
    for (const char* tool : {"mkfs.ext4", "debugfs", "cpio", "bzip2", "tar", "gzip", "openssl", "losetup"})
      if (sh(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) GTEST_SKIP() << tool << " is missing";
    char tmpl[] = "/tmp/dz_update.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    // The product's key and another one.
    ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + work_ +
                 "/key.pem 2>/dev/null"),
              0);
    ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + work_ +
                 "/other.pem 2>/dev/null"),
              0);
    fs::create_directories(root_.at("/etc"));
    ASSERT_EQ(sh("openssl pkey -in " + work_ + "/key.pem -pubout -out " + root_.at("/etc/update_pub.pem")), 0);
    // Two system partitions holding an old system, on loop devices.
    fs::create_directories(root_.at("/dev"));
    spit(work_ + "/old/old_system", "old\n");
    for (int i = 0; i < 2; ++i) {
      const std::string img = work_ + "/p" + std::to_string(i + 1) + ".img";
      ASSERT_EQ(sh("truncate -s 24M " + img + " && mkfs.ext4 -q -F -d " + work_ + "/old " + img + " >/dev/null 2>&1"),
                0);
      std::string dev;
      cmdr_opts o;
      o.flags = CMDR_CAPTURE;
      o.out = &dev;
      if (cmdr_run({"losetup", "-f", "--show", img}, o) != 0) GTEST_SKIP() << "no loop device";
      while (!dev.empty() && dev.back() == '\n') dev.pop_back();
      loop_[i] = dev;
      img_[i] = img;
      fs::create_symlink(dev, root_.at(i == 0 ? dz::EMMC_PART1 : dz::EMMC_PART2));
    }
    spit(root_.at(dz::EMMC_DEVICE), std::string((size_t)kEmmcSize, (char)kFill));
    flash_ = pattern(5000, 1);
    spit(work_ + "/flash.bin", flash_);
    dz::set_update_state(0);
  }
  void TearDown() override {
    cmds_.reset();
    for (const auto& l : loop_)
      if (!l.empty()) cmdr_run({"losetup", "-d", l}, cmdr_opts{.flags = CMDR_QUIET});
    if (!work_.empty()) fs::remove_all(work_);
    dz::set_update_state(0);
  }

  void record_commands() { cmds_ = std::make_unique<dztest::DryCommands>(root_, kReal); }

  void sign(const std::string& file, const std::string& key = "key.pem") {
    ASSERT_EQ(sh("openssl dgst -sha256 -sign " + work_ + "/" + key + " -out " + q(file + ".sig") + " " + q(file)), 0);
  }

  // 64-byte header + gzip of a newc cpio of `dir` (its entries at the root).
  std::string initramfs(const std::string& dir, const std::string& out) {
    EXPECT_EQ(sh("cd " + q(dir) + " && find . ! -name . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -c > " +
                 q(out + ".gz") + " && head -c 64 /dev/zero > " + q(out) + " && cat " + q(out + ".gz") + " >> " +
                 q(out) + " && rm " + q(out + ".gz")),
              0);
    return out;
  }
  // The usual new system: init, Image and the boot loader.
  std::string good_initramfs(bool with_flash = true) {
    const std::string d = work_ + "/rd";
    fs::remove_all(d);
    spit(d + "/init", "#!/bin/sh\n");
    spit(d + "/Image", pattern(3000, 2));
    spit(d + "/etc/version", "V2\n");
    if (with_flash) spit(d + "/flash.bin", flash_);
    return initramfs(d, work_ + "/" + dz::UPDATE_ZCPIO);
  }

  // A signed full archive in `dir` (a unit path) holding `files` (work paths).
  std::string full_archive(const std::string& dir, const std::vector<std::string>& files,
                           const std::string& name = "update-V2.0.tar.bz2") {
    std::string list;
    for (const auto& f : files) list += " " + q(fs::path(f).filename().string());
    fs::create_directories(root_.at(dir));
    const std::string path = root_.at(dir) + "/" + name;
    EXPECT_EQ(sh("tar -cjf " + q(path) + " -C " + q(work_) + list), 0);
    sign(path);
    return path;
  }
  std::vector<std::string> full_contents(bool p1, bool p2, bool with_flash = true) {
    const std::string rd = good_initramfs();
    sign(rd);
    spit(work_ + "/Image", pattern(2000, 3));
    spit(work_ + "/imx8mp-boot.dtb", pattern(700, 4));
    std::vector<std::string> f = {rd, rd + ".sig", work_ + "/Image", work_ + "/imx8mp-boot.dtb"};
    if (with_flash) f.push_back(work_ + "/flash.bin");
    if (p1) spit(work_ + "/update_p1", ""), f.push_back(work_ + "/update_p1");
    if (p2) spit(work_ + "/update_p2", ""), f.push_back(work_ + "/update_p2");
    return f;
  }

  // Whether the partition's file system holds `path` (debugfs, read only).
  bool part_has(int i, const std::string& path) {
    return sh("debugfs -R " + q("stat " + path) + " " + loop_[i] + " 2>/dev/null | grep -q Inode:") == 0;
  }
  std::string emmc() const { return slurp(root_.at(dz::EMMC_DEVICE)); }
  bool boot_area_is(const std::string& image) const {
    const std::string e = emmc();
    return e.compare((size_t)dz::BOOT_IMAGE_OFFSET, image.size(), image) == 0;
  }
  bool boot_area_untouched() const {
    const std::string e = emmc();
    return e.find_first_not_of((char)kFill, 0) == std::string::npos;
  }
  // Bytes of the environment that are zero (counted from its start).
  size_t env_zeroed() const {
    const std::string e = emmc();
    size_t n = 0;
    while (dz::BOOT_ENV_OFFSET + (long long)n < (long long)e.size() && e[(size_t)dz::BOOT_ENV_OFFSET + n] == 0) ++n;
    return n;
  }
  void set_boot(const std::string& root_dev) {
    root_.write("/proc/cmdline", "console=ttymxc1,115200 root=" + root_dev + " rootwait rw\n");
  }
  // A partition whose write fails: its link leads nowhere.
  void break_partition(int i) {
    const std::string link = root_.at(i == 0 ? dz::EMMC_PART1 : dz::EMMC_PART2);
    fs::remove(link);
    fs::create_symlink("/dev/dz-no-such-disk", link);
  }
  void run_update() {
    dz::set_update_state(1);
    dz::update_version();
    ASSERT_TRUE(wait_until([] { return dz::get_update_state() == 0; }, 180000));
  }
  size_t reboots() const { return cmds_ ? cmds_->count("reboot") : 0; }

  TempRoot root_;
  std::string work_, flash_;
  std::string loop_[2], img_[2];
  std::unique_ptr<dztest::DryCommands> cmds_;
};

// ---- the writer ----

// The new system lands on the partition, its boot loader in the boot area
// (then gone from the partition); nothing stays mounted. Without "Image" the
// call fails after formatting; a cpio that is not gzip data fails before it.
TEST_F(DizezUpdate, WriterPartitionAndBootArea) {
  const std::string rd = good_initramfs();
  record_commands();
  EXPECT_EQ(dz::update_from_zcpio(dz::EMMC_PART2, rd), 0);
  EXPECT_TRUE(part_has(1, "/init"));
  EXPECT_TRUE(part_has(1, "/Image"));
  EXPECT_TRUE(part_has(1, "/etc/version"));
  EXPECT_FALSE(part_has(1, "/old_system"));
  EXPECT_FALSE(part_has(1, "/flash.bin"));
  EXPECT_TRUE(part_has(0, "/old_system"));
  EXPECT_TRUE(boot_area_is(flash_));
  EXPECT_EQ(env_zeroed(), 0u);
  EXPECT_FALSE(dz::is_mounted(root_.at("/fs")));
  EXPECT_FALSE(dz::is_mounted(root_.at("/ramdisk")));
  EXPECT_EQ(reboots(), 0u);

  const std::string d = work_ + "/noimage";
  spit(d + "/init", "#!/bin/sh\n");
  EXPECT_EQ(dz::update_from_zcpio(dz::EMMC_PART1, initramfs(d, work_ + "/noimage.cpio.gz")), -1);
  EXPECT_FALSE(part_has(0, "/old_system")) << "formatted before the check";
  EXPECT_FALSE(dz::is_mounted(root_.at("/fs")));
  EXPECT_FALSE(dz::is_mounted(root_.at("/ramdisk")));

  spit(work_ + "/junk", std::string(64, '\0') + "this is not gzip data");
  EXPECT_EQ(dz::update_from_zcpio(dz::EMMC_PART2, work_ + "/junk"), -1);
  EXPECT_TRUE(part_has(1, "/init")) << "not formatted";

  dz::update_uboot(work_ + "/missing.bin");  // logs only
  EXPECT_TRUE(boot_area_is(flash_));
}

// ---- full and RAM-system updates: boot source x markers ----

struct Row {
  const char* what;
  const char* root_dev;  // from the kernel command line
  bool p1, p2;           // markers
  int broken;            // partition (1, 2) whose write fails, 0 none
  bool written1, written2;
  bool flash;       // boot area holds flash.bin
  size_t env;       // zeroed environment bytes
  bool reboot;
  bool staging;     // update directory kept
};

class DizezUpdateRows : public DizezUpdate, public ::testing::WithParamInterface<Row> {};

TEST_P(DizezUpdateRows, FullUpdate) {
  const Row& r = GetParam();
  SCOPED_TRACE(r.what);
  set_boot(r.root_dev);
  full_archive(dz::UPDATE_DIR, full_contents(r.p1, r.p2));
  if (r.broken) break_partition(r.broken - 1);
  record_commands();
  run_update();
  EXPECT_EQ(part_has(0, "/init") && part_has(0, "/Image"), r.written1);
  EXPECT_EQ(part_has(0, "/old_system"), !r.written1);
  EXPECT_EQ(part_has(1, "/init") && part_has(1, "/Image"), r.written2);
  EXPECT_EQ(part_has(1, "/old_system"), !r.written2);
  EXPECT_EQ(boot_area_is(flash_), r.flash);
  EXPECT_EQ(boot_area_is(std::string(flash_.size(), (char)kFill)), !r.flash);
  EXPECT_EQ(env_zeroed(), r.env);
  EXPECT_EQ(reboots(), r.reboot ? 1u : 0u) << dztest::join(cmds_->lines());
  EXPECT_EQ(root_.exists(dz::UPDATE_DIR), r.staging);
  EXPECT_FALSE(root_.exists(std::string(dz::UPDATE_DIR) + "/update-V2.0.tar.bz2")) << "unpacked archives go";
  EXPECT_FALSE(dz::is_mounted(root_.at("/fs")));
}

const Row kRows[] = {
    // what, root, p1, p2, broken, written1, written2, flash, env, reboot, staging
    {"p1 running, no markers: hand-over", "/dev/mmcblk2p1", false, false, 0, false, false, true, 16384, true, true},
    {"p1 running, p2: p2 written, keeps running", "/dev/mmcblk2p1", false, true, 0, false, true, true, 0, false, false},
    {"p1 running, p2 fails: nothing more", "/dev/mmcblk2p1", false, true, 2, false, false, false, 0, false, true},
    {"p2 running, no markers: p1 written, restart", "/dev/mmcblk2p2", false, false, 0, true, false, true, 0, true, false},
    {"p2 running, p1 fails: no restart", "/dev/mmcblk2p2", true, false, 1, false, false, false, 0, false, true},
    {"p1 running, both: p2 written, hand-over", "/dev/mmcblk2p1", true, true, 0, false, true, true, 16384, true, true},
    {"p1 running, both, p2 fails: no hand-over", "/dev/mmcblk2p1", true, true, 2, false, false, false, 0, false, true},
    {"nfs, both: both written", "/dev/nfs", true, true, 0, true, true, true, 0, false, false},
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.what; }
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string n;
  for (const char* c = info.param.what; *c; ++c) n += std::isalnum((unsigned char)*c) ? *c : '_';
  return n;
}
INSTANTIATE_TEST_SUITE_P(BootSourceMarkers, DizezUpdateRows, ::testing::ValuesIn(kRows), row_name);

// The RAM system writes the flagged partitions from the verified initramfs,
// zeroes the environment and restarts; after a failed write it keeps its
// archive and environment and keeps running.
TEST_F(DizezUpdate, RamSystem) {
  set_boot("/dev/ram0");
  const std::string rd = good_initramfs();
  const std::string staged = root_.at(dz::UPDATE_DIR) + "/" + dz::UPDATE_ZCPIO;
  fs::create_directories(root_.at(dz::UPDATE_DIR));
  fs::copy_file(rd, staged);
  sign(staged);
  spit(root_.at(dz::UPDATE_DIR) + "/update_p2", "");
  break_partition(1);
  record_commands();
  run_update();
  EXPECT_TRUE(part_has(1, "/old_system"));
  EXPECT_TRUE(boot_area_untouched());
  EXPECT_EQ(reboots(), 0u);
  EXPECT_TRUE(fs::exists(staged)) << "kept for the next try";

  fs::remove(root_.at(dz::EMMC_PART2));
  fs::create_symlink(loop_[1], root_.at(dz::EMMC_PART2));
  spit(root_.at(dz::UPDATE_DIR) + "/update_p1", "");
  run_update();
  EXPECT_TRUE(part_has(0, "/init") && part_has(0, "/Image"));
  EXPECT_TRUE(part_has(1, "/init") && part_has(1, "/Image"));
  EXPECT_TRUE(boot_area_is(flash_));
  EXPECT_EQ(env_zeroed(), (size_t)dz::BOOT_ENV_ZERO_RAM);
  EXPECT_EQ(reboots(), 1u);
  EXPECT_FALSE(root_.exists(dz::UPDATE_DIR)) << "removed with the archive";
}

// A boot-loader image that does not fit below the environment is not written.
TEST_F(DizezUpdate, OversizedBootImage) {
  set_boot("/dev/mmcblk2p1");
  const std::string rd = good_initramfs(false);
  sign(rd);
  spit(work_ + "/flash.bin", pattern((size_t)dz::BOOT_IMAGE_MAX + 1, 5));
  spit(work_ + "/update_p2", "");
  full_archive(dz::UPDATE_DIR, {rd, rd + ".sig", work_ + "/flash.bin", work_ + "/update_p2"});
  record_commands();
  run_update();
  EXPECT_TRUE(part_has(1, "/init"));
  EXPECT_TRUE(boot_area_untouched());
  EXPECT_EQ(env_zeroed(), 0u);
  // An image that just fits is written and read back.
  spit(work_ + "/fits.bin", pattern((size_t)dz::BOOT_IMAGE_MAX, 6));
  EXPECT_EQ(dz::write_boot_image(work_ + "/fits.bin"), 0);
  EXPECT_TRUE(boot_area_is(pattern((size_t)dz::BOOT_IMAGE_MAX, 6)));
  EXPECT_EQ(env_zeroed(), 0u);
  EXPECT_FALSE(fs::exists(work_ + "/fits.bin"));
}

// A partial archive lands in the unit root with its own modes (dot names are
// not copied), then the unit restarts.
TEST_F(DizezUpdate, PartialUpdate) {
  set_boot("/dev/mmcblk2p1");
  const std::string d = work_ + "/partial";
  spit(d + "/etc/app.conf", "speed=3\n");
  spit(d + "/bin/tool", "#!/bin/sh\n");
  spit(d + "/.hidden", "x");
  ::chmod((d + "/etc/app.conf").c_str(), 0640);
  ::chmod((d + "/bin/tool").c_str(), 0755);
  fs::create_directories(root_.at(dz::UPDATE_DIR));
  const std::string path = root_.at(dz::UPDATE_DIR) + "/partial-V7.tar.bz2";
  ASSERT_EQ(sh("tar -cjf " + q(path) + " -C " + q(d) + " etc bin .hidden"), 0);
  sign(path);
  record_commands();
  run_update();
  EXPECT_EQ(root_.read("/etc/app.conf"), "speed=3\n");
  struct stat st;
  ASSERT_EQ(::stat(root_.at("/etc/app.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(root_.at("/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(root_.exists("/.hidden"));
  EXPECT_FALSE(root_.exists(dz::UPDATE_DIR));
  EXPECT_EQ(reboots(), 1u);
}

// The SD card: a full archive only there is copied with its signature (the
// card's file renamed ".old") and applied; a signed initramfs alone on the
// card serves the RAM system, which leaves the update directory alone; the
// card stays mounted while an update thread holds it.
TEST_F(DizezUpdate, SdCard) {
  set_boot("/dev/mmcblk2p1");
  const std::string sd = root_.at(dz::UPDATE_SD_DIR);
  full_archive(dz::UPDATE_SD_DIR, full_contents(false, true));
  record_commands();
  run_update();
  EXPECT_TRUE(part_has(1, "/init") && part_has(1, "/Image"));
  EXPECT_TRUE(fs::exists(sd + "/update-V2.0.tar.bz2.old"));
  EXPECT_FALSE(fs::exists(sd + "/update-V2.0.tar.bz2"));
  EXPECT_FALSE(root_.exists(dz::UPDATE_DIR));
  EXPECT_EQ(reboots(), 0u);

  set_boot("/dev/ram0");
  const std::string rd = good_initramfs();
  fs::copy_file(rd, sd + "/" + dz::UPDATE_ZCPIO);
  sign(sd + "/" + dz::UPDATE_ZCPIO);
  spit(root_.at(dz::UPDATE_DIR) + "/keep", "x");
  run_update();
  EXPECT_TRUE(part_has(0, "/init") && part_has(0, "/Image"));
  EXPECT_TRUE(fs::exists(sd + "/" + dz::UPDATE_ZCPIO + ".old"));
  EXPECT_TRUE(root_.exists(std::string(dz::UPDATE_DIR) + "/keep"));
  EXPECT_EQ(env_zeroed(), (size_t)dz::BOOT_ENV_ZERO_RAM);
  EXPECT_EQ(reboots(), 1u);

  // The start-up's unmount waits for the last holder.
  ASSERT_EQ(::mount("tmpfs", sd.c_str(), "tmpfs", 0, nullptr), 0);
  dz::update_sd_hold();
  dz::update_sd_unmount_when_free();
  EXPECT_TRUE(dz::is_mounted(sd));
  dz::update_sd_release();
  EXPECT_FALSE(dz::is_mounted(sd));
}

// ---- refused ----

// Nothing of a refused archive reaches a partition, the boot area or the unit
// root: unsigned, another key's signature, a flipped byte, hostile members
// (signed with the right key), and an unsigned initramfs on the SD card.
TEST_F(DizezUpdate, RefusedArchives) {
  ASSERT_EQ(sh("command -v python3 >/dev/null"), 0);
  set_boot("/dev/mmcblk2p2");  // a full update would write p1 and restart
  // Hostile tar archives, made by python3's tarfile.
  const std::string py = work_ + "/mk.py";
  spit(py,
       "import io, sys, tarfile\n"
       "def add(t, name, data=b'x', kind=tarfile.REGTYPE, link=''):\n"
       "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
       "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
       "out, kind = sys.argv[1], sys.argv[2]\n"
       "with tarfile.open(out, 'w:bz2', format=tarfile.GNU_FORMAT) as t:\n"
       "    add(t, 'imx8mp-initramfs.cpio.gz')\n"
       "    if kind == 'dotdot': add(t, '../x')\n"
       "    if kind == 'abs': add(t, '/abs')\n"
       "    if kind == 'link': add(t, 'lnk', kind=tarfile.SYMTYPE, link='/'); add(t, 'lnk/x')\n"
       "    if kind == 'hard': add(t, 'h', kind=tarfile.LNKTYPE, link='/etc/passwd')\n");
  // A signed full archive whose signed initramfs holds a hostile cpio member.
  const std::string py_cpio = work_ + "/cpio.py";
  spit(py_cpio,
       "import sys, gzip\n"
       "def ent(name, data=b'', mode=0o100644):\n"
       "    n = name.encode() + b'\\0'\n"
       "    h = b'070701' + b''.join(b'%08X' % v for v in (1, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(n), 0))\n"
       "    b = h + n\n"
       "    b += b'\\0' * ((4 - len(b) % 4) % 4)\n"
       "    b += data + b'\\0' * ((4 - len(data) % 4) % 4)\n"
       "    return b\n"
       "name = sys.argv[2]\n"
       "body = ent('init', b'#!/bin/sh\\n') + ent('Image', b'k') + ent(name, b'evil') + ent('TRAILER!!!')\n"
       "open(sys.argv[1], 'wb').write(b'\\0' * 64 + gzip.compress(body))\n");

  const std::string udir = root_.at(dz::UPDATE_DIR);
  fs::create_directories(root_.at("/management"));
  const std::string before_parts[2] = {slurp(img_[0]), slurp(img_[1])};
  const std::string before_emmc = emmc();
  auto root_state = [&] { return tree_digest(root_.path(), {"cmd.log", "management/update_files", "sd1", "proc"}); };
  const std::string before_root = root_state();
  record_commands();
  auto unchanged = [&](const std::string& what) {
    EXPECT_EQ(slurp(img_[0]), before_parts[0]) << what;
    EXPECT_EQ(slurp(img_[1]), before_parts[1]) << what;
    EXPECT_EQ(emmc(), before_emmc) << what;
    EXPECT_EQ(root_state(), before_root) << what;
    EXPECT_EQ(reboots(), 0u) << what;
    EXPECT_EQ(dz::get_update_state(), 0) << what;
    EXPECT_FALSE(fs::exists(root_.at("/management/x"))) << what;
  };

  // Through the whole update: the archive is refused and nothing is written.
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> spoil;
  };
  const std::vector<Case> cases = {
      {"unsigned", [](const std::string& p) { fs::remove(p + ".sig"); }},
      {"another key", [&](const std::string& p) { sign(p, "other.pem"); }},
      {"one byte flipped",
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(200);
         char c = 0;
         f.read(&c, 1);
         f.seekp(200);
         c ^= 0x01;
         f.write(&c, 1);
       }},
  };
  for (const auto& c : cases) {
    const std::string path = full_archive(dz::UPDATE_DIR, full_contents(false, false));
    c.spoil(path);
    run_update();
    unchanged(c.what);
  }
  for (const char* name : {"../x", "/abs/x"}) {
    const std::string rd = work_ + "/" + dz::UPDATE_ZCPIO;
    ASSERT_EQ(sh("python3 " + py_cpio + " " + q(rd) + " " + q(name)), 0);
    sign(rd);
    full_archive(dz::UPDATE_DIR, {rd, rd + ".sig"});
    run_update();
    unchanged(std::string("cpio member ") + name);
  }

  // Hostile tar members: the archive is renamed ".rejected", nothing unpacked.
  for (const char* kind : {"dotdot", "abs", "link", "hard"}) {
    fs::remove_all(udir);
    fs::create_directories(udir);
    const std::string path = udir + "/update-V9.tar.bz2";
    ASSERT_EQ(sh("python3 " + py + " " + q(path) + " " + kind), 0);
    sign(path);
    EXPECT_EQ(dz::prepare_update_file(path), -1) << kind;
    EXPECT_FALSE(fs::exists(path)) << kind;
    EXPECT_TRUE(fs::exists(path + ".rejected")) << kind;
    EXPECT_FALSE(fs::exists(udir + "/imx8mp-initramfs.cpio.gz")) << kind << ": nothing unpacked";
    fs::remove_all(udir);
    unchanged(kind);
  }

  // The RAM route with an unsigned initramfs on the SD card.
  set_boot("/dev/ram0");
  const std::string sd_rd = root_.at(dz::UPDATE_SD_DIR) + "/" + dz::UPDATE_ZCPIO;
  fs::create_directories(root_.at(dz::UPDATE_SD_DIR));
  fs::copy_file(good_initramfs(), sd_rd);
  run_update();
  unchanged("unsigned SD-card initramfs");
  EXPECT_TRUE(fs::exists(sd_rd));
}

// ---- the archive checks on their own ----

// Signatures: EC and RSA keys verify what `openssl dgst -sha256 -sign` wrote;
// a missing key, a missing signature and a changed file do not.
TEST(DizezUpdateArchive, Signatures) {
  char tmpl[] = "/tmp/dz_sig.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string w = tmpl;
  if (sh("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl is missing";
  spit(w + "/f", pattern(100000, 9));
  for (const char* alg : {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"}) {
    SCOPED_TRACE(alg);
    ASSERT_EQ(sh(std::string("openssl genpkey ") + alg + " -out " + w + "/k.pem 2>/dev/null"), 0);
    ASSERT_EQ(sh("openssl pkey -in " + w + "/k.pem -pubout -out " + w + "/pub.pem"), 0);
    ASSERT_EQ(sh("openssl dgst -sha256 -sign " + w + "/k.pem -out " + w + "/f.sig " + w + "/f"), 0);
    std::string why;
    EXPECT_EQ(dz::verify_file_signature(w + "/f", w + "/f.sig", w + "/pub.pem", &why), 0) << why;
    EXPECT_EQ(dz::verify_file_signature(w + "/f", w + "/f.sig", w + "/none.pem"), -1);
    EXPECT_EQ(dz::verify_file_signature(w + "/f", w + "/none.sig", w + "/pub.pem"), -1);
    EXPECT_EQ(dz::verify_file_signature(w + "/f", w + "/f.sig", w + "/k.pem"), -1) << "a private key file is no public key";
    spit(w + "/g", slurp(w + "/f") + "!");
    EXPECT_EQ(dz::verify_file_signature(w + "/g", w + "/f.sig", w + "/pub.pem"), -1);
  }
  fs::remove_all(w);
}

// Member names as a table: what stays inside the target and what does not.
TEST(DizezUpdateArchive, MemberNames) {
  struct M {
    const char* name;
    bool symlink, hardlink;
    const char* target;
  };
  struct Case {
    const char* what;
    std::vector<M> members;
    bool ok;
    std::vector<std::string> top;
  };
  const std::vector<Case> cases = {
      {"plain", {{"./", false, false, ""}, {"./etc/a", false, false, ""}, {"bin/b", false, false, ""}}, true, {"etc", "bin"}},
      {"relative symlink then file beside", {{"lib", true, false, ""}, {"libx/a", false, false, ""}}, true, {"lib", "libx"}},
      {"hard link to an earlier member", {{"a/b", false, false, ""}, {"c", false, true, "a/b"}}, true, {"a", "c"}},
      {"dot dot", {{"a/../../x", false, false, ""}}, false, {}},
      {"absolute", {{"/etc/passwd", false, false, ""}}, false, {}},
      {"below a symlink", {{"lnk", true, false, ""}, {"lnk/x", false, false, ""}}, false, {}},
      {"over a symlink", {{"lnk", true, false, ""}, {"./lnk", false, false, ""}}, false, {}},
      {"hard link out", {{"h", false, true, "/etc/shadow"}}, false, {}},
      {"hard link to no member", {{"h", false, true, "etc/shadow"}}, false, {}},
      {"below a hard link of a symlink", {{"lnk", true, false, ""}, {"h", false, true, "lnk"}, {"h/x", false, false, ""}}, false, {}},
  };
  for (const auto& c : cases) {
    dz::member_checker m;
    bool ok = true;
    for (const auto& e : c.members) ok = ok && m.add(e.name, e.symlink, e.hardlink, e.target);
    EXPECT_EQ(ok, c.ok) << c.what << ": " << m.why();
    if (c.ok) {
      EXPECT_EQ(m.top_level(), c.top) << c.what;
    }
  }
}

}  // namespace
