# udpchat_source_date(<source dir> <out>): the time every date in a build of these sources takes,
# as Debian's own builds do: SOURCE_DATE_EPOCH when it is set, else the time of the last commit,
# else (outside a git checkout) the time of the changelog's latest entry; empty when none is found.
function(udpchat_source_date sources out)
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT epoch MATCHES "^[0-9]+$")
    find_program(udpchat_git git)
    if(udpchat_git)
      execute_process(COMMAND ${udpchat_git} -C "${sources}" log -1 --format=%ct
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    find_program(udpchat_parsechangelog dpkg-parsechangelog)
    if(udpchat_parsechangelog)
      execute_process(COMMAND ${udpchat_parsechangelog} -l "${sources}/packaging/changelog"
                              -S Timestamp
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    set(epoch "")
  endif()
  set(${out} "${epoch}" PARENT_SCOPE)
endfunction()
