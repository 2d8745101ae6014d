// Recording and still images of the Merid video control on a real medium:
// names, record 0 and 25 as the library received them, the files read back by
// ffprobe, OpenCV and the openssl command line, the catalogue hand-offs, the
// refusals of the start operations and the disk watcher.
#include <opencv2/imgcodecs.hpp>

#include <cstdarg>
#include <ctime>
#include <set>

#include "merid/merid_gps.h"
#include "merid_files/merid_files_manager.h"
#include "merid_recording_fixture.h"
#include "record/ts_fixture.h"

namespace merid_rec_test {
namespace {

using merid_video::MeridVideo;

constexpr uint32_t kRec = LIVE_VIDEO_SOURCE | LIVE_ENCODER | LIVE_RECORD;  // 0x25
constexpr uint32_t kOverlay = LIVE_OVERLAY;

// ffprobe: "codec,width,height" of the first video stream of a file.
std::string probe_video(const std::string& path) {
  std::string out;
  run_peer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
            "-of", "csv=p=0", path},
           &out);
  return out.substr(0, out.find('\n'));
}

// ffprobe: the flags of the first video packet ("K" first for a key frame).
std::string first_packet_flags(const std::string& path) {
  std::string out;
  run_peer({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags", "-read_intervals",
            "%+#1", "-of", "csv=p=0", path},
           &out);
  return out.substr(0, out.find('\n'));
}

bool have_peers() { return imp_test::have_tool("ffprobe") && imp_test::have_tool("openssl"); }

