# The one place for the project's compiler flags.
#
# larkhome_warnings: the warning set of every target built here. larkhome_apply_warnings() links it
# into each library and executable of the tree once all folders are read, so no CMakeLists.txt
# repeats a warning flag and a new target cannot miss them.
#
# LARKHOME_WERROR: the same warnings as errors (-Werror), for CI; off by default so a newer
# compiler's new warning does not stop a user's build.
#
# LARKHOME_DEBUG_LINES: debug info of line tables only (-g1) instead of full -g: backtraces,
# sanitizer reports and perf keep file:line, gdb loses local variables. CI's build turns it on.
#
# LARKHOME_SANITIZE: a -fsanitize= list (e.g. "address,undefined" or "thread") for the whole
# build, programs and tests alike; the presets asan and tsan set it (see README.md).

add_library(larkhome_warnings INTERFACE)
target_compile_options(larkhome_warnings INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  # g++ 12 reports Asio's coroutine frames (own operator new/delete pair) as mismatched: a false
  # positive.
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
if(LARKHOME_WERROR)
  target_compile_options(larkhome_warnings INTERFACE -Werror)
endif()

option(LARKHOME_DEBUG_LINES "Debug info of line tables only (-g1) instead of full -g" OFF)
# A fresh clone's build with tests (CI's) spends a third of its compiler time on the variables'
# and types' debug info that no one reads there; -g1 after the configuration's -g wins.
set(LARKHOME_DEBUG_FLAG -g)
if(LARKHOME_DEBUG_LINES)
  set(LARKHOME_DEBUG_FLAG -g1)
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endif()

set(LARKHOME_SANITIZE "" CACHE STRING
    "Sanitizers for the whole build, as for -fsanitize= (empty: none)")
if(LARKHOME_SANITIZE)
  set(_sanitize -fsanitize=${LARKHOME_SANITIZE} -fno-omit-frame-pointer)
  if(LARKHOME_SANITIZE MATCHES "undefined")
    # SOCI's libraries carry no type info our objects can check against: UBSan's vptr check
    # would report every SOCI call. Every other undefined-behaviour check stays on.
    list(APPEND _sanitize -fno-sanitize=vptr -fno-sanitize-recover=undefined)
  endif()
  if(LARKHOME_SANITIZE MATCHES "thread")
    # Asio orders handlers between threads with bare fences, which ThreadSanitizer does not
    # model; its queues' mutexes already give that order, so the fences are left out.
    add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    # -O0 under a sanitizer makes the end-to-end tests crawl; -O1 keeps stacks readable.
    list(APPEND _sanitize -O1)
  endif()
  add_compile_options(${_sanitize})
  add_link_options(-fsanitize=${LARKHOME_SANITIZE})
endif()

# Links larkhome_warnings into every library and executable defined under `dir`.
function(larkhome_apply_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_link_libraries(${target} PRIVATE larkhome_warnings)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    larkhome_apply_warnings(${subdir})
  endforeach()
endfunction()
