// Records the holder never creates: what each writes is read back by
// libconfig and by a fresh record; side-document records read their groups;
// the holder leaves all of their groups as they are.
#include "records_fixture.h"
#include "uninstanced.h"

#include <algorithm>
#include <functional>

using namespace rec_test;

namespace {

// This is the document the holder itself keeps, so what a record stores through it ends up in the
// file that read_back() parses.
libconfig::Config& main_doc(Unit& u) { return u.cfg->doc(DOC_MAIN); }

// lookup() throws when the path is missing, and the conversion throws when the type does not fit,
// so a wrong path ends the test instead of yielding a number.
int get_int(const libconfig::Config& d, const std::string& path) { return static_cast<int>(d.lookup(path)); }
std::string get_str(const libconfig::Config& d, const std::string& path) {
  // The text is copied into the returned string, so the result stays valid even when the document
  // was a temporary, as in a call on *u.read_back().
  return static_cast<const char*>(d.lookup(path));
}

}  // namespace

TEST(cfg_records_uninstanced, MainFileClassesWriteTheirGroupAndReadItBack) {
  Unit u;
  libconfig::Config& d = main_doc(u);
  struct Case {
    const char* path;
    std::function<int()> write;                   // sets non-default values, writes
    std::vector<std::pair<const char*, int>> ints;  // key, value expected in the file
    std::function<bool()> read_back;              // a fresh record reads the same values
  };
  // Each lambda builds its own record, so values can pass from write to read_back through the
  // document alone. The camera driver case is written as type 2 and read as type 0, whose defaults
  // are width 640 and bus 8, so finding 1920 and 20 proves that they were read. The lists also
  // name untouched keys, such as x_active 0, because defaults are stored too.
  std::vector<Case> cases = {
      {"qbrx.passes_through",
       [&] { passes_through r(&d); r.mode = 2; r.vin2vselect = 0; r.vselect = 3; return r.Write(); },
       {{"mode", 2}, {"vin2vselect", 0}, {"vselect", 3}},
       [&] { passes_through r(&d); r.Read(); return r.mode == 2 && r.vin2vselect == 0 && r.vselect == 3; }},
      {"qbrx.qbrx_mode", [&] { mode_cfg r(&d); r.mode = 4; return r.Write(); }, {{"mode", 4}},
       [&] { mode_cfg r(&d); r.Read(); return r.mode == 4; }},
      {"qbrx.streaming_state", [&] { streaming_state r(&d); r.channel = 6; return r.Write(); }, {{"channel", 6}},
       [&] { streaming_state r(&d); r.Read(); return r.channel == 6; }},
      {"qbrx.tw9910_setup.csi_1",
       [&] { tw9910_driver_setup r(&d, 1); r.x_delay = 12; r.y_active = 288; return r.Write(); },
       {{"mode", 0}, {"x_delay", 12}, {"x_active", 0}, {"y_delay", 0}, {"y_active", 288}},
       [&] { tw9910_driver_setup r(&d, 1); r.Read(); return r.x_delay == 12 && r.y_active == 288; }},
      {"qbrx.spi_cam", [&] { spi_cam r(&d); r.mode = 1; return r.Write(); }, {{"mode", 1}},
       [&] { spi_cam r(&d); r.Read(); return r.mode == 1; }},
      {"qbrx.camera_ext_setup.csi_0",
       [&] { camera_ext_setup r(&d, 0); r.enable = 1; r.frame_type = 2; return r.Write(); },
       {{"enable", 1}, {"sync_mode", 0}, {"frame_mode", 0}, {"frame_type", 2}, {"fps", 30}},
       [&] { camera_ext_setup r(&d, 0); r.Read(); return r.enable == 1 && r.frame_type == 2 && r.fps == 30; }},
      {"qbrx.camera_driver.csi_1", [&] { camera_driver_setup r(&d, 2, 1); r.fps = 25; return r.Write(); },
       {{"x_ofs", 0}, {"width", 1920}, {"height", 1080}, {"filed_mode", 0}, {"interface_type", 1},
        {"bus_witdh", 20}, {"pixel_format", 3}, {"fps", 25}},
       [&] { camera_driver_setup r(&d, 0, 1); r.Read(); return r.bus_witdh == 20 && r.width == 1920 && r.fps == 25; }},
      {"qbrx.dynamic_encoding_mode",
       [&] { mh_dynamic_encoding r(&d); r.dynamic_encoding_mode = 2; r.manual_val = 70; return r.Write(); },
       {{"dynamic_encoding_mode", 2}, {"manual_val", 70}},
       [&] { mh_dynamic_encoding r(&d); r.Read(); return r.dynamic_encoding_mode == 2 && r.manual_val == 70; }},
      {"qbrx.telmo_setup", [&] { telmo_setup r(&d); r.mode = 1; return r.Write(); }, {{"mode", 1}},
       [&] { telmo_setup r(&d); r.Read(); return r.mode == 1 && r.filter == "*.*"; }},
      {"qbrx.gpio.gpio_3", [&] { gpio_params_cfg r(&d, 3); r.number = 17; r.exist = 1; return r.Write(); },
       {{"number", 17}, {"time", 10}, {"function_id", 0}, {"exist", 1}},
       [&] { gpio_params_cfg r(&d, 3); r.Read(); return r.number == 17 && r.exist == 1; }},
  };
  // The cases share one document and run in order, so the file gains one group after another.
  for (Case& c : cases) {
    ASSERT_EQ(c.write(), 0) << c.path;
    auto doc = u.read_back();
    // The group is asserted first because get_int() would throw on a missing path and hide which
    // case failed.
    ASSERT_TRUE(doc->exists(c.path)) << c.path;
    for (auto& [key, want] : c.ints) EXPECT_EQ(get_int(*doc, std::string(c.path) + "." + key), want) << c.path << "." << key;
    // This half reads from the holder's document in memory, while the integers above come from a
    // new parse of the file. A value has to be right in both.
    EXPECT_TRUE(c.read_back()) << c.path;
  }
  // No case sets the filter, so this is the default text being stored.
  EXPECT_EQ(get_str(*u.read_back(), "qbrx.telmo_setup.filter"), "*.*");

  // Defaults of the camera driver by type.
  struct {
    int type, x_ofs, width, height, filed, iface, bus, pix;
  } types[] = {{0, 3, 640, 480, 1, 0, 8, 0}, {1, 0, 1920, 1080, 0, 1, 16, 3}, {2, 0, 1920, 1080, 0, 1, 20, 3}};
  for (const auto& t : types) {
    // Just the constructor runs here, without Read(), so the groups stored by the cases above
    // cannot affect the values. Type picks the defaults: type 1 and type 2 differ in the bus
    // width, 16 against 20.
    camera_driver_setup r(&d, t.type, 0);
    EXPECT_EQ(r.x_ofs, t.x_ofs) << t.type;
    EXPECT_EQ(r.width, t.width) << t.type;
    EXPECT_EQ(r.height, t.height) << t.type;
    EXPECT_EQ(r.filed_mode, t.filed) << t.type;
    EXPECT_EQ(r.interface_type, t.iface) << t.type;
    EXPECT_EQ(r.bus_witdh, t.bus) << t.type;
    EXPECT_EQ(r.pixel_format, t.pix) << t.type;
    EXPECT_EQ(r.y_ofs, 0);
    EXPECT_EQ(r.fps, 30);
  }
}

