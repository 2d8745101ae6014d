// Channel recording, snapshot and camera-loss records.
#include "channel_recording.h"

namespace {

using R = record_mode;
// Describes six channel records for recording, snapshots, capture to memory and loss of signal,
// each as a key table with a descriptor that places it in a group of the channel. A constructor
// gives the descriptor to cfg_record and calls init to fill the fields, and the registration
// function passes five of the descriptors to the registry. The encryption record is built the same
// way but is left out of registration.
constexpr cfg_key record_mode_keys[] = {
    k_int<&R::index_mode>("index_mode", 1),
    k_int<&R::encryption_mode>("encryption_mode", 0),
    k_int<&R::split_mode>("split_mode", 0),
    k_int<&R::split_time_min>("split_time_min", 60),
    k_int<&R::split_naming>("split_naming", 0),
    k_int<&R::disc_sync>("disc_sync", 0),
    k_int<&R::sync_cycle_ms>("sync_cycle_ms", 1000),
    k_int<&R::cycle_mode>("cycle_mode", 0),
    k_int<&R::cycle_sec>("cycle_sec", 60),
    k_int<&R::protocol>("protocol", 0),
    k_int<&R::before_event>("before_event", 5),
    k_int<&R::after_event>("after_event", 5),
    k_int<&R::space_between_event>("space_between_event", 10),
    k_int<&R::delete_auto>("delete_auto", 0),
};
// The event timing is stored ahead of the recording kind.
constexpr const char* record_mode_write_order[] = {
    "index_mode", "encryption_mode", "split_mode",   "split_time_min", "split_naming",
    "disc_sync",  "sync_cycle_ms",   "cycle_mode",   "cycle_sec",      "before_event",
    "after_event", "protocol",       "space_between_event", "delete_auto",
};
// The write order repeats all 14 key names and moves just before_event and after_event ahead of
// protocol; space_between_event stays behind it. A new key belongs in both lists. Units also vary
// within the group, going by the suffixes: split_time_min 60 is 3600 seconds, while cycle_sec 60
// is one minute.
const cfg_class_desc record_mode_desc{
    .class_name = "record_mode",
    .path = cfg_path::mux,
    .group = "record_mode",
    .keys = record_mode_keys,
    .write_order = record_mode_write_order,
    .instance = f_int<&R::channel>(),
};

constexpr cfg_key snapshot_params_keys[] = {
    k_int<&snapshot_params::quality>("quality", 1),
};
// The class is snapshot_params but its group is snapshot_quality, which is the name to look for in
// the stored settings.
const cfg_class_desc snapshot_params_desc{
    .class_name = "snapshot_params",
    .path = cfg_path::mux,
    .group = "snapshot_quality",
    .keys = snapshot_params_keys,
    .instance = f_int<&snapshot_params::channel>(),
};

using C = capture2mem;
// wait_return_ms has a default of 100 although is_return is 0, so the flag can be switched on
// without also having to supply a time.
constexpr cfg_key capture2mem_keys[] = {
    k_int<&C::mode>("mode", 0),
    k_int<&C::dest_w>("dest_w", 640),
    k_int<&C::dest_h>("dest_h", 640),
    k_int<&C::dest_fmt>("dest_fmt", 1),
    k_int<&C::is_return>("is_return", 0),
    k_int<&C::wait_return_ms>("wait_return_ms", 100),
};
// The group is cap2mem, a shorter spelling than the class name.
const cfg_class_desc capture2mem_desc{
    .class_name = "capture2mem",
    .path = cfg_path::mux,
    .group = "cap2mem",
    .keys = capture2mem_keys,
    .instance = f_int<&C::channel>(),
};

constexpr cfg_key camera_lose_keys[] = {
    k_int<&camera_lose::action>("action", 1),
};
const cfg_class_desc camera_lose_desc{
    .class_name = "camera_lose",
    .path = cfg_path::mux,
    .group = "camera_lose",
    .keys = camera_lose_keys,
    .instance = f_int<&camera_lose::channel>(),
};

// Both defaults are 0, the same as the in-class values, yet init is still needed to set the
// channel.
constexpr cfg_key virtual_video_keys[] = {
    k_int<&virtual_video::resolution>("resolution", 0),
    k_int<&virtual_video::fps>("fps", 0),
};
const cfg_class_desc virtual_video_desc{
    .class_name = "virtual_video",
    .path = cfg_path::mux,
    .group = "virtual_video",
    .keys = virtual_video_keys,
    .instance = f_int<&virtual_video::channel>(),
};

constexpr cfg_key encryption_keys[] = {
    k_int<&encryption::encryption_mode>("encryption_mode", 0),
};
// This encryption_mode lies in the group encryption and is distinct from the key of the same name
// in record_mode. Setting one leaves the other unchanged.
const cfg_class_desc encryption_desc{
    .class_name = "encryption",
    .path = cfg_path::mux,
    .group = "encryption",
    .keys = encryption_keys,
    .instance = f_int<&encryption::channel>(),
};

}  // namespace

// init runs in the body, after the in-class zeros have been applied, so the table defaults are
// what remains: split_time_min goes from 0 to 60.
record_mode::record_mode(libconfig::Config* cfg, int ch) : cfg_record(cfg, record_mode_desc) { init(ch); }
snapshot_params::snapshot_params(libconfig::Config* cfg, int ch) : cfg_record(cfg, snapshot_params_desc) { init(ch); }
capture2mem::capture2mem(libconfig::Config* cfg, int ch) : cfg_record(cfg, capture2mem_desc) { init(ch); }
camera_lose::camera_lose(libconfig::Config* cfg, int ch) : cfg_record(cfg, camera_lose_desc) { init(ch); }
virtual_video::virtual_video(libconfig::Config* cfg, int ch) : cfg_record(cfg, virtual_video_desc) { init(ch); }
encryption::encryption(libconfig::Config* cfg, int ch) : cfg_record(cfg, encryption_desc) { init(ch); }

void cfg_register_channel_recording(cfg_registry& r) {
  // The type and the descriptor in each line must belong together, since the constructor of that
  // type passes the same descriptor to its base.
  r.add<record_mode>(record_mode_desc);
  r.add<snapshot_params>(snapshot_params_desc);
  r.add<capture2mem>(capture2mem_desc);
  r.add<camera_lose>(camera_lose_desc);
  r.add<virtual_video>(virtual_video_desc);
}
