// The plug-in's calls into the tracking link and the AI event runtime.
#include "ai_link.h"

#include <cstdio>

#include "block.h"
#include "cmd_runner.h"
#include "context.h"
#include "socket_layer.h"

namespace detrak {

void open_tracking_link(hailo_imp_t* p) {
  if (p->tracking_manager) p->tracking_manager->stopMqtt();
  p->tracking_manager = std::make_shared<TrackingManager>();
  // Detached: the broker lives on in its own session, whatever becomes of this process.
  cmdr_opts o;
  o.flags = CMDR_BACKGROUND;
  cmdr_shell(kBrokerStartCommand, o);
  p->tracking_manager->startMqtt(kBrokerHost, kBrokerPort, kTrackerCmdTopic, kTrackerDataTopic);
}

void close_tracking_link(hailo_imp_t* p) {
  if (p->tracking_manager) p->tracking_manager->stopMqtt();
}

void send_objects_update(hailo_imp_t* p, int m, const block_t* b, const detections_t& d, int n) {
  TrackingManager* tm = p->tracking_manager.get();
  if (!tm || n <= 0) return;
  const TrackingState st = tm->getState();
  int size = 0;
  uint8_t* frame = tm->buildObjectsUpdateMsg(n, b->width, b->height, d.track_ids, d.class_ids, d.boxes, d.scores,
                                             p->confidence[m], &size);
  // The first mux with a complete detection-message target gives the target
  // for all; one socket serves the sender's whole life.
  if (!tm->isSenderInitialized() && p->ai_ip[m] != 0 && p->ai_port[m] > 0 && p->ai_port[m] <= 0xffff) {
    int s = tm->senderSocket();
    if (s <= 0) s = Socket_UDPSocket();
    if (s > 0) tm->setUdpTarget(s, p->ai_ip[m], uint16_t(p->ai_port[m]));
  }
  tm->sendObjectsUpdateMsg(frame, size, st.active);
  TrackingManager::freeObjectsUpdateMsg(frame);
}

void raise_ai_event(const AiEventRuntime& events, int m, const detections_t& d, int n) {
  for (int i = 0; i < n; ++i) {
    const int conf = int(d.scores[i] * 100.f);
    if (events.shouldTrigger(int(d.class_ids[i]), conf)) {
      events.sendEventToLocalhost(m, int(d.class_ids[i]), conf);
      return;
    }
  }
}

}  // namespace detrak
