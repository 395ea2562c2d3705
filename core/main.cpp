// calyxa-core: the reference core. Run by the client on a work unit (directly or under
// mpiexec), or by hand to make a unit file or look into a unit or result file.
#include <cstring>

#include "core/commands.h"
#include "core/unit_run.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "make-unit") == 0) return CoreMakeUnit(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "inspect") == 0) return CoreInspect(argc, argv);
  return CoreRunUnit(argc, argv);
}
