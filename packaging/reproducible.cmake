# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE). Two packages made from the same
# sources must be the same bytes, whichever tree, time or umask they were made in: cpack stamps
# every archive member and file with SOURCE_DATE_EPOCH when it is set, so it is set here when the
# caller has not, to the time of the last commit, or, outside a git checkout, to the time of the
# changelog's latest entry, as Debian's own builds do.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(udpchat_epoch "")
  find_program(udpchat_git git)
  if(udpchat_git)
    execute_process(
      COMMAND ${udpchat_git} -C "${CPACK_UDPCHAT_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE udpchat_epoch
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
  if(NOT udpchat_epoch MATCHES "^[0-9]+$")
    find_program(udpchat_parsechangelog dpkg-parsechangelog)
    if(udpchat_parsechangelog)
      execute_process(
        COMMAND ${udpchat_parsechangelog} -l "${CPACK_UDPCHAT_SOURCE_DIR}/packaging/changelog"
                -S Timestamp
        OUTPUT_VARIABLE udpchat_epoch
        OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
    endif()
  endif()
  if(udpchat_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${udpchat_epoch}")
  else()
    message(WARNING "no commit or changelog time found: the package carries the time it was made")
  endif()
endif()
