// The plug-in's calls into the MQTT tracking link and the AI event runtime.
// Neither is built yet: every call here is an empty step that reports
// "nothing to do", so the frame path runs unchanged until they land.
#pragma once

#include <cstdint>
#include <string>

namespace detrak {

// AI event rules of one start of the inference threads.
class AiEventRuntime {
 public:
  AiEventRuntime() = default;
  bool shouldTrigger(int class_id, int confidence_percent) const;
  void sendEventToLocalhost(int mux, int class_id, int confidence_percent) const;
};

// The tracking application's link (broker start, MQTT client, objects update).
namespace tracking_link {
// Start for the tracking application (app 10): broker and MQTT client.
void start(const std::string& host, int port, const std::string& cmd_topic, const std::string& data_topic);
void stop();
// Objects update of one frame; returns false while no link exists.
bool send_objects_update(int n, int frame_w, int frame_h, const uint32_t* track_ids, const uint32_t* class_ids,
                         float boxes[][4], const float* scores, float confidence, uint32_t ai_ip, int ai_port);
}  // namespace tracking_link

}  // namespace detrak
