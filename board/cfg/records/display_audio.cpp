// Display, overlay, audio and playback records.
#include "display_audio.h"

#include <algorithm>
#include <array>

namespace {

// A record starts from the defaults in its key table, not from the zero initialisers in the
// header. A display selection with nothing stored is therefore -1, which cannot be mistaken for
// the valid-looking index 0.
constexpr cfg_key display_params_cfg_keys[] = {
    k_int<&display_params_cfg::mode_index>("mode_index", -1),
};
const cfg_class_desc display_params_cfg_desc{
    .class_name = "display_params_cfg", .group = "display", .keys = display_params_cfg_keys};

// ---- display_setup ----------------------------------------------------------

constexpr const char* fb_names[] = {"fb_0", "fb_1"};
using D = display_setup;
// The key "output" is an ordinary stored value. Which of the two outputs the record describes is
// held in output_no, which is not a key and comes from the constructor's index.
constexpr cfg_key display_setup_keys[] = {
    k_int<&D::mode>("mode", 0),
    k_str<&D::mode_name>("mode_name", ""),
    k_int<&D::rotate>("rotate", 0),
    k_int<&D::mirror>("mirror", 0),
    k_int<&D::output>("output", 0),
};
// The index picks the name by its place in the array, under the shared group: output 1 is
// display_setup.fb_1. Reordering the names would attach stored settings to the other output.
const cfg_class_desc display_setup_desc{
    .class_name = "display_setup",
    .path = cfg_path::group_names,
    .group = "display_setup",
    .names = fb_names,
    .keys = display_setup_keys,
    .instance = f_int<&D::output_no>(),
};

// ---- overlay_mode -----------------------------------------------------------

constexpr const char* text_names[] = {"text_0", "text_1", "text_2", "text_3",
                                      "text_4", "text_5", "text_6", "text_7"};
using O = overlay_mode;
// Channel and item are absent here because they are part of the group's path, not values inside
// it.
constexpr cfg_key overlay_mode_keys[] = {
    k_int<&O::mode>("mode", 0),
    k_int<&O::position>("position", 2),
    k_int<&O::type>("type", 0),
    k_int<&O::color>("color", 0),
    k_int<&O::font_size>("font_size", 0),
    k_int<&O::h_pixel>("h_pixel", 0),
    k_int<&O::v_pixel>("v_pixel", 0),
    k_int<&O::order_by>("order_by", 0),
    k_str<&O::text>("text", ""),
};
// This path needs two indexes. The first selects the channel's mux group and the second a name
// from the text table, so item 3 of a channel is user_overlay.text_3 inside that channel's group.
// The table has eight names, for items 0 to 7.
const cfg_class_desc overlay_mode_desc{
    .class_name = "overlay_mode",
    .path = cfg_path::mux_item,
    .group = "user_overlay",
    .names = text_names,
    .keys = overlay_mode_keys,
    .instance = f_int<&O::channel>(),
    .item = f_int<&O::item>(),
};

constexpr cfg_key gps_osd_keys[] = {
    k_int<&gps_osd::speed_osd>("speed_osd", 0),
    k_int<&gps_osd::speed_format>("speed_format", 0),
    k_int<&gps_osd::coordinates_osd>("coordinates_osd", 0),
    k_int<&gps_osd::coordinates_format>("coordinates_format", 0),
};
// No path kind, name table or instance is given, so the descriptor's defaults apply and there is
// one such group for the whole unit.
const cfg_class_desc gps_osd_desc{.class_name = "gps_osd", .group = "gps_osd", .keys = gps_osd_keys};

// ---- audio_source -----------------------------------------------------------

constexpr const char* audio_input_names[] = {"ch_0", "ch_1"};
using AS = audio_source;
// The key strings are the file format, including the spelling "sterio_enable": with a corrected
// string, a value already stored under the old one would no longer be found. The default codec 7
// is the encoder's own AAC word, not one of the values named in qbrx_audio_codec.
constexpr cfg_key audio_source_keys[] = {
    k_int<&AS::sterio_enable>("sterio_enable", 0),
    k_int<&AS::adc_gain>("adc_gain", 40),
    k_int<&AS::cap_gain>("cap_gain", 40),
    k_int<&AS::left_mixer_gain>("left_mixer_gain", 0),
    k_int<&AS::quality>("quality", 1),
    k_int<&AS::codec>("codec", 7),
    k_int<&AS::sample_rate>("sample_rate", 1),
    k_int<&AS::bitrate>("bitrate", 32000),
    k_int<&AS::channels>("channels", 2),
    k_int<&AS::bits_per_sample>("bits_per_sample", 16),
    k_int<&AS::input>("input", 1),
};
// Here the instance name comes before the group, as in ch_0.audio_source. That is the reverse of
// the display outputs, where the group comes first.
const cfg_class_desc audio_source_desc{
    .class_name = "audio_source",
    .path = cfg_path::first_names,
    .group = "audio_source",
    .names = audio_input_names,
    .keys = audio_source_keys,
    .instance = f_int<&AS::input_no>(),
};

// ---- playback_demux ---------------------------------------------------------

// Players 4..7 have no group name.
constexpr const char* demux_names[] = {"demux_0", "demux_1", "demux_2", "demux_3", "", "", "", ""};
using P = playback_demux;
// Only bit 0 of stream_enable_mask is set by default. The player_flags member has no key, so
// reading and writing the group leave it alone.
constexpr cfg_key playback_demux_keys[] = {
    k_int<&P::auto_mode>("auto_mode", 0),
    k_int<&P::stream_enable_mask>("stream_enable_mask", 1),
    k_int<&P::volume>("volume", 100),
    k_str<&P::url>("url", "udp://@:1235"),
};
const cfg_class_desc playback_demux_desc{
    .class_name = "playback_demux",
    .path = cfg_path::first_names,
    .group = "playbak_setup",
    .names = demux_names,
    .keys = playback_demux_keys,
    .instance = f_int<&P::demux>(),
};

// ---- panorama_setup ---------------------------------------------------------

constexpr int k_positions = 4;
// These two counts must equal the array sizes declared in panorama_setup. The loops that fill,
// read and store the arrays are bounded by them alone.
constexpr int k_muxes = 3;

using PS = panorama_setup;
// The two arrays and "active" are missing from this table. They get their defaults in
// panorama_init, are stored by panorama_after_write and are loaded by the overridden Read(), so a
// change to one of them touches all three places.
constexpr cfg_key panorama_setup_keys[] = {
    k_int<&PS::bg_width>("bg_width", 1920),
    k_int<&PS::bg_hight>("bg_hight", 1080),
    k_int<&PS::bg_color>("bg_color", 0),
    k_int<&PS::sub_roi_x>("sub_roi_x", 0),
    k_int<&PS::sub_roi_y>("sub_roi_y", 8),
};

// Supplies the defaults that the key table cannot express. The two index arguments are unused
// because there is only one panorama record.
void panorama_init(cfg_record* r, int, int) {
  auto* self = static_cast<PS*>(r);
  static constexpr int16_t positions[k_positions] = {640, 100, 1240, 100};
  static constexpr uint8_t muxes[k_muxes] = {1, 2, 3};
  for (int i = 0; i < k_positions; ++i) self->cameras_position[i] = positions[i];
  for (int i = 0; i < k_muxes; ++i) self->muxes[i] = muxes[i];
  self->active = 1;
}

// Makes `name` an int array of exactly `n` elements holding `values`. A
// setting of that name that is not an int array is replaced.
template <class T>
void store_int_array(libconfig::Setting& grp, const char* name, const T* values, int n) {
  // The type check comes first because adding a name that already exists raises an exception in
  // libconfig, and an array accepts elements of one type only. A parenthesised list, or an array
  // of floats, is therefore removed and built anew, while an empty array passes the check and is
  // filled.
  if (grp.exists(name)) {
    libconfig::Setting& old = grp[name];
    bool ok = old.isArray();
    for (int i = 0; ok && i < old.getLength(); ++i) ok = old[i].getType() == libconfig::Setting::TypeInt;
    if (!ok) grp.remove(name);
  }
  if (!grp.exists(name)) grp.add(name, libconfig::Setting::TypeArray);
  // The setting is looked up again because the earlier reference is no longer valid once the old
  // setting has been removed.
  libconfig::Setting& arr = grp[name];
  while (arr.getLength() < n) arr.add(libconfig::Setting::TypeInt) = 0;
  while (arr.getLength() > n) arr.remove(static_cast<unsigned int>(arr.getLength() - 1));
  // The length is exactly n by now. With n = 4, a stored array of six loses elements 5 and 4, and
  // one of two gains two zeros that are overwritten here.
  for (int i = 0; i < n; ++i) arr[i] = static_cast<int>(values[i]);
}

void panorama_after_write(cfg_record* r, libconfig::Setting& grp) {
  auto* self = static_cast<PS*>(r);
  store_int_array(grp, "cameras_position", self->cameras_position, k_positions);
  store_int_array(grp, "muxes", self->muxes, k_muxes);
  cfg_list::field(grp, "active", static_cast<int>(self->active));
}

// There is a hook for defaults and one for writing but none for reading, which is why the class
// overrides Read().
const cfg_class_desc panorama_setup_desc{
    .class_name = "panorama_setup",
    .group = "panorama_setup",
    .keys = panorama_setup_keys,
    .init = panorama_init,
    .after_write = panorama_after_write,
};

}  // namespace

