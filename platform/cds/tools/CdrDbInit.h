// tarvo-cds cdrdb-init [PATH]: the SQLite database of call detail records from the shipped definition.
#pragma once

#include <string>
#include <vector>

// The exit code: 0 done, 1 failed, 2 bad arguments.
int CdrDbInit(const std::vector<std::string>& args);
