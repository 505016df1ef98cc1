# Run by cpack on the staged tree before it packs (CPACK_PRE_BUILD_SCRIPTS). The folders cpack
# and the install scripts make follow the umask of whoever packs; the package's own modes must
# not: everyone may read what the owner may, and only the owner writes.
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