// init() is called from each derived constructor's body, not from the base class. The members' own
// initialisers run after the base constructor, so defaults set there would be overwritten.
display_params_cfg::display_params_cfg(libconfig::Config* cfg) : cfg_record(cfg, display_params_cfg_desc) { init(); }
display_setup::display_setup(libconfig::Config* cfg, int out) : cfg_record(cfg, display_setup_desc) { init(out); }
// The argument order matters: channel first, then item, matching .instance and .item in the
// descriptor.
overlay_mode::overlay_mode(libconfig::Config* cfg, int ch, int it) : cfg_record(cfg, overlay_mode_desc) { init(ch, it); }
gps_osd::gps_osd(libconfig::Config* cfg) : cfg_record(cfg, gps_osd_desc) { init(); }
audio_source::audio_source(libconfig::Config* cfg, int in) : cfg_record(cfg, audio_source_desc) { init(in); }
playback_demux::playback_demux(libconfig::Config* cfg, int d) : cfg_record(cfg, playback_demux_desc) { init(d); }
panorama_setup::panorama_setup(libconfig::Config* cfg) : cfg_record(cfg, panorama_setup_desc) { init(); }

// The scalars, then at most four positions and three channels from the two
// arrays, then "active". An array element that is not a number raises the
// library's type exception before anything of the record has changed.
void panorama_setup::Read() {
  const libconfig::Setting* g = find_group();
  if (g == nullptr) return;
  // The arrays are converted into these locals first, so that a failing conversion leaves the
  // members as they were.
  std::array<int16_t, k_positions> pos{};
  std::array<uint8_t, k_muxes> mux{};
  int npos = 0;
  int nmux = 0;
  if (g->exists("cameras_position")) {
    const libconfig::Setting& a = (*g)["cameras_position"];
    // A longer array is cut to four. A shorter one replaces only its own leading elements: with
    // two stored, positions 2 and 3 keep their present values.
    npos = std::min(a.getLength(), k_positions);
    for (int i = 0; i < npos; ++i) pos[i] = static_cast<int16_t>(static_cast<int>(a[i]));
  }
  if (g->exists("muxes")) {
    const libconfig::Setting& a = (*g)["muxes"];
    nmux = std::min(a.getLength(), k_muxes);
    for (int i = 0; i < nmux; ++i) mux[i] = static_cast<uint8_t>(static_cast<int>(a[i]));
  }
  read_keys(*g);
  for (int i = 0; i < npos; ++i) cameras_position[i] = pos[i];
  for (int i = 0; i < nmux; ++i) muxes[i] = mux[i];
  // An absent "active" keeps the present value, whereas one that is present but not a number, such
  // as a text, counts as 0.
  if (g->exists("active")) {
    int v = 0;
    if (!g->lookupValue("active", v)) v = 0;
    active = static_cast<uint8_t>(v);
  }
}

// Pairs each class with the same descriptor its constructor uses. A new record type in this file
// needs its own line here.
void cfg_register_display_audio(cfg_registry& r) {
  r.add<display_params_cfg>(display_params_cfg_desc);
  r.add<display_setup>(display_setup_desc);
  r.add<overlay_mode>(overlay_mode_desc);
  r.add<gps_osd>(gps_osd_desc);
  r.add<audio_source>(audio_source_desc);
  r.add<playback_demux>(playback_demux_desc);
  r.add<panorama_setup>(panorama_setup_desc);
}
