# What `cmake --install` puts in place: the program; the profiling layer as the CMake package
# loopbench_profile (target loopbench::profile, function loopbench_add_frame_table) with its
# static libraries, the headers profile/profile.h includes and the frame-table generator.
#   PREFIX/bin/loopbench
#   PREFIX/include/loopbench/profile/profile.h, and the project's headers it includes
#   PREFIX/lib/loopbench/          the layer's archives and the allocation hooks' object file
#   PREFIX/libexec/loopbench/frame_table_gen
#   PREFIX/lib/cmake/loopbench_profile/, PREFIX/lib/pkgconfig/loopbench_profile.pc
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LOOPBENCH_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/loopbench)
set(LOOPBENCH_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/loopbench)
set(LOOPBENCH_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/loopbench_profile)

install(TARGETS loopbench RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The project's library targets `target` reaches through its links (and the object libraries
# whose objects it hands on), found rather than listed, so that a room's new library is installed
# without another list to keep.
function(loopbench_link_closure out target)
  set(seen)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(NOT TARGET ${item} OR item IN_LIST seen)
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    list(APPEND seen ${item})
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES INTERFACE_SOURCES)
      get_target_property(values ${item} ${property})
      if(values)
        string(REGEX REPLACE "\\$<TARGET_OBJECTS:(\\$<TARGET_NAME:)?([^>]+)>>?" "\\2" values "${values}")
        list(APPEND todo ${values})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

loopbench_link_closure(profile_targets profile)
install(TARGETS ${profile_targets} frame_table_gen EXPORT loopbench_profile
        ARCHIVE DESTINATION ${LOOPBENCH_INSTALL_LIBDIR}
        OBJECTS DESTINATION ${LOOPBENCH_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/loopbench
        INCLUDES DESTINATION ${LOOPBENCH_INSTALL_INCLUDEDIR})
install(EXPORT loopbench_profile NAMESPACE loopbench:: FILE loopbench_profileTargets.cmake
        DESTINATION ${LOOPBENCH_INSTALL_CMAKEDIR})

# The headers profile/profile.h includes from this project, followed from include to include, each
# installed at its place in the source tree; CMake configures again when one of them changes.
set(headers profile/profile.h)
set(todo ${headers})
while(todo)
  list(POP_FRONT todo header)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${header})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${LOOPBENCH_INSTALL_INCLUDEDIR}/${dir})
  file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    if(NOT included IN_LIST headers)
      list(APPEND headers ${included})
      list(APPEND todo ${included})
    endif()
  endforeach()
endwhile()

install(FILES ${PROJECT_SOURCE_DIR}/cmake/frame_table.cmake DESTINATION ${LOOPBENCH_INSTALL_CMAKEDIR})
string(REGEX MATCH "^[0-9]+" LOOPBENCH_COMPILER_MAJOR "${CMAKE_CXX_COMPILER_VERSION}")
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/loopbench_profileConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/loopbench_profileConfig.cmake
                              INSTALL_DESTINATION ${LOOPBENCH_INSTALL_CMAKEDIR})
install(FILES ${PROJECT_BINARY_DIR}/loopbench_profileConfig.cmake DESTINATION ${LOOPBENCH_INSTALL_CMAKEDIR})

# pkg-config (loopbench_profile.pc), for a build without CMake: the same object file and archives,
# grouped because archives that call each other have no one order. The frame table is then the
# generator (`pkg-config --variable=frame_table_gen loopbench_profile`) and objcopy, run as
# loopbench_add_frame_table runs them. Paths are relative to the file, wherever it is installed.
set(pc_objects)
set(pc_archives)
foreach(target IN LISTS profile_targets)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "OBJECT_LIBRARY")
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      string(APPEND pc_objects " \${libdir}/loopbench/objects-$<CONFIG>/${target}/${source}.o")
    endforeach()
  elseif(type STREQUAL "STATIC_LIBRARY")
    string(APPEND pc_archives " -l$<TARGET_LINKER_FILE_BASE_NAME:${target}>")
  endif()
endforeach()
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/loopbench_profile.pc CONTENT "\
prefix=\${pcfiledir}/${pc_to_prefix}
includedir=\${prefix}/${LOOPBENCH_INSTALL_INCLUDEDIR}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
frame_table_gen=\${prefix}/${CMAKE_INSTALL_LIBEXECDIR}/loopbench/frame_table_gen

Name: loopbench_profile
Description: CPU and heap profiles in the pprof format, written by the program itself
Version: 1
Requires: libdw libelf zlib
Cflags: -I\${includedir}
Libs:${pc_objects} -L\${libdir}/loopbench -Wl,--start-group${pc_archives} -Wl,--end-group -pthread
")
install(FILES ${PROJECT_BINARY_DIR}/loopbench_profile.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
