// Plays loginctl for the end-to-end tests: appends its arguments, one line per run, to the file
// that VLM_TEST_LOGINCTL_RECORD names, and ends with the status VLM_TEST_LOGINCTL_STATUS asks for
// (0 by default).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  const char* record = std::getenv("VLM_TEST_LOGINCTL_RECORD");
  if (record == nullptr || record[0] != '/') return 99;
  std::FILE* file = std::fopen(record, "a");
  if (file == nullptr) return 98;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
  const char* status = std::getenv("VLM_TEST_LOGINCTL_STATUS");
  return status != nullptr ? std::atoi(status) : 0;
}
