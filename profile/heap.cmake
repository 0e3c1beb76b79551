# Heap sampler and heap profile. One OBJECT library: the replacement operator new/delete in
# heap_hooks.cc only reliably replaces the standard library's when it reaches the link as an
# object file, which a static archive does not guarantee. Link profile_heap directly into each
# executable (objects do not travel through other libraries).
set(HEAP_SAMPLER_SOURCES heap_hooks.cc heap_sampler.cc)

add_library(profile_heap OBJECT heap_profiler.cc ${HEAP_SAMPLER_SOURCES})
target_include_directories(profile_heap PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(profile_heap PUBLIC profile_output profile_unwind Threads::Threads)

# The sampler is tested without the pprof output, so it compiles the hooks itself.
loopbench_test(heap_sampler_test heap_sampler_test.cc ${HEAP_SAMPLER_SOURCES})
if(TARGET heap_sampler_test)
  target_include_directories(heap_sampler_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(heap_sampler_test PRIVATE profile_unwind Threads::Threads)
endif()

loopbench_test(heap_profiler_test heap_profiler_test.cc)
if(TARGET heap_profiler_test)
  target_link_libraries(heap_profiler_test PRIVATE profile_heap)
endif()
