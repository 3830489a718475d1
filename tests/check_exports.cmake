# Compares the dynamic symbols that LIBRARY defines with the list in EXPORTS
# (decorated names such as _ismKVFSDirEx@12; here the plain names count), and
# checks that the library has no static initialisers. The byte counts are the
# Windows build's to check: its module-definition file binds each decorated
# name to the compiler's symbol of that function.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/export_list.cmake)

execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" rows "${symbols}")
set(found)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${row}")
  list(APPEND found "${name}")
endforeach()
list(SORT found)

kippo_read_exports(${EXPORTS} decorated stdcall expected)
list(SORT expected)

if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
list(LENGTH found count)
message(STATUS "${count} functions exported, as listed")

execute_process(COMMAND nm ${LIBRARY} OUTPUT_VARIABLE all)
if(all MATCHES "_GLOBAL__sub_I")
  message(FATAL_ERROR "the library runs initialisers when it is loaded")
endif()
