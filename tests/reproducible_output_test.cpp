// The same input gives the same bytes on every run: the output file, standard
// output, standard error and the exit status do not depend on the run before,
// the folder the tool runs in, its environment or how many processors it may
// use. Build systems that cache conversions, or spread them over many
// machines, rely on that.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using obj2qvr::testing::readFile;
using obj2qvr::testing::RunOptions;
using obj2qvr::testing::RunResult;
using obj2qvr::testing::runTool;
using obj2qvr::testing::TempDir;
using obj2qvr::testing::writeFile;
using namespace obj2qvr::testing::expected;

// A mesh as an exporter writes it, with everything that makes the tool print
// (W values, unsupported statements), and what a run on it must give. Every
// coordinate is a multiple of 1/4, exact in single precision.
struct Mesh {
  std::string obj;
  std::string qvr;
  std::string err;
  int status = 0;
};

// About `bytes` of OBJ text. With `bad_line_at`, the first line from that line
// number on that would start a vertex holds a coordinate that is not a number
// instead, which ends the run there: what follows it is never reported.
Mesh makeMesh(std::size_t bytes, std::uint64_t bad_line_at = 0) {
  Mesh mesh;
  Qvr qvr;
  std::uint64_t line = 0;
  std::uint32_t vertex = 0;
  std::string err;
  auto add = [&](const std::string& text) {
    mesh.obj += text;
    ++line;
  };
  while (mesh.obj.size() < bytes) {
    if (bad_line_at != 0 && line + 1 >= bad_line_at && mesh.status == 0) {
      add("v 1 2 3.5e+x\n");
      mesh.err = err + report("No digits seen.", "conversion", "../in.obj:" + std::to_string(line) + ":7",
                              kVertexTrace);
      mesh.status = 1;
    }
    if (line % 97 == 0) {
      add("# group " + std::to_string(line) + "\n");
      err += "Unsupported command: '#'\n";
      add("g part" + std::to_string(line) + "\n");
      err += "Unsupported command: 'g'\n";
    }
    const std::uint32_t k = vertex;
    const float x = static_cast<float>(k % 1000) / 4;
    const float y = -static_cast<float>(k % 777) / 4;
    const float z = static_cast<float>(k % 13);
    std::string text = "v " + std::to_string(k % 1000 / 4) + "." + std::to_string(k % 4 * 25) + " -" +
                       std::to_string(k % 777 / 4) + "." + std::to_string(k % 777 % 4 * 25) + " " +
                       std::to_string(k % 13);
    if (k % 50 == 0) {
      text += " 1.0";
      err += "Warning: vertices " + std::to_string(k) + " uses W value\n";
    }
    add(text + "\n");
    qvr.vertex(bits(x), bits(y), bits(z));
    ++vertex;
    if (k % 31 == 0) {
      add("vn 0 0 1\n");
      err += "Unsupported command: 'vn'\n";
    }
    if (vertex >= 3) {
      add("f " + std::to_string(vertex) + "/1/1 " + std::to_string(vertex - 1) + "//2 " +
          std::to_string(vertex - 2) + "\n");
      qvr.face(vertex - 1, vertex - 2, vertex - 3);
    }
  }
  if (mesh.status == 0) {
    mesh.err = err;
    mesh.qvr = qvr.bytes();
  }
  return mesh;
}

void expectSameBytesOnEveryRun(const Mesh& mesh) {
  TempDir dir;
  writeFile(dir / "in.obj", mesh.obj);
  struct Setting {
    const char* name;
    const char* folder;
    std::optional<std::vector<std::string>> environment;
    bool one_processor = false;
  };
  const std::vector<Setting> settings = {
      {"first run", "a", std::nullopt},
      {"second run, replacing the first one's output", "a", std::nullopt},
      {"another folder, empty environment", "b", std::vector<std::string>{}},
      {"another folder, busy environment", "c",
       std::vector<std::string>{"LANG=de_DE.UTF-8", "LC_ALL=fr_FR.UTF-8", "TZ=Pacific/Chatham",
                                "TMPDIR=/nonexistent", "HOME=/nonexistent", "PATH=/nonexistent",
                                "POSIXLY_CORRECT=1",
                                // Fresh heap memory filled with a byte pattern: no output
                                // byte may come from memory that the tool did not write.
                                "GLIBC_TUNABLES=glibc.malloc.perturb=165:glibc.malloc.arena_max=1"}},
      {"one processor", "d", std::nullopt, true},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    const std::filesystem::path folder = dir / setting.folder;
    std::filesystem::create_directories(folder);
    RunOptions options;
    options.working_dir = folder.string();
    options.environment = setting.environment;
    options.one_processor = setting.one_processor;
    const RunResult result = runTool({"../in.obj", "out.qvr"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, mesh.status);
    EXPECT_EQ(result.out, mesh.status == 0 ? "Saved to out.qvr\n" : "");
    EXPECT_TRUE(sameBytes(result.err, mesh.err)) << "standard error";
    if (mesh.status == 0) {
      EXPECT_TRUE(sameBytes(readFile(folder / "out.qvr"), mesh.qvr)) << "output file";
    } else {
      EXPECT_FALSE(std::filesystem::exists(folder / "out.qvr"));
    }
  }
}

// Read on one thread.
TEST(ReproducibleOutput, SmallMeshGivesTheSameBytesOnEveryRun) {
  expectSameBytesOnEveryRun(makeMesh(20'000));
}

// Read on several threads where there are processors for them, and on one
// with one processor: pieces that finish in any order give the same bytes.
TEST(ReproducibleOutput, LargeMeshGivesTheSameBytesOnEveryRun) {
  expectSameBytesOnEveryRun(makeMesh(std::size_t{5} << 20));
}

// The failure is the first one in the file, with every message before it and
// none after it, however the pieces were shared out.
TEST(ReproducibleOutput, FailureDeepInALargeMeshIsReportedTheSameOnEveryRun) {
  expectSameBytesOnEveryRun(makeMesh(std::size_t{5} << 20, 150'000));
}

}  // namespace
