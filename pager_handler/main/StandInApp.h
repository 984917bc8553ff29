#pragma once
// A stand-in for the pager application object: the start-up steps that exist
// so far, the settings watch and the teardown, without messaging or a device
// handler. The real application object takes its place.
#include "common/Event.h"
#include "common/ProgramEntry.h"

class CTRVSerialStandInApp : public vlCommonClasses::IProgramApplication {
 public:
  void Run(vlCommonClasses::CShutdownSources& shutdown) override;

 private:
  void OnConfigUpdate();

  vlCommonClasses::CEvent m_settingsEvent{false, false};
};
