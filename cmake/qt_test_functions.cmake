# QtTest suites as one CTest test per test function, each in a process of
# its own, so the functions of a long suite run side by side:
#
#   kippo_qt_test_functions(TARGET [LAUNCHER COMMAND...] PROPERTIES NAME VALUE...
#                           [ALONE FUNCTION...])
#
# After each build the suite is asked for its functions (-functions) and
# their names are written to a file; CTest reads it through a file written
# here, which makes the tests. LAUNCHER is put in front of each test's
# command line; PROPERTIES are set on every test. The functions named after
# ALONE run with no other test beside them (RUN_SERIAL): their measures are
# of the machine as much as of the program.
set(_kippo_qt_list_script ${CMAKE_CURRENT_LIST_DIR}/qt_test_list.cmake)

# `text` as a CMake bracket argument.
function(_kippo_bracket text out)
  set(equals "=")
  while(text MATCHES "]${equals}]")
    string(APPEND equals "=")
  endwhile()
  set(${out} "[${equals}[${text}]${equals}]" PARENT_SCOPE)
endfunction()

function(kippo_qt_test_functions target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LAUNCHER;PROPERTIES;ALONE")
  set(command)
  foreach(word IN LISTS arg_LAUNCHER ITEMS "$<TARGET_FILE:${target}>")
    _kippo_bracket("${word}" quoted)
    string(APPEND command "${quoted} ")
  endforeach()
  set(properties)
  foreach(word IN LISTS arg_PROPERTIES)
    _kippo_bracket("${word}" quoted)
    string(APPEND properties " ${quoted}")
  endforeach()

  set(functions ${CMAKE_CURRENT_BINARY_DIR}/${target}_functions.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${target}> -D OUTPUT=${functions}
            -P ${_kippo_qt_list_script}
    BYPRODUCTS ${functions}
    VERBATIM)
  set(tests ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake)
  file(GENERATE OUTPUT ${tests} CONTENT
"set(alone ${arg_ALONE})
if(EXISTS [==[${functions}]==])
  include([==[${functions}]==])
  foreach(function IN LISTS functions)
    add_test(${target}.\${function} ${command}\${function})
    set_tests_properties(${target}.\${function} PROPERTIES${properties})
    list(FIND alone \${function} position)
    if(NOT position EQUAL -1)
      set_tests_properties(${target}.\${function} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${tests})
endfunction()
