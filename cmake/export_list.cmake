# Reads kippolink/exports.txt, the one list of the library's exports: one
# decorated name a line (_ismKVFSDirEx@12: an underscore, the function, an at
# sign and the byte count of its arguments). Blank lines are ignored; anything
# else that is not such a name, or a name listed twice, stops the build.
#
# kippo_read_exports(<file> <decorated> <stdcall> <functions>) sets three lists
# of the same length: the export names (_ismInit@0), the compiler's symbols of
# the __stdcall functions (ismInit@0), and the plain function names (ismInit).
#
# Also included by scripts (cmake -P), which set no policies of their own.
cmake_policy(VERSION 3.25)
function(kippo_read_exports file decorated_var stdcall_var functions_var)
  file(STRINGS ${file} lines REGEX "[^ \t\r]")
  set(decorated)
  set(stdcall)
  set(functions)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" name)
    if(NOT name MATCHES "^_((ism[A-Za-z0-9]+)@[0-9]+)$")
      message(FATAL_ERROR "${file}: '${name}' is not a decorated name such as _ismInit@0")
    endif()
    if(name IN_LIST decorated)
      message(FATAL_ERROR "${file}: '${name}' is listed twice")
    endif()
    list(APPEND decorated "${name}")
    list(APPEND stdcall "${CMAKE_MATCH_1}")
    list(APPEND functions "${CMAKE_MATCH_2}")
  endforeach()
  set(${decorated_var} "${decorated}" PARENT_SCOPE)
  set(${stdcall_var} "${stdcall}" PARENT_SCOPE)
  set(${functions_var} "${functions}" PARENT_SCOPE)
endfunction()

# kippo_bound_exports(<exports> <header> <functions>) sets <functions> to the
# functions of the export list <exports> that a program's own <header>
# declares (as "ismName("), in the list's order. A declared ism function that
# the list lacks stops the build: the program could not be bound.
function(kippo_bound_exports exports header functions_var)
  kippo_read_exports(${exports} decorated stdcall functions)
  file(READ ${header} text)
  string(REGEX MATCHALL "[^A-Za-z0-9_]ism[A-Za-z0-9]+\\(" declarations "${text}")
  list(TRANSFORM declarations REPLACE "^.(ism[A-Za-z0-9]+)\\($" "\\1")
  list(REMOVE_DUPLICATES declarations)
  set(unknown ${declarations})
  if(functions)
    list(REMOVE_ITEM unknown ${functions})
  endif()
  if(unknown)
    message(FATAL_ERROR "${header} declares functions that ${exports} does not list: ${unknown}")
  endif()
  set(bound)
  foreach(function IN LISTS functions)
    if(function IN_LIST declarations)
      list(APPEND bound ${function})
    endif()
  endforeach()
  set(${functions_var} "${bound}" PARENT_SCOPE)
endfunction()
