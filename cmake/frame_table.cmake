# loopbench_add_frame_table(<target>): adds the frame table to an executable after it is linked,
# so that its profiles name its addresses without parsing DWARF at run time. The generator is
# loopbench::frame_table_gen, built in this project's tree or installed with the package. It is
# built for the target, so a cross build runs it through the emulator (it reads the target's C
# library there, the one the program will load), and the target's objcopy adds the table (CMake
# finds it beside the compiler).
if(CMAKE_OBJCOPY)
  set(LOOPBENCH_OBJCOPY "${CMAKE_OBJCOPY}" CACHE FILEPATH "objcopy that adds the frame table")
else()
  find_program(LOOPBENCH_OBJCOPY objcopy REQUIRED)
endif()
function(loopbench_add_frame_table target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${CMAKE_CROSSCOMPILING_EMULATOR}
            $<TARGET_FILE:loopbench::frame_table_gen> $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.frames
    COMMAND ${LOOPBENCH_OBJCOPY} --add-section .loopbench.frames=$<TARGET_FILE:${target}>.frames
            $<TARGET_FILE:${target}>
    VERBATIM)
  # This tree's generator is built first (and may be defined after the call); an installed one
  # is there already.
  set(generator frame_table_gen)
  if(TARGET loopbench::frame_table_gen)
    get_target_property(generator loopbench::frame_table_gen ALIASED_TARGET)
  endif()
  if(generator)
    add_dependencies(${target} ${generator})
  endif()
endfunction()
