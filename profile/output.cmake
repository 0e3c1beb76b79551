# Profile output: protobuf wire format, symbolizer (libdwfl), pprof builder, gzip file output.
add_library(profile_output
  gzip_output.cc
  line_table.cc
  pprof.cc
  symbol_maps.cc
  symbol_names.cc
  symbolizer.cc
  wire.cc)
target_link_libraries(profile_output PUBLIC support PRIVATE PkgConfig::LIBDW ZLIB::ZLIB)

loopbench_test(profile_output_test line_table_test.cc pprof_test.cc symbol_fixture.cc symbol_fixture_nodebug.cc symbolizer_test.cc
  wire_test.cc)
if(TARGET profile_output_test)
  target_link_libraries(profile_output_test PRIVATE profile_output PkgConfig::LIBDW Threads::Threads)
  # The symbolizer tests look up this binary's own functions and lines.
  target_compile_options(profile_output_test PRIVATE -g)
  set_source_files_properties(symbol_fixture_nodebug.cc PROPERTIES COMPILE_OPTIONS "-g0;-fno-lto")
endif()
