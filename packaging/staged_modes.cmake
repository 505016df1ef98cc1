# Run by cpack on the staged tree before it packs (CPACK_PRE_BUILD_SCRIPTS).
#
# The folders cpack and the install scripts make follow the umask of whoever packs; the
# package's own modes must not: everyone may read what the owner may, and only the owner writes.
file(GLOB_RECURSE udpchat_staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(path IN LISTS udpchat_staged ITEMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  if(IS_SYMLINK "${path}")
    continue()
  endif()
  if(IS_DIRECTORY "${path}")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()

# The compiler's notes go as dh_strip takes them out: CPack's strip leaves .comment (the
# compiler's version) and .note behind.
file(GLOB udpchat_programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(program IN LISTS udpchat_programs)
  if(CPACK_UDPCHAT_STRIP)
    execute_process(COMMAND ${CPACK_UDPCHAT_STRIP} --remove-section=.comment --remove-section=.note
                            "${program}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
