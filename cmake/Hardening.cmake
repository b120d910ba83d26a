# Hardening that every build gets, whoever configures it: a helper that runs
# inside privileged services is never built without it.
#
# A distribution's own flags (CXXFLAGS, CPPFLAGS folded in, LDFLAGS) come
# first on every command line and are never dropped. Each protection below is
# added only where those flags say nothing about it, so a builder's explicit
# choice (_FORTIFY_SOURCE=2, -fstack-protector-all) is kept rather than
# silently replaced by ours.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_library(ostrevane_hardening INTERFACE)

if(CMAKE_BUILD_TYPE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  set(given_compile_flags
      "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
else()
  set(given_compile_flags "${CMAKE_CXX_FLAGS}")
endif()
set(given_link_flags "${CMAKE_EXE_LINKER_FLAGS}")

# True when the given flags already decide the matter that `pattern` names.
function(ostrevane_flags_decide flags pattern result)
  if(" ${flags} " MATCHES " ${pattern}")
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

ostrevane_flags_decide("${given_compile_flags}" "-f(no-)?stack-protector"
                       given_stack_protector)
if(NOT given_stack_protector)
  check_cxx_compiler_flag(-fstack-protector-strong
                          OSTREVANE_HAVE_STACK_PROTECTOR)
  if(NOT OSTREVANE_HAVE_STACK_PROTECTOR)
    message(FATAL_ERROR
            "the compiler does not support -fstack-protector-strong")
  endif()
  target_compile_options(ostrevane_hardening INTERFACE -fstack-protector-strong)
endif()

ostrevane_flags_decide("${given_compile_flags}"
                       "-f(no-)?stack-clash-protection" given_stack_clash)
check_cxx_compiler_flag(-fstack-clash-protection OSTREVANE_HAVE_STACK_CLASH)
if(OSTREVANE_HAVE_STACK_CLASH AND NOT given_stack_clash)
  target_compile_options(ostrevane_hardening INTERFACE -fstack-clash-protection)
endif()

# Fortified libc calls need an optimising build; AddressSanitizer builds turn
# them off because they hide the very overflows the sanitizer is there to see.
# Some compilers define _FORTIFY_SOURCE on their own, hence the -U first.
option(OSTREVANE_FORTIFY "Build with _FORTIFY_SOURCE" ON)
ostrevane_flags_decide("${given_compile_flags}" "-[DU]_FORTIFY_SOURCE"
                       given_fortify)
if(OSTREVANE_FORTIFY AND NOT given_fortify)
  target_compile_options(ostrevane_hardening INTERFACE
    -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
endif()
if(OSTREVANE_FORTIFY)
  target_compile_options(ostrevane_hardening INTERFACE $<$<CONFIG:Debug>:-O1>)
endif()

# These only add protection; a builder who asks for -z norelro, -z lazy or
# -z execstack gets what they asked for.
function(ostrevane_link_protection flag choice_pattern)
  string(MAKE_C_IDENTIFIER "OSTREVANE_LINKER${flag}" have_flag)
  check_linker_flag(CXX "${flag}" ${have_flag})
  if(NOT ${have_flag})
    message(FATAL_ERROR "the linker does not support ${flag}")
  endif()
  ostrevane_flags_decide("${given_link_flags}" "${choice_pattern}" given)
  if(NOT given)
    target_link_options(ostrevane_hardening INTERFACE "${flag}")
  endif()
endfunction()
ostrevane_link_protection(-Wl,-z,relro "-Wl,-z,(no)?relro")
ostrevane_link_protection(-Wl,-z,now "-Wl,-z,(now|lazy)")
ostrevane_link_protection(-Wl,-z,noexecstack "-Wl,-z,(no)?execstack")
ostrevane_link_protection(-Wl,--as-needed "-Wl,--(no-)?as-needed")
