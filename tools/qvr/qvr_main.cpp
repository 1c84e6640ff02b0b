// qvr: inspects, checks, converts back, compares and renders QVR mesh files.
//
// One program with a command per task. Every command reads its QVR files
// through the reader that checks them (qvr_reader.hpp), and writes any file it
// makes the way obj2qvr writes its output: into a new file that takes the
// output path only once complete (converter_bridge.hpp). A failure ends the
// command with one line on standard error, "qvr: error: MESSAGE", naming the
// file, and exit status 1; a command line the tool cannot make sense of ends
// it with exit status 2.

#include <cerrno>
#include <new>
#include <string_view>

#include <obj2qvr/obj2qvr.hpp>

#include "platform.hpp"
#include "qvr_commands.hpp"
#include "qvr_console.hpp"

#ifndef OBJ2QVR_VERSION
#error "OBJ2QVR_VERSION names the project's version (CMake's PROJECT_VERSION)"
#endif

namespace qvr {

namespace {

constexpr const char* kHelp =
    "Usage: qvr COMMAND [ARGUMENT...]\n"
    "\n"
    "Inspects, checks, converts back, compares and renders QVR mesh files, as\n"
    "obj2qvr writes them.\n"
    "\n"
    "Commands:\n"
    "  info [--json] FILE...        what each file holds, and what is wrong with it\n"
    "  check FILE...                exit status 0 when every file is sound, else one\n"
    "                               line per problem\n"
    "  to-obj IN.qvr OUT.obj        the mesh as Wavefront OBJ text, which obj2qvr\n"
    "                               converts back to the same bytes\n"
    "  diff A.qvr B.qvr             exit status 0 when the meshes are the same, else\n"
    "                               what differs\n"
    "  render IN.qvr OUT.png [--size N] [--view front|side|top|iso]\n"
    "                               a picture of the mesh\n"
    "\n"
    "  -h, --help                   this help; qvr COMMAND --help for a command's\n"
    "  --version                    the version\n"
    "\n"
    "See qvr(1) for the details.\n";

struct Command {
  std::string_view name;
  int (*run)(const Arguments&);
  const char* const* help;
};

constexpr Command kCommands[] = {
    {"info", runInfo, &kInfoHelp}, {"check", runCheck, &kCheckHelp},    {"to-obj", runToObj, &kToObjHelp},
    {"diff", runDiff, &kDiffHelp}, {"render", runRender, &kRenderHelp},
};

bool asksForHelp(const Arguments& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "--") {
      return false;
    }
    if (argument == "-h" || argument == "--help") {
      return true;
    }
  }
  return false;
}

int runCommandLine(const Arguments& all) {
  if (all.empty()) {
    throw UsageError{"no command given (see qvr --help)"};
  }
  const std::string& name = all.front();
  if (name == "-h" || name == "--help") {
    printOut(kHelp);
    return 0;
  }
  if (name == "--version") {
    printOut("qvr " OBJ2QVR_VERSION "\n");
    return 0;
  }
  for (const Command& command : kCommands) {
    if (command.name == name) {
      const Arguments arguments(all.begin() + 1, all.end());
      if (asksForHelp(arguments)) {
        printOut(*command.help);
        return 0;
      }
      try {
        return command.run(arguments);
      } catch (UsageError& mistake) {
        mistake.message = name + ": " + mistake.message + " (see qvr " + name + " --help)";
        throw;
      }
    }
  }
  throw UsageError{"unknown command '" + name + "' (see qvr --help)"};
}

}  // namespace

int runEntryLayer(int argc, char** argv) {
  obj2qvr::platform::prepareStandardStreams();
  int status = 1;
  try {
    status = runCommandLine(Arguments(argv + (argc > 0 ? 1 : 0), argv + argc));
    flushOut();
  } catch (const UsageError& mistake) {
    printError("qvr: " + mistake.message);
    status = 2;
  } catch (const obj2qvr::Failure& failure) {
    printError("qvr: error: " + failure.message);
    status = 1;
  } catch (const std::bad_alloc&) {
    printError("qvr: error: Out of memory: the mesh does not fit in this machine's memory");
    status = 1;
  } catch (const std::exception& unexpected) {
    printError(std::string("qvr: error: ") + unexpected.what());
    status = 1;
  }
  return status;
}

}  // namespace qvr

#ifdef _WIN32
// Windows hands the arguments over in UTF-16 (linked with -municode).
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments = obj2qvr::platform::utf8Arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) {
    pointers.push_back(argument.data());
  }
  pointers.push_back(nullptr);
  return qvr::runEntryLayer(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return qvr::runEntryLayer(argc, argv); }
#endif
