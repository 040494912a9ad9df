// The token that proves to the vault that a checkout comes from the launcher.
#pragma once

#include <string>

#include "config/deployment_settings.h"

namespace gatehop {

// Seconds since the epoch as the shortest decimal that reads back to the
// same double, positional, with ".0" when whole.
std::string format_token_time(double seconds);

// The identifier followed by the lowercase hex of the encrypted message
// "un:{username} iss:{provider} dom:{domain} ua:vexo rt:{time} ".
std::string build_agent_token(const std::string& username, const std::string& provider,
                              const std::string& domain, double now,
                              const DeploymentSettings& keys);

// build_agent_token with the real-time clock and the deployment settings.
std::string create_agent_token(const std::string& username, const std::string& provider,
                               const std::string& domain);

}  // namespace gatehop