// Recording of mux 0 at 2026-03-01 09:05:07 UTC: the name, record 0, the
// start mask, the file from a key frame, the refusal of a second start, the
// stop and the close event handed to the catalogue; a second recording in
// the same second takes the next second's name.
TEST_F(MeridRecording, RecordsNamedFilesAndHandsThemToTheCatalogue) {
  if (!have_peers()) GTEST_SKIP() << "ffprobe or openssl is not installed";
  make();
  pin_clock(2026, 3, 1, 9, 5, 7);
  record()->split_mode = 1;
  record()->split_time_min = 5;
  int err = -5;
  ASSERT_EQ(video_->startRecording(0, err), 0);
  EXPECT_EQ(err, 0);
  const std::string name = "D2026_03_01T09_05_07_mux1.ts";
  auto sets = calls(0, vexa_call_t::SET, VEXA_REC_RECORD);
  ASSERT_EQ(sets.size(), 1u);
  const auto rp = sets[0].as<record_params_t>();
  EXPECT_STREQ(rp.root, "/sd1");
  EXPECT_EQ(std::string(rp.path), medium("mux1/" + name));
  EXPECT_EQ(rp.protocol, VEXA_RECORD_TS);
  EXPECT_EQ(rp.split_size, 300);
  EXPECT_EQ(rp.split_mode, 1);
  EXPECT_EQ(rp.index_enable, 0);
  EXPECT_EQ(rp.encrypt_enable, 0);
  EXPECT_EQ(rp.fn_mode, 1);
  EXPECT_EQ(rp.key_path[0], '\0');
  EXPECT_EQ(rp.callback, &MeridVideo::record_callback);
  EXPECT_EQ(rp.callback_ctx, video_.get());
  EXPECT_EQ(masks(0, LIVE_CTRL_START), std::vector<uint32_t>{kRec | kOverlay});
  EXPECT_EQ(video_->recording_mask(), 1u);
  EXPECT_TRUE(video_->record_manager_running());
  EXPECT_EQ(video_->getActiveMuxAction(0) & merid_video::ACT_RECORDING, merid_video::ACT_RECORDING);
  struct stat st;
  ASSERT_EQ(::stat(medium("mux1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(grows(medium("mux1/" + name), 128 * 1024)) << "the recording does not grow";

  // Already recording: -1, the error left at 17.
  EXPECT_EQ(video_->startRecording(0, err), -1);
  EXPECT_EQ(err, 17);

  VexaJournal::get().clear();
  EXPECT_EQ(video_->stopRecording(0), 0);
  EXPECT_EQ(masks(0, LIVE_CTRL_STOP), std::vector<uint32_t>{LIVE_RECORD});
  EXPECT_EQ(video_->recording_mask(), 0u);
  EXPECT_TRUE(wait_for([&] { return !video_->record_manager_running(); }, 3000)) << "the disk watcher still runs";
  // Split recordings are catalogued by the recorder's events only: the close.
  ASSERT_TRUE(wait_for([&] { return !catalogue_->of(name).empty(); }, 15000));
  const auto closed = catalogue_->of(name);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].mux, 0);
  EXPECT_GT(closed[0].size, 0u);
  EXPECT_LE(static_cast<int64_t>(closed[0].size), size_of(medium("mux1/" + name)));
  EXPECT_EQ(first_packet_flags(medium("mux1/" + name)).substr(0, 1), "K");
  EXPECT_EQ(probe_video(medium("mux1/" + name)), "h264,320,240");
  EXPECT_EQ(video_->stopRecording(0), -1) << "not recording any more";

  // The same second again: the next second's name, the first file kept.
  ASSERT_EQ(video_->startRecording(0, err), 0);
  EXPECT_STREQ(video_->record_entry(0).name, "D2026_03_01T09_05_08_mux1.ts");
  ASSERT_TRUE(grows(medium("mux1/D2026_03_01T09_05_08_mux1.ts"), 1));
  EXPECT_EQ(video_->stopRecording(0), 0);
  EXPECT_GT(size_of(medium("mux1/" + name)), 0);
}

// Without splitting the stop catalogues the file with the counted seconds
// and size 0, and the recorder's close event brings it with its size as well:
// the real catalogue behind the journal lists it once, and not after removal.
TEST_F(MeridRecording, UnsplitStopCataloguesCountedSeconds) {
  make();
  auto real = std::make_unique<merid_files::MeridFilesManager>(&mgr_);
  ASSERT_EQ(real->loadFiles(), 0);
  merid_files::MeridFilesManager* listed = real.get();
  catalogue_->forward(std::move(real));
  record()->split_mode = 0;
  std::atomic<int64_t> now{1000};
  video_->seconds_clock = [&] { return now.load(); };
  int err = 0;
  ASSERT_EQ(video_->startRecording(2, err), 0);
  EXPECT_EQ(calls(2, vexa_call_t::SET, VEXA_REC_RECORD).at(0).as<record_params_t>().split_size, 0);
  const std::string name = video_->record_entry(2).name;
  ASSERT_TRUE(grows(medium("mux3/" + name), 1));
  now += 42;
  ASSERT_TRUE(wait_for([&] { return video_->record_entry(2).duration_s == 42; }, 3000)) << "the count follows";
  EXPECT_EQ(video_->stopRecording(2), 0);
  const auto of = catalogue_->of(name);
  const auto stop = std::find_if(of.begin(), of.end(), [](const auto& f) { return f.size == 0; });
  ASSERT_NE(stop, of.end()) << "no hand-off of the stop";
  EXPECT_EQ(stop->mux, 2);
  EXPECT_EQ(stop->seconds, 42u);
  EXPECT_EQ(std::count_if(of.begin(), of.end(), [](const auto& f) { return f.size == 0; }), 1);
  ASSERT_TRUE(wait_for([&] { return catalogue_->of(name).size() >= 2; }, 15000)) << "no close event";
  const auto close = catalogue_->of(name);
  const auto closed = std::find_if(close.begin(), close.end(), [](const auto& f) { return f.size != 0; });
  ASSERT_NE(closed, close.end());
  auto list = [&] {
    std::vector<file_data_t> page;
    int total = 0;
    EXPECT_EQ(listed->getFilesList(2, 0, 10, total, page), 0);
    return page;
  };
  const auto page = list();
  ASSERT_EQ(page.size(), 1u) << "one recording listed " << page.size() << " times";
  EXPECT_EQ(page[0].name, name);
  EXPECT_EQ(page[0].size, closed->size);
  EXPECT_EQ(page[0].duration, closed->seconds);
  EXPECT_EQ(listed->removeFile(2, name), 0);
  EXPECT_TRUE(list().empty()) << "listed after its removal";
  EXPECT_FALSE(fs::exists(medium("mux3/" + name)));
}

// Split values in record 0 and the hand-off of every finished 1 MB part.
TEST_F(MeridRecording, SplitPartsReachTheCatalogue) {
  make();
  struct {
    int mode, minutes, mb, want;
  } cases[] = {{1, 5, 0, 300}, {2, 0, 100, 100 * 1024 * 1024}, {0, 5, 100, 0}, {3, 5, 100, 0}};
  for (const auto& c : cases) {
    record()->split_mode = c.mode;
    record()->split_time_min = c.minutes;
    record()->split_size_mb = c.mb;
    VexaJournal::get().clear();
    ASSERT_EQ(video_->setRecordParams(1, "D2026_01_01T00_00_00_mux2.ts"), 0);
    const auto rp = calls(1, vexa_call_t::SET, VEXA_REC_RECORD).at(0).as<record_params_t>();
    EXPECT_EQ(rp.split_size, c.want) << "split mode " << c.mode;
    EXPECT_EQ(rp.split_mode, c.mode);
  }
  record()->split_mode = 2;
  record()->split_size_mb = 1;
  video(1)->bitrate = 4000;
  int err = 0;
  ASSERT_EQ(video_->startRecording(1, err), 0) << err;
  ASSERT_TRUE(wait_for([&] { return catalogue_->files().size() >= 2; }, 60000))
      << "fewer than two parts finished";
  const auto parts = catalogue_->files();  // parts finished by a split
  EXPECT_EQ(video_->stopRecording(1), 0);
  for (const auto& f : parts) {
    SCOPED_TRACE(f.name);
    // Parts of about 1 MB: the split waits for the next key frame.
    EXPECT_GT(f.size, 512u * 1024u);
    EXPECT_LT(f.size, 2u * 1024u * 1024u);
  }
  // Every hand-off (the last part's at the close) names a file on the
  // medium with what was written, padded to whole 512-byte sectors.
  ASSERT_TRUE(wait_for([&] { return catalogue_->files().size() > parts.size(); }, 15000)) << "the last part";
  for (const auto& f : catalogue_->files()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.mux, 1);
    const int64_t on_disk = size_of(medium("mux2/" + f.name));
    ASSERT_GT(on_disk, 0) << "the catalogued part is not on the medium";
    EXPECT_LE(static_cast<int64_t>(f.size), on_disk);
    EXPECT_GT(static_cast<int64_t>(f.size), on_disk - 512);
  }
}

