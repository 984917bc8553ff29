// MXKSerialGtw: the handset device handler program. No arguments; it runs
// until "QVNShutdownEvent" is set or it receives SIGTERM or SIGINT.
#include <memory>

#include "common/ProgramEntry.h"
#include "handset_handler/app/MXKSerialZyntraApp.h"

int main() {
  return vlCommonClasses::RunProgram([] {
    return std::unique_ptr<vlCommonClasses::IProgramApplication>(new handset::CMXKSerialZyntraApp);
  });
}
