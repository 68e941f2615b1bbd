// The one-line JSON summary of the job record.
#pragma once

#include <string>

constexpr int kBuildVersion = 27;

std::string formatSummary();
