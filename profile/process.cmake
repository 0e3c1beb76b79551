# Stacks as return addresses; shared by the fatal-error facility and the samplers.
if(NOT TARGET profile_unwind)
  add_library(profile_unwind unwind.cc frame_record.cc)
  target_link_libraries(profile_unwind PUBLIC support)
endif()

# The logger's fatal line and the report of a FatalError.
add_library(profile_process process.cc)
target_link_libraries(profile_process PUBLIC support PRIVATE profile_output profile_unwind)

loopbench_test(profile_process_test process_test.cc)
if(TARGET profile_process_test)
  target_link_libraries(profile_process_test PRIVATE profile_process)
  target_compile_options(profile_process_test PRIVATE -g)
endif()

loopbench_test(profile_unwind_test unwind_test.cc)
if(TARGET profile_unwind_test)
  target_link_libraries(profile_unwind_test PRIVATE profile_unwind Threads::Threads)
endif()
