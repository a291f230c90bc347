#pragma once

// The error of a failed configuration read: message, optional byte span in the document text, and
// the key path from the top-level table down to the failing key. The loading turns it into the
// operator's message (with line and column from the span).

#include "formats/record/read_error.hpp"

namespace trovane::config {

using ConfigReadError = formats::record::ReadError;

template <class T>
using ReadResult = formats::record::Result<T>;

}  // namespace trovane::config