// Encrypted files: the "_enc" name, the key path in record 0, the file
// decrypted by the openssl command line and played by ffprobe. A missing key
// or a stored name that would leave the key folder refuses the start.
TEST_F(MeridRecording, EncryptedRecordingDecryptsAndKeysStayInTheirFolder) {
  if (!have_peers()) GTEST_SKIP() << "ffprobe or openssl is not installed";
  make();
  const std::string priv = make_key("unit_pub.pem");
  record()->enable_encrypt_record = 1;
  record()->split_mode = 0;
  for (const char* bad : {"missing.pem", "../priv.pem", "a/b.pem", "", "k\x01.pem"}) {
    SCOPED_TRACE(bad);
    group<publicKeyCfg>("publickey")->file_name = bad;
    VexaJournal::get().clear();
    int err = 0;
    EXPECT_EQ(video_->startRecording(0, err), -1);
    EXPECT_EQ(err, -1);
    EXPECT_TRUE(masks(0, LIVE_CTRL_START).empty());
    EXPECT_EQ(video_->recording_mask(), 0u);
  }
  group<publicKeyCfg>("publickey")->file_name = "unit_pub.pem";
  pin_clock(2026, 3, 1, 9, 5, 7);
  int err = 0;
  VexaJournal::get().clear();
  ASSERT_EQ(video_->startRecording(0, err), 0) << err;
  const std::string name = "D2026_03_01T09_05_07_mux1_enc.ts";
  const auto rp = calls(0, vexa_call_t::SET, VEXA_REC_RECORD).at(0).as<record_params_t>();
  EXPECT_EQ(std::string(rp.path), medium("mux1/" + name));
  EXPECT_EQ(rp.encrypt_enable, 1);
  EXPECT_EQ(std::string(rp.key_path), root_.at("/management/enryption_files/unit_pub.pem"));
  ASSERT_TRUE(grows(medium("mux1/" + name), 256 * 1024));
  EXPECT_EQ(video_->stopRecording(0), 0);
  ASSERT_TRUE(wait_for([&] { return catalogue_->of(name).size() >= 2; }, 15000)) << "stop and close hand-offs";
  const std::string plain = root_.at("/plain.ts");
  ::unsetenv("UNIT_CMD_DRY");
  const int rc = rec_test::decrypt_with_openssl_cli(priv, plain, medium("mux1/" + name));
  ::setenv("UNIT_CMD_DRY", "1", 1);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(probe_video(plain), "h264,320,240");
  EXPECT_EQ(first_packet_flags(plain).substr(0, 1), "K");
}

