# udpchat_add_test(): every test of this tree is made here, so each says in one call what it
# runs, inside which wrapper, under which labels and with what environment.
#
#   udpchat_add_test(
#     NAME <name>                 CTest name; for GTEST the name of the executable's tests' group
#     [TARGET <executable>]       the executable the test runs; made from SOURCES when given,
#                                 else an existing one (default: NAME)
#     [SOURCES <file>...]         build TARGET from these, with udpchat_options
#     [LIBRARIES <target>...]     what TARGET links
#     [COMMAND <arg>...]          run this instead of TARGET (a script; $<TARGET_FILE:x> allowed)
#     [GTEST]                     one CTest test per GoogleTest case of TARGET, listed at test time
#     [WRAPPER NETNS|NAMESERVICE] in a network namespace of its own (tests/netns-run.sh), or one
#                                 with a stub name service too (src/net/tests/resolver-netns-run.sh)
#     [LABELS <label>...]         the test presets pick each configuration's tests by label
#     [ENVIRONMENT <VAR=value>...]
#     [TIMEOUT <seconds>]         default 300
#     [COST <number>]             CTest starts the costlier tests first, so a long one does not
#                                 run alone at the end of a parallel run (on a fresh tree CTest
#                                 has no times of its own yet)
#     [DEPENDS <target>...]       further targets the test needs built
#     [RUN_SERIAL])               alone, nothing else running beside it
#
# Every test reports a skip with exit status 77 (a tool or a namespace not to be had here).
# For each label, the target udpchat_tests_<label> builds what that label's tests run, so a
# configuration that runs only some tests (ThreadSanitizer) builds only those.
include_guard(GLOBAL)

set(UDPCHAT_NETNS_RUN ${CMAKE_CURRENT_LIST_DIR}/../tests/netns-run.sh)
cmake_path(NORMAL_PATH UDPCHAT_NETNS_RUN)
set(UDPCHAT_NAMESERVICE_RUN ${CMAKE_CURRENT_LIST_DIR}/../src/net/tests/resolver-netns-run.sh)
cmake_path(NORMAL_PATH UDPCHAT_NAMESERVICE_RUN)

function(udpchat_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "GTEST;RUN_SERIAL" "NAME;TARGET;WRAPPER;TIMEOUT;COST"
                        "SOURCES;LIBRARIES;COMMAND;LABELS;ENVIRONMENT;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_NAME)
    message(FATAL_ERROR "udpchat_add_test: NAME required; unknown: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TARGET)
    set(arg_TARGET ${arg_NAME})
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()

  set(needs "")
  if(arg_SOURCES)
    add_executable(${arg_TARGET} ${arg_SOURCES})
    target_link_libraries(${arg_TARGET} PRIVATE udpchat_options ${arg_LIBRARIES})
  endif()
  if(NOT arg_COMMAND)
    list(APPEND needs ${arg_TARGET})
  endif()
  # What a script test runs: every $<TARGET_FILE:x> in its command line.
  string(REGEX MATCHALL [[\$<TARGET_FILE:[A-Za-z0-9_.+-]+>]] files "${arg_COMMAND}")
  foreach(file IN LISTS files)
    string(REGEX REPLACE [[^\$<TARGET_FILE:(.*)>$]] [[\1]] target "${file}")
    list(APPEND needs ${target})
  endforeach()
  list(APPEND needs ${arg_DEPENDS})

  set(wrapper "")
  if(arg_WRAPPER STREQUAL "NETNS")
    set(wrapper ${UDPCHAT_NETNS_RUN})
  elseif(arg_WRAPPER STREQUAL "NAMESERVICE")
    set(wrapper ${UDPCHAT_NAMESERVICE_RUN})
  elseif(arg_WRAPPER)
    message(FATAL_ERROR "udpchat_add_test(${arg_NAME}): WRAPPER is NETNS or NAMESERVICE")
  endif()

  set(properties SKIP_RETURN_CODE 77 TIMEOUT ${arg_TIMEOUT})
  # The whole program starts the toolkit's desktop services, whose allocations only a full stack
  # names (tests/lsan.supp): LeakSanitizer unwinds every allocation fully in those tests.
  if(arg_COMMAND MATCHES [[\$<TARGET_FILE:udpchat>]])
    list(APPEND properties ENVIRONMENT_MODIFICATION
         "LSAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
  endif()
  if(arg_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(arg_COST)
    list(APPEND properties COST ${arg_COST})
  endif()

  if(arg_GTEST)
    # Listed when CTest runs, not when they are built: listing a test that runs in a namespace
    # of its own needs the namespace, and a build must work where there is none.
    if(wrapper)
      set_target_properties(${arg_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR ${wrapper})
    endif()
    gtest_discover_tests(${arg_TARGET} NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60 TEST_LIST ${arg_TARGET}_TESTS)
    # gtest_discover_tests flattens list values, so labels and environment are set on the
    # listed tests by a script of our own that CTest reads after the listing.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${arg_TARGET}_test_properties.cmake)
    file(WRITE ${script}
         "foreach(test IN LISTS ${arg_TARGET}_TESTS)\n"
         "  set_tests_properties(\"\${test}\" PROPERTIES ${properties}\n"
         "    LABELS [==[${arg_LABELS}]==] ENVIRONMENT [==[${arg_ENVIRONMENT}]==])\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  else()
    if(arg_COMMAND)
      set(command ${arg_COMMAND})
    else()
      set(command $<TARGET_FILE:${arg_TARGET}>)
    endif()
    add_test(NAME ${arg_NAME} COMMAND ${wrapper} ${command})
    set_tests_properties(${arg_NAME} PROPERTIES ${properties})
    if(arg_LABELS)
      set_tests_properties(${arg_NAME} PROPERTIES LABELS "${arg_LABELS}")
    endif()
    if(arg_ENVIRONMENT)
      set_tests_properties(${arg_NAME} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
  endif()

  foreach(label IN LISTS arg_LABELS)
    if(NOT TARGET udpchat_tests_${label})
      add_custom_target(udpchat_tests_${label})
    endif()
    if(needs)
      add_dependencies(udpchat_tests_${label} ${needs})
    endif()
  endforeach()
endfunction()
