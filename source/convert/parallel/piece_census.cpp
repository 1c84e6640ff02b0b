#include <algorithm>
#include <cstring>
#include <string_view>

#include "reading_state.hpp"

namespace obj2qvr {

namespace {

// The census of piece `index`: finds the lines that start in its share of
// the file, [index × piece_bytes, (index + 1) × piece_bytes), the last of them
// read up to its end, and counts them. Where a read fails at byte X, the piece
// keeps the lines that end at or before X and the failure (see
// readLineBlocks); where a read finds less than the file held when it was
// opened, or more at its end, the file changed and the census fails.
// Answers where the piece's bytes lie in `buffer` (nullptr when none of its
// lines start in its share).
const char* takeCensus(Shared& shared, std::size_t index, PieceBuffer& buffer) {
  Piece& piece = shared.pieces[index];
  const InputFile& input = shared.input;
  const std::uint64_t size = input.size;
  const std::uint64_t share_start = std::uint64_t{index} * shared.plan.piece_bytes;
  const std::uint64_t share_end = std::min<std::uint64_t>(share_start + shared.plan.piece_bytes, size);
  // From the byte before the share: a line starts at the share's first byte
  // when that byte is a line feed.
  const std::uint64_t from = index == 0 ? 0 : share_start - 1;
  const auto share_bytes = static_cast<std::size_t>(share_end - from);
  char* bytes = buffer.reserve(share_bytes);
  InputRead read = readInputBlock(input, from, bytes, share_bytes);
  if (read.error_number == 0 && read.bytes != share_bytes) {
    raiseInputChanged(input);
  }
  int error_number = read.error_number;  // of the read that ended at from + held
  std::size_t held = read.bytes;
  std::size_t first = 0;  // in the buffer
  if (index != 0) {
    // A line starts in the share after each line feed before the share's last byte.
    const std::size_t looked_at = std::min(held, share_bytes - 1);
    const void* feed = looked_at != 0 ? std::memchr(bytes, '\n', looked_at) : nullptr;
    if (feed == nullptr) {
      // One line runs through the whole share, or through all of it that could be read.
      piece.where.start = piece.where.end = error_number != 0 ? from + held : share_end;
      piece.read_error = error_number;
      return nullptr;
    }
    first = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes) + 1;
  }
  // The last line that starts in the share ends at the first line feed from
  // the share's last byte on, which may lie far beyond the share.
  std::size_t last_feed_search = share_bytes - 1;
  for (;;) {
    if (last_feed_search < held) {
      if (const void* feed = std::memchr(bytes + last_feed_search, '\n', held - last_feed_search)) {
        held = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes) + 1;
        error_number = 0;  // a byte past the piece's lines could not be read: the next piece's concern
        break;
      }
      last_feed_search = held;
    }
    if (error_number != 0) {
      held = first + wholeLinesOf(std::string_view(bytes + first, held - first));
      break;
    }
    if (from + held >= size) {
      break;  // the file's last line, without a line feed
    }
    // The last line runs past the share: read on, first as far as the slot
    // goes (a line is short, as a rule), then in steps as large as what is held.
    const std::size_t step = held + kOverhangStep <= buffer.slot_bytes
                                 ? kOverhangStep
                                 : std::max<std::size_t>(held, shared.plan.piece_bytes);
    const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(step, size - (from + held)));
    bytes = buffer.grow(bytes, held, held + more);
    read = readInputBlock(input, from + held, bytes + held, more);
    if (read.error_number == 0 && read.bytes != more) {
      raiseInputChanged(input);
    }
    held += read.bytes;
    error_number = read.error_number;
  }
  if (error_number == 0 && from + held == size) {
    // On one thread the end of the file is known from a read at it, which may
    // fail; here it also tells whether the file has grown.
    char probe = 0;
    const InputRead at_end = readInputBlock(input, size, &probe, 1);
    if (at_end.error_number != 0) {
      error_number = at_end.error_number;
      held = first + wholeLinesOf(std::string_view(bytes + first, held - first));
    } else if (at_end.bytes != 0) {
      raiseInputChanged(input);
    }
  }
  piece.where.start = from + first;
  piece.where.end = from + held;
  piece.where.counts = countRecordLines(std::string_view(bytes + first, held - first));
  piece.read_error = error_number;
  return bytes + first;
}

