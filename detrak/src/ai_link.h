// The plug-in's calls into the tracking link (tracking application) and the
// AI event runtime, made by the open, the close and the frame processing.
#pragma once

#include "ai_event_runtime.h"
#include "tracking_link.h"

struct block_t;

namespace detrak {

struct hailo_imp_t;
struct detections_t;

// The fixed shell text that starts the local broker when none runs.
constexpr const char* kBrokerStartCommand =
    "pidof mosquitto > /dev/null || mosquitto -c /etc/mosquitto/mosquitto.conf &";
constexpr const char* kBrokerHost = "127.0.0.1";
constexpr int kBrokerPort = 1883;
constexpr const char* kTrackerCmdTopic = "tracker/cmd";
constexpr const char* kTrackerDataTopic = "tracker/data";

// Open for the tracking application: a new manager (an earlier one is
// released), the broker started when none runs, the MQTT client started.
void open_tracking_link(hailo_imp_t* p);
// Close of the last mux, after the inference threads have ended.
void close_tracking_link(hailo_imp_t* p);

// Objects update of one frame of mux m (n detections after tracking).
void send_objects_update(hailo_imp_t* p, int m, const block_t* b, const detections_t& d, int n);

// At most one AI event for the frame: the first detection whose class and
// confidence meet a rule.
void raise_ai_event(const AiEventRuntime& events, int m, const detections_t& d, int n);

}  // namespace detrak