TEST(cfg_records_uninstanced, FeedbackKeysFollowTheirMode) {
  Unit u;
  libconfig::Config& d = main_doc(u);
  {
    // Each block uses a new record, so a value seen in a later block was read from the document or
    // is a default, not a leftover member.
    feedback_param f(&d);
    EXPECT_EQ(f.port, 1234);
    EXPECT_EQ(f.ip, "192.168.0.8");
    f.feedback_mode = 1;
    f.ip = "10.0.0.7";
    f.port = 4000;
    f.speed = 3;  // not a key of mode 1
    ASSERT_EQ(f.Write(), 0);
  }
  auto doc = u.read_back();
  // The exact list shows that speed, although set to 3, was not stored, and that no other serial
  // key was added for mode 1.
  EXPECT_EQ(member_names(doc->lookup("qbrx.feedback_params")),
            (std::vector<std::string>{"feedback_mode", "ip", "port"}));
  {
    feedback_param f(&d);
    f.Read();
    EXPECT_EQ(f.ip, "10.0.0.7");
    EXPECT_EQ(f.port, 4000);
    // 6 is the default. Had the 3 set in the first block been stored, it would show up here.
    EXPECT_EQ(f.speed, 6);
    // The same group now changes from mode 1 to mode 2, which makes the serial keys the ones to
    // store.
    f.feedback_mode = 2;
    f.uart_number = 3;
    f.stop_bit = 2;
    ASSERT_EQ(f.Write(), 0);
  }
  {
    feedback_param f(&d);
    f.Read();
    EXPECT_EQ(f.feedback_mode, 2);
    EXPECT_EQ(f.uart_number, 3);
    EXPECT_EQ(f.stop_bit, 2);
    // speed was never changed in the mode 2 record, so 6 returns, whether stored or default.
    EXPECT_EQ(f.speed, 6);
  }
  // A separate document holds the unknown mode, so the holder's file stays out of this part.
  libconfig::Config bad;
  bad.readString("qbrx = { feedback_params = { feedback_mode = 7; port = 99; uart_number = 5; }; };");
  feedback_param f(&bad);
  std::string err = stderr_of([&] { f.Read(); });
  EXPECT_NE(err.find("error feedback_mode=7."), std::string::npos) << err;
  // An unknown mode is reported but does not stop the read: port changes from its default 1234 to
  // 99. The uart_number of 5 is ignored and stays 0, so the serial keys are not read for mode 7.
  EXPECT_EQ(f.port, 99);
  EXPECT_EQ(f.uart_number, 0);
}