// Marks the census of piece `index` done and gives every piece that the
// census has now passed its place in the file.
void passCensus(Shared& shared, std::size_t index) {
  std::lock_guard lock(shared.mutex);
  shared.pieces[index].censused = true;
  const std::size_t count = shared.pieces.size();
  const std::size_t passed_before = shared.census_passed;
  while (shared.census_passed < count && shared.pieces[shared.census_passed].censused) {
    PieceCensus& piece = shared.pieces[shared.census_passed].where;
    if (piece.counts.vertex_lines != 0 && (shared.placing_ahead || shared.faces_passed)) {
      // Vertices after faces: a file of several objects, where faces placed
      // ahead would as a rule lie among vertices still to come.
      shared.placed_wrongly = shared.placing_ahead;
      shared.no_placing_ahead = true;
    }
    shared.faces_passed = shared.faces_passed || piece.counts.face_lines != 0;
    piece.lines_before = shared.passed.lines;
    piece.vertices_before = shared.passed.vertex_lines;
    piece.faces_before = shared.passed.face_lines;
    shared.passed.lines += piece.counts.lines;
    shared.passed.vertex_lines += piece.counts.vertex_lines;
    shared.passed.face_lines += piece.counts.face_lines;
    ++shared.census_passed;
  }
  if (shared.census_passed == count) {
    shared.census_done.store(true, std::memory_order_release);
    shared.census_complete.notify_all();
  }
  if (shared.census_passed != passed_before && shared.waiting_workers != 0) {
    shared.workers_wake.notify_all();
  }
}

// Whether the worker that took the census of piece `index` converts it from
// the bytes it holds: it waits under `lock` until the census has passed the
// piece, and answers true with the piece taken for conversion, or false (the
// piece is left to the others, who read it again) when the window of
// conversion is past it or the reading ends. The census of the pieces before
// it is under way on other threads, and never waits for a conversion.
bool keepForConversion(Shared& shared, std::size_t index, std::unique_lock<std::mutex>& lock) {
  Piece& piece = shared.pieces[index];
  bool kept = false;
  for (;;) {
    if (shared.cancelled || shared.finished || index >= shared.joined + shared.window) {
      break;
    }
    if (shared.census_passed > index) {
      takeForConversion(shared, index);
      kept = true;
      break;
    }
    ++shared.waiting_workers;
    shared.workers_wake.wait(lock);
    --shared.waiting_workers;
  }
  piece.held = false;
  if (shared.waiting_workers != 0) {
    shared.workers_wake.notify_all();  // the piece, or the one after it, is theirs to convert now
  }
  return kept;
}

}  // namespace

CensusTaken takeNextCensus(Shared& shared, PieceBuffer& buffer, bool may_keep) {
  const std::size_t index = shared.next_census.fetch_add(1);
  if (index >= shared.pieces.size()) {
    return {};
  }
  if (may_keep) {
    std::lock_guard lock(shared.mutex);
    shared.pieces[index].held = true;  // no one else converts it while its census is under way
  }
  const char* bytes = nullptr;
  try {
    bytes = takeCensus(shared, index, buffer);
  } catch (...) {
    shared.pieces[index].failure = std::current_exception();
  }
  passCensus(shared, index);
  CensusTaken taken{.taken = true};
  if (may_keep) {
    std::unique_lock lock(shared.mutex);
    if (keepForConversion(shared, index, lock)) {
      taken.kept_index = index;
      taken.bytes = bytes;
    }
  }
  return taken;
}

}  // namespace obj2qvr
