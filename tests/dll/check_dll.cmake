# Reads the built kippolink.dll and a program linked against its import
# library, with objdump -p and nm, and checks:
# - the DLL's export table holds exactly the decorated names of EXPORTS;
# - the DLL imports only Windows system DLLs (none of the compiler's runtime);
# - the program imports from kippolink.dll exactly those names, so a caller of
#   the header binds them through the import library;
# - the library's own objects (CORE, the static archive of the same objects)
#   hold no initialisers that would run when the DLL is loaded.
#
# cmake -DDLL=... -DCLIENT=... -DCORE=... -DEXPORTS=... -DOBJDUMP=... -DNM=...
#       -P check_dll.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/export_list.cmake)
cmake_policy(VERSION 3.25)

# The Windows DLLs the library may need; compared without regard to case.
set(system_dlls kernel32.dll setupapi.dll msvcrt.dll)

function(headers file out_var)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "objdump -p failed on ${file}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The names in the block of objdump's text that starts at `heading` and ends
# at the next blank line, from its rows that are `prefix` (a regular
# expression) and a name.
function(block_names text heading prefix out_var)
  string(FIND "${text}" "${heading}" start)
  set(names)
  if(start GREATER_EQUAL 0)
    string(SUBSTRING "${text}" ${start} -1 block)
    string(FIND "${block}" "\n\n" end)
    string(SUBSTRING "${block}" 0 ${end} block)
    string(REGEX MATCHALL "\n${prefix}[^\n]+" rows "${block}")
    foreach(row IN LISTS rows)
      string(REGEX REPLACE "^\n${prefix}" "" name "${row}")
      list(APPEND names "${name}")
    endforeach()
  endif()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

# The names in the DLL's export table: rows "[index] name".
function(exported_names text out_var)
  block_names("${text}" "[Ordinal/Name Pointer] Table" "\t\\[ *[0-9]+\\] " names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

# The DLLs a file imports from.
function(imported_dlls text out_var)
  string(REGEX MATCHALL "DLL Name: [^\n]+" rows "${text}")
  list(TRANSFORM rows REPLACE "^DLL Name: " "")
  set(${out_var} "${rows}" PARENT_SCOPE)
endfunction()

# The names a file imports from one DLL: rows "address hint name".
function(imported_names text dll out_var)
  block_names("${text}" "DLL Name: ${dll}\n" "\t[0-9a-f]+\t *[0-9]+  " names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

kippo_read_exports(${EXPORTS} expected stdcall functions)
list(SORT expected)
list(LENGTH expected count)
set(failures)

headers(${DLL} dll_text)
exported_names("${dll_text}" exported)
list(SORT exported)
list(JOIN exported " " shown)
message(STATUS "kippolink.dll exports: ${shown}")
if(NOT exported STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${exported})
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  list(APPEND failures "the export table differs from exports.txt: missing [${missing}], not listed [${extra}]")
endif()

imported_dlls("${dll_text}" dlls)
list(JOIN dlls " " shown)
message(STATUS "kippolink.dll imports from: ${shown}")
foreach(dll IN LISTS dlls)
  string(TOLOWER "${dll}" lower)
  if(NOT lower IN_LIST system_dlls)
    list(APPEND failures "kippolink.dll needs ${dll}, which Windows does not have")
  endif()
endforeach()

headers(${CLIENT} client_text)
get_filename_component(dll_name ${DLL} NAME)
imported_names("${client_text}" ${dll_name} bound)
list(SORT bound)
list(LENGTH bound bound_count)
message(STATUS "a program linked through the import library binds ${bound_count} names of ${dll_name}")
if(NOT bound STREQUAL expected)
  list(JOIN bound " " shown)
  list(APPEND failures "the program linked through the import library binds [${shown}]")
endif()

execute_process(COMMAND ${NM} ${CORE} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${CORE}")
endif()
if(symbols MATCHES "_GLOBAL__sub_I")
  list(APPEND failures "the library runs initialisers when it is loaded")
endif()

if(failures)
  list(JOIN failures "\n" shown)
  message(FATAL_ERROR "${shown}")
endif()
message(STATUS "${count} decorated names exported, as listed; only Windows DLLs imported")
