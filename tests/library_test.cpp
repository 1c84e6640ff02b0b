// The public library as a program that embeds it sees it: only the public
// header, each function held to expected bytes written here from the format
// and the tool's rules, and the whole conversion to the tool's own run.

#include <obj2qvr/obj2qvr.hpp>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

namespace support = obj2qvr::testing;
using support::expected::bits;

// A sink that keeps what it is given, and counts the flushes.
struct KeptMessages {
  std::string text;
  int flushes = 0;
  obj2qvr::MessageSink sink() {
    return {[this](std::string_view lines) { text += lines; }, [this] { ++flushes; }};
  }
};

std::string asString(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

constexpr std::string_view kText =
    "v 1 2 3\n"
    "vt 0 0\n"
    "v 4 5 6 7\n"
    "v 0.5 -0 1e3\n"
    "f 1 2 3\n"
    "f 3/1 2//2 1/1/1\n";

const std::string kTextMessages = "Unsupported command: 'vt'\nWarning: vertices 1 uses W value\n";

std::string textQvr() {
  support::expected::Qvr file;
  file.vertex(bits(1), bits(2), bits(3));
  file.vertex(bits(4), bits(5), bits(6));
  file.vertex(bits(0.5f), 0x80000000, bits(1000));
  file.face(0, 1, 2);
  file.face(2, 1, 0);
  return file.bytes();
}

TEST(Library, ReadsObjTextOnEveryPathWithTheToolsMessages) {
  for (const auto paths : {obj2qvr::ReaderPaths::Best, obj2qvr::ReaderPaths::Scalar,
                           obj2qvr::ReaderPaths::QuickOnly, obj2qvr::ReaderPaths::RulesOnly}) {
    SCOPED_TRACE(static_cast<int>(paths));
    KeptMessages messages;
    const obj2qvr::ObjReading reading = obj2qvr::readObjText(kText, messages.sink(), paths);
    EXPECT_FALSE(reading.stopped);
    EXPECT_EQ(messages.text, kTextMessages);
    EXPECT_EQ(messages.flushes, 0);  // flushing is the caller's business
    EXPECT_TRUE(support::expected::sameBytes(asString(obj2qvr::encodeQvr(reading.mesh)), textQvr()));
  }
}

TEST(Library, ReadingStopsAtALineTheFormatCannotHold) {
  KeptMessages messages;
  const obj2qvr::ObjReading reading = obj2qvr::readObjText("v 1 2 3\nf 1 2 3 4\nv 1 1 1\n", messages.sink());
  EXPECT_TRUE(reading.stopped);
  // The line itself, its line feed included, then a line feed of the message's own.
  EXPECT_EQ(messages.text, "More than 3 vertices per face not supported\nf 1 2 3 4\n\n");
  EXPECT_EQ(reading.mesh.vertices.size(), 1u);
  EXPECT_TRUE(reading.mesh.faces.empty());
}

TEST(Library, AFailureCarriesItsMessageKindAndPlace) {
  KeptMessages messages;
  try {
    obj2qvr::readObjText("vt 1\nv 1 2 x\n", messages.sink(), obj2qvr::ReaderPaths::Best, "mesh.obj");
    FAIL() << "no failure raised";
  } catch (const obj2qvr::Failure& failure) {
    EXPECT_EQ(failure.message, "no digits seen for input \"x\".");
    EXPECT_EQ(std::string(failure.what()), failure.message);
    EXPECT_EQ(failure.kind, obj2qvr::FailureKind::Conversion);
    EXPECT_STREQ(obj2qvr::describeKind(failure.kind), "conversion");
    EXPECT_EQ(failure.place.path, "mesh.obj");
    EXPECT_EQ(failure.place.line, 2u);
    EXPECT_EQ(failure.place.column, 7u);
  }
  // The messages of the lines before the failing one came first.
  EXPECT_EQ(messages.text, "Unsupported command: 'vt'\n");
}

TEST(Library, EncodesAndDecodesQvrBytes) {
  const std::string empty = std::string("QVR\0", 4) + std::string(8, '\0');
  EXPECT_TRUE(support::expected::sameBytes(asString(obj2qvr::encodeQvr({})), empty));

  obj2qvr::Mesh mesh;
  mesh.vertices = {{{-0.0f, 1.5f, 3e38f}}, {{0, 0, 0}}};
  mesh.faces = {{{0, 1, 4294967295u}, {1, 2, 3}}};
  support::expected::Qvr file;
  file.vertex(0x80000000, bits(1.5f), bits(3e38f));
  file.vertex(0, 0, 0);
  file.face(0, 1, 4294967295u, {1, 2, 3});
  const std::vector<std::uint8_t> encoded = obj2qvr::encodeQvr(mesh);
  ASSERT_TRUE(support::expected::sameBytes(asString(encoded), file.bytes()));

  const obj2qvr::Mesh decoded = obj2qvr::decodeQvr(encoded, "m.qvr");
  ASSERT_EQ(decoded.vertices.size(), 2u);
  EXPECT_EQ(bits(decoded.vertices[0].vertices[0]), 0x80000000u);
  EXPECT_EQ(decoded.vertices[0].vertices[2], 3e38f);
  ASSERT_EQ(decoded.faces.size(), 1u);
  EXPECT_EQ(decoded.faces[0].indices, mesh.faces[0].indices);
  EXPECT_EQ(decoded.faces[0].colour, mesh.faces[0].colour);
}

TEST(Library, FloatBitsAsTheConverterStoresThem) {
  EXPECT_EQ(obj2qvr::floatBitsOf("0.1"), 0x3DCCCCCDu);
  EXPECT_EQ(obj2qvr::floatBitsOf("-0"), 0x80000000u);
  EXPECT_EQ(obj2qvr::floatBitsOf("0x1p-149"), 0x00000001u);
  EXPECT_EQ(obj2qvr::floatBitsOf("nan"), 0x7FC00000u);
  EXPECT_EQ(obj2qvr::floatBitsOf("1.5x"), std::nullopt);  // text left unread
  EXPECT_EQ(obj2qvr::floatBitsOf("abc"), std::nullopt);
  EXPECT_EQ(obj2qvr::floatBitsOf(""), std::nullopt);
}

// The conversion of a file: the tool's file and, through the sink, the lines
// the tool prints on standard error, flushed before the output is touched.
TEST(Library, ConvertsAFileAsTheToolDoes) {
  support::TempDir dir;
  support::writeFile(dir / "in.obj", std::string(kText));
  KeptMessages messages;
  const obj2qvr::ConversionResult result =
      obj2qvr::convertObjFile((dir / "in.obj").string(), (dir / "out.qvr").string(), messages.sink());
  EXPECT_FALSE(result.stopped);
  EXPECT_FALSE(result.output_is_standard_output);
  EXPECT_EQ(result.vertices, 3u);
  EXPECT_EQ(result.faces, 2u);
  EXPECT_EQ(messages.text, kTextMessages);
  EXPECT_GE(messages.flushes, 1);
  EXPECT_TRUE(support::expected::sameBytes(support::readFile(dir / "out.qvr"), textQvr()));

  support::RunOptions in_dir;
  in_dir.working_dir = dir.path.string();
  const support::RunResult tool = support::runTool({"in.obj", "tool.qvr"}, in_dir);
  EXPECT_EQ(tool.exit_status, 0);
  EXPECT_EQ(tool.err, messages.text);
  EXPECT_TRUE(support::expected::sameBytes(support::readFile(dir / "tool.qvr"), textQvr()));
}

// A small file is read in blocks that lines and batches of messages run
// across: each size here puts block ends inside vertex, normal and face
// lines, and one comment line is longer than a block. The messages, on the
// caller's sink and on the tool's standard error, and the file must be what
// the lines give one by one, written out here.
TEST(Library, ASmallFileReadInBlocksGivesWhatItsLinesGive) {
  for (const std::size_t target : {std::size_t{100} << 10, std::size_t{300} << 10, std::size_t{1500} << 10}) {
    SCOPED_TRACE(target);
    std::string text;
    std::string expected_messages;
    support::expected::Qvr expected;
    std::uint32_t vertices = 0;
    for (std::uint32_t line = 0; text.size() < target; ++line) {
      switch (line % 7) {
        case 0:
        case 1:
          text += "v " + std::to_string(line) + " -" + std::to_string(line % 100) + " 0.5\n";
          expected.vertex(bits(static_cast<float>(line)), bits(-static_cast<float>(line % 100)), bits(0.5f));
          ++vertices;
          break;
        case 2:
          text += "v 1 2 3 4\n";
          expected_messages += "Warning: vertices " + std::to_string(vertices) + " uses W value\n";
          expected.vertex(bits(1), bits(2), bits(3));
          ++vertices;
          break;
        case 3:
        case 4:
          text += "vn 0.25 0.5 1\n";
          expected_messages += "Unsupported command: 'vn'\n";
          break;
        default:
          text += "f " + std::to_string(vertices) + "//1 1 " + std::to_string(vertices / 2 + 1) + "/2\n";
          expected.face(vertices - 1, 0, vertices / 2);
          break;
      }
      if (line == 3000) {
        text += "#" + std::string(70000, 'x') + "\n";
        expected_messages += "Unsupported command: '#" + std::string(70000, 'x') + "'\n";
      }
    }
    support::TempDir dir;
    support::writeFile(dir / "in.obj", text);
    KeptMessages messages;
    const obj2qvr::ConversionResult result =
        obj2qvr::convertObjFile((dir / "in.obj").string(), (dir / "out.qvr").string(), messages.sink());
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(messages.text, expected_messages);
    EXPECT_TRUE(support::expected::sameBytes(support::readFile(dir / "out.qvr"), expected.bytes()));

    support::RunOptions in_dir;
    in_dir.working_dir = dir.path.string();
    const support::RunResult tool = support::runTool({"in.obj", "tool.qvr"}, in_dir);
    EXPECT_EQ(tool.exit_status, 0);
    EXPECT_EQ(tool.err, expected_messages);
    EXPECT_TRUE(support::expected::sameBytes(support::readFile(dir / "tool.qvr"), expected.bytes()));
  }
}

TEST(Library, AFailingConversionLeavesTheOutputAsItWas) {
  support::TempDir dir;
  support::writeFile(dir / "out.qvr", support::expected::kOlderOutput);
  const std::string output = (dir / "out.qvr").string();
  try {
    obj2qvr::convertObjFile((dir / "missing.obj").string(), output, {});
    FAIL() << "no failure raised";
  } catch (const obj2qvr::Failure& failure) {
    EXPECT_EQ(failure.kind, obj2qvr::FailureKind::Input);
    EXPECT_EQ(failure.message, "Cannot open file `" + (dir / "missing.obj").string() +
                                   "' in mode `r' (No such file or directory)");
  }
  // A sink that refuses the messages stops the conversion, which raises the
  // sink's own failure.
  support::writeFile(dir / "in.obj", std::string(kText));
  const obj2qvr::MessageSink refusing{[](std::string_view) {
                                        throw obj2qvr::Failure(obj2qvr::FailureKind::Console, "refused",
                                                               "consumerSink");
                                      },
                                      {}};
  try {
    obj2qvr::convertObjFile((dir / "in.obj").string(), output, refusing);
    FAIL() << "no failure raised";
  } catch (const obj2qvr::Failure& failure) {
    EXPECT_EQ(failure.kind, obj2qvr::FailureKind::Console);
    EXPECT_EQ(failure.message, "refused");
    ASSERT_FALSE(failure.trace.empty());
    EXPECT_STREQ(failure.trace.front(), "consumerSink");
  }
  EXPECT_EQ(support::readFile(dir / "out.qvr"), support::expected::kOlderOutput);
  EXPECT_EQ(support::namesIn(dir.path), (std::set<std::string>{"in.obj", "out.qvr"}));
}

// A large output holds its records and takes no more of the disk than its
// size, however it was written: in blocks from memory, streamed from one
// thread, or from several threads at once (the space asked for ahead of the
// writes is given back).
TEST(Library, ALargeOutputTakesNoMoreDiskThanItsSize) {
#ifdef _WIN32
  GTEST_SKIP() << "the disk space of a file is not in its status on Windows";
#else
  struct Case {
    const char* name;
    std::size_t vertices;
    std::size_t faces;
    unsigned processors;
  };
  support::TempDir dir;
  // Outputs of 18 to 23 MB, past the 16 MiB from which the space is asked for.
  for (const Case& c : {Case{"in memory", 0, 1200000, 1}, Case{"streamed", 1200000, 600000, 1},
                        Case{"several threads", 1200000, 600000, 4}}) {
    SCOPED_TRACE(c.name);
    namespace ex = support::expected;
    support::writeFile(dir / "in.obj", ex::vertexLines(c.vertices) + ex::faceLines(c.faces));
    ex::Qvr expected;
    expected.vertex_count = static_cast<std::uint32_t>(c.vertices);
    expected.face_count = static_cast<std::uint32_t>(c.faces);
    expected.vertex_records =
        ex::repeat(ex::le32(bits(1)) + ex::le32(bits(2)) + ex::le32(bits(3)), c.vertices);
    expected.face_records =
        ex::repeat(ex::le32(0) + ex::le32(2) + ex::le32(1) + std::string(3, '\0'), c.faces);
    obj2qvr::ConversionOptions options;
    options.processors = c.processors;
    obj2qvr::convertObjFile((dir / "in.obj").string(), (dir / "out.qvr").string(), {}, options);
    EXPECT_TRUE(ex::sameBytes(support::readFile(dir / "out.qvr"), expected.bytes()));
    struct stat status {};
    ASSERT_EQ(::stat((dir / "out.qvr").c_str(), &status), 0);
    const auto disk_bytes = static_cast<std::uint64_t>(status.st_blocks) * 512;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    EXPECT_LE(disk_bytes, size + (std::uint64_t{64} << 10)) << "of " << size << " bytes";
  }
#endif
}

// Conversions on several threads at once, each with its own files and sink.
TEST(Library, ConversionsOnSeveralThreadsAtOnce) {
  support::TempDir dir;
  support::writeFile(dir / "in.obj", std::string(kText));
  constexpr int kThreads = 4;
  std::vector<KeptMessages> messages(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        obj2qvr::convertObjFile((dir / "in.obj").string(), (dir / ("out" + std::to_string(i))).string(),
                                messages[static_cast<std::size_t>(i)].sink());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(messages[static_cast<std::size_t>(i)].text, support::expected::repeat(kTextMessages, 5));
    EXPECT_TRUE(
        support::expected::sameBytes(support::readFile(dir / ("out" + std::to_string(i))), textQvr()));
  }
}

}  // namespace
