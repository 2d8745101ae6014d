/*
 * Joins the event engines to the rest of the board. The facade adapter passes an engine's requests
 * to the manager's m_imp, the link adapter passes them to the microcontroller object, and two
 * factory functions build an engine that owns both adapters. The facade looks m_imp up at call
 * time, so it may still be null when the engine is built, whereas the link is chosen once, at that
 * moment.
 */
#include "merid_events/event_adapters.h"

#include <memory>

#include "merid/merid_imp.h"
#include "merid/merid_manager.h"
#include "merid/merid_stm.h"
#include "merid_cfg/merid_cfg.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "merid_events/merid_events_imp.h"
#include "merid_events/merid_events_new_imp.h"
#include "systemlog.h"

namespace merid_events {

namespace {

// An engine that owns its facade and link adapters.
template <class Engine>
class Owned : public Engine {
 public:
  // The Engine base is initialised first, so it takes the raw pointers before the moves empty f
  // and l. Moving a unique_ptr leaves the object where it is, so those pointers stay valid.
  Owned(std::unique_ptr<Facade> f, std::unique_ptr<Link> l, MeridLog* log)
      : Engine(f.get(), l.get(), log), facade_(std::move(f)), link_(std::move(l)) {}
  // The adapters are destroyed before the Engine base, so the engine has to be shut down here,
  // while they still exist.
  ~Owned() override { this->shutdown(); }

 private:
  std::unique_ptr<Facade> facade_;
  std::unique_ptr<Link> link_;
};
}  // namespace

// stm_ is used without a test: the factories below create a StmLink only for a non-null m_stm.
int StmLink::getEventType(int& reason) { return stm_->getEventType(reason); }
int StmLink::getEventsStatus(int& bits) { return stm_->getEventsStatus(bits); }
int StmLink::clearEvents(int mask) { return stm_->clearEvents(mask); }
int StmLink::updateEventsBits(int bits) { return stm_->updateEventsBits(bits); }
int StmLink::updateSchedule(unsigned char* data, int len) { return stm_->updateSchedule(data, len); }
int StmLink::getRTC(int& h, int& mi, int& s, int& d, int& mo, int& y) { return stm_->getRTC(h, mi, s, d, mo, y); }
int StmLink::getRTCAlarmTime(int& mi, int& h, int& d, int& mo, int& y) { return stm_->getRTCAlarmTime(mi, h, d, mo, y); }
int StmLink::setGPIOTrigger(int gpio, int value) { return stm_->setGPIOTrigger(gpio, value); }

int ImpFacade::setRecording(int mux, int on) { return m_->m_imp ? m_->m_imp->setRecording(mux, on) : -1; }
int ImpFacade::setStreaming(int mux, int on) { return m_->m_imp ? m_->m_imp->setStreaming(mux, on) : -1; }
int ImpFacade::setImageCapture(int mux, int on) { return m_->m_imp ? m_->m_imp->setImageCapture(mux, on) : -1; }
int ImpFacade::setGPSRecording(int on) { return m_->m_imp ? m_->m_imp->setGPSRecording(on) : -1; }
int ImpFacade::isGPSRecordActive() { return m_->m_imp ? m_->m_imp->isGPSRecordActive() : 0; }
// The upload runs on the facade's one upload worker, so the engine's thread
// never waits for a batch.
int ImpFacade::unloadingFTP() {
  // Without m_imp the files object is asked directly; with neither, nothing is sent and the result
  // is still 0.
  if (m_->m_imp) return m_->m_imp->unloadingFTP();
  if (m_->m_files) m_->m_files->sendUnsentFiles();
  return 0;
}
int ImpFacade::getStatusActionFiles(int& state) {
  // The plain int32_t is read through atomic_ref because another thread may be changing it. With
  // no files object the state is 4.
  state = m_->m_files ? std::atomic_ref<int32_t>(m_->m_files->upload_state).load() : 4;
  return 0;
}
int ImpFacade::enableCellular(int enable) { return m_->m_imp ? m_->m_imp->enableCellular(enable) : -1; }
int ImpFacade::getGPIOParams(int gpio, int& direction, int& pull, int& init, int& trigger) {
  return m_->m_imp ? m_->m_imp->getGPIOParams(gpio, direction, pull, init, trigger) : -1;
}
int ImpFacade::getActiveMuxAction(int mux, int& bits) {
  // The comma expression clears bits before yielding -1, so a caller that ignores the result does
  // not read an unset value.
  return m_->m_imp ? m_->m_imp->getActiveMuxAction(mux, bits) : (bits = 0, -1);
}
int ImpFacade::startVMD(int mux) { return m_->m_imp ? m_->m_imp->startVMD(mux) : -1; }
int ImpFacade::startAiEventStream(int mux, int& error) {
  return m_->m_imp ? m_->m_imp->startAiEventStream(mux, error) : (error = 17, -1);
}
int ImpFacade::stopAiEventStream(int mux) { return m_->m_imp ? m_->m_imp->stopAiEventStream(mux) : -1; }
int ImpFacade::setAI(int) { return 0; }  // an AI mode switches nothing in this system
int ImpFacade::getExternalPowerKolvat(int& vcam1, int& v_pass, int& vmezz, int& vo_pass2, int& hailo_pon, int& usb1) {
  return m_->m_imp ? m_->m_imp->getExternalPowerKolvat(vcam1, v_pass, vmezz, vo_pass2, hailo_pon, usb1) : -1;
}
int ImpFacade::setExternalPowerKolvat(int vcam1, int v_pass, int vmezz, int vo_pass2, int hailo_pon, int usb1) {
  return m_->m_imp ? m_->m_imp->setExternalPowerKolvat(vcam1, v_pass, vmezz, vo_pass2, hailo_pon, usb1) : -1;
}
int ImpFacade::powerOff() { return m_->m_imp ? m_->m_imp->powerOff() : -1; }
int ImpFacade::deepPowerOff() { return m_->m_imp ? m_->m_imp->deepPowerOff() : -1; }
int ImpFacade::reboot() {
  // The result is 0 with or without m_imp, unlike the two power-off calls above.
  if (m_->m_imp) m_->m_imp->reboot();
  return 0;
}

}  // namespace merid_events

MeridEvents* merid_new_events(MeridManager* manager) {
  using namespace merid_events;
  // A manager without m_stm gives a null link, which EventCore tests for. An m_stm set after this
  // call is not picked up. The caller owns the returned engine.
  std::unique_ptr<Link> link(manager->m_stm ? new StmLink(manager->m_stm) : nullptr);
  return new Owned<MeridEventsImp>(std::make_unique<ImpFacade>(manager), std::move(link), manager->m_log);
}

MeridEventsNew* merid_new_events_new(MeridManager* manager) {
  using namespace merid_events;
  std::unique_ptr<Link> link(manager->m_stm ? new StmLink(manager->m_stm) : nullptr);
  return new Owned<MeridEventsNewImp>(std::make_unique<ImpFacade>(manager), std::move(link), manager->m_log);
}
