# The hardening that Debian's dpkg-buildflags gives a package built with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all, written out here so that every
# build of the project (the tests, the benchmarks and the package alike) is
# hardened the same way, on any machine and whatever the environment:
#
#   -D_FORTIFY_SOURCE=2                  checked string and memory calls (needs -O)
#   -fstack-protector-strong             stack canaries
#   -fstack-clash-protection             stack probes past the guard page
#   -fcf-protection                      CET branch and return markers (x86)
#   -Wformat -Werror=format-security     no format string from data
#   -Wl,-z,relro -Wl,-z,now              relocations read-only, bound at start
#   position-independent executables     (-fPIE, -pie)
#
# dpkg-buildflags is not read: its -O2 and -g would replace the build type's
# optimisation, and what it gives depends on the machine's dpkg and on the
# caller's environment. The build type's own flags stay as they are, and with
# them the filter's -ffp-contract=off.
#
# edgehold_harden(<interface target>) adds the compile and link options to a
# target that the project's own targets link. It must be called before those
# targets are made (position independence is a default for new targets).
# FORTIFY is left out of builds with sanitizers, whose interceptors it would
# bypass, and of builds without optimisation, where glibc refuses it.

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

function(edgehold_harden target)
  check_pie_supported(OUTPUT_VARIABLE pie_output LANGUAGES CXX)
  if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
    message(WARNING "edgehold: the linker does not make position-independent executables: ${pie_output}")
  endif()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON PARENT_SCOPE)
  # The static libraries go only into the project's executables: code for
  # one, rather than the -fPIC that position independence gives a library,
  # under which any global function might be interposed and so is not inlined.
  # GCC and clang take the last of -fPIC and -fPIE.
  target_compile_options(${target} INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,STATIC_LIBRARY>:-fPIE>)

  set(options -fstack-protector-strong -Wformat -Werror=format-security)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "edgehold_has${flag}" variable)
    check_cxx_compiler_flag(${flag} ${variable})
    if(${variable})
      list(APPEND options ${flag})
    endif()
  endforeach()
  target_compile_options(${target} INTERFACE ${options})

  if(NOT EDGEHOLD_SANITIZE AND NOT EDGEHOLD_FUZZ)
    # -U first: some compilers define a level of their own, and a second
    # definition with another value is a warning (an error under -Werror).
    target_compile_options(${target} INTERFACE
      $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
  endif()

  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_link_options(${target} INTERFACE -Wl,-z,relro -Wl,-z,now)
  endif()
endfunction()
