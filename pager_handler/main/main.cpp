// TRVSerialGtw: the pager device handler program. No arguments; it runs until
// "QVNShutdownEvent" is set or it receives SIGTERM or SIGINT.
#include <memory>

#include "common/ProgramEntry.h"
#include "pager_handler/app/TRVSerialZyntraApp.h"

QVN_BLOCK_STOP_SIGNALS_AT_LOAD()

int main(int argc, char** argv) {
  return vlCommonClasses::RunProgram(argc, argv, [] {
    return std::unique_ptr<vlCommonClasses::IProgramApplication>(new CTRVSerialZyntraApp);
  });
}
