#pragma once
// A process that outlives its starter: the stand-in of DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP
// (0x208). It runs in a session of its own, is no child of the starter (nothing to wait for),
// and writes its standard output and error to the given descriptor.
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::platform {

inline constexpr unsigned kDetachedProcess = 0x8;
inline constexpr unsigned kCreateNewProcessGroup = 0x200;

// Starts argv[0] (an absolute path) with the arguments; its output to outFd. Answers its
// process id once it runs the program, or why it could not be started.
base::Result<int> StartDetachedProcess(const std::vector<std::string>& argv, int outFd);

}  // namespace qv::platform