// Pyrrin: the low-resolution twin records "_LOW" (half size) into the main
// mux's folder, is stopped with it and catalogued under it; the twin's own
// events go to the main mux's catalogue, on Kolvet to their own.
TEST_F(MeridRecording, PyrrinTwinRecordsTheLowCopy) {
  if (!have_peers()) GTEST_SKIP() << "ffprobe or openssl is not installed";
  make(true);
  pin_clock(2026, 3, 1, 9, 5, 7);
  record()->enable_low_record = 1;
  record()->split_mode = 0;
  int err = 0;
  ASSERT_EQ(video_->startRecording(0, err), 0) << err;
  EXPECT_EQ(masks(4, LIVE_CTRL_START), std::vector<uint32_t>{kRec | kOverlay});
  EXPECT_EQ(std::string(calls(4, vexa_call_t::SET, VEXA_REC_RECORD).at(0).as<record_params_t>().path),
            medium("mux1/D2026_03_01T09_05_07_mux1_LOW.ts"));
  ASSERT_TRUE(grows(medium("mux1/D2026_03_01T09_05_07_mux1_LOW.ts"), 64 * 1024));
  ASSERT_TRUE(grows(medium("mux1/D2026_03_01T09_05_07_mux1.ts"), 64 * 1024));
  // A start naming the twin itself is refused.
  EXPECT_EQ(video_->startRecording(4, err), -1);
  EXPECT_EQ(err, 3);
  EXPECT_EQ(video_->stopRecording(4), -1);
  EXPECT_EQ(video_->stopRecording(0), 0);
  EXPECT_EQ(masks(4, LIVE_CTRL_STOP), std::vector<uint32_t>{LIVE_RECORD});
  EXPECT_EQ(catalogue_->of("D2026_03_01T09_05_07_mux1_LOW.ts").at(0).mux, 0);
  ASSERT_TRUE(wait_for([&] { return (active(4) & LIVE_RECORD) == 0; }, 10000));
  EXPECT_EQ(probe_video(medium("mux1/D2026_03_01T09_05_07_mux1_LOW.ts")), "h264,160,120");
  EXPECT_EQ(probe_video(medium("mux1/D2026_03_01T09_05_07_mux1.ts")), "h264,320,240");

  // The twin's start refused: the main recording goes on, -1 with error 6.
  VexaJournal::get().fail_control(LIVE_CTRL_START, video_->stream_id(5));
  ASSERT_EQ(video_->startRecording(1, err), -1);
  EXPECT_EQ(err, 6);
  VexaJournal::get().fail_control(-1);
  EXPECT_EQ(masks(1, LIVE_CTRL_START).size(), 1u);
  EXPECT_EQ(video_->recording_mask(), 2u);
  ASSERT_TRUE(wait_for([&] { return (active(1) & LIVE_RECORD) != 0; }, 5000));
  EXPECT_EQ(active(5) & LIVE_RECORD, 0u);
  VexaJournal::get().clear();
  EXPECT_EQ(video_->stopRecording(1), 0);
  EXPECT_EQ(masks(1, LIVE_CTRL_STOP), std::vector<uint32_t>{LIVE_RECORD});
  EXPECT_TRUE(masks(5, LIVE_CTRL_STOP).empty()) << "the twin does not record";
  // The encrypted twin's name.
  make_key("unit_pub.pem");
  group<publicKeyCfg>("publickey")->file_name = "unit_pub.pem";
  record()->enable_encrypt_record = 1;
  ASSERT_EQ(video_->setRecordParams(2, "D2026_03_01T09_05_07_mux3.ts"), 0);
  EXPECT_EQ(std::string(calls(6, vexa_call_t::SET, VEXA_REC_RECORD).back().as<record_params_t>().path),
            medium("mux3/D2026_03_01T09_05_07_mux3_enc_LOW.ts"));
  EXPECT_STREQ(video_->record_entry(6).name, "D2026_03_01T09_05_07_mux3_enc_LOW.ts");

  // Events of mux 6: catalogue mux 2 on Pyrrin.
  MeridVideo::record_callback(video_.get(), 4, 6, "/x/sd1/mux3/D_LOW.ts", 12, uint64_t{3456});
  MeridVideo::record_callback(video_.get(), 5, 1, "/x/sd1/mux2/D.ts", 13, uint64_t{1} << 33);
  EXPECT_EQ(catalogue_->of("D_LOW.ts").at(0).mux, 2);
  EXPECT_EQ(catalogue_->of("D_LOW.ts").at(0).seconds, 12u);
  EXPECT_EQ(catalogue_->of("D_LOW.ts").at(0).size, 3456u);
  EXPECT_EQ(catalogue_->of("D.ts").at(0).size, uint64_t{1} << 33);
}

