# The system libraries the runtime links, found the same way by this build
# and by a program built against the installed package (QUORALConfig.cmake
# includes this file beside it).
#
# QUORAL_PKG_MODULES is the one list of the runtime's pkg-config modules,
# one entry NAME=module each: the module becomes the imported target
# PkgConfig::NAME, which the runtime links (QUORAL_PKG_TARGETS), and one
# entry of quoral.pc's Requires.private (QUORAL_PKG_REQUIRES).  Threads come
# from CMake's Threads package (-pthread in quoral.pc's Libs.private).
#
# Sets QUORAL_DEPENDENCIES_MISSING to what was not found (empty when all
# was); the includer decides what to do about it.
set(QUORAL_PKG_MODULES
    GLOBUS_COMMON=globus-common
    # host names looked up in the background
    CARES=libcares)

set(_quoral_quiet "")
if(QUORAL_FIND_QUIETLY)
  set(_quoral_quiet QUIET)
endif()

set(QUORAL_DEPENDENCIES_MISSING "")
set(QUORAL_PKG_TARGETS "")
set(QUORAL_PKG_REQUIRES "")

find_package(Threads ${_quoral_quiet})
if(NOT Threads_FOUND)
  list(APPEND QUORAL_DEPENDENCIES_MISSING Threads)
endif()
find_package(PkgConfig ${_quoral_quiet})
if(NOT PKG_CONFIG_FOUND)
  list(APPEND QUORAL_DEPENDENCIES_MISSING pkg-config)
endif()
foreach(_quoral_entry IN LISTS QUORAL_PKG_MODULES)
  string(REPLACE "=" ";" _quoral_entry "${_quoral_entry}")
  list(GET _quoral_entry 0 _quoral_name)
  list(GET _quoral_entry 1 _quoral_module)
  list(APPEND QUORAL_PKG_TARGETS PkgConfig::${_quoral_name})
  list(APPEND QUORAL_PKG_REQUIRES ${_quoral_module})
  if(NOT TARGET PkgConfig::${_quoral_name})
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(${_quoral_name} ${_quoral_quiet} IMPORTED_TARGET ${_quoral_module})
    endif()
    if(NOT TARGET PkgConfig::${_quoral_name})
      list(APPEND QUORAL_DEPENDENCIES_MISSING ${_quoral_module})
    endif()
  endif()
endforeach()
list(JOIN QUORAL_PKG_REQUIRES " " QUORAL_PKG_REQUIRES)

unset(_quoral_quiet)
unset(_quoral_entry)
unset(_quoral_name)
unset(_quoral_module)
