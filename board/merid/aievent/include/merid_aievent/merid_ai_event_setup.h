// The AI event rules of the Merid editions: per catalogue model its classes,
// whether each raises an event and the least confidence it needs, and the
// selected model; kept whole in "/ai_event_setup.bin", which the AI plug-in
// and the video control read.
#pragma once

#include <string>
#include <vector>

#include "ai_event_rules/ai_event_rules.h"
#include "merid/merid_neighbours.h"

class MeridManager;

class MeridAiEventSetup final : public AiEventSetup {
 public:
  explicit MeridAiEventSetup(MeridManager* manager);
  ~MeridAiEventSetup() override;
  MeridAiEventSetup(const MeridAiEventSetup&) = delete;
  MeridAiEventSetup& operator=(const MeridAiEventSetup&) = delete;

  int loadFromFile();
  int saveToFile();
  int syncModels();
  int addModel(int catalogueIndex);
  bool isAiEventReady() override;
  static int readSelectedModelFromFileStatic(int& index);
  int readSelectedModelFromFile(int& index) override { return readSelectedModelFromFileStatic(index); }
  int getModelByIndex(int index, std::string& name) override;
  int getClassByIndex(int model, int cls, ai_event_class_t& out) override;
  int getSelectedModel(int& index) override;
  int setSelectedModel(int index) override;
  int setClassConfig(int model, int cls, int enabled, int minConfidence) override;

  MeridManager* m_manager = nullptr;
  std::vector<ai_event_model_t> m_models;
  int m_selected = 0;
};

// The factory the component list uses.
AiEventSetup* merid_new_ai_event_setup(MeridManager* manager);
