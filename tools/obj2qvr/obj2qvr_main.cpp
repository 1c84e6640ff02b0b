// The obj2qvr tool's entry point: the whole run is obj2qvr::main (source/cli).

#include "app.hpp"

#ifdef _WIN32
// Windows hands the arguments over in UTF-16 (linked with -municode).
int wmain(int argc, wchar_t** argv) { return obj2qvr::runEntryLayer(argc, argv); }
#else
int main(int argc, char** argv) { return obj2qvr::runEntryLayer(argc, argv); }
#endif
