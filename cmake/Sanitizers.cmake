# Test builds only: the sanitizers for everything, and the libFuzzer target.
option(OSTREVANE_SANITIZE
  "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(OSTREVANE_FUZZ "Build the libFuzzer target (needs clang)" OFF)
set(OSTREVANE_FUZZ_SECONDS 60 CACHE STRING "How long the fuzzing test runs")

if(OSTREVANE_SANITIZE)
  # Any report ends the process: a sanitizer finding is never a warning.
  set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${sanitize_flags})
  add_link_options(${sanitize_flags})
endif()
