// Internal: turns the statements of a syntax tree, in text order, into the
// document view, refusing what TOML 1.0 forbids to define twice or to extend.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "toml/document.hpp"
#include "toml/syntax.hpp"

namespace sorv::toml::detail {

struct BuildNode;

class DocumentBuilder {
 public:
  DocumentBuilder();
  ~DocumentBuilder();
  DocumentBuilder(const DocumentBuilder&) = delete;
  DocumentBuilder& operator=(const DocumentBuilder&) = delete;

  std::expected<void, Error> add(const SyntaxLine& line);

  // The root table, spanning `whole`; the builder is spent afterwards.
  DocValue finish(Span whole);

 private:
  std::expected<void, Error> add_header(const SyntaxLine& line);
  std::expected<void, Error> add_key_value(const SyntaxLine& line);

  std::unique_ptr<BuildNode> root_;
  BuildNode* current_;                     // the table the statements go to
  std::vector<std::string> current_path_;  // its key path, for messages
  int section_ = 0;                        // counts headers; dotted tables remember theirs
};

}  // namespace sorv::toml::detail
