// The tool's report of a failure that ends a run, on standard error.
#pragma once

#include <obj2qvr/obj2qvr.hpp>

namespace obj2qvr {

// Queues the report: "obj2qvr: error: MESSAGE" for people and scripts alike,
// then the details indented below it (its kind, its place when it has one,
// and its trace).
void reportFailure(const Failure& failure);

}  // namespace obj2qvr
