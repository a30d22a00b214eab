# Fails when a daemon source includes a header of a layer above its own.
# The layers, from the top: service, http, net, model, despool, spool, base;
# a file includes its own layer's headers and those of the layers below.
# The daemon includes its headers by name (every layer folder is on the
# include path), so a name must belong to one layer only; a folder of
# daemon/ that is not a layer fails too, until it is placed here.
# Run as: cmake -DDAEMON_DIR=<source>/daemon -P this file
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED DAEMON_DIR)
  message(FATAL_ERROR "DAEMON_DIR not given")
endif()
set(layers service http net model despool spool base)

file(GLOB entries LIST_DIRECTORIES true RELATIVE ${DAEMON_DIR} ${DAEMON_DIR}/*)
foreach(e IN LISTS entries)
  if(IS_DIRECTORY ${DAEMON_DIR}/${e} AND NOT e IN_LIST layers)
    message(FATAL_ERROR "daemon/${e} is not among the layers ${layers}: place it in this check")
  endif()
endforeach()

# Every header's layer, by name.
set(count 0)
foreach(layer IN LISTS layers)
  file(GLOB headers RELATIVE ${DAEMON_DIR}/${layer} ${DAEMON_DIR}/${layer}/*.h)
  foreach(h IN LISTS headers)
    if(DEFINED layer_of_${h})
      message(FATAL_ERROR "${h} is in daemon/${layer_of_${h}} and daemon/${layer}")
    endif()
    set(layer_of_${h} ${layer})
  endforeach()
endforeach()

set(found "")
set(rank 0)
foreach(layer IN LISTS layers)
  file(GLOB sources ${DAEMON_DIR}/${layer}/*.h ${DAEMON_DIR}/${layer}/*.cpp)
  foreach(f IN LISTS sources)
    math(EXPR count "${count} + 1")
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(l IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${l}")
      # "layer/name.h" names its layer; a name alone is looked up.
      set(target "")
      if(inc MATCHES "^([a-z]+)/([^/]+)$" AND CMAKE_MATCH_1 IN_LIST layers)
        set(target ${CMAKE_MATCH_1})
      elseif(DEFINED layer_of_${inc})
        set(target ${layer_of_${inc}})
      endif()
      if(target)
        list(FIND layers ${target} target_rank)
        if(target_rank LESS rank)
          file(RELATIVE_PATH shown ${DAEMON_DIR} ${f})
          list(APPEND found "daemon/${shown} includes ${inc} of ${target}/")
        endif()
      endif()
    endforeach()
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()
if(found)
  list(JOIN found "\n  " shown)
  message(FATAL_ERROR "include arrows going up:\n  ${shown}")
endif()
message(STATUS "${count} daemon sources include no layer above their own")
