// The tool's console. Messages for standard error are gathered in a buffer
// and handed to the stream in whole lines, many at a time, so that a mesh with
// millions of unsupported lines does not pay a system call per message. The
// buffer is flushed before anything goes to standard output, before the output
// file is opened (the conversion flushes its sink then), when it is full and
// on every way out of the program.
//
// Threading: one thread at a time. The tool's main thread uses the console,
// and while a large input is read on several threads, the one that joins the
// pieces hands their messages to it through consoleSink(), while the main
// thread waits in the conversion; the reading's mutex orders those calls.
#pragma once

#include <obj2qvr/obj2qvr.hpp>

#include <string>
#include <string_view>

namespace obj2qvr {

// The conversion's messages to the console: queued as reportLines queues
// them, and flushed as flushReports flushes.
MessageSink consoleSink();

// Queues one message line for standard error; a newline is added.
void reportLine(std::string_view text);

// Queues several pieces that form one message line; a newline is added.
void reportLine(std::string_view first, std::string_view second, std::string_view third);

// Queues message lines that are already formatted: whole lines, each ending
// in a newline, such as the reader's messages for a block.
void reportLines(std::string_view lines);

// Hands every queued message to standard error. Raises "Enforcement failed (ERROR)"
// when the stream does not accept them in full; the queue is empty afterwards.
void flushReports();

// Writes one line to standard output (after flushing the queue), under the
// stream's lock. Raises "Enforcement failed (ERROR)" when the stream refuses it.
void printLine(std::string_view first, std::string_view second);

// Takes out what is queued without writing it. For the unit tests.
std::string takeQueuedReports();

}  // namespace obj2qvr
