# filled in by the process room
