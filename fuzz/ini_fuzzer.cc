// Fuzzes the per-user configuration reader and what is built from its result:
// the RDP client's command line. The file is the user's own, but it is
// hand-edited text and the launcher must answer any of it with a message,
// never a crash.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "base/failure.h"
#include "config/ini.h"
#include "rdp/rdp_builder.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ini fuzzer: broken promise: %s\n", what);
    std::abort();
  }
}

bool is_lower(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gatehop::fuzz::install_quiet_failures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  gatehop::IniConfig config;
  try {
    config = gatehop::parse_ini(text);
  } catch (const gatehop::Failure&) {
    return 0;
  }
  for (const char* section : {"RDP CLIENT", "SSH CLIENT", "OTHER"}) {
    for (const auto& [key, value] : config.entries(section)) {
      check(!key.empty() && is_lower(key), "keys are kept in lower case");
      check(config.get(section, key) == value, "a listed key reads back its value");
    }
  }
  try {
    auto command = gatehop::rdp_command_base(&config, "rdp.example.test", "/home/fuzz");
    check(std::find(command.begin(), command.end(), "/v:rdp.example.test") != command.end(),
          "the command names the target");
  } catch (const gatehop::Failure&) {
  }
  return 0;
}
