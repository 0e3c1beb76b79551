# filled in by the output room
