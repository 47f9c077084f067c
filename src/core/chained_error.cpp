/*
 * Builds the two errors whose link takes more than a caller's text and renders a chain as one line
 * or as the debug form of its outermost link. The links run outermost first, so wrapping adds at
 * the front and joining reads forward.
 */
#include "core/chained_error.hpp"

#include "base/text.hpp"

namespace sorv::core {

ChainedError ChainedError::stream_cut() {
  return ChainedError(ErrorLink{ErrorKind::StreamCut, "OpenAI stream ended before [DONE]", {}});
}

ChainedError ChainedError::identity_changed(IdentityChange change) {
  // The text is composed before the move below empties change. Field "model" at frame 3 with
  // lengths 1 and 2 gives "stream changed model at data frame 3 (1-byte value became 2-byte
  // value)".
  std::string text = "stream changed " + change.field + " at data frame " + std::to_string(change.frame) + " (" +
                     std::to_string(change.old_len) + "-byte value became " + std::to_string(change.new_len) +
                     "-byte value)";
  return ChainedError(ErrorLink{ErrorKind::IdentityChanged, std::move(text), std::move(change)});
}

ChainedError ChainedError::wrapped(ErrorLink outer) && {
  // outermost() reads the front, so a new link must go there.
  links_.insert(links_.begin(), std::move(outer));
  return std::move(*this);
}

std::string ChainedError::joined() const {
  std::string out;
  for (const ErrorLink& link : links_) {
    if (!out.empty()) out += ": ";
    out += link.text;
  }
  return out;
}

std::string ChainedError::debug() const {
  const ErrorLink& link = outermost();
  switch (link.kind) {
    case ErrorKind::IdentityChanged:
      // Dereferencing identity relies on it being set for this kind.
      return "IdentityChanged { field: " + base::debug_quoted(link.identity->field) +
             ", frame: " + std::to_string(link.identity->frame) +
             ", old_len: " + std::to_string(link.identity->old_len) +
             ", new_len: " + std::to_string(link.identity->new_len) + " }";
    case ErrorKind::StreamCut: return "StreamCut";
    case ErrorKind::Unsupported:
    case ErrorKind::ProviderError:
    case ErrorKind::ObservedProviderError:
      return std::string(base::name_of(link.kind)) + "(" + base::debug_quoted(link.text) + ")";
    case ErrorKind::Message: break;
  }
  return base::debug_quoted(link.text);
}

}  // namespace sorv::core
