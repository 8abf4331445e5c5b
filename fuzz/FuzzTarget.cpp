// A libFuzzer target around one entry of FuzzEntries.h, chosen by SEEDFLASH_FUZZ_ENTRY.
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string wrong = SEEDFLASH_FUZZ_ENTRY(data, size);
  if (!wrong.empty()) {
    // A broken property is a finding like a crash: stop, so the input is kept.
    std::fprintf(stderr, "%s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}
