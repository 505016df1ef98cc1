# The lint tests (preset lint, UDPCHAT_LINT): clang-format's and clang-tidy's verdicts on every
# source of the program, its tests, benchmarks and fuzz targets.
#
# The lint tree compiles nothing: clang-tidy reads its compile commands (clang's own flags, no
# precompiled header) as they stand. It only needs what the sources include that a build writes,
# the moc files of the test sources: target udpchat_lint_inputs makes them.
include_guard(GLOBAL)

file(GLOB_RECURSE udpchat_lint_sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
     RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.h
     ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h
     ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.h
     ${PROJECT_SOURCE_DIR}/fuzz/*.cpp ${PROJECT_SOURCE_DIR}/fuzz/*.h)
set(udpchat_lint_units ${udpchat_lint_sources})
list(FILTER udpchat_lint_units INCLUDE REGEX "\\.cpp$")

# Every target's generated sources, found by walking the folders this tree added.
function(udpchat_autogen_targets folder out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  set(found "")
  foreach(target IN LISTS targets)
    get_target_property(moc ${target} AUTOMOC)
    if(moc)
      list(APPEND found ${target}_autogen)
    endif()
  endforeach()
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    udpchat_autogen_targets(${subfolder} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
udpchat_autogen_targets(${PROJECT_SOURCE_DIR} udpchat_autogen)
add_custom_target(udpchat_lint_inputs)
if(udpchat_autogen)
  add_dependencies(udpchat_lint_inputs ${udpchat_autogen})
endif()

find_program(UDPCHAT_CLANG_FORMAT clang-format REQUIRED)
add_test(NAME lint.format
         COMMAND ${UDPCHAT_CLANG_FORMAT} --dry-run -Werror ${udpchat_lint_sources}
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
add_test(NAME lint.tidy
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/clang-tidy-cached -p ${CMAKE_BINARY_DIR}
                 ${udpchat_lint_units}
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(lint.format lint.tidy PROPERTIES LABELS lint)
set_tests_properties(lint.tidy PROPERTIES TIMEOUT 3600)