TEST(cfg_records_uninstanced, Gpio2ItemsRoundTripAndRemoveDeletesOnlyTheirOwn) {
  // Item 0 has io_mode 0 and items 1 and 2 have io_mode 1, and this decides which keys apply. Item
  // 2 has trigger 0 together with a trigger_id, a pair that is meant to be ignored. Item 5, read
  // below, has no group.
  Unit u(R"(qbrx = {
    gpio2_setup = {
      gpio2_0 = { io_mode = 0; number = 5; name = "door"; events = 3; action = 2; mux_event = 1;
                  demux_event = 4; led_ms = 250; click_value = 0; click_ms = 40; };
      gpio2_1 = { io_mode = 1; number = 6; name = "lamp"; trigger = 1; trigger_id = 9; pulse_mode = 1;
                  blink_on = 100; blink_off = 200; pulse_value = 0; long_mode = 1; led_ms = 3000; };
      gpio2_2 = { io_mode = 1; number = 7; trigger = 0; trigger_id = 8; };
    };
    rtsp_setup = { port = 8554; };
  };)");
  libconfig::Config& d = main_doc(u);
  gpio2_config in(&d, 0), out(&d, 1), quiet(&d, 2), missing(&d, 5);
  for (gpio2_config* g : {&in, &out, &quiet, &missing}) g->Read();
  EXPECT_EQ(in.found, 1);
  EXPECT_EQ(in.name, "door");
  // The key "led_ms" feeds two different members depending on io_mode: 250 arrives in led_ms for
  // item 0, and 3000 arrives in out_led_ms for item 1.
  EXPECT_EQ(in.led_ms, 250);
  EXPECT_EQ(in.click_ms, 40);
  EXPECT_EQ(out.trigger_id, 9);
  EXPECT_EQ(out.out_led_ms, 3000);
  EXPECT_EQ(out.blink_off, 200);
  EXPECT_EQ(quiet.trigger_id, 0) << "trigger_id is read only for a trigger";
  EXPECT_EQ(quiet.name, "Enter name");
  // Read() on an absent group is no error. It leaves found at 0 and the defaults in place.
  EXPECT_EQ(missing.found, 0);
  EXPECT_EQ(missing.led_ms, 1);
  EXPECT_EQ(missing.out_led_ms, 10000);
  EXPECT_EQ(missing.pulse_value, 1);

  ASSERT_EQ(in.Write(), 0);
  ASSERT_EQ(out.Write(), 0);
  ASSERT_EQ(quiet.Write(), 0);
  auto doc = u.read_back();
  // An input item carries its led_ms under "click_mode" too.
  EXPECT_EQ(get_int(*doc, "qbrx.gpio2_setup.gpio2_0.click_mode"), 250);
  {
    // A new item: mux_event, action and events are stored in that order.
    gpio2_config fresh(&d, 4);
    // io_mode is left at its default, and the click_mode check below shows that such an item is
    // stored as an input.
    fresh.led_ms = 77;
    ASSERT_EQ(fresh.Write(), 0);
    auto doc4 = u.read_back();
    EXPECT_EQ(get_int(*doc4, "qbrx.gpio2_setup.gpio2_4.click_mode"), 77);
    EXPECT_EQ(get_str(*doc4, "qbrx.gpio2_setup.gpio2_4.name"), "Enter name");
    // gpio2_4 is not in the starting text, so its order comes from Write() alone. gpio2_0 would be
    // a poor choice because its text already puts events first.
    std::vector<std::string> names = member_names(doc4->lookup("qbrx.gpio2_setup.gpio2_4"));
    // For an absent key this gives the number of names, one past the last valid index.
    auto pos = [&](const char* k) { return std::find(names.begin(), names.end(), k) - names.begin(); };
    EXPECT_LT(pos("mux_event"), pos("action"));
    EXPECT_LT(pos("action"), pos("events"));
    // An absent key would get the index names.size(), so this bound proves that events exists.
    // With the two comparisons above it proves the same for mux_event and action, whose positions
    // are lower still.
    EXPECT_LT(pos("events"), static_cast<long>(names.size()));
  }
  // A fresh read gives back every value.
  gpio2_config in2(&d, 0), out2(&d, 1);
  // New records are read here because `in` and `out` still hold their values from before the write
  // and would pass without any storage.
  in2.Read();
  out2.Read();
  EXPECT_EQ(in2.led_ms, 250);
  EXPECT_EQ(in2.events, 3);
  EXPECT_EQ(in2.demux_event, 4);
  EXPECT_EQ(in2.click_value, 0);
  EXPECT_EQ(out2.out_led_ms, 3000);
  EXPECT_EQ(out2.long_mode, 1);
  EXPECT_EQ(out2.trigger_id, 9);

  ASSERT_EQ(out.remove(), 0);
  EXPECT_EQ(out.found, 0);
  // The earlier parse is a snapshot from before the removal, so the file has to be read again.
  doc = u.read_back();
  EXPECT_FALSE(doc->exists("qbrx.gpio2_setup.gpio2_1"));
  EXPECT_TRUE(doc->exists("qbrx.gpio2_setup.gpio2_0"));
  EXPECT_TRUE(doc->exists("qbrx.gpio2_setup.gpio2_2"));
  EXPECT_EQ(get_int(*doc, "qbrx.rtsp_setup.port"), 8554);
  // Removing an item that is not there changes nothing else.
  ASSERT_EQ(missing.remove(), 0);
  // remove() also returned 0 for item 5, which has no group, so success means that the item is
  // absent afterwards and not that something was deleted.
  EXPECT_TRUE(u.read_back()->exists("qbrx.gpio2_setup.gpio2_2"));
}

