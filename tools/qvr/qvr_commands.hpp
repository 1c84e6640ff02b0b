// The qvr tool's commands. Each takes the arguments after its name and
// answers the exit status; failures leave it as obj2qvr::Failure, mistakes in
// the command line as UsageError.
#pragma once

#include <string>
#include <vector>

namespace qvr {

using Arguments = std::vector<std::string>;

int runInfo(const Arguments& arguments);
int runCheck(const Arguments& arguments);
int runToObj(const Arguments& arguments);
int runDiff(const Arguments& arguments);
int runRender(const Arguments& arguments);

// Each command's help text, for qvr COMMAND --help.
extern const char* const kInfoHelp;
extern const char* const kCheckHelp;
extern const char* const kToObjHelp;
extern const char* const kDiffHelp;
extern const char* const kRenderHelp;

// The arguments that are not options, in order; "--" ends the options, and
// any other argument that starts with "-" (but "-" itself) is refused
// unless it is one of `flags`, which are counted in `seen`.
Arguments operandsOf(const Arguments& arguments, const std::vector<std::string>& flags,
                     std::vector<bool>* seen = nullptr);

}  // namespace qvr
