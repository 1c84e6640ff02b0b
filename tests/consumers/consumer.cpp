// A program that uses the obj2qvr library as a user's project would: through
// its public header alone. Converts INPUT into OUTPUT with the conversion of a
// file, and into MEMORY_OUTPUT by reading the text in memory and encoding the
// mesh; the messages of the conversion go to standard error, as the tool
// prints them. Exits 1, saying why, when the two ways disagree on the
// messages or a failure is raised.
//
//   consumer INPUT OUTPUT MEMORY_OUTPUT

#include <obj2qvr/obj2qvr.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

std::string readWhole(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: consumer INPUT OUTPUT MEMORY_OUTPUT\n";
    return 2;
  }
  try {
    std::string file_messages;
    const obj2qvr::MessageSink to_file_messages{[&](std::string_view lines) { file_messages += lines; }, {}};
    obj2qvr::convertObjFile(argv[1], argv[2], to_file_messages);

    std::string memory_messages;
    const obj2qvr::MessageSink to_memory_messages{[&](std::string_view lines) { memory_messages += lines; },
                                                  {}};
    const obj2qvr::ObjReading reading =
        obj2qvr::readObjText(readWhole(argv[1]), to_memory_messages, obj2qvr::ReaderPaths::Best, argv[1]);
    const std::vector<std::uint8_t> bytes = obj2qvr::encodeQvr(reading.mesh);
    std::ofstream(argv[3], std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    if (memory_messages != file_messages) {
      std::cerr << "consumer: the text in memory gave other messages than the file:\n" << memory_messages;
      return 1;
    }
    std::cerr << file_messages;
    return 0;
  } catch (const obj2qvr::Failure& failure) {
    std::cerr << "consumer: " << failure.message << " (" << obj2qvr::describeKind(failure.kind) << ")\n";
    return 1;
  }
}