TEST(cfg_records_uninstanced, SideDocumentRecordsReadTheirGroupsAndNeverWrite) {
  // The records take a plain libconfig document, so text parsed in memory is enough and no file is
  // involved.
  libconfig::Config display;
  display.readString(R"(display = {
    board_1 = { board_name = "imx8";
                fb0 = { count = 7; disp1 = "hdmi"; disp2 = "lvds"; disp3 = "a"; disp4 = "b"; disp5 = "c"; disp6 = "x"; };
                fb1 = { count = 1; disp1 = "dsi"; disp2 = "never"; }; };
    driver_2 = { driver_name = "adv"; count = 2; default = "m1"; mode1_name = "720p"; mode1_setting = "s1";
                 mode2_name = "1080p"; mode2_setting = "s2"; mode3_name = "past count"; };
  };)");
  display_driver b(&display, 1);
  b.Read();
  EXPECT_EQ(b.board_name, "imx8");
  // The count is kept as read, 7, although no more than five names are filled. Code that loops
  // over the names cannot use fb_count alone as its limit.
  EXPECT_EQ(b.fb_count[0], 7);
  EXPECT_EQ(b.fb_names[0][0], "hdmi");
  EXPECT_EQ(b.fb_names[0][4], "c");
  EXPECT_EQ(b.fb_names[0][5], "") << "names past the fifth are empty";
  EXPECT_EQ(b.fb_names[1][0], "dsi");
  // fb1 has a disp2 key, but its count of 1 stops the reading before it.
  EXPECT_EQ(b.fb_names[1][1], "") << "beyond the count";
  EXPECT_EQ(b.Write(), -1);

  display_driver_params p(&display, 2);
  p.Read();
  EXPECT_EQ(p.driver_name, "adv");
  EXPECT_EQ(p.default_mode, "m1");
  // Keys are numbered from 1 and the arrays from 0, so mode2_name lands at index 1.
  EXPECT_EQ(p.mode_name[1], "1080p");
  EXPECT_EQ(p.mode_setting[0], "s1");
  // The file does have mode3_name, but count is 2, so index 2 stays empty.
  EXPECT_EQ(p.mode_name[2], "");
  display_driver_params none(&display, 12);  // outside driver_0 .. driver_9
  none.Read();
  // An index out of range is handled like an absent group: Read() returns and count stays 0.
  EXPECT_EQ(none.count, 0);

  libconfig::Config gpio;
  gpio.readString(R"(gpio = { gpio_4 = { func_name = "relay"; }; };)");
  gpio_func_config g4(&gpio, 4), g5(&gpio, 5);
  g4.Read();
  g5.Read();
  EXPECT_EQ(g4.found, 1);
  EXPECT_EQ(g4.func_name, "relay");
  EXPECT_EQ(g5.found, 0);

  libconfig::Config kb;
  kb.readString(R"(keyboard = { keys_list = { key_1 = { num = 3; type = 1; }; };
                               leds_list = { led_0 = { color = 2; text = "power"; }; }; };)");
  keyboard_key k1(&kb, 1), k4(&kb, 4);
  k1.Read();
  k4.Read();
  EXPECT_EQ(k1.found, 1);
  EXPECT_EQ(k1.num, 3);
  // key_1 has no "text" key, so the text is made from the index. The absent key_4 gets its text in
  // the same way, and found is what tells the two apart.
  EXPECT_EQ(k1.text, "key_1");
  EXPECT_EQ(k4.found, 0);
  EXPECT_EQ(k4.text, "key_4");
  keyboard_led l0(&kb, 0), l3(&kb, 3);
  l0.Read();
  l3.Read();
  EXPECT_EQ(l0.text, "power");
  EXPECT_EQ(l0.color, 2);
  EXPECT_EQ(l3.found, 0);
  // The index and the made-up text are set even though led_3 has no group, so a caller has to
  // check found before taking the entry as configured.
  EXPECT_EQ(l3.index, 3);
  EXPECT_EQ(l3.text, "led_3");
  EXPECT_EQ(k1.Write(), -1);
  EXPECT_EQ(l0.Write(), -1);
}

