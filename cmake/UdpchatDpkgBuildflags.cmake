# Debian's build flags for a tree whose program may be packaged (UDPCHAT_DPKG_BUILDFLAGS, on in
# the presets release and run): what `dpkg-buildflags` gives a Debian package with every
# hardening feature on (stack protector, _FORTIFY_SOURCE, stack clash and control-flow
# protection, read-only relocations bound at start), and -ffile-prefix-map, which keeps the
# checkout's path out of the program. Two flags of the set are left to the build type: -O2 (the
# release build optimises at -O3, which the benchmark's figures are measured at) and -g (the
# package is stripped and comes without a debug symbols package).
include_guard(GLOBAL)

option(UDPCHAT_DPKG_BUILDFLAGS "Build with dpkg-buildflags' hardening flags" OFF)
if(NOT UDPCHAT_DPKG_BUILDFLAGS)
  return()
endif()
find_program(UDPCHAT_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)
if(NOT UDPCHAT_DPKG_BUILDFLAGS_PROGRAM)
  message(WARNING "dpkg-buildflags not found (package dpkg-dev): building without Debian's flags")
  return()
endif()

function(udpchat_dpkg_buildflags name out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${UDPCHAT_DPKG_BUILDFLAGS_PROGRAM} --get ${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O[0-9s]?|g)$")
  list(JOIN flags " " flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

udpchat_dpkg_buildflags(CPPFLAGS cppflags)
udpchat_dpkg_buildflags(CXXFLAGS cxxflags)
udpchat_dpkg_buildflags(LDFLAGS ldflags)
string(PREPEND CMAKE_CXX_FLAGS "${cppflags} ${cxxflags} ")
string(PREPEND CMAKE_EXE_LINKER_FLAGS "${ldflags} ")
string(PREPEND CMAKE_SHARED_LINKER_FLAGS "${ldflags} ")
message(STATUS "dpkg-buildflags: ${cppflags} ${cxxflags} | ${ldflags}")
