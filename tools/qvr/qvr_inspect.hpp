// What qvr info and qvr check print for a file, from its statistics.
#pragma once

#include <string>
#include <vector>

#include "mesh_statistics.hpp"

namespace qvr {

// The aligned table of qvr info for one file, ending in a newline.
std::string infoTable(const std::string& path, const MeshStatistics& statistics);

// The JSON line of qvr info --json for one file; `error` is the failure's
// message when the file is not a sound QVR file as far as its header tells.
std::string infoJson(const std::string& path, const MeshStatistics& statistics, const std::string& error);

// qvr check's lines for one file, one per problem, each "PATH: WHAT (...)..."
// with a newline; none when the file is sound.
std::vector<std::string> checkLines(const std::string& path, const MeshStatistics& statistics);

}  // namespace qvr
