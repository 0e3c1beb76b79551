# filled in by the heap room