TEST_F(MeridRecording, KolvetCataloguesEveryMuxUnderItself) {
  make();
  MeridVideo::record_callback(video_.get(), 4, 6, "/x/sd1/mux7/D7.ts", 12, uint64_t{3456});
  MeridVideo::record_callback(video_.get(), 9, 6, "/x/sd1/mux7/D9.ts", 12, uint64_t{1});
  ASSERT_EQ(catalogue_->files().size(), 1u);
  EXPECT_EQ(catalogue_->files()[0].mux, 6);
  EXPECT_EQ(catalogue_->files()[0].name, "D7.ts");
  // On Kolvet mux 5 records on its own channel.
  int err = 0;
  ASSERT_EQ(video_->startRecording(5, err), 0) << err;
  EXPECT_EQ(masks(5, LIVE_CTRL_START).size(), 1u);
  // The recorder's stop request (event 3) stops the mux's recording.
  MeridVideo::record_callback(video_.get(), 3, 5);
  EXPECT_EQ(masks(5, LIVE_CTRL_STOP), std::vector<uint32_t>{LIVE_RECORD});
  EXPECT_EQ(video_->recording_mask(), 0u);
}

// stopAll stops every recording mux with Control 102 0x20 and every streaming
// mux with 0x10.
TEST_F(MeridRecording, StopAllStopsEveryRecordingAndStream) {
  make();
  int err = 0;
  ASSERT_EQ(video_->startRecording(1, err), 0) << err;
  ASSERT_EQ(video_->startRecording(3, err), 0) << err;
  EXPECT_EQ(video_->recording_mask(), 0x0Au);
  stream(2)->protocol = 0;
  stream(2)->dstip = "127.0.0.1";
  stream(2)->dstport = 5610;
  ASSERT_EQ(video_->startStreaming(2, err), 0) << err;
  ASSERT_TRUE(wait_for([&] { return (active(1) & active(3) & LIVE_RECORD) != 0 && (active(2) & LIVE_STREAM) != 0; },
                       5000));
  VexaJournal::get().clear();
  video_->stopAll();
  EXPECT_EQ(masks(1, LIVE_CTRL_STOP), std::vector<uint32_t>{LIVE_RECORD});
  EXPECT_EQ(masks(3, LIVE_CTRL_STOP), std::vector<uint32_t>{LIVE_RECORD});
  EXPECT_EQ(masks(2, LIVE_CTRL_STOP), std::vector<uint32_t>{LIVE_STREAM});
  EXPECT_TRUE(masks(0, LIVE_CTRL_STOP).empty());
  EXPECT_EQ(video_->recording_mask(), 0u);
  EXPECT_EQ(active(2) & LIVE_STREAM, 0u);
}

