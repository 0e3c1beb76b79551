# CPU sampler. The collector has no dependencies so that it can be tested without signals or
# the pprof output.
add_library(profile_cpu_collector cpu_collector.cc cpu_profile_data.cc)
target_include_directories(profile_cpu_collector PUBLIC ${PROJECT_SOURCE_DIR})

loopbench_test(cpu_collector_test cpu_collector_test.cc)
if(TARGET cpu_collector_test)
  target_link_libraries(cpu_collector_test PRIVATE profile_cpu_collector Threads::Threads)
endif()

# The signal handler follows frame pointers where every frame keeps one (profile_unwind) and
# otherwise unwinds with libgcc itself, from the interrupted frame.
add_library(profile_cpu cpu_profiler.cc)
target_link_libraries(profile_cpu PUBLIC profile_cpu_collector PRIVATE profile_output profile_unwind Threads::Threads)

loopbench_test(cpu_profiler_test cpu_profiler_test.cc)
if(TARGET cpu_profiler_test)
  target_link_libraries(cpu_profiler_test PRIVATE profile_cpu)
endif()

if(LOOPBENCH_TESTS)
  add_executable(signal_unwind_check signal_unwind_check.cc)
  target_link_libraries(signal_unwind_check PRIVATE profile_cpu)
  add_test(NAME CpuProfiler.FramePointerWalkGivesTheUnwindersStacks COMMAND signal_unwind_check)
endif()
