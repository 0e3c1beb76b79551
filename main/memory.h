// Memory tuning for the benchmark's allocation pattern on Linux and glibc: every loop-finding run
// allocates and frees a block of about a hundred bytes per graph block.
#pragma once

// Keeps large blocks in the heap instead of mapping and unmapping them per run (which costs a page
// fault per 4 KiB every run), and asks for transparent huge pages for large arena chunks, whose
// accesses otherwise miss the TLB. Call once, early in main.
void TuneMemoryForLargeRuns();
