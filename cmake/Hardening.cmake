# Hardening that every build gets, whoever configures it: a helper that runs
# inside privileged services is never built without it.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_library(ostrevane_hardening INTERFACE)

check_cxx_compiler_flag(-fstack-protector-strong OSTREVANE_HAVE_STACK_PROTECTOR)
if(NOT OSTREVANE_HAVE_STACK_PROTECTOR)
  message(FATAL_ERROR "the compiler does not support -fstack-protector-strong")
endif()
target_compile_options(ostrevane_hardening INTERFACE -fstack-protector-strong)

check_cxx_compiler_flag(-fstack-clash-protection OSTREVANE_HAVE_STACK_CLASH)
if(OSTREVANE_HAVE_STACK_CLASH)
  target_compile_options(ostrevane_hardening INTERFACE -fstack-clash-protection)
endif()

# Fortified libc calls need an optimising build; AddressSanitizer builds turn
# them off because they hide the very overflows the sanitizer is there to see.
option(OSTREVANE_FORTIFY "Build with _FORTIFY_SOURCE" ON)
if(OSTREVANE_FORTIFY)
  target_compile_options(ostrevane_hardening INTERFACE
    -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 $<$<CONFIG:Debug>:-O1>)
endif()

foreach(flag -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,--as-needed)
  string(MAKE_C_IDENTIFIER "OSTREVANE_LINKER${flag}" have_flag)
  check_linker_flag(CXX "${flag}" ${have_flag})
  if(NOT ${have_flag})
    message(FATAL_ERROR "the linker does not support ${flag}")
  endif()
  target_link_options(ostrevane_hardening INTERFACE "${flag}")
endforeach()
