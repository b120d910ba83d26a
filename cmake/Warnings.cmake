# Warnings for our own code. Turn them into errors with
# CMAKE_COMPILE_WARNING_AS_ERROR (the dev and ci presets do).
add_library(ostrevane_warnings INTERFACE)
target_compile_options(ostrevane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wformat=2 -Wcast-qual -Wnull-dereference -Wold-style-cast)
