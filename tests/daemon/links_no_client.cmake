# Fails when the daemon program holds a global symbol that the client
# library defines (its records qinfo, qustat, jbinfo, cmdtem, its cursors,
# its entry points): the daemon links the protocol library, never the client.
# Run as: cmake -DNM=<nm> -DCLIENT=<libvk_shar.a> -DDAEMON=<virader> -P this file
cmake_minimum_required(VERSION 3.25)
foreach(v NM CLIENT DAEMON)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} not given")
  endif()
endforeach()

# The strong global definitions of a file, one name a list item.
function(strong_globals file out)
  execute_process(COMMAND ${NM} --defined-only --extern-only ${file}
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  string(REGEX MATCHALL "[0-9a-fA-F]+ [BDGRST] [^\n]+" lines "${text}")
  set(names "")
  foreach(l IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]+ [BDGRST] " "" n "${l}")
    list(APPEND names "${n}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

strong_globals(${CLIENT} client)
strong_globals(${DAEMON} daemon)
# The check means something only while the client still defines its records.
foreach(n qinfo qustat jbinfo cmdtem)
  if(NOT n IN_LIST client)
    message(FATAL_ERROR "the client library no longer defines ${n}: update this check")
  endif()
endforeach()
set(found "")
foreach(n IN LISTS client)
  if(n IN_LIST daemon)
    list(APPEND found "${n}")
  endif()
endforeach()
if(found)
  list(JOIN found "\n  " shown)
  message(FATAL_ERROR "the daemon holds globals of the client library:\n  ${shown}")
endif()
list(LENGTH client nclient)
message(STATUS "none of the client library's ${nclient} globals in ${DAEMON}")
