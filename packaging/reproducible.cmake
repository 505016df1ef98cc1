# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE). Two packages made from the same
# sources must be the same bytes, whichever tree, time or umask they were made in: cpack stamps
# every archive member and file with SOURCE_DATE_EPOCH when it is set, so it is set here when the
# caller has not (source_date.cmake).
include("${CPACK_UDPCHAT_SOURCE_DIR}/packaging/source_date.cmake")
udpchat_source_date("${CPACK_UDPCHAT_SOURCE_DIR}" udpchat_epoch)
if(udpchat_epoch)
  set(ENV{SOURCE_DATE_EPOCH} "${udpchat_epoch}")
else()
  message(WARNING "no commit or changelog time found: the package carries the time it was made")
endif()
