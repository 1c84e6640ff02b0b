// obj2qvr: converts a Wavefront OBJ triangle mesh into a QVR mesh file.
//
// The tool is a thin layer on the library (obj2qvr.hpp): it checks its
// arguments, hands both paths to convertObjFile with the console as the
// message sink, says where the file went, and turns every way a run can end
// into an exit status and, for a failure, a report on standard error.

#include "app.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string_view>

#include "console.hpp"
#include "failure.hpp"
#include "failure_report.hpp"
#include "platform.hpp"

namespace obj2qvr {

namespace {

constexpr std::string_view kProgramName = "obj2qvr";

// Writes what is queued for standard error; a stream that refuses it leaves
// nothing else to tell, only the exit status.
bool flushQuietly() {
  try {
    flushReports();
    return true;
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace

int main(const std::vector<std::string>& args, ConversionOptions options) {
  if (args.size() != 3) {
    std::string_view program = args.empty() || args[0].empty() ? kProgramName : std::string_view(args[0]);
    reportLine("Expected parameters: ", program, " <file.obj> <file.qvr>");
    return 1;
  }
  const std::string& input_path = args[1];
  const std::string& output_path = args[2];
  // Once the QVR file is in place the run has succeeded: no signal ends it
  // after that.
  options.output.ignore_signals_after_commit = true;
  return traced(traces::kMain, [&] {
    const ConversionResult result = convertObjFile(input_path, output_path, consoleSink(), options);
    if (result.stopped) {
      return 1;
    }
    // When the output is standard output's own file, the QVR bytes stay alone in it.
    if (!result.output_is_standard_output) {
      printLine("Saved to ", output_path);
    }
    return 0;
  });
}

int runEntryLayer(int argc, char** argv, const ConversionOptions& options) {
  platform::prepareStandardStreams();
  int exit_status = 1;
  try {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
      args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    exit_status = obj2qvr::main(args, options);
  } catch (const Failure& failure) {
    exit_status = 1;
    reportFailure(failure);
  } catch (const std::bad_alloc&) {
    exit_status = 1;
    reportLine("obj2qvr: error: Out of memory: the mesh does not fit in this machine's memory");
  } catch (const std::exception& unexpected) {
    exit_status = 1;
    reportLine("obj2qvr: error: ", unexpected.what(), "");
  }
  if (!flushQuietly()) {
    exit_status = 1;
  }
  if (std::fflush(stdout) != 0) {
    int error_number = errno;
    reportLine("Failed to flush stdout: ", systemErrorText(error_number), "");
    flushQuietly();
    exit_status = 1;
  }
  return exit_status;
}

int runEntryLayer(int argc, wchar_t** argv, const ConversionOptions& options) {
  std::vector<std::string> arguments = platform::utf8Arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) {
    pointers.push_back(argument.data());
  }
  pointers.push_back(nullptr);
  return runEntryLayer(argc, pointers.data(), options);
}

}  // namespace obj2qvr
