# Run by cpack on each package it made (CPACK_POST_BUILD_SCRIPTS). The members of the outer ar
# archive (debian-binary, control.tar.gz, data.tar.gz) carry the modes that the files cpack
# wrote them from got under the packer's umask; dpkg reads none of them, but they are bytes of
# the package, so each is set to 100644 as with the usual umask of 022.
find_program(udpchat_dd dd REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" size)
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive")
  endif()
  set(offset 8)
  while(offset LESS size)
    # A member's header: name 16, time 12, owner 6, group 6, mode 8, size 10, "`\n" 2.
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 40 8 mode)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no member size at byte ${offset}")
    endif()
    if(NOT mode STREQUAL "100644  ")
      math(EXPR at "${offset} + 40")
      execute_process(
        COMMAND sh -c "printf '100644  ' | \"$1\" of=\"$2\" bs=1 seek=\"$3\" conv=notrunc status=none"
                sh ${udpchat_dd} ${package} ${at}
        RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "${package}: could not set the mode of the member at byte ${offset}")
      endif()
    endif()
    # Members start on even bytes.
    math(EXPR offset "${offset} + 60 + ${member_size} + (${member_size} % 2)")
  endwhile()
endforeach()
