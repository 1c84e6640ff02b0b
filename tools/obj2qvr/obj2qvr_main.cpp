// The obj2qvr tool's entry point: the whole run is obj2qvr::main (source/cli).

#include "app.hpp"

int main(int argc, char** argv) { return obj2qvr::runEntryLayer(argc, argv); }
