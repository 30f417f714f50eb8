// Replays saved inputs through one fuzz entry function, without libFuzzer:
// every file named, or found below a folder named, in name order. A watchdog
// ends the run when one input takes longer than its limit, naming it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Resolved at link time, so the same driver serves whichever fuzz target is linked in. A target
// without the initialize function still links: the weak symbol then has a null address, which main
// tests before calling it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// Path of the input being run, in a fixed buffer so the signal handler can read it without
// allocating. Longer paths are cut to 4095 characters.
char current_input[4096];

// Runs inside a signal, so it keeps to write and _exit rather than stdio, whose locks or buffers
// the interrupted code may hold.
void on_alarm(int) {
  const char prefix[] = "replay: input took too long: ";
  (void)!write(2, prefix, sizeof prefix - 1);
  (void)!write(2, current_input, std::strlen(current_input));
  (void)!write(2, "\n", 1);
  _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned watchdog = 10;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--watchdog" && i + 1 < argc) {
      // Text that is not a number gives 0, and alarm(0) sets no alarm, so the run then has no time
      // limit.
      watchdog = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
      continue;
    }
    std::filesystem::path p(arg);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (std::filesystem::is_regular_file(p)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "replay: no such input: %s\n", arg.c_str());
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  // Directory iteration has no set order; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::signal(SIGALRM, on_alarm);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Filled in before the alarm starts, so the handler names this input and not the previous one.
    std::snprintf(current_input, sizeof current_input, "%s", f.c_str());
    alarm(watchdog);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    alarm(0);
  }
  std::printf("replay: %zu inputs, all passed\n", files.size());
  return 0;
}
