// varnok-system JOB FOLDER: the one job with administrator rights the launcher asks for (see
// app/system/system_program.h). No window, no web view: the exit status says how it went, the reason of a
// failure goes to standard error.

#include <iostream>

#include "platform/platform.h"
#include "system/system_program.h"

int main(int argc, char** argv) {
  return varnok::runSystemProgram(varnok::platform::commandLineArguments(argc, argv), std::cerr);
}