TEST(cfg_records_uninstanced, HolderLeavesTheirGroupsUntouched) {
  // The values are chosen away from the defaults, for example width 1234 against 640 or 1920 and
  // fps 12 against 30. A group rewritten from defaults would therefore be noticed.
  const char* text = R"(qbrx = {
    passes_through = { mode = 3; vin2vselect = 9; vselect = 2; };
    qbrx_mode = { mode = 7; };
    streaming_state = { channel = 5; };
    tw9910_setup = { csi_0 = { x_delay = 11; }; };
    spi_cam = { mode = 4; };
    camera_ext_setup = { csi_1 = { fps = 12; }; };
    camera_driver = { csi_0 = { width = 1234; }; };
    dynamic_encoding_mode = { manual_val = 55; };
    telmo_setup = { filter = "*.ts"; };
    feedback_params = { feedback_mode = 2; speed = 1; };
    gpio2_setup = { gpio2_3 = { io_mode = 0; led_ms = 42; }; };
    gpio = { gpio_1 = { time = 77; }; };
  };)";
  Unit u(text);
  // Writing an unrelated record saves the document as a whole, which is the moment when groups
  // unknown to the holder could be lost.
  ASSERT_EQ(u.at<camera_lose>(SLOT_camera_lose)->Write(), 0);
  u.start();  // a second program start reads and keeps them too
  // The second write follows a new start, so the groups have to survive being read from a file the
  // holder saved itself.
  ASSERT_EQ(u.at<camera_lose>(SLOT_camera_lose + 1)->Write(), 0);
  auto doc = u.read_back();
  const std::pair<const char*, int> kept[] = {
      {"qbrx.passes_through.vin2vselect", 9}, {"qbrx.qbrx_mode.mode", 7},
      {"qbrx.streaming_state.channel", 5},    {"qbrx.tw9910_setup.csi_0.x_delay", 11},
      {"qbrx.spi_cam.mode", 4},               {"qbrx.camera_ext_setup.csi_1.fps", 12},
      {"qbrx.camera_driver.csi_0.width", 1234}, {"qbrx.dynamic_encoding_mode.manual_val", 55},
      {"qbrx.feedback_params.speed", 1},      {"qbrx.gpio2_setup.gpio2_3.led_ms", 42},
      {"qbrx.gpio.gpio_1.time", 77},
  };
  for (const auto& [path, v] : kept) EXPECT_EQ(get_int(*doc, path), v) << path;
  EXPECT_EQ(get_str(*doc, "qbrx.telmo_setup.filter"), "*.ts");
  // gpio2_config::Write() adds click_mode to an input item, so its absence shows that the item was
  // carried along and not written by its record.
  EXPECT_FALSE(doc->exists("qbrx.gpio2_setup.gpio2_3.click_mode"));
  // The full list shows that no key was added, dropped or moved in a group that was just passing
  // through.
  EXPECT_EQ(member_names(doc->lookup("qbrx.passes_through")), (std::vector<std::string>{"mode", "vin2vselect", "vselect"}));
}
