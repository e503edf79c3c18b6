// An installer program for the update service's tests: it carries the suite's product name and
// the major version its build gives (VLM_TEST_INSTALLER_MAJOR), and appends its user id and its
// arguments, one line, to the file $VLM_TEST_INSTALLER_RECORD names.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/FileProductName.h"
#include "foundation/Paths.h"

VLM_FILE_VERSION(VLM_TEST_INSTALLER_MAJOR, 0, 0, 0);
VLM_FILE_PRODUCT_NAME("Trillo Suite");

int main(int argc, char** argv) {
  const char* record = std::getenv("VLM_TEST_INSTALLER_RECORD");
  if (record == nullptr) return 2;
  FILE* file = std::fopen(record, "a");
  if (file == nullptr) return 3;
  std::fprintf(file, "%u", static_cast<unsigned>(getuid()));
  for (int index = 1; index < argc; ++index) std::fprintf(file, " %s", argv[index]);
  std::fprintf(file, "\n");
  return std::fclose(file) == 0 ? 0 : 4;
}
