// Runs a harness once over every file of the directories (or files) it is given, as the fuzzer
// would: builds without the fuzzer use it to keep the committed inputs passing.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Reads a whole file into `bytes`: false when it cannot be read.
bool ReadInput(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
  fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Every input is read before the first run: a harness may change the working directory.
  std::vector<std::vector<uint8_t>> inputs;
  for (int i = 1; i < argc; i++) {
    std::vector<std::string> paths;
    struct stat info;
    if (stat(argv[i], &info) != 0) {
      fprintf(stderr, "no such input %s\n", argv[i]);
      return 1;
    }
    if (S_ISDIR(info.st_mode)) {
      DIR* dir = opendir(argv[i]);
      if (dir == nullptr) return 1;
      while (struct dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') paths.push_back(std::string(argv[i]) + "/" + entry->d_name);
      closedir(dir);
    } else {
      paths.push_back(argv[i]);
    }
    for (const std::string& path : paths) {
      inputs.emplace_back();
      if (!ReadInput(path, &inputs.back())) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
    }
  }
  for (const std::vector<uint8_t>& bytes : inputs) {
    // A copy of exactly the input's size, so that reads past its end are caught.
    std::vector<uint8_t> input(bytes);
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
  }
  printf("%zu inputs replayed\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}
