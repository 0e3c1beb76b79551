# filled in by the cpu room
