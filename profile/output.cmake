# Profile output: protobuf wire format, symbolizer, pprof builder, gzip file output. The symbolizer
# answers the executable's addresses from its frame table, libraries' from their symbol tables, and
# everything else (libraries with DWARF, code loaded later) through libdwfl.
add_library(profile_output
  elf_symbols.cc
  frame_table.cc
  gzip_output.cc
  line_table.cc
  pprof.cc
  symbol_maps.cc
  symbol_names.cc
  symbolizer.cc
  wire.cc)
target_link_libraries(profile_output PUBLIC support PRIVATE PkgConfig::LIBDW ZLIB::ZLIB)

loopbench_test(profile_output_test elf_symbols_test.cc frame_table_test.cc line_table_test.cc pprof_test.cc symbol_fixture.cc symbol_fixture_nodebug.cc symbolizer_test.cc
  wire_test.cc)
if(TARGET profile_output_test)
  target_link_libraries(profile_output_test PRIVATE profile_output PkgConfig::LIBDW Threads::Threads)
  # The symbolizer tests look up this binary's own functions and lines.
  target_compile_options(profile_output_test PRIVATE -g)
  set_source_files_properties(symbol_fixture_nodebug.cc PROPERTIES COMPILE_OPTIONS "-g0;-fno-lto")
endif()

# The executable's frames, made from its DWARF after linking and added as a section that is not
# loaded: profiles then name its addresses without parsing DWARF at run time.
add_executable(frame_table_gen frame_table_gen.cc)
target_link_libraries(frame_table_gen PRIVATE profile_output)
find_program(LOOPBENCH_OBJCOPY objcopy REQUIRED)
function(loopbench_add_frame_table target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:frame_table_gen> $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.frames
    COMMAND ${LOOPBENCH_OBJCOPY} --add-section .loopbench.frames=$<TARGET_FILE:${target}>.frames
            $<TARGET_FILE:${target}>
    VERBATIM)
  add_dependencies(${target} frame_table_gen)
endfunction()

# The symbolizer's tests again, in an executable that carries its frame table as the benchmark does.
loopbench_test(profile_frame_table_test frame_table_in_use_test.cc symbol_fixture.cc symbol_fixture_nodebug.cc
  symbolizer_test.cc PREFIX "WithFrameTable.")
if(TARGET profile_frame_table_test)
  target_link_libraries(profile_frame_table_test PRIVATE profile_output Threads::Threads)
  target_compile_options(profile_frame_table_test PRIVATE -g)
  loopbench_add_frame_table(profile_frame_table_test)
endif()
