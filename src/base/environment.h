// Reading a variable of an environment handed around as a value (the
// self-check's inputs, the situation a run starts in).
#pragma once

#include <string>

#include "base/process.h"

namespace gatehop {

// The value of `name` in `env`, "" when it is not set.
std::string env_value(const Environment& env, const std::string& name);

}  // namespace gatehop
