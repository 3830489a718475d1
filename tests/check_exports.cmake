# Compares the dynamic symbols that LIBRARY defines with the list in EXPORTS
# (decorated names such as _ismKVFSDirEx@12; here the plain names count), and
# checks that the library has no static initialisers.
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

# The library's whole interface, 29 functions under their decorated names
# (the byte count of the arguments after the @).
set(interface
  _ismInit@0 _ismInitEx@8 _ismExit@0 _ismExitEx@4 _ismSelect@4 _ismGetVersion@8
  _ismCmdW@16 _ismCmdR@16
  _ismReadMem@12 _ismWriteMem@12 _ismExec@4 _ismWriteSrfFile@8
  _ismAppStart@0 _ismAppStop@0 _ismRTCSet@24 _ismLCDCaptureScreen@8 _ismHeapGetAdrs@4
  _ismUCOpen@4 _ismUCClose@0 _ismUCRead@8 _ismUCWrite@8 _ismUCGetStat@4
  _ismKVFSInit@0 _ismKVFSDir@12 _ismKVFSDirEx@12 _ismKVFSRead@8 _ismKVFSWrite@8 _ismKVFSDelete@4
  _ismKVFSReadFirstSector@12)

file(STRINGS ${EXPORTS} decorated)
# The list holds names of the interface only, each once and with its byte
# count; while parts of the library are still to come it may hold fewer.
set(listed ${decorated})
list(REMOVE_DUPLICATES listed)
if(NOT listed STREQUAL decorated)
  message(FATAL_ERROR "${EXPORTS} lists a name twice")
endif()
set(outside ${decorated})
list(REMOVE_ITEM outside ${interface})
if(outside)
  message(FATAL_ERROR "${EXPORTS} lists names outside the interface, or with a wrong byte count: ${outside}")
endif()
set(missing ${interface})
list(REMOVE_ITEM missing ${decorated})

set(expected)
foreach(name IN LISTS decorated)
  string(REGEX REPLACE "^_([A-Za-z0-9]+)@[0-9]+$" "\\1" plain "${name}")
  list(APPEND expected "${plain}")
endforeach()
list(SORT expected)

if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
list(LENGTH found count)
if(missing)
  message(STATUS "${count} functions exported, as listed; still to come: ${missing}")
else()
  message(STATUS "${count} functions exported: the whole interface")
endif()

execute_process(COMMAND nm ${LIBRARY} OUTPUT_VARIABLE all)
if(all MATCHES "_GLOBAL__sub_I")
  message(FATAL_ERROR "the library runs initialisers when it is loaded")
endif()
