// Names of the tests' temporary files.
#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

// prefix, the process id, name: the same test may run twice at once (ctest
// runs the job tests once more reading ahead, -j, two checkouts), and one
// run must not remove the other's file.
inline std::string tempPath(const std::string& prefix, const std::string& name) {
#ifdef _WIN32
    const std::string id = std::to_string(_getpid());
#else
    const std::string id = std::to_string(getpid());
#endif
    return (std::filesystem::temp_directory_path() / (prefix + id + "-" + name)).string();
}
