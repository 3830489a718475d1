# Reads kippolink/exports.txt, the one list of the library's exports: one
# decorated name a line (_ismKVFSDirEx@12: an underscore, the function, an at
# sign and the byte count of its arguments). Blank lines are ignored; anything
# else that is not such a name stops the build.
#
# kippo_read_exports(<file> <decorated> <stdcall> <functions>) sets three lists
# of the same length: the export names (_ismInit@0), the compiler's symbols of
# the __stdcall functions (ismInit@0), and the plain function names (ismInit).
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
    list(APPEND decorated "${name}")
    list(APPEND stdcall "${CMAKE_MATCH_1}")
    list(APPEND functions "${CMAKE_MATCH_2}")
  endforeach()
  set(${decorated_var} "${decorated}" PARENT_SCOPE)
  set(${stdcall_var} "${stdcall}" PARENT_SCOPE)
  set(${functions_var} "${functions}" PARENT_SCOPE)
endfunction()
