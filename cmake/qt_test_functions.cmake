# QtTest suites as one CTest test per test function, each in a process of
# its own, so the functions of a long suite run side by side:
#
#   kippo_qt_test_functions(TARGET [LAUNCHER COMMAND...] [PROPERTIES NAME VALUE...])
#
# After each build the suite is asked for its functions (-functions) and the
# tests are written to a file that CTest reads. LAUNCHER is put in front of
# each test's command line; PROPERTIES are set on every test.
set(_kippo_qt_list_script ${CMAKE_CURRENT_LIST_DIR}/qt_test_list.cmake)

# A CMake bracket argument holding `text` exactly.
function(_kippo_bracket text out)
  set(equals "=")
  while(text MATCHES "]${equals}]")
    string(APPEND equals "=")
  endwhile()
  set(${out} "[${equals}[${text}]${equals}]" PARENT_SCOPE)
endfunction()

function(kippo_qt_test_functions target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LAUNCHER;PROPERTIES")
  set(command)
  foreach(word IN LISTS arg_LAUNCHER)
    _kippo_bracket("${word}" quoted)
    string(APPEND command "${quoted} ")
  endforeach()
  _kippo_bracket("$<TARGET_FILE:${target}>" quoted)
  string(APPEND command "${quoted}")
  set(properties)
  foreach(word IN LISTS arg_PROPERTIES)
    _kippo_bracket("${word}" quoted)
    string(APPEND properties " ${quoted}")
  endforeach()

  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(GENERATE OUTPUT ${base}_suite.cmake CONTENT
"set(suite [==[${target}]==])
set(executable [==[$<TARGET_FILE:${target}>]==])
set(command [====[${command}]====])
set(properties [====[${properties}]====])
")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D SUITE=${base}_suite.cmake -D OUTPUT=${base}_tests.cmake
            -P ${_kippo_qt_list_script}
    BYPRODUCTS ${base}_tests.cmake
    VERBATIM)
  file(WRITE ${base}_include.cmake
"if(EXISTS [==[${base}_tests.cmake]==])
  include([==[${base}_tests.cmake]==])
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
