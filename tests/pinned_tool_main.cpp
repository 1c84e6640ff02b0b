// Test builds of the obj2qvr tool: the tool's own entry layer with one option
// pinned, so that the end-to-end tests hold each way of reading lines, and the
// named temporary file of a file system without unnamed files, to the same
// bytes as the tool. OBJ2QVR_PINNED_READER_PATHS names a ReaderPaths value;
// OBJ2QVR_PINNED_NAMED_TEMPORARY makes every new file a named temporary file.

#include "app.hpp"

namespace {

obj2qvr::ConversionOptions pinnedOptions() {
  obj2qvr::ConversionOptions options;
#ifdef OBJ2QVR_PINNED_READER_PATHS
  options.reader_paths = obj2qvr::ReaderPaths::OBJ2QVR_PINNED_READER_PATHS;
#endif
#ifdef OBJ2QVR_PINNED_NAMED_TEMPORARY
  options.output.unnamed_temporary_files = false;
#endif
  return options;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return obj2qvr::runEntryLayer(argc, argv, pinnedOptions()); }
#else
int main(int argc, char** argv) { return obj2qvr::runEntryLayer(argc, argv, pinnedOptions()); }
#endif
