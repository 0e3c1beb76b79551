// The run sequence lives in workload/; main.cc still names it here until its include moves.
#pragma once

#include "workload/run.h"