// The refusals of a start, through the storage seam and the journal.
TEST_F(MeridRecording, RefusalsOfARecordingStart) {
  make();
  struct {
    const char* what;
    int status;
    uint32_t total, used;
    int option, result, error;
  } cases[] = {
      {"204799 KB free", STORAGE_STATUS_MOUNTED, 1000000, 1000000 - 204799, 0, -1, 13},
      {"204800 KB free", STORAGE_STATUS_MOUNTED, 1000000, 1000000 - 204800, 0, 0, 0},
      {"full, option 1", STORAGE_STATUS_MOUNTED, 1000000, 1000000, 1, 0, 0},
      {"no disk", STORAGE_STATUS_MISSING, 0, 0, 0, -1, 8},
      {"not formatted", STORAGE_STATUS_UNMOUNTED, 0, 0, 0, -1, 9},
      {"unknown", -1, 0, 0, 0, -1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    storage(c.status, c.total, c.used);
    record()->disk_full_option = c.option;
    VexaJournal::get().clear();
    int err = -5;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(video_->startRecording(0, err), c.result);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(masks(0, LIVE_CTRL_START).size(), c.result == 0 ? 1u : 0u);
    if (c.status == -1) {  // looked at three times, a second apart
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
    }
    if (c.result == 0) {
      EXPECT_EQ(video_->stopRecording(0), 0);
    }
  }
  // A refused Control 101 leaves an empty mask and no watcher.
  storage(STORAGE_STATUS_MOUNTED, 1000000, 0);
  VexaJournal::get().fail_control(LIVE_CTRL_START);
  int err = 0;
  EXPECT_EQ(video_->startRecording(0, err), -1);
  EXPECT_EQ(err, 5);
  EXPECT_EQ(video_->recording_mask(), 0u);
  EXPECT_TRUE(wait_for([&] { return !video_->record_manager_running(); }, 3000));
  VexaJournal::get().fail_control(-1);
  // No channel: error 1.
  video_->term(6);
  EXPECT_EQ(video_->startRecording(6, err), -1);
  EXPECT_EQ(err, 1);
  // A missing group: error 11.
  store_->items.erase(std::remove_if(store_->items.begin(), store_->items.end(),
                                     [](const auto& i) { return i->name == "record"; }),
                      store_->items.end());
  EXPECT_EQ(video_->startRecording(0, err), -1);
  EXPECT_EQ(err, 11);
}

// Starts the moment the medium is seen, while the watch is still in its
// first look at it (the catalogue loading): both find the medium's free
// space, not an empty size that reads as a full medium.
TEST_F(MeridRecording, StartsAsTheMediumIsSeen) {
  catalogue_->hold_load();
  make();
  ASSERT_TRUE(wait_for([&] { return catalogue_->loading(); }, 5000)) << "the watch never loaded the catalogue";
  stills()->mode = 0;
  int err = -5;
  EXPECT_EQ(video_->startImageCapture(1, err), 0) << "error " << err;
  err = -5;
  EXPECT_EQ(video_->startRecording(0, err), 0) << "error " << err;
  EXPECT_TRUE(catalogue_->loading()) << "the starts came after the first look";
  catalogue_->release_load();
  EXPECT_TRUE(wait_for([&] { return !video_->snapshot_running(1); }, 15000));
  if (video_->recording_mask() != 0) {
    EXPECT_EQ(video_->stopRecording(0), 0);
  }
}

// A full medium while recording, option 1: a deletion each second while
// there is an old file, the recording going on; once nothing can go, every
// recording stops.
TEST_F(MeridRecording, FullMediumDeletesOldFilesThenStops) {
  for (const char* f : {"mux1/old_a.ts", "mux2/old_b.ts"}) {
    root_.write("/sd1/" + std::string(f), "old");
    fs::last_write_time(medium(f), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  make();
  resize_medium("16m");
  record()->disk_full_option = 1;
  int err = 0;
  ASSERT_EQ(video_->startRecording(0, err), 0) << err;
  ASSERT_EQ(video_->startRecording(1, err), 0) << err;
  ASSERT_TRUE(wait_for([&] { return catalogue_->deletions() >= 1; }, 5000));
  EXPECT_EQ(video_->recording_mask(), 3u) << "recording goes on while files can go";
  ASSERT_TRUE(wait_for([&] { return catalogue_->deletions() >= 3; }, 8000));
  EXPECT_FALSE(fs::exists(medium("mux1/old_a.ts")));
  EXPECT_FALSE(fs::exists(medium("mux2/old_b.ts")));
  ASSERT_TRUE(wait_for([&] { return video_->recording_mask() == 0; }, 8000)) << "nothing left to delete";
  EXPECT_EQ(masks(0, LIVE_CTRL_STOP), std::vector<uint32_t>{LIVE_RECORD});
  EXPECT_EQ(masks(1, LIVE_CTRL_STOP), std::vector<uint32_t>{LIVE_RECORD});
  EXPECT_TRUE(wait_for([&] { return !video_->record_manager_running(); }, 3000));
}

// Option 0: a medium that fills while recording stops every recording.
TEST_F(MeridRecording, FullMediumWithoutDeletionStopsEveryRecording) {
  make();
  record()->disk_full_option = 0;
  int err = 0;
  ASSERT_EQ(video_->startRecording(0, err), 0) << err;
  ASSERT_EQ(video_->startRecording(2, err), 0) << err;
  resize_medium("16m");
  ASSERT_TRUE(wait_for([&] { return video_->recording_mask() == 0; }, 8000));
  EXPECT_EQ(masks(0, LIVE_CTRL_STOP), std::vector<uint32_t>{LIVE_RECORD});
  EXPECT_EQ(masks(2, LIVE_CTRL_STOP), std::vector<uint32_t>{LIVE_RECORD});
  EXPECT_EQ(catalogue_->deletions(), 0);
}

// ---- still images ----

// One image at 12:00:05 on mux 1: the name, record 25, the masks, the image
// decoded by OpenCV and catalogued as (1, name, 0, 0); 0x004 while it runs.
TEST_F(MeridRecording, SingleStillIsNamedDecodedAndCatalogued) {
  make();
  pin_clock(2026, 3, 1, 12, 0, 5);
  stills()->mode = 0;
  stills()->quality = 7;
  int err = 0;
  ASSERT_EQ(video_->startImageCapture(1, err), 0);
  EXPECT_EQ(err, 17);
  EXPECT_EQ(video_->getActiveMuxAction(1) & merid_video::ACT_STILLS, merid_video::ACT_STILLS);
  const std::string name = "D2026_03_01T12_00_05_mux2.jpeg";
  ASSERT_TRUE(wait_for([&] { return !video_->snapshot_running(1); }, 15000));
  EXPECT_EQ(video_->getActiveMuxAction(1) & merid_video::ACT_STILLS, 0);
  const auto sp = calls(1, vexa_call_t::SET, VEXA_REC_SNAPSHOT).at(0).as<snapshot_params_t>();
  EXPECT_EQ(std::string(sp.path), medium("mux2/" + name));
  EXPECT_EQ(sp.quality, 7);
  EXPECT_EQ(sp.word260, 3);
  EXPECT_EQ(sp.encrypt, 0);
  EXPECT_EQ(last_encoder_codec(1), VEXA_VCODEC_JPEG);
  const uint32_t mask = LIVE_SNAPSHOT | LIVE_OVERLAY | LIVE_VIDEO_SOURCE;
  EXPECT_EQ(masks(1, LIVE_CTRL_START), std::vector<uint32_t>{mask});
  EXPECT_EQ(masks(1, LIVE_CTRL_STOP), std::vector<uint32_t>{mask});
  const cv::Mat img = cv::imread(medium("mux2/" + name));
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(img.cols, 320);
  EXPECT_EQ(img.rows, 240);
  ASSERT_EQ(catalogue_->files().size(), 1u);
  EXPECT_EQ(catalogue_->files()[0].mux, 1);
  EXPECT_EQ(catalogue_->files()[0].name, name);
  EXPECT_EQ(catalogue_->files()[0].seconds, 0u);
  EXPECT_EQ(catalogue_->files()[0].size, 0u);
}

// A sequence: images at least "interval" seconds apart until the stop, which
// it sees within its 100 ms look while it waits for the next image; a second
// start while it runs is refused.
TEST_F(MeridRecording, StillSequenceRunsUntilStopped) {
  make();
  stills()->mode = 1;
  stills()->interval = 3;
  int err = 0;
  ASSERT_EQ(video_->startImageCapture(0, err), 0);
  EXPECT_EQ(video_->startImageCapture(0, err), -1);
  EXPECT_EQ(err, 17);
  ASSERT_TRUE(wait_for([&] { return catalogue_->files().size() >= 2; }, 20000));
  // The second image was just handed over: the sequence waits for the third.
  // It looks every 100 ms, then sends its stop command (about 100 ms in all
  // here); the bound leaves room for a loaded machine and stays well below
  // the 2 s or more that are left of the interval.
  EXPECT_EQ(video_->stopImageCapture(0), 0);
  EXPECT_EQ(video_->getActiveMuxAction(0) & merid_video::ACT_STILLS, 0);
  ASSERT_TRUE(wait_for([&] { return !video_->snapshot_running(0); }, 600)) << "the wait ignores the stop";
  EXPECT_EQ(masks(0, LIVE_CTRL_STOP).size(), 1u);
  const auto files = catalogue_->files();
  const size_t n = files.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(catalogue_->files().size(), n) << "an image after the stop";
  // The names carry the start times: consecutive images 2 s or more apart.
  std::vector<time_t> starts;
  for (const auto& f : files) {
    struct tm t{};
    ASSERT_NE(strptime(f.name.c_str(), "D%Y_%m_%dT%H_%M_%S", &t), nullptr) << f.name;
    starts.push_back(timegm(&t));
    EXPECT_FALSE(cv::imread(medium("mux1/" + f.name)).empty()) << f.name;
  }
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 3) << files[i].name;
}

// Free space for stills (seam), the encrypted image read back with openssl,
// and a record failure that ends the capture.
TEST_F(MeridRecording, StillRefusalsEncryptionAndFailures) {
  if (!have_peers()) GTEST_SKIP() << "ffprobe or openssl is not installed";
  make();
  stills()->mode = 0;
  storage(STORAGE_STATUS_MOUNTED, 100000, 100000 - 20479);
  int err = 0;
  EXPECT_EQ(video_->startImageCapture(1, err), -1);
  EXPECT_EQ(err, 13);
  storage(STORAGE_STATUS_MOUNTED, 100000, 100000 - 20480);
  EXPECT_EQ(video_->startImageCapture(1, err), 0);
  EXPECT_EQ(err, 17);
  ASSERT_TRUE(wait_for([&] { return !video_->snapshot_running(1); }, 15000));
  StorageSeam::live = true;

  // A missing key: the thread ends, the flag is cleared, nothing is taken.
  record()->enable_encrypt_record = 1;
  group<publicKeyCfg>("publickey")->file_name = "missing.pem";
  VexaJournal::get().clear();
  ASSERT_EQ(video_->startImageCapture(2, err), 0);
  ASSERT_TRUE(wait_for([&] { return !video_->snapshot_running(2); }, 5000));
  EXPECT_EQ(video_->getActiveMuxAction(2) & merid_video::ACT_STILLS, 0);
  EXPECT_TRUE(masks(2, LIVE_CTRL_START).empty());
  EXPECT_TRUE(masks(2, LIVE_CTRL_STOP).empty());

  // With the key: "_enc.jpeg", decrypted by openssl and decoded.
  const std::string priv = make_key("unit_pub.pem");
  group<publicKeyCfg>("publickey")->file_name = "unit_pub.pem";
  pin_clock(2026, 3, 1, 12, 0, 5);
  ASSERT_EQ(video_->startImageCapture(2, err), 0);
  ASSERT_TRUE(wait_for([&] { return !video_->snapshot_running(2); }, 15000));
  const std::string name = "D2026_03_01T12_00_05_mux3_enc.jpeg";
  ASSERT_GT(size_of(medium("mux3/" + name)), 0);
  const auto sp = calls(2, vexa_call_t::SET, VEXA_REC_SNAPSHOT).back().as<snapshot_params_t>();
  EXPECT_EQ(sp.encrypt, 1);
  EXPECT_EQ(std::string(sp.key_path), root_.at("/management/enryption_files/unit_pub.pem"));
  const std::string plain = root_.at("/plain.jpeg");
  ::unsetenv("UNIT_CMD_DRY");
  const int rc = rec_test::decrypt_with_openssl_cli(priv, plain, medium("mux3/" + name));
  ::setenv("UNIT_CMD_DRY", "1", 1);
  ASSERT_EQ(rc, 0);
  const cv::Mat img = cv::imread(plain);
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(img.cols, 320);
}

// The end of the object ends a running sequence, a recording's count and
// the disk watcher.
TEST_F(MeridRecording, DestructionEndsEveryThread) {
  make();
  stills()->mode = 1;
  stills()->interval = 1;
  int err = 0;
  ASSERT_EQ(video_->startRecording(0, err), 0) << err;
  ASSERT_EQ(video_->startImageCapture(1, err), 0);
  ASSERT_TRUE(wait_for([&] { return !catalogue_->files().empty(); }, 15000));
  video_.reset();
  EXPECT_EQ(unit_test::threads_named("merid_snapshot"), 0);
  EXPECT_EQ(unit_test::threads_named("merid_rec_mng"), 0);
  EXPECT_EQ(unit_test::threads_named("merid_rec_dur"), 0);
}


// The GPS track with encryption on, through the real library: the datagrams
// the GPS unit sends to its port are what the library's encrypted file holds,
// read back by the openssl command line.
TEST_F(MeridRecording, EncryptedGpsTrackDecryptsToTheGpxText) {
  if (!have_peers()) GTEST_SKIP() << "ffprobe or openssl is not installed";
  make();
  const std::string priv = make_key("gps_pub.pem");
  record()->enable_encrypt_record = 1;
  group<publicKeyCfg>("publickey")->file_name = "gps_pub.pem";
  merid_gps::MeridGPS gps(&mgr_);
  gps.record_interval_ms = 100;
  ASSERT_EQ(gps.start(), 0);
  ASSERT_EQ(gps.startRecord(), 0);
  auto track = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(medium("gps"), ec))
      if (e.path().filename().string().find("_enc.gpx") != std::string::npos) return e.path().string();
    return std::string();
  };
  // Three units of points (1024 bytes each) reached the medium.
  ASSERT_TRUE(wait_for([&] { return !track().empty() && size_of(track()) >= 4 * 1024; }, 30000));
  gps.stop();
  const std::string file = track();
  const std::string plain = root_.at("/track.gpx");
  ::unsetenv("UNIT_CMD_DRY");
  const int rc = rec_test::decrypt_with_openssl_cli(priv, plain, file);
  ::setenv("UNIT_CMD_DRY", "1", 1);
  ASSERT_EQ(rc, 0);
  std::string text = rec_test::read_file(plain);
  // The last unit is padded with zero bytes.
  text.erase(text.find_last_not_of('\0') + 1);
  const std::string head = merid_gps::gpx_header(), foot = merid_gps::gpx_footer();
  ASSERT_GT(text.size(), head.size() + foot.size());
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - foot.size()), foot);
  // Between them only whole points, each one as the unit formats it.
  const std::string point = merid_gps::gpx_point(merid_gps::fix_t{}, 0);
  const std::string first_line = point.substr(0, point.find('\n') + 1);
  size_t points = 0;
  for (size_t at = head.size(); at < text.size() - foot.size(); ++points) {
    ASSERT_EQ(text.compare(at, first_line.size(), first_line), 0) << text.substr(at, 200);
    at += point.size();
  }
  EXPECT_GE(points, 3u);
}

}  // namespace
}  // namespace merid_rec_test
